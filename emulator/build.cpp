// The remote build: an incremental reader of the uploaded tar stream and a simulated
// build of its Dockerfile that answers in the engine's JSON progress format.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <sstream>

#include "service.hpp"
#include "util.hpp"

namespace cr::emu {
namespace {

constexpr std::size_t k_block = 512;
constexpr std::size_t k_max_dockerfile = 1u << 20;
constexpr std::size_t k_max_meta = 64u << 10;
constexpr std::size_t k_max_recorded = 100000;  // entries kept for the admin interface
constexpr std::size_t k_max_kept = 16u << 20;   // small files kept for a Dockerfile sent as a hard link

std::string normalise(std::string path) {
    while (path.rfind("./", 0) == 0) path.erase(0, 2);
    while (!path.empty() && path[0] == '/') path.erase(0, 1);
    return path;
}

bool parse_octal(const unsigned char* p, std::size_t n, std::uint64_t& out) {
    if ((p[0] & 0x80) != 0) {  // base-256
        out = p[0] & 0x7f;
        for (std::size_t i = 1; i < n; ++i) out = (out << 8) | p[i];
        return true;
    }
    out = 0;
    std::size_t i = 0;
    while (i < n && (p[i] == ' ' || p[i] == 0)) ++i;
    bool any = false;
    for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) {
        out = out * 8 + static_cast<std::uint64_t>(p[i] - '0');
        any = true;
    }
    for (; i < n; ++i) {
        if (p[i] != ' ' && p[i] != 0) return false;
    }
    return any || true;
}

std::string field_text(const unsigned char* p, std::size_t n) {
    std::size_t len = 0;
    while (len < n && p[len] != 0) ++len;
    return std::string(reinterpret_cast<const char*>(p), len);
}

std::string json_line(const Json& j) { return j.dump() + "\r\n"; }

std::string short_id(const std::string& seed) { return sha256_hex(seed).substr(0, 12); }

std::string trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

}  // namespace

struct BuildSession::Tar {
    enum class Phase { Header, Data, Padding, Done };
    Phase phase = Phase::Header;
    unsigned char block[k_block];
    std::size_t have = 0;
    std::uint64_t remaining = 0;  // data bytes left in the current entry
    std::uint64_t padding = 0;
    char type = '0';
    std::string name;
    std::string long_name;  // from a GNU 'L' entry or a pax 'path'
    std::string long_link;  // from a pax 'linkpath'
    std::string meta;       // data of a 'L' or 'x' entry
    bool capture_dockerfile = false;
    std::string dockerfile;
    bool found_dockerfile = false;
    // Contents of the small regular files so far, by name: a later name of the
    // same file comes as a hard link to its first name, and may be the Dockerfile.
    std::map<std::string, std::string> kept;
    std::size_t kept_bytes = 0;
    std::string* keeping = nullptr;
    std::size_t zero_blocks = 0;
    std::size_t entries = 0;
    std::uint64_t content_bytes = 0;
    std::string error;
    std::string wanted;
    // Name, mode, size and type of each entry received (bodies are not kept).
    Json recorded = Json::array();
    bool recorded_all = true;

    bool header_block() {
        bool zero = std::all_of(block, block + k_block, [](unsigned char c) { return c == 0; });
        if (zero) {
            if (++zero_blocks >= 2) {
                phase = Phase::Done;
                kept.clear();
            }
            return true;
        }
        zero_blocks = 0;
        std::uint64_t sum = 0;
        for (std::size_t i = 0; i < k_block; ++i) {
            sum += (i >= 148 && i < 156) ? ' ' : block[i];
        }
        std::uint64_t stored = 0;
        if (!parse_octal(block + 148, 8, stored) || stored != sum) {
            error = entries == 0 ? "The build context is not a tar archive."
                                 : "The build context has a damaged tar header.";
            return false;
        }
        std::uint64_t size = 0;
        if (!parse_octal(block + 124, 12, size)) {
            error = "The build context has a damaged tar header.";
            return false;
        }
        type = static_cast<char>(block[156]);
        std::string n = field_text(block, 100);
        std::string link = field_text(block + 157, 100);
        if (std::memcmp(block + 257, "ustar", 5) == 0) {
            std::string prefix = field_text(block + 345, 155);
            if (!prefix.empty()) n = prefix + "/" + n;
        }
        if (type != 'L' && type != 'x' && type != 'g') {
            if (!long_name.empty()) {
                n = long_name;
                long_name.clear();
            }
            if (!long_link.empty()) {
                link = long_link;
                long_link.clear();
            }
            ++entries;
            std::uint64_t mode = 0;
            parse_octal(block + 100, 8, mode);
            if (recorded.size() < k_max_recorded) {
                recorded.push_back({{"name", n},
                                    {"mode", mode},
                                    {"size", size},
                                    {"type", std::string(1, type == '\0' ? '0' : type)}});
            } else {
                recorded_all = false;
            }
        }
        name = normalise(n);
        remaining = size;
        padding = (k_block - size % k_block) % k_block;
        meta.clear();
        capture_dockerfile = (type == '0' || type == '\0' || type == '7') && name == wanted;
        if (capture_dockerfile) {
            found_dockerfile = true;
            dockerfile.clear();
        }
        if (type == '0' || type == '\0' || type == '7') content_bytes += size;
        keeping = nullptr;
        if ((type == '0' || type == '\0' || type == '7') && size <= k_max_dockerfile &&
            kept_bytes + size <= k_max_kept) {
            keeping = &kept[name];
            keeping->clear();
            kept_bytes += size;
        }
        if (type == '1' && name == wanted) {
            if (auto first = kept.find(normalise(link)); first != kept.end()) {
                found_dockerfile = true;
                dockerfile = first->second;
            }
        }
        phase = remaining > 0 ? Phase::Data : Phase::Header;
        if (remaining == 0) finish_entry();
        return true;
    }

    void finish_entry() {
        if (type == 'L') {
            long_name = field_text(reinterpret_cast<const unsigned char*>(meta.data()), meta.size());
        } else if (type == 'x') {
            // Records: "<len> key=value\n".
            std::size_t pos = 0;
            while (pos < meta.size()) {
                std::size_t sp = meta.find(' ', pos);
                if (sp == std::string::npos) break;
                std::size_t len = 0;
                try {
                    len = std::stoul(meta.substr(pos, sp - pos));
                } catch (...) {
                    break;
                }
                if (len == 0 || pos + len > meta.size()) break;
                std::string rec = meta.substr(sp + 1, len - (sp + 1 - pos));
                if (!rec.empty() && rec.back() == '\n') rec.pop_back();
                if (rec.rfind("path=", 0) == 0) long_name = rec.substr(5);
                if (rec.rfind("linkpath=", 0) == 0) long_link = rec.substr(9);
                pos += len;
            }
        }
    }

    bool feed(const char* data, std::size_t size) {
        const auto* p = reinterpret_cast<const unsigned char*>(data);
        while (size > 0 && phase != Phase::Done) {
            if (phase == Phase::Header) {
                std::size_t take = std::min(size, k_block - have);
                std::memcpy(block + have, p, take);
                have += take;
                p += take;
                size -= take;
                if (have == k_block) {
                    have = 0;
                    if (!header_block()) return false;
                }
            } else if (phase == Phase::Data) {
                std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(size, remaining));
                if (capture_dockerfile && dockerfile.size() < k_max_dockerfile) {
                    dockerfile.append(reinterpret_cast<const char*>(p),
                                      std::min(take, k_max_dockerfile - dockerfile.size()));
                }
                if (keeping != nullptr) keeping->append(reinterpret_cast<const char*>(p), take);
                if ((type == 'L' || type == 'x') && meta.size() < k_max_meta) {
                    meta.append(reinterpret_cast<const char*>(p), std::min(take, k_max_meta - meta.size()));
                }
                remaining -= take;
                p += take;
                size -= take;
                if (remaining == 0) {
                    finish_entry();
                    phase = padding > 0 ? Phase::Padding : Phase::Header;
                }
            } else if (phase == Phase::Padding) {
                std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(size, padding));
                padding -= take;
                p += take;
                size -= take;
                if (padding == 0) phase = Phase::Header;
            }
        }
        return true;
    }
};

BuildSession::BuildSession(Service& service, std::string account, std::string ns, std::string repo,
                           std::string tag, std::string dockerfile, bool nocache, bool pull,
                           std::map<std::string, std::string> buildargs,
                           std::vector<std::string> buildargs_null)
    : m_service(service),
      m_account(std::move(account)),
      m_ns(std::move(ns)),
      m_repo(std::move(repo)),
      m_tag(std::move(tag)),
      m_dockerfile_name(normalise(std::move(dockerfile))),
      m_nocache(nocache),
      m_pull(pull),
      m_buildargs(std::move(buildargs)),
      m_buildargs_null(std::move(buildargs_null)),
      m_tar(std::make_unique<Tar>()) {
    m_tar->wanted = m_dockerfile_name;
}

BuildSession::~BuildSession() = default;

Json BuildSession::received() const {
    const Tar& tar = *m_tar;
    bool complete = tar.error.empty() && tar.phase == Tar::Phase::Done;
    return Json{{"bytes", m_received},
                {"complete", complete},
                {"error", tar.error},
                {"entries", tar.recorded},
                {"all_entries_listed", tar.recorded_all}};
}

bool BuildSession::feed(const char* data, std::size_t size) {
    m_received += size;
    if (!m_tar->error.empty()) return false;
    if (m_received == size && size >= 2 && static_cast<unsigned char>(data[0]) == 0x1f &&
        static_cast<unsigned char>(data[1]) == 0x8b) {
        m_tar->error = "Compressed build contexts are not supported; send a plain tar archive.";
        return false;
    }
    return m_tar->feed(data, size);
}

namespace {

HttpResponse build_error(int status, const std::string& message) {
    HttpResponse r;
    r.status = status;
    Json j{{"code", "CRB0003E"}, {"message", message}, {"rc", status}};
    r.body = j.dump();
    return r;
}

struct Instruction {
    int line = 0;
    std::string keyword;  // upper case
    std::string args;
};

bool parse_dockerfile(const std::string& text, std::vector<Instruction>& out, std::string& err) {
    std::istringstream in(text);
    std::string raw;
    int line_no = 0;
    std::string pending;
    int pending_line = 0;
    static const std::set<std::string> known = {"FROM",       "RUN",         "CMD",     "LABEL", "MAINTAINER",
                                                "EXPOSE",     "ENV",         "ADD",     "COPY",  "ENTRYPOINT",
                                                "VOLUME",     "USER",        "WORKDIR", "ARG",   "ONBUILD",
                                                "STOPSIGNAL", "HEALTHCHECK", "SHELL"};
    while (std::getline(in, raw)) {
        ++line_no;
        std::string line = raw;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string t = trim(line);
        if (pending.empty() && (t.empty() || t[0] == '#')) continue;
        if (pending.empty()) pending_line = line_no;
        if (!t.empty() && t.back() == '\\') {
            pending += t.substr(0, t.size() - 1) + " ";
            continue;
        }
        pending += t;
        std::string full = trim(pending);
        pending.clear();
        auto sp = full.find_first_of(" \t");
        Instruction ins;
        ins.line = pending_line;
        ins.keyword = full.substr(0, sp);
        std::transform(ins.keyword.begin(), ins.keyword.end(), ins.keyword.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        ins.args = sp == std::string::npos ? "" : trim(full.substr(sp));
        if (known.count(ins.keyword) == 0) {
            err = "Dockerfile parse error line " + std::to_string(ins.line) +
                  ": unknown instruction: " + ins.keyword;
            return false;
        }
        out.push_back(ins);
    }
    if (!pending.empty()) {
        Instruction ins;
        ins.line = pending_line;
        std::string full = trim(pending);
        auto sp = full.find_first_of(" \t");
        ins.keyword = full.substr(0, sp);
        std::transform(ins.keyword.begin(), ins.keyword.end(), ins.keyword.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        ins.args = sp == std::string::npos ? "" : trim(full.substr(sp));
        out.push_back(ins);
    }
    auto first =
        std::find_if(out.begin(), out.end(), [](const Instruction& i) { return i.keyword != "ARG"; });
    if (out.empty()) {
        err = "the Dockerfile cannot be empty";
        return false;
    }
    if (first == out.end() || first->keyword != "FROM") {
        err = "Dockerfile parse error: the first instruction must be FROM";
        return false;
    }
    return true;
}

// "exit N" or "false" make a RUN step fail; returns the exit code (0 = success).
int run_exit_code(const std::string& cmd) {
    std::string c = trim(cmd);
    if (c == "false") return 1;
    if (c.rfind("exit ", 0) == 0) {
        try {
            return std::stoi(c.substr(5));
        } catch (...) {
            return 1;
        }
    }
    return 0;
}

Json words(const std::string& args) {
    Json arr = parse_json(args);
    if (!arr.is_discarded() && arr.is_array()) return arr;
    return Json::array({"/bin/sh", "-c", args});
}

}  // namespace

HttpResponse BuildSession::finish(std::vector<std::string>& lines) {
    Tar& tar = *m_tar;
    if (!tar.error.empty()) return build_error(400, tar.error);
    if (m_received == 0 || (tar.entries == 0 && tar.phase != Tar::Phase::Done)) {
        return build_error(400, "The build context is empty or not a tar archive.");
    }
    if (tar.phase == Tar::Phase::Data || tar.phase == Tar::Phase::Padding || tar.have != 0) {
        return build_error(400, "The build context ends in the middle of a tar entry.");
    }
    if (!tar.found_dockerfile) {
        return build_error(400, "Cannot locate specified Dockerfile: " + m_dockerfile_name);
    }
    std::vector<Instruction> steps;
    std::string err;
    if (!parse_dockerfile(tar.dockerfile, steps, err)) return build_error(400, err);

    std::string ref = m_service.m_options.image_host + "/" + m_ns + "/" + m_repo + ":" + m_tag;
    std::set<std::string> declared;
    Json config = Json::object();
    Json env = Json::array();
    Json labels = Json::object();
    Json ports = Json::object();
    std::string layer_seed = m_dockerfile_name;
    bool failed = false;
    int step = 0;
    int total = static_cast<int>(steps.size());
    for (const auto& ins : steps) {
        ++step;
        lines.push_back(json_line({{"stream", "Step " + std::to_string(step) + "/" + std::to_string(total) +
                                                  " : " + ins.keyword + " " + ins.args + "\n"}}));
        layer_seed += "|" + ins.keyword + " " + ins.args;
        std::string layer = short_id(layer_seed);
        bool cached = !m_service.build_cache_insert(layer_seed) && !m_nocache && ins.keyword != "FROM";
        if (ins.keyword == "FROM") {
            std::string base = ins.args.substr(0, ins.args.find(' '));
            if (m_pull) {
                std::string repo = base.substr(0, base.find(':'));
                std::string tag =
                    base.find(':') == std::string::npos ? "latest" : base.substr(base.find(':') + 1);
                lines.push_back(json_line({{"status", "Pulling from library/" + repo}, {"id", tag}}));
                lines.push_back(json_line({{"status", "Digest: sha256:" + sha256_hex(base)}}));
                lines.push_back(json_line({{"status", "Status: Image is up to date for " + base}}));
            }
            lines.push_back(json_line({{"stream", " ---> " + short_id("base" + base) + "\n"}}));
            continue;
        }
        if (ins.keyword == "ARG") {
            std::string n = ins.args.substr(0, ins.args.find('='));
            declared.insert(trim(n));
        } else if (ins.keyword == "ENV") {
            std::string a = ins.args;
            auto eq = a.find('=');
            auto sp = a.find(' ');
            if (eq != std::string::npos && (sp == std::string::npos || eq < sp)) {
                env.push_back(a);
            } else if (sp != std::string::npos) {
                env.push_back(a.substr(0, sp) + "=" + trim(a.substr(sp)));
            }
        } else if (ins.keyword == "LABEL") {
            auto eq = ins.args.find('=');
            if (eq != std::string::npos) {
                std::string v = trim(ins.args.substr(eq + 1));
                if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
                labels[trim(ins.args.substr(0, eq))] = v;
            }
        } else if (ins.keyword == "EXPOSE") {
            std::istringstream ps(ins.args);
            std::string p;
            while (ps >> p) ports[p.find('/') == std::string::npos ? p + "/tcp" : p] = Json::object();
        } else if (ins.keyword == "CMD") {
            config["Cmd"] = words(ins.args);
        } else if (ins.keyword == "ENTRYPOINT") {
            config["Entrypoint"] = words(ins.args);
        } else if (ins.keyword == "WORKDIR") {
            config["WorkingDir"] = ins.args;
        } else if (ins.keyword == "USER") {
            config["User"] = ins.args;
        } else if (ins.keyword == "STOPSIGNAL") {
            config["StopSignal"] = ins.args;
        }
        if (cached) {
            lines.push_back(json_line({{"stream", " ---> Using cache\n"}}));
            lines.push_back(json_line({{"stream", " ---> " + layer + "\n"}}));
            continue;
        }
        if (ins.keyword == "RUN") {
            std::string container = short_id("run" + layer_seed + std::to_string(std::time(nullptr)));
            lines.push_back(json_line({{"stream", " ---> Running in " + container + "\n"}}));
            int code = run_exit_code(ins.args);
            if (code != 0) {
                std::string message = "The command '/bin/sh -c " + ins.args +
                                      "' returned a non-zero code: " + std::to_string(code);
                lines.push_back(
                    json_line({{"errorDetail", {{"code", code}, {"message", message}}}, {"error", message}}));
                failed = true;
                m_service.build_cache_erase(layer_seed);
                break;
            }
            lines.push_back(json_line({{"stream", "Removing intermediate container " + container + "\n"}}));
        }
        lines.push_back(json_line({{"stream", " ---> " + layer + "\n"}}));
    }
    if (failed) {
        HttpResponse r;
        r.status = 200;
        return r;
    }
    std::vector<std::string> unused;
    for (const auto& [k, v] : m_buildargs) {
        if (declared.count(k) == 0) unused.push_back(k);
    }
    for (const auto& k : m_buildargs_null) {
        if (declared.count(k) == 0) unused.push_back(k);
    }
    if (!unused.empty()) {
        std::string list;
        for (const auto& u : unused) list += (list.empty() ? "" : " ") + u;
        lines.push_back(
            json_line({{"stream", "[Warning] One or more build-args [" + list + "] were not consumed\n"}}));
    }
    if (!env.empty()) config["Env"] = env;
    if (!labels.empty()) config["Labels"] = labels;
    if (!ports.empty()) config["ExposedPorts"] = ports;
    std::string id = "sha256:" + sha256_hex(layer_seed + std::to_string(tar.content_bytes));
    std::string digest = "sha256:" + sha256_hex(id + ref + std::to_string(std::time(nullptr)));
    lines.push_back(json_line({{"aux", {{"ID", id}}}}));
    lines.push_back(json_line({{"stream", "Successfully built " + id.substr(7, 12) + "\n"}}));
    lines.push_back(json_line({{"stream", "Successfully tagged " + ref + "\n"}}));
    m_service.register_build(m_account, m_ns, m_repo, m_tag, id, digest, tar.content_bytes + 5u * 1024 * 1024,
                             config);
    HttpResponse r;
    r.status = 200;
    return r;
}

}  // namespace cr::emu
