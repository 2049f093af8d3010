/*
 * Unpacks tar and tar.gz files into a folder, opens files below a folder, and writes tar.gz files,
 * through a libarchive loaded at run time. Unpacking cleans each entry name lexically, then checks
 * the folders and links already on disk, so that an entry cannot land outside the destination.
 * Writing goes through Create, AddFile for each file, then Close, whose result tells whether the
 * archive was completed. Functions that use the library check the load error before calling
 * through its table of pointers, because a failed load leaves pointers null.
 */
#include <cr/lib/archive/archive.hpp>
#include <cr/lib/dynlib/sonames.hpp>
#include <cr/lib/text/strings.hpp>

#include <archive.h>
#include <archive_entry.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

namespace cr::lib {
namespace {

namespace fs = std::filesystem;

// The libarchive functions used here, looked up once.
struct Api {
    // Taking the type from the header's declaration gives each pointer the exact signature, while
    // decltype does not evaluate its operand and so creates no link-time dependency on the
    // library.
    decltype(&::archive_read_new) read_new = nullptr;
    decltype(&::archive_read_support_filter_gzip) read_support_filter_gzip = nullptr;
    decltype(&::archive_read_support_format_tar) read_support_format_tar = nullptr;
    decltype(&::archive_read_open_filename) read_open_filename = nullptr;
    decltype(&::archive_read_next_header) read_next_header = nullptr;
    decltype(&::archive_read_data_block) read_data_block = nullptr;
    decltype(&::archive_read_free) read_free = nullptr;
    decltype(&::archive_error_string) error_string = nullptr;
    decltype(&::archive_filter_bytes) filter_bytes = nullptr;
    decltype(&::archive_entry_pathname) entry_pathname = nullptr;
    decltype(&::archive_entry_filetype) entry_filetype = nullptr;
    decltype(&::archive_entry_perm) entry_perm = nullptr;
    decltype(&::archive_entry_mtime) entry_mtime = nullptr;
    decltype(&::archive_entry_mtime_is_set) entry_mtime_is_set = nullptr;
    decltype(&::archive_entry_symlink) entry_symlink = nullptr;
    decltype(&::archive_entry_hardlink) entry_hardlink = nullptr;
    decltype(&::archive_write_new) write_new = nullptr;
    decltype(&::archive_write_add_filter_gzip) write_add_filter_gzip = nullptr;
    decltype(&::archive_write_set_filter_option) write_set_filter_option = nullptr;
    decltype(&::archive_write_set_format_pax_restricted) write_set_format_pax_restricted = nullptr;
    decltype(&::archive_write_open_filename) write_open_filename = nullptr;
    decltype(&::archive_write_header) write_header = nullptr;
    decltype(&::archive_write_data) write_data = nullptr;
    decltype(&::archive_write_close) write_close = nullptr;
    decltype(&::archive_write_free) write_free = nullptr;
    decltype(&::archive_entry_new) entry_new = nullptr;
    decltype(&::archive_entry_free) entry_free = nullptr;
    decltype(&::archive_entry_set_pathname) entry_set_pathname = nullptr;
    decltype(&::archive_entry_set_size) entry_set_size = nullptr;
    decltype(&::archive_entry_set_filetype) entry_set_filetype = nullptr;
    decltype(&::archive_entry_set_perm) entry_set_perm = nullptr;
    decltype(&::archive_entry_set_mtime) entry_set_mtime = nullptr;
    // Empty means that the library was opened and every symbol below was found; otherwise some
    // pointers are null and none should be called.
    std::string load_error;
};

// Looks up `name`; the first symbol missing is noted in `load_error`.
template <typename F>
void bind(void* handle, F& fn, const char* name, std::string& load_error) {
    fn = reinterpret_cast<F>(::dlsym(handle, name));
    // Later misses keep the first message, so the error names one symbol even if many are absent.
    if (fn == nullptr && load_error.empty()) {
        load_error = std::string("libarchive: missing symbol ") + name;
    }
}

// Loads the library on the first call; call_once makes concurrent first callers wait until the
// table is filled. A failure is kept too, so later calls report the same error without trying
// again.
const Api& api() {
    static Api a;
    static std::once_flag once;
    std::call_once(once, [] {
        // The handle is not closed after success, because the pointers taken from it must stay
        // valid for the life of the process. RTLD_LOCAL keeps the library's symbols from resolving
        // references in libraries loaded later.
        void* h = ::dlopen(dynlib::k_libarchive, RTLD_NOW | RTLD_LOCAL);
        if (h == nullptr) {
            const char* e = ::dlerror();
            a.load_error = std::string("cannot open libarchive: ") + (e != nullptr ? e : "unknown error");
            return;
        }
// The symbol is turned into the string passed to dlsym, so the lookup name is written only once.
#define CR_BIND(member, symbol) bind(h, a.member, #symbol, a.load_error)
        CR_BIND(read_new, archive_read_new);
        CR_BIND(read_support_filter_gzip, archive_read_support_filter_gzip);
        CR_BIND(read_support_format_tar, archive_read_support_format_tar);
        CR_BIND(read_open_filename, archive_read_open_filename);
        CR_BIND(read_next_header, archive_read_next_header);
        CR_BIND(read_data_block, archive_read_data_block);
        CR_BIND(read_free, archive_read_free);
        CR_BIND(error_string, archive_error_string);
        CR_BIND(filter_bytes, archive_filter_bytes);
        CR_BIND(entry_pathname, archive_entry_pathname);
        CR_BIND(entry_filetype, archive_entry_filetype);
        CR_BIND(entry_perm, archive_entry_perm);
        CR_BIND(entry_mtime, archive_entry_mtime);
        CR_BIND(entry_mtime_is_set, archive_entry_mtime_is_set);
        CR_BIND(entry_symlink, archive_entry_symlink);
        CR_BIND(entry_hardlink, archive_entry_hardlink);
        CR_BIND(write_new, archive_write_new);
        CR_BIND(write_add_filter_gzip, archive_write_add_filter_gzip);
        CR_BIND(write_set_filter_option, archive_write_set_filter_option);
        CR_BIND(write_set_format_pax_restricted, archive_write_set_format_pax_restricted);
        CR_BIND(write_open_filename, archive_write_open_filename);
        CR_BIND(write_header, archive_write_header);
        CR_BIND(write_data, archive_write_data);
        CR_BIND(write_close, archive_write_close);
        CR_BIND(write_free, archive_write_free);
        CR_BIND(entry_new, archive_entry_new);
        CR_BIND(entry_free, archive_entry_free);
        CR_BIND(entry_set_pathname, archive_entry_set_pathname);
        CR_BIND(entry_set_size, archive_entry_set_size);
        CR_BIND(entry_set_filetype, archive_entry_set_filetype);
        CR_BIND(entry_set_perm, archive_entry_set_perm);
        CR_BIND(entry_set_mtime, archive_entry_set_mtime);
#undef CR_BIND
    });
    return a;
}

// The length is compared first; without that, the subtraction would wrap around for a string
// shorter than the suffix.
bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Path components of `name` after dropping "" and "."; ".." kept.
std::vector<std::string> components(std::string_view name) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // The last part ends at size(), which moves start to size() + 1 and ends the loop. "a//./b/"
    // gives "a" and "b"; an empty name makes one pass and gives nothing.
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string_view::npos) {
            end = name.size();
        }
        std::string_view part = name.substr(start, end - start);
        if (!part.empty() && part != ".") {
            out.emplace_back(part);
        }
        start = end + 1;
    }
    return out;
}

// Lexically cleaned components of a relative name; nothing when it is
// absolute or climbs above its start.
std::optional<std::vector<std::string>> clean_relative(std::string_view name) {
    if (!name.empty() && name.front() == '/') {
        return std::nullopt;
    }
    std::vector<std::string> out;
    for (auto& part : components(name)) {
        // Each ".." takes back one earlier component: "a/../b" becomes "b", while "a/../../b"
        // finds nothing left to take back and is refused. An empty result is valid and stands for
        // the starting folder itself.
        if (part == "..") {
            if (out.empty()) {
                return std::nullopt;
            }
            out.pop_back();
        } else {
            out.push_back(std::move(part));
        }
    }
    return out;
}

// Joins the first `count` parts only; `count` must not exceed the number of parts.
fs::path join(const fs::path& base, const std::vector<std::string>& parts, std::size_t count) {
    fs::path p = base;
    for (std::size_t i = 0; i < count; ++i) {
        p /= parts[i];
    }
    return p;
}

// Whether a link at `link_dir` (components below the destination) with the
// relative target `target` resolves inside `root`, following the links that
// already exist there the way the kernel would. A ".." after a component
// that does not exist yet is refused: what it means depends on entries that
// come later.
bool link_stays_inside(const fs::path& root, std::vector<std::string> link_dir, std::string_view target) {
    if (!target.empty() && target.front() == '/') {
        return false;
    }
    // For a link in folder "d", the target "../e" ends at "e" below the root and is accepted,
    // while "../../e" climbs past the root at its second ".." and is refused.
    std::vector<std::string> pending = components(target);
    std::reverse(pending.begin(), pending.end());  // stack: next component last
    // The position reached so far, as components below the root; it starts in the folder that
    // holds the link, because a relative target is resolved from there.
    std::vector<std::string> at = std::move(link_dir);
    bool after_missing = false;
    int hops = 0;
    while (!pending.empty()) {
        std::string part = std::move(pending.back());
        pending.pop_back();
        if (part == "..") {
            if (at.empty() || after_missing) {
                return false;
            }
            at.pop_back();
            continue;
        }
        at.push_back(part);
        // Nothing below a missing component can exist yet, so further names are only collected
        // without looking at the disk.
        if (after_missing) {
            continue;
        }
        fs::path p = join(root, at, at.size());
        struct stat st {};
        // lstat describes the entry itself, so a link is seen as a link and followed by hand
        // below, where each step can be checked against the root.
        if (::lstat(p.c_str(), &st) != 0) {
            after_missing = true;
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            // Links that point at each other would otherwise keep this loop going forever; the
            // 41st link followed is refused.
            if (++hops > 40) {
                return false;
            }
            std::error_code ec;
            fs::path next = fs::read_symlink(p, ec);
            if (ec || next.is_absolute()) {
                return false;
            }
            // The link's own name gives way to its target, which is resolved from the folder
            // holding the link. Pushing in reverse keeps the order: with "a" linking to "b/c", the
            // target "a/x" continues as "b", "c", "x".
            at.pop_back();
            auto more = components(next.string());
            for (auto it = more.rbegin(); it != more.rend(); ++it) {
                pending.push_back(*it);
            }
        }
    }
    return true;
}

// Creates the folders of `parts[0..count)` under `root` (mode 0755), refusing
// to pass through a symbolic link or a non-folder.
Expected<void> make_dirs(const fs::path& root, const std::vector<std::string>& parts, std::size_t count,
                                     const std::string& name, const char* what) {
    fs::path p = root;
    for (std::size_t i = 0; i < count; ++i) {
        p /= parts[i];
        struct stat st {};
        // Using stat here would follow a link and report the folder behind it, and entries would
        // then be written wherever that link leads.
        if (::lstat(p.c_str(), &st) == 0) {
            if (S_ISLNK(st.st_mode)) {
                return Fail(name + ": " + what + ": " + p.string() + " is a symbolic link");
            }
            if (!S_ISDIR(st.st_mode)) {
                return Fail(name + ": " + what + ": mkdir " + p.string() + ": not a directory");
            }
            // A folder that is already there is used as it is, and its mode is left alone.
            continue;
        }
        if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) {
            return Fail(name + ": " + what + ": mkdir " + p.string() + ": " + ErrnoText(errno));
        }
    }
    return {};
}

// Gives the character shown in the message for an entry that is not unpacked. Hard links are
// tested first because they are recognised by their link name and not by the file type.
char type_flag(mode_t type, bool hardlink) {
    if (hardlink) {
        return '1';
    }
    switch (type) {
    case AE_IFCHR: return '3';
    case AE_IFBLK: return '4';
    case AE_IFIFO: return '6';
    case AE_IFSOCK: return 's';
    default: return '?';
    }
}

// Frees the reader on every way out of the function that declares it, so the early error returns
// need no cleanup of their own.
struct ReadCloser {
    const Api& a;
    struct archive* ar;
    ~ReadCloser() { a.read_free(ar); }
};

// Owns a descriptor until the scope ends; setting `fd` to -1 gives up ownership after the
// descriptor was closed by hand.
struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// Tells `progress` how far the archive file has been read; false when it asks to stop.
bool report(const Api& a, struct archive* ar, const UnpackProgress& progress) {
    if (!progress) {
        return true;
    }
    // Filter -1 is the one nearest the file, so for a tar.gz this counts compressed bytes, which
    // can be compared with the size of the archive file. Zero or negative counts are reported as
    // 0, since the conversion to unsigned would turn a negative one into a huge number.
    const la_int64_t read = a.filter_bytes(ar, -1);
    return progress(read > 0 ? static_cast<std::uint64_t>(read) : 0);
}

// Copies the data of the current entry into `fd`, block by block, until the library reports the
// end of the entry. The descriptor stays the caller's; after a failure or a stop, what was already
// written remains in the file.
Expected<void> write_entry_data(const Api& a, struct archive* ar, int fd, const std::string& name,
                                            const fs::path& target, const UnpackProgress& progress) {
    for (;;) {
        if (!report(a, ar, progress)) {
            return Fail(k_unpack_stopped);
        }
        const void* buffer = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        int r = a.read_data_block(ar, &buffer, &size, &offset);
        if (r == ARCHIVE_EOF) {
            return {};
        }
        // The library's error codes are negative and grow worse downwards, so this lets warnings
        // pass and stops on failed or fatal results.
        if (r < ARCHIVE_WARN) {
            const char* e = a.error_string(ar);
            return Fail(name + ": writing file: " + (e != nullptr ? e : "read error"));
        }
        // Blocks carry their own offset, because a sparse entry skips its empty ranges; seeking
        // there leaves a hole that reads as zeros.
        if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
            return Fail(name + ": writing file: write " + target.string() + ": " + ErrnoText(errno));
        }
        const char* p = static_cast<const char*>(buffer);
        // write may accept fewer bytes than asked, so the rest is offered again until the block is
        // used up.
        while (size > 0) {
            ssize_t n = ::write(fd, p, size);
            if (n < 0) {
                // Interrupted by a signal before anything was written, so the same bytes are tried
                // again.
                if (errno == EINTR) {
                    continue;
                }
                return Fail(name + ": writing file: write " + target.string() + ": " + ErrnoText(errno));
            }
            p += n;
            size -= static_cast<size_t>(n);
        }
    }
}

}  // namespace

// Judges by the name alone, ignoring ASCII case: "X.TGZ" is Gzip and "x.tar" is Plain. The content
// is not looked at.
TarKind TarKindFromName(std::string_view name) {
    std::string l = ToLowerASCII(name);
    if (ends_with(l, ".tar.gz") || ends_with(l, ".tgz")) {
        return TarKind::Gzip;
    }
    if (ends_with(l, ".tar")) {
        return TarKind::Plain;
    }
    return TarKind::Unknown;
}

// Triggers the load if it has not happened yet, so a caller can learn about a missing library
// before starting any work.
Expected<void> ArchiveLibraryAvailable() {
    const Api& a = api();
    if (!a.load_error.empty()) {
        return Fail(a.load_error);
    }
    return {};
}

// Purely lexical: "a/../b" gives base/b and an empty name gives the base itself, while an absolute
// or climbing name gives nothing. Links on disk are not consulted; OpenBelow is the function that
// checks those.
std::optional<fs::path> JoinInside(const fs::path& base, std::string_view relative) {
    auto parts = clean_relative(relative);
    if (!parts) {
        return std::nullopt;
    }
    return join(base, *parts, parts->size());
}

// Handles the entries in archive order and stops at the first one that fails. Entries unpacked
// before that stay on disk, so a caller that wants all or nothing has to remove them.
Expected<void> UnpackTar(const fs::path& archive, const fs::path& destination,
                                     const UnpackProgress& progress) {
    std::error_code ignored;
    // An error is not reported at this point; if the folder is missing afterwards, creating the
    // first entry below it fails with its own message.
    fs::create_directories(destination, ignored);
    struct stat destination_stat {};
    // The destination is checked here because make_dirs looks only at the components below it.
    if (::lstat(destination.c_str(), &destination_stat) == 0 && S_ISLNK(destination_stat.st_mode)) {
        return Fail(destination.string() + ": is a symbolic link");
    }
    TarKind kind = TarKindFromName(archive.string());
    if (kind == TarKind::Unknown) {
        return Fail("archive was not a tar or tar.gz");
    }
    const Api& a = api();
    if (!a.load_error.empty()) {
        return Fail(a.load_error);
    }
    struct archive* ar = a.read_new();
    if (ar == nullptr) {
        return Fail("cannot create an archive reader");
    }
    ReadCloser closer{a, ar};
    // Only tar, and gzip when the name calls for it, are enabled, so a file with other content is
    // rejected by the library whatever its name says.
    a.read_support_format_tar(ar);
    if (kind == TarKind::Gzip) {
        a.read_support_filter_gzip(ar);
    }
    if (a.read_open_filename(ar, archive.c_str(), 64 * 1024) != ARCHIVE_OK) {
        const char* e = a.error_string(ar);
        return Fail("open " + archive.string() + ": " + (e != nullptr ? e : "cannot open"));
    }
    for (;;) {
        // Asked before each header as well as before each data block, so that an archive of many
        // folders or empty files can be stopped too.
        if (!report(a, ar, progress)) {
            return Fail(k_unpack_stopped);
        }
        struct archive_entry* entry = nullptr;
        int r = a.read_next_header(ar, &entry);
        if (r == ARCHIVE_EOF) {
            return {};
        }
        if (r < ARCHIVE_WARN) {
            const char* e = a.error_string(ar);
            return Fail(e != nullptr ? e : "archive read error");
        }
        const char* raw_name = a.entry_pathname(entry);
        std::string name = raw_name != nullptr ? raw_name : "";
        auto parts = clean_relative(name);
        if (!parts) {
            return Fail(name + ": entry path leaves the destination folder");
        }
        const mode_t type = a.entry_filetype(entry);
        const bool hardlink = a.entry_hardlink(entry) != nullptr;
        // Names such as "./" clean to nothing and mean the destination, which is acceptable for a
        // folder entry but leaves a file or link without a name to be created under.
        if (parts->empty()) {
            if (type == AE_IFDIR && !hardlink) {
                continue;  // the destination itself
            }
            return Fail(name + ": entry path leaves the destination folder");
        }
        const fs::path target = join(destination, *parts, parts->size());
        // Hard links, devices, FIFOs and sockets end the unpacking with an error and are not
        // skipped silently.
        if (hardlink || (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)) {
            return Fail(name + ": unknown type flag: " + std::string(1, type_flag(type, hardlink)));
        }
        if (type == AE_IFDIR) {
            if (auto made = make_dirs(destination, *parts, parts->size(), name, "making directory"); !made) {
                return made;
            }
            continue;
        }
        // Archives need not list the parent folders of a file, so they are created here; the last
        // component is left out because it is the file or link itself.
        if (auto made = make_dirs(destination, *parts, parts->size() - 1, name,
                                  type == AE_IFREG ? "making directory for file" : "making directory for link");
            !made) {
            return made;
        }
        if (type == AE_IFLNK) {
            const char* link = a.entry_symlink(entry);
            std::string link_target = link != nullptr ? link : "";
            // The folder of the link, without the link's own name.
            std::vector<std::string> dir(parts->begin(), parts->end() - 1);
            // Checked against the links already on disk, and before this one is created, so that a
            // chain of links that each look harmless cannot lead outside when combined.
            if (link_target.empty() || !link_stays_inside(destination, dir, link_target)) {
                return Fail(name + ": making symbolic link for: link target " + link_target +
                       " leaves the destination folder");
            }
            // symlink fails when the name already exists, so a link entry does not replace an
            // earlier file, folder or link.
            if (::symlink(link_target.c_str(), target.c_str()) != 0) {
                return Fail(name + ": making symbolic link for: symlink " + link_target + " " + target.string() + ": " +
                       ErrnoText(errno));
            }
            continue;
        }
        // Keeps only the read, write and execute bits; set-user-ID, set-group-ID and sticky bits
        // from the archive are dropped.
        const mode_t perm = a.entry_perm(entry) & 0777;
        // O_NOFOLLOW refuses a link at the final name, which make_dirs did not check. A second
        // entry of the same name truncates the first one's file, and the permissions then stay as
        // they were, because the mode counts only when the file is created.
        int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, perm);
        if (fd < 0) {
            // Saved first, because building the message below may change errno.
            int err = errno;
            return Fail(name + ": creating new file: open " + target.string() + ": " +
                   (err == ELOOP ? std::string("is a symbolic link") : ErrnoText(err)));
        }
        FdCloser fd_closer{fd};
        struct stat st {};
        // Asks about the open descriptor and not the path, so the answer concerns the very file
        // that will be written.
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            return Fail(name + ": creating new file: open " + target.string() + ": not a regular file");
        }
        if (auto written = write_entry_data(a, ar, fd, name, target, progress); !written) {
            return written;
        }
        // The file keeps the entry's modification time, so that what is packed
        // again from it comes out the same.
        if (a.entry_mtime_is_set(entry) != 0) {
            // Set after the data, since writing would move the time again. The access time is left
            // alone, and the modification time is restored in whole seconds.
            const timespec times[2] = {{0, UTIME_OMIT}, {a.entry_mtime(entry), 0}};
            ::futimens(fd, times);
        }
        // Closed by hand because some file systems report a failed write only at this point, and
        // the destructor would discard that error.
        if (::close(fd) != 0) {
            // The descriptor counts as released even after a failed close; closing the number
            // again could hit a file that another thread has just opened.
            fd_closer.fd = -1;
            return Fail(name + ": writing file: close " + target.string() + ": " + ErrnoText(errno));
        }
        fd_closer.fd = -1;
    }
}

// Opens a file by walking down from `base` one folder at a time, each relative to the descriptor
// of the one before, so that no component below `base` may be a symbolic link. `base` itself may
// be one. On success the caller owns the returned descriptor.
Expected<int> OpenBelow(const fs::path& base, std::string_view relative, int flags, unsigned mode) {
    auto parts = clean_relative(relative);
    fs::path at = base;
    // Names the entry that failed: a symbolic link in the way is named as such.
    const auto fail = [&](int err) -> Expected<int> {
        return Fail("open " + at.string() + ": " + (err == ELOOP ? std::string("is a symbolic link") : ErrnoText(err)));
    };
    // A name that climbs out, is absolute or cleans to nothing is reported as an invalid argument
    // before anything is opened.
    if (!parts || parts->empty()) {
        at = base / std::string(relative);
        return fail(EINVAL);
    }
    FdCloser dir{::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd < 0) {
        return fail(errno);
    }
    // Stops before the last component, which is opened with the caller's flags after the loop; for
    // "a/b/c" the loop walks through "a" and "b".
    for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
        at /= (*parts)[i];
        const int next = ::openat(dir.fd, (*parts)[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            // Opening a link with both O_DIRECTORY and O_NOFOLLOW may fail as "not a directory",
            // so the entry is examined again to name the link as the cause. The error is saved
            // because fstatat can overwrite errno.
            const int err = errno;
            struct stat st {};
            const bool link = ::fstatat(dir.fd, (*parts)[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                              S_ISLNK(st.st_mode);
            return fail(link ? ELOOP : err);
        }
        ::close(dir.fd);
        // Ownership moves to the guard, which from here on closes the deeper folder and not the
        // one just closed.
        dir.fd = next;
    }
    at /= parts->back();
    // O_NOFOLLOW and O_CLOEXEC are added whatever the caller passes; `mode` matters only when the
    // flags ask for the file to be created.
    const int fd = ::openat(dir.fd, parts->back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) {
        return fail(errno);
    }
    return fd;
}

// Releases the archive even when Close was not called or Create failed halfway. Errors from
// finishing the file are lost here, so Close has to be called to learn about them.
TarGzWriter::~TarGzWriter() {
    if (m_archive != nullptr) {
        const Api& a = api();
        a.write_free(static_cast<struct archive*>(m_archive));
    }
}

Expected<std::unique_ptr<TarGzWriter>> TarGzWriter::Create(const fs::path& path) {
    const Api& a = api();
    if (!a.load_error.empty()) {
        return Fail(a.load_error);
    }
    struct archive* ar = a.write_new();
    if (ar == nullptr) {
        return Fail("cannot create an archive writer");
    }
    std::unique_ptr<TarGzWriter> w(new TarGzWriter());
    // Handed over before the archive is set up, so that a failed open below frees it through the
    // destructor.
    w->m_archive = ar;
    // The filter must be added before its option can be set, and both come before the file is
    // opened.
    a.write_add_filter_gzip(ar);
    // No time in the gzip header: the same files give the same bytes.
    a.write_set_filter_option(ar, "gzip", "timestamp", nullptr);
    a.write_set_format_pax_restricted(ar);
    if (a.write_open_filename(ar, path.c_str()) != ARCHIVE_OK) {
        const char* e = a.error_string(ar);
        return Fail("open " + path.string() + ": " + (e != nullptr ? e : "cannot create"));
    }
    return w;
}

// Writes a header followed by the content of `source`, stored under `name`. After an error the
// archive may hold a partial entry, so it should not be used as complete.
Expected<void> TarGzWriter::AddFile(const std::string& name, const fs::path& source) {
    const Api& a = api();
    auto* ar = static_cast<struct archive*>(m_archive);
    // Links are followed, so the entry holds the content of the file a link points to and is
    // always stored as a regular file.
    int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return Fail("open " + source.string() + ": " + ErrnoText(errno));
    }
    FdCloser closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return Fail("stat " + source.string() + ": " + ErrnoText(errno));
    }
    struct archive_entry* entry = a.entry_new();
    a.entry_set_pathname(entry, name.c_str());
    a.entry_set_filetype(entry, AE_IFREG);
    a.entry_set_perm(entry, st.st_mode & 07777);
    // A tar header precedes the data and states its length, so the size is taken from fstat before
    // reading starts.
    a.entry_set_size(entry, st.st_size);
    // Fractions of a second are dropped, matching UnpackTar, so a file unpacked and packed again
    // carries the same time.
    a.entry_set_mtime(entry, st.st_mtim.tv_sec, 0);
    int r = a.write_header(ar, entry);
    // Freed before the result is checked, so that the error return does not leak the entry; the
    // header has already been written from it.
    a.entry_free(entry);
    if (r < ARCHIVE_WARN) {
        const char* e = a.error_string(ar);
        return Fail("archive/tar: " + std::string(e != nullptr ? e : "write error"));
    }
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Fail("read " + source.string() + ": " + ErrnoText(errno));
        }
        // A read of zero bytes is the end of the file and the only successful way out of this
        // loop.
        if (n == 0) {
            return {};
        }
        if (a.write_data(ar, buffer.data(), static_cast<size_t>(n)) < 0) {
            const char* e = a.error_string(ar);
            return Fail("archive/tar: " + std::string(e != nullptr ? e : "write error"));
        }
    }
}

// Finishes the archive: the end of the tar data and of the gzip stream is written here, so the
// file is complete only after this has succeeded.
Expected<void> TarGzWriter::Close() {
    if (m_closed) {
        return {};
    }
    // Marked before the attempt, so the library's close runs at most once and only the first call
    // can report its error.
    m_closed = true;
    const Api& a = api();
    auto* ar = static_cast<struct archive*>(m_archive);
    // Stricter than the other checks: a warning counts as a failure too.
    if (a.write_close(ar) != ARCHIVE_OK) {
        const char* e = a.error_string(ar);
        return Fail(e != nullptr ? e : "closing the archive failed");
    }
    return {};
}

}  // namespace cr::lib
