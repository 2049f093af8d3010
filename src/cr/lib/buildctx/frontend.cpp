/*
 * Runs one image build from the user's settings to the printed result. RunBuild resolves the
 * context folder and the Dockerfile to real paths, reads the ignore file, walks the context and
 * gives the engine client a tar stream over the entries found. It then shows the upload until the
 * answer begins, renders the answer's messages, and closes the answer before deciding whether the
 * build failed. In quiet mode progress and messages go to a KeptOutput, which is copied to the
 * error stream if the build fails from the engine call onwards and is dropped otherwise.
 */
#include <cr/lib/buildctx/frontend.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <streambuf>

#include <cr/lib/buildctx/ignore.hpp>
#include <cr/lib/buildctx/messages.hpp>
#include <cr/lib/buildctx/tar_stream.hpp>
#include <cr/lib/files/regular_file.hpp>
#include <cr/lib/text/terminal_safe.hpp>

namespace cr::lib {

// As the first virtual function that is neither pure nor inline, it makes GCC and Clang place the
// class's vtable in this object file.
EngineClient::~EngineClient() = default;

std::string QuoteText(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Plain char may be signed; without the cast a UTF-8 byte such as 0xC3 would be negative,
        // count as below 0x20 and be escaped.
        const auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\v': out += "\\v"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    // An escape takes four characters and the ending zero, as in \x1b for byte
                    // 0x1b. Bytes from 0x80 up are not escaped, so UTF-8 text stays readable.
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\x%02x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

namespace {

constexpr const char* k_sending = "Sending build context to Docker daemon";
constexpr const char* k_empty_answer = "the build service sent an empty answer: no image was built";

// Output kept back in quiet mode: spilled to an anonymous temporary file so a
// long build log is not held in memory.
class KeptOutput : public std::streambuf {
public:
    // tmpfile gives null when no file can be made; the output is then gathered in m_memory
    // instead, so quiet mode still works.
    KeptOutput() : m_file(std::tmpfile()) {}
    ~KeptOutput() override {
        if (m_file != nullptr) {
            std::fclose(m_file);
        }
    }
    // Leaves the file position at the end and does not empty the buffer. RunBuild calls it at most
    // once, on a path that returns right after.
    void CopyTo(std::ostream& os) {
        if (m_file == nullptr) {
            os << m_memory;
        } else {
            // Going from writing to reading on one FILE needs a flush or a reposition in between;
            // rewind also brings the reading back to the first byte.
            std::fflush(m_file);
            std::rewind(m_file);
            char buf[16384];
            std::size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, m_file)) > 0) {
                os.write(buf, static_cast<std::streamsize>(n));
            }
        }
        os.flush();
    }

protected:
    // No put area is set, so single characters arrive here one at a time. EOF carries no
    // character, and the 0 returned for it means success, as a failure would be EOF.
    int overflow(int ch) override {
        if (ch == EOF) {
            return 0;
        }
        const char c = static_cast<char>(ch);
        xsputn(&c, 1);
        return ch;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        if (m_file != nullptr) {
            std::fwrite(s, 1, static_cast<std::size_t>(n), m_file);
        } else {
            m_memory.append(s, static_cast<std::size_t>(n));
        }
        return n;
    }

private:
    std::FILE* m_file;
    // Stays empty while the temporary file is in use.
    std::string m_memory;
};

// Pads the size on the left to eight characters: "4.608kB" has seven and so follows two spaces.
// The even width lets a redraw after '\r' cover the previous line.
std::string SendingLine(std::uint64_t bytes) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "%s %8s", k_sending, HumanSize(static_cast<double>(bytes)).c_str());
    return buf;
}

// Uses stat, so a symbolic link to a folder counts as a folder.
bool IsDir(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Uses lstat, so a link whose target is gone still counts. A dangling Dockerfile link therefore
// leads to an error and not to a try of the lower-case name.
bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// With a null buffer realpath allocates the result, which must be freed here. On failure errno is
// left for the caller, and RunBuild puts it into its message.
std::optional<std::string> RealPath(const std::string& path) {
    char* r = realpath(path.c_str(), nullptr);
    if (r == nullptr) {
        return std::nullopt;
    }
    std::string out = r;
    std::free(r);
    return out;
}

// getcwd can fail, for example when the folder has been deleted; relative Dockerfile names are
// then taken from the root.
std::string CurrentDir() {
    char buf[PATH_MAX];
    if (getcwd(buf, sizeof buf) == nullptr) {
        return "/";
    }
    return buf;
}

// An image ID as a build reports it: a content digest, algorithm and hex
// ("sha256:" and 64 lower-case hex digits; "sha512:" and 128), nothing else.
bool IsImageDigest(std::string_view id) {
    // Splits at the first colon; a further one falls into the hex part and is refused there.
    const auto colon = id.find(':');
    if (colon == std::string_view::npos) {
        return false;
    }
    const std::string_view algorithm = id.substr(0, colon);
    const std::string_view hex = id.substr(colon + 1);
    // An unknown algorithm gives 0, and the test for 0 below keeps "md5:" with nothing after it
    // from passing on equal lengths.
    const std::size_t want = algorithm == "sha256" ? 64 : algorithm == "sha512" ? 128 : 0;
    return want != 0 && hex.size() == want &&
           hex.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Parses KEY=VALUE and bare KEY arguments; a bare KEY takes its value from the
// environment when set there, else it has no value.
Expected<void> ParseBuildArgs(const std::vector<std::string>& args,
                              std::map<std::string, std::optional<std::string>>& out) {
    for (const auto& a : args) {
        const auto eq = a.find('=');
        // Without a '=' eq is npos, and substr then takes the whole argument as the key.
        const std::string key = a.substr(0, eq);
        if (key.empty()) {
            return Fail("invalid argument " + QuoteText(a) +
                        " for \"--build-arg\" flag: invalid environment variable: " + a);
        }
        // Splits at the first '=', so "C=x=y" gives C the value "x=y". "A=" gives an empty value,
        // which is not the same as no value. Assignment makes the last of several equal keys win.
        if (eq != std::string::npos) {
            out[key] = a.substr(eq + 1);
        } else if (const char* env = std::getenv(key.c_str()); env != nullptr) {
            out[key] = std::string(env);
        } else {
            out[key] = std::nullopt;
        }
    }
    return {};
}

}  // namespace

// Local checks come before the engine call, so a bad argument, folder or ignore file ends the
// build with nothing sent. From the call onwards, failures in quiet mode must first copy the kept
// output to io.err.
Expected<void> RunBuild(const BuildSettings& s, EngineClient& client, BuildStreams& io) {
    ImageBuildOptions options;
    options.no_cache = s.no_cache;
    options.pull = s.pull;
    options.quiet = s.quiet;
    if (!s.tag.empty()) {
        options.tags.push_back(s.tag);
    }
    // Makes the map present even when no arguments are given; absent means something else to the
    // client.
    options.build_args.emplace();
    if (auto parsed = ParseBuildArgs(s.build_args, *options.build_args); !parsed) {
        return parsed;
    }

    // The context folder.
    if (!IsDir(s.context)) {
        return Fail("unable to prepare context: path " + QuoteText(s.context) + " not found");
    }
    const auto context = RealPath(s.context);
    if (!context) {
        return Fail("unable to prepare context: unable to evaluate symlinks in context path: " +
               std::string(std::strerror(errno)));
    }

    // The Dockerfile, relative to the context.
    std::string dockerfile;
    if (s.file.empty()) {
        dockerfile = *context + "/Dockerfile";
        if (!Exists(dockerfile) && Exists(*context + "/dockerfile")) {
            dockerfile = *context + "/dockerfile";
        }
    } else {
        // A relative name counts from the working folder, not from the context.
        dockerfile = s.file.front() == '/' ? s.file : CurrentDir() + "/" + s.file;
    }
    // Resolving links first means that a link inside the context to a Dockerfile elsewhere is
    // caught by the prefix check below.
    const auto real_dockerfile = RealPath(dockerfile);
    if (!real_dockerfile) {
        return Fail("unable to prepare context: Cannot locate specified Dockerfile: " +
               (s.file.empty() ? std::string("Dockerfile") : s.file));
    }
    struct stat dst {};
    if (stat(real_dockerfile->c_str(), &dst) != 0 || !S_ISREG(dst.st_mode)) {
        return Fail("unable to prepare context: Cannot locate specified Dockerfile: " +
               (s.file.empty() ? std::string("Dockerfile") : s.file));
    }
    // The closing slash keeps /src/app from matching /src/application/Dockerfile. For the root
    // folder a second slash would match nothing.
    const std::string root_slash = *context == "/" ? "/" : *context + "/";
    if (real_dockerfile->compare(0, root_slash.size(), root_slash) != 0) {
        return Fail("cannot canonicalize dockerfile path " + (s.file.empty() ? dockerfile : s.file) +
               ": the file is outside the build context " + *context);
    }
    // With context /src/app, the file /src/app/build/Dockerfile becomes "build/Dockerfile".
    options.dockerfile = real_dockerfile->substr(root_slash.size());

    // The ignore file.
    // Only a regular file is read: a FIFO or a device here must not hold the build.
    auto ignore_text = ReadRegularFile(root_slash + ".dockerignore");
    // A missing ignore file is normal and is parsed as empty text below; other read errors stop
    // the build.
    if (!ignore_text && !ignore_text.error().missing) {
        return Fail("unable to prepare context: " + ignore_text.error().message);
    }
    auto ignore = IgnoreMatcher::Parse(ignore_text ? std::string_view(*ignore_text) : std::string_view());
    if (!ignore) {
        return Fail("unable to prepare context: .dockerignore: " + ignore.error().message());
    }

    // What is sent.
    const auto progress = [&](std::uint64_t seen) {
        if (io.checking) {
            io.checking(seen, false);
        }
    };
    auto entries = WalkContext(*context, *ignore, {".dockerignore", options.dockerfile}, progress);
    if (io.checking) {
        // Comes before the error check, so the caller hears the end of the count on failure too.
        io.checking(0, true);
    }
    if (!entries) {
        return Fail("error checking context: '" + entries.error().message() + "'.");
    }
    // Must be declared before the response: locals are destroyed in reverse order, so on an early
    // return the body goes first, while the client may still be reading this stream.
    TarStream tar(std::move(*entries));

    KeptOutput kept_buf;
    std::ostream kept(&kept_buf);
    std::ostream& progress_out = s.quiet ? kept : io.out;
    const bool live = io.out_is_terminal && !s.quiet;

    ImageBuildResponse response = client.ImageBuild(tar, options);
    // A response with neither an error nor a body is a failure as well, and gets a text of its
    // own.
    if (!response.error.empty() || !response.body) {
        if (s.quiet) {
            kept_buf.CopyTo(io.err);
        }
        return Fail(response.error.empty() ? std::string("no answer from the build service")
                                           : response.error);
    }

    // The upload runs in the client; show its progress until it is done or the
    // answer begins.
    std::uint64_t shown = 0;
    // The wait doubles as the pace of the display: with no answer yet, the count is looked at
    // about ten times a second.
    while (!tar.Finished() && !response.body->WaitReadable(std::chrono::milliseconds(100))) {
        const std::uint64_t now = tar.BytesRead();
        if (live && now != shown) {
            progress_out << SendingLine(now) << '\r' << std::flush;
            shown = now;
        }
    }
    // Also printed when the output is no terminal. If the answer began early, the figure is what
    // had been read by then.
    progress_out << SendingLine(tar.BytesRead()) << '\n' << std::flush;

    std::string image_id;
    std::size_t messages = 0;
    MessageStreamOptions mso;
    mso.terminal = live;
    mso.width = io.width;
    auto rendered = RenderBuildMessages(*response.body, s.quiet ? kept : io.out, mso, [&](const nlohmann::json& aux) {
        // An object without "ID" passes silently. An ID that is no digest is reported but does not
        // fail the build, and of several good IDs the last one stays.
        if (aux.is_object() && aux.contains("ID") && aux["ID"].is_string() &&
            IsImageDigest(aux["ID"].get_ref<const std::string&>())) {
            image_id = aux["ID"].get<std::string>();
        } else if (!aux.is_object() || aux.contains("ID")) {
            // Shown as escaped ASCII: the content is the server's.
            io.err << "Failed to parse aux message: unexpected aux content "
                   << SafeLine(aux.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace)) << "\n";
        }
    }, &messages);
    // Stop the answer and let the client's sender finish before the context
    // stream goes away.
    response.body->Close();
    response.body.reset();

    // Read after the body is gone, so the client's sender has ended. It is tested before the
    // rendering result, so the local cause wins over the service's complaint about the upload.
    if (!tar.Error().empty()) {
        // Packing failed mid-way; the service only saw a broken upload.
        if (s.quiet) {
            kept_buf.CopyTo(io.err);
        }
        return Fail("error sending build context: " + tar.Error());
    }
    if (!rendered) {
        const MessageStreamFailure& failure = rendered.error();
        if (s.quiet) {
            kept_buf.CopyTo(io.err);
        }
        if (failure.from_stream) {
            // An error object without a code arrives as 0 and is shown as 1, so a failure never
            // reads as code 0.
            return Fail("Status: " + failure.message +
                        ", Code: " + std::to_string(failure.code == 0 ? 1 : failure.code));
        }
        return Fail(failure.message);
    }
    if (messages == 0) {
        // A build always reports something; an answer without a single
        // message built nothing, whatever its status said.
        if (s.quiet) {
            kept_buf.CopyTo(io.err);
        }
        return Fail(std::string(k_empty_answer));
    }
    if (s.quiet && !image_id.empty()) {
        io.out << image_id << "\n" << std::flush;
    }
    return {};
}

}  // namespace cr::lib
