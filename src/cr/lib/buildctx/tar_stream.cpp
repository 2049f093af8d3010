/*
 * Turns a folder tree into a tar byte stream in two phases. WalkContext lists the tree in sorted
 * order, applies the ignore rules and records the device and inode of what it lists; TarStream
 * then produces the archive on demand, as headers from TarHeader, file data, padding and a
 * trailer. File contents are read only in the second phase, so folders and files are opened again
 * and compared with the recorded identity, and a mismatch ends the stream with an error. Below the
 * root, folders are opened one component at a time relative to an open parent.
 */
#include <cr/lib/buildctx/tar_stream.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>

namespace cr::lib {

namespace {

constexpr std::size_t k_block = 512;
// The largest number 11 octal digits can hold, 8 GiB minus 1. The 12-byte size and mtime fields
// give their last byte to the NUL.
constexpr std::uint64_t k_max_octal11 = 077777777777ULL;
// Device numbers fit in 7 octal digits (Linux: 12 bits of major, 20 of minor).
constexpr std::uint32_t k_max_octal7 = 07777777;

// Pads with zeros to width - 1 digits: 0644 in a field of 8 becomes "0000644" and a NUL. A longer
// number would lose its last digits, so callers limit the value first.
void PutOctal(char* field, std::size_t width, std::uint64_t value) {
    // width includes the terminating NUL
    std::snprintf(field, width, "%0*llo", static_cast<int>(width - 1), static_cast<unsigned long long>(value));
}

// Text that fills the field gets no NUL, and longer text is cut. Shorter text relies on the block
// having been zeroed, as nothing is written after it.
void PutString(char* field, std::size_t width, std::string_view s) {
    if (s.empty()) {
        return;
    }
    std::memcpy(field, s.data(), std::min(width, s.size()));
}

// A NUL also fails the test, because it would end a plain header field early.
bool IsAscii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != 0; });
}

void AddPaxRecord(std::string& out, std::string_view key, std::string_view value) {
    // "<len> <key>=<value>\n" where len counts the whole record, itself included
    const std::size_t base = key.size() + value.size() + 3;
    // The length includes its own digits, so it is recomputed until it agrees with itself. For key
    // "path" and a 91-byte value, base is 98 (the 3 covers the space, '=' and newline); 99 leads
    // to 100, and 100 to 101, which holds.
    std::size_t len = base + 1;
    while (std::to_string(len).size() + base != len) {
        len = std::to_string(len).size() + base;
    }
    out += std::to_string(len);
    out += ' ';
    out += key;
    out += '=';
    out += value;
    out += '\n';
}

struct Block {
    char b[k_block];
};

// Builds one 512-byte header from values at fixed offsets. The checksum has to come last, since it
// covers the other fields.
std::string UstarBlock(std::string_view name, std::string_view prefix, char type, std::uint32_t mode,
                       std::uint64_t size, std::uint64_t mtime, std::string_view link, std::uint32_t dmaj,
                       std::uint32_t dmin) {
    Block h{};
    PutString(h.b + 0, 100, name);
    PutOctal(h.b + 100, 8, mode & 07777);
    // Owner and group ids are both written as 0, whatever they are on disk.
    PutOctal(h.b + 108, 8, 0);
    PutOctal(h.b + 116, 8, 0);
    // A number too large for its field becomes 0 here; TarHeader puts the real one in a pax
    // record.
    PutOctal(h.b + 124, 12, size <= k_max_octal11 ? size : 0);
    PutOctal(h.b + 136, 12, mtime <= k_max_octal11 ? mtime : 0);
    // The checksum is defined with its own field counted as eight spaces, so these must be in
    // place before the sum is taken.
    std::memset(h.b + 148, ' ', 8);
    h.b[156] = type;
    PutString(h.b + 157, 100, link);
    // The literal is in two parts because "\000" would be read as one octal escape. The 8 bytes
    // are the magic with its NUL, then the version "00".
    std::memcpy(h.b + 257, "ustar\0" "00", 8);
    if (type == '3' || type == '4') {
        PutOctal(h.b + 329, 8, dmaj <= k_max_octal7 ? dmaj : 0);
        PutOctal(h.b + 337, 8, dmin <= k_max_octal7 ? dmin : 0);
    }
    PutString(h.b + 345, 155, prefix);
    unsigned sum = 0;
    // Bytes are summed as unsigned; with a signed char, those above 0x7f would lower the sum.
    for (unsigned char c : h.b) {
        sum += c;
    }
    // Six digits are enough: 512 * 255 is 130560, octal 377000. snprintf adds the NUL and the next
    // line the closing space.
    std::snprintf(h.b + 148, 8, "%06o", sum);
    h.b[155] = ' ';
    return std::string(h.b, k_block);
}

// Rounds up to whole blocks: 513 bytes become 1024, while 512 stay 512 and an empty string stays
// empty.
std::string PadTo(std::string s) {
    s.resize((s.size() + k_block - 1) / k_block * k_block, '\0');
    return s;
}

}  // namespace

// Returns one ustar block, or, when a value does not fit its plain field, an 'x' header and its
// padded pax records followed by that block. The records override the fields of the header after
// them, so this order matters.
std::string TarHeader(const ContextEntry& e) {
    std::string name = e.name;
    char type = '0';
    std::uint64_t size = 0;
    switch (e.type) {
        case ContextEntry::Type::File:
            size = e.size;
            break;
        case ContextEntry::Type::Dir:
            type = '5';
            // The slash is added before the length checks below, so it counts towards the limits.
            name += '/';
            break;
        case ContextEntry::Type::Symlink:
            type = '2';
            break;
        case ContextEntry::Type::Fifo:
            type = '6';
            break;
        case ContextEntry::Type::CharDevice:
            type = '3';
            break;
        case ContextEntry::Type::BlockDevice:
            type = '4';
            break;
        case ContextEntry::Type::HardLink:
            type = '1';
            break;
    }
    // Times before 1970 become 0, as the octal field has no sign.
    const std::uint64_t mtime = e.mtime < 0 ? 0 : static_cast<std::uint64_t>(e.mtime);

    std::string pax;
    std::string ustar_name = name;
    std::string prefix;
    if (!IsAscii(name)) {
        AddPaxRecord(pax, "path", name);
    } else if (name.size() > 100) {
        // Split at a slash into prefix (<= 155) and name (<= 100) when possible.
        bool split = false;
        // Takes the first slash that satisfies both limits; the slash itself is not stored. In a
        // 130-byte name with slashes at 20 and 60, the first leaves 109 bytes, too many, and the
        // second leaves 69, giving a 60-byte prefix. The last test rejects a folder's trailing
        // slash, which would leave an empty name.
        for (std::size_t p = name.find('/'); p != std::string::npos; p = name.find('/', p + 1)) {
            if (p <= 155 && name.size() - p - 1 <= 100 && name.size() - p - 1 > 0) {
                prefix = name.substr(0, p);
                ustar_name = name.substr(p + 1);
                split = true;
                break;
            }
        }
        if (!split) {
            AddPaxRecord(pax, "path", name);
        }
    }
    // Link targets have no prefix field to spill into, so anything over 100 bytes needs a record.
    if (e.link.size() > 100 || !IsAscii(e.link)) {
        AddPaxRecord(pax, "linkpath", e.link);
    }
    if (size > k_max_octal11) {
        AddPaxRecord(pax, "size", std::to_string(size));
    }
    if (mtime > k_max_octal11) {
        AddPaxRecord(pax, "mtime", std::to_string(mtime));
    }

    std::string out;
    if (!pax.empty()) {
        // A name that was split already fits and is ASCII, so it is left alone even when another
        // value needed the pax header.
        if (prefix.empty() && (ustar_name.size() > 100 || !IsAscii(ustar_name))) {
            // The plain field only matters to readers without pax support.
            std::string safe;
            for (char c : ustar_name) {
                safe += IsAscii(std::string_view(&c, 1)) ? c : '_';
            }
            ustar_name = safe.substr(0, 100);
        }
        // "PaxHeaders/" takes 11 bytes, so 89 more just fill the 100-byte name field.
        const std::string pax_name = "PaxHeaders/" + ustar_name.substr(0, 89);
        out += UstarBlock(pax_name, {}, 'x', 0644, pax.size(), mtime <= k_max_octal11 ? mtime : 0, {}, 0, 0);
        out += PadTo(pax);
    }
    out += UstarBlock(ustar_name, prefix, type, e.mode, size, mtime, e.link.substr(0, 100), e.dev_major,
                      e.dev_minor);
    return out;
}

// ---- walking -----------------------------------------------------------------

namespace {

// Closes a descriptor when it goes out of scope.
class OwnedFd {
public:
    explicit OwnedFd(int fd = -1) : m_fd(fd) {}
    ~OwnedFd() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    // A copy would close the same descriptor number a second time, perhaps after it had been
    // reused. release() hands ownership on by leaving -1 behind, which the destructor skips.
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

// Inode numbers are unique only within one device, so both are needed to recognise a file.
FileIdentity IdentityOf(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// A folder below `dirfd`, never through a symbolic link.
int OpenFolderAt(int dirfd, const char* name) {
    return ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// A file below `dirfd` to be read, never through a symbolic link, and without
// blocking when a FIFO or a device has taken its place.
int OpenFileAt(int dirfd, const char* name) {
    return ::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

// True when an open failed because the name no longer stands for the kind of
// file it did (a link, or something other than a folder, in its place).
bool Replaced(int err) { return err == ELOOP || err == ENOTDIR; }

std::string ChangedWhileSent(const std::string& path) { return "'" + path + "' changed while being sent"; }

// Walks depth first, with Dir and Entry calling each other, and appends to `listing`. The
// reference members are borrowed and must outlive the walk. The first failure stops it and is
// passed up unchanged.
struct Walker {
    const IgnoreMatcher& ignore;
    const std::vector<std::string>& always_send;
    ContextListing& listing;
    const WalkProgress& seen;
    std::uint64_t looked_at = 0;
    // First name sent of each file that has several (device, inode).
    std::map<std::pair<dev_t, ino_t>, std::string> first_names = {};

    bool Forced(const std::string& rel) const {
        return std::find(always_send.begin(), always_send.end(), rel) != always_send.end();
    }
    bool HoldsForced(const std::string& rel) const {
        // The added slash keeps a mere common beginning from matching: "doc" does not hold
        // "docker/x", since "doc/" differs from "dock".
        const std::string dir = rel + "/";
        return std::any_of(always_send.begin(), always_send.end(),
                           [&](const std::string& f) { return f.compare(0, dir.size(), dir) == 0; });
    }

    // Reads the folder open as `fd` (taken over) and walks its entries.
    Expected<void> Dir(int fd, const std::string& abs, const std::string& rel) {
        OwnedFd folder(fd);
        struct stat st {};
        if (fstat(folder.get(), &st) != 0) {
            return Fail("can't stat '" + abs + "'");
        }
        // Recorded for excluded folders too when they are walked, because TarStream may have to
        // pass through them to reach a file. The root is stored under the empty name.
        listing.folders.emplace(rel, IdentityOf(st));
        // closedir closes the descriptor given to fdopendir, while `folder` is still needed below
        // to look up the entries. Hence the duplicate.
        const int list_fd = ::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0);
        DIR* d = list_fd >= 0 ? fdopendir(list_fd) : nullptr;
        if (d == nullptr) {
            if (list_fd >= 0) {
                ::close(list_fd);
            }
            return Fail((errno == EACCES ? "no permission to read from '" : "can't stat '") + abs + "'");
        }
        std::vector<std::string> names;
        // readdir returns null both at the end and on failure, and only errno tells them apart. It
        // is saved before closedir, which may change it.
        errno = 0;
        while (dirent* de = readdir(d)) {
            std::string n = de->d_name;
            if (n != "." && n != "..") {
                names.push_back(std::move(n));
            }
        }
        const int read_error = errno;
        closedir(d);
        if (read_error != 0) {
            return Fail((read_error == EACCES ? "no permission to read from '" : "can't stat '") + abs + "'");
        }
        // readdir promises no order. Sorting makes the order of entries repeatable, and with it
        // which name of a hard-linked file comes first.
        std::sort(names.begin(), names.end());
        for (const auto& n : names) {
            const std::string child_abs = abs + "/" + n;
            const std::string child_rel = rel.empty() ? n : rel + "/" + n;
            if (auto walked = Entry(folder.get(), n, child_abs, child_rel); !walked) {
                return walked;
            }
        }
        return {};
    }

    Expected<void> Entry(int dirfd, const std::string& name, const std::string& abs, const std::string& rel) {
        struct stat st {};
        if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return Fail("can't stat '" + abs + "'");
        }
        const bool excluded = !Forced(rel) && ignore.Matches(rel);
        // Excluded entries are counted as well, but not what lies below a folder that is skipped
        // unread.
        if (seen) {
            seen(++looked_at);
        }
        if (S_ISDIR(st.st_mode)) {
            // An excluded folder is still read when an ignore rule may bring back something below
            // it or a forced name lies inside it.
            if (excluded && !ignore.MayIncludeBelow(rel) && !HoldsForced(rel)) {
                return {};  // nothing below can be sent: the folder is not even read
            }
            OwnedFd child(OpenFolderAt(dirfd, name.c_str()));
            if (child.get() < 0) {
                const int err = errno;
                if (Replaced(err)) {
                    return Fail(ChangedWhileSent(abs));
                }
                return Fail((err == EACCES ? "no permission to read from '" : "can't stat '") + abs + "'");
            }
            struct stat opened {};
            // The name could have been given to another folder between fstatat and openat, so the
            // identities of both must agree.
            if (fstat(child.get(), &opened) != 0 || IdentityOf(opened) != IdentityOf(st)) {
                return Fail(ChangedWhileSent(abs));
            }
            // The folder's own entry precedes its contents. An excluded folder that is walked gets
            // none, though its children may.
            if (!excluded) {
                entries().push_back(MakeEntry(abs, rel, st, ContextEntry::Type::Dir));
            }
            // Dir takes the descriptor over and closes it, so it must be released here.
            return Dir(child.release(), abs, rel);
        }
        if (excluded || S_ISSOCK(st.st_mode)) {
            return {};
        }
        if (S_ISREG(st.st_mode)) {
            // Opened only to prove that it can be read and is the file just examined; the
            // descriptor closes at the end of this branch. An unreadable file thus fails the walk,
            // before any of the archive is produced.
            OwnedFd file(OpenFileAt(dirfd, name.c_str()));
            if (file.get() < 0) {
                const int err = errno;
                if (Replaced(err)) {
                    return Fail(ChangedWhileSent(abs));
                }
                return Fail((err == EACCES ? "no permission to read from '" : "can't stat '") + abs + "'");
            }
            struct stat opened {};
            if (fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || IdentityOf(opened) != IdentityOf(st)) {
                return Fail(ChangedWhileSent(abs));
            }
            entries().push_back(MakeEntry(abs, rel, st, ContextEntry::Type::File));
        } else if (S_ISLNK(st.st_mode)) {
            // The link itself, held so that the target read is that of the link looked at.
            OwnedFd link(::openat(dirfd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            struct stat opened {};
            if (link.get() < 0 || fstat(link.get(), &opened) != 0 || !S_ISLNK(opened.st_mode) ||
                IdentityOf(opened) != IdentityOf(st)) {
                return Fail(ChangedWhileSent(abs));
            }
            ContextEntry e = MakeEntry(abs, rel, st, ContextEntry::Type::Symlink);
            // readlinkat cuts a long target silently and adds no NUL. The buffer is larger than
            // st_size, which some file systems report as 0, and is then trimmed to the count
            // returned. The empty path makes it read the link held open.
            std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 256, '\0');
            const ssize_t n = readlinkat(link.get(), "", target.data(), target.size());
            if (n < 0) {
                return Fail("can't stat '" + abs + "'");
            }
            target.resize(static_cast<std::size_t>(n));
            e.link = std::move(target);
            entries().push_back(std::move(e));
        } else if (S_ISFIFO(st.st_mode)) {
            entries().push_back(MakeEntry(abs, rel, st, ContextEntry::Type::Fifo));
        } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
            ContextEntry e = MakeEntry(abs, rel, st,
                                       S_ISCHR(st.st_mode) ? ContextEntry::Type::CharDevice
                                                           : ContextEntry::Type::BlockDevice);
            e.dev_major = major(st.st_rdev);
            e.dev_minor = minor(st.st_rdev);
            entries().push_back(std::move(e));
        } else {
            return {};
        }
        // Folders returned earlier, so their link counts never get here. If "a" and "b" share an
        // inode, "a" is sent in full and "b" becomes a link to "a" with size 0, so no data follows
        // its header. Excluded names returned earlier too, so the link target is a name in the
        // listing.
        if (st.st_nlink > 1) {
            // Another name of a file already sent: a hard link to that name.
            auto [first, added] = first_names.try_emplace({st.st_dev, st.st_ino}, rel);
            if (!added) {
                ContextEntry& e = entries().back();
                e.type = ContextEntry::Type::HardLink;
                e.link = first->second;
                e.size = 0;
            }
        }
        return {};
    }

    std::vector<ContextEntry>& entries() { return listing.entries; }

    static ContextEntry MakeEntry(const std::string& abs, const std::string& rel, const struct stat& st,
                                  ContextEntry::Type type) {
        ContextEntry e;
        e.name = rel;
        e.path = abs;
        e.type = type;
        // Keeps the permission bits with setuid, setgid and sticky; the file type is carried by
        // `type` instead.
        e.mode = st.st_mode & 07777;
        e.size = type == ContextEntry::Type::File ? static_cast<std::uint64_t>(st.st_size) : 0;
        e.mtime = st.st_mtim.tv_sec;
        e.id = IdentityOf(st);
        return e;
    }
};

}  // namespace

Expected<ContextListing> WalkContext(const std::string& root, const IgnoreMatcher& ignore,
                                     const std::vector<std::string>& always_send, const WalkProgress& seen) {
    ContextListing listing;
    std::string base = root;
    // "/src//" becomes "/src", while "/" alone is kept.
    while (base.size() > 1 && base.back() == '/') {
        base.pop_back();
    }
    listing.root = base;
    // The root is the folder the user named, links in its path included.
    const int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return Fail((errno == EACCES ? "no permission to read from '" : "can't stat '") + base + "'");
    }
    Walker w{ignore, always_send, listing, seen, 0, {}};
    if (auto walked = w.Dir(fd, base, ""); !walked) {
        return Unexpected(std::move(walked).error());
    }
    return listing;
}

// ---- streaming -----------------------------------------------------------------

TarStream::TarStream(ContextListing listing)
    : m_root(std::move(listing.root)), m_entries(std::move(listing.entries)), m_folders(std::move(listing.folders)) {}

TarStream::~TarStream() {
    Close();
    CloseFolders(0);
}

// Closes just the file being sent; the folder descriptors stay open for the entries that follow. A
// repeated call does nothing.
void TarStream::Close() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

void TarStream::CloseFolders(std::size_t keep) {
    while (m_open_folders.size() > keep) {
        ::close(m_open_folders.back().second);
        m_open_folders.pop_back();
    }
}

std::string TarStream::Error() const { return m_error; }

// A stored error makes later Read calls return 0, so the text must not be empty.
void TarStream::Fail(std::string error) {
    m_error = std::move(error);
    Close();
    CloseFolders(0);
    m_finished = true;
}

// The descriptor of the folder holding `name`, opened from the root down one
// folder at a time and checked against the walk; -1 after a failure.
int TarStream::FolderOf(const std::string& name) {
    const std::size_t slash = name.rfind('/');
    const std::string parent = slash == std::string::npos ? std::string() : name.substr(0, slash);
    // Keep the open folders that lead to `parent`.
    std::size_t keep = 0;
    // With "", "a" and "a/b" open and parent "a/c", the first two stay and "a/b" is closed. The
    // slash test stops "a" from counting as a folder above "ab". Because the walk lists neighbours
    // together, most lookups reuse what is open.
    while (keep < m_open_folders.size()) {
        const std::string& open = m_open_folders[keep].first;
        const bool leads = open.empty() || parent == open ||
                           (parent.size() > open.size() && parent.compare(0, open.size(), open) == 0 &&
                            parent[open.size()] == '/');
        if (!leads) {
            break;
        }
        ++keep;
    }
    CloseFolders(keep);
    // Takes over `fd`: a match puts it on the stack of open folders, a mismatch closes it and
    // fails the stream.
    const auto check = [&](int fd, const std::string& rel, const std::string& shown) {
        struct stat st {};
        const auto known = m_folders.find(rel);
        if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || known == m_folders.end() || known->second != IdentityOf(st)) {
            ::close(fd);
            Fail("error reading '" + shown + "': it changed while being sent");
            return false;
        }
        m_open_folders.emplace_back(rel, fd);
        return true;
    };
    if (m_open_folders.empty()) {
        const int fd = ::open(m_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            Fail("error reading '" + m_root + "': " + std::strerror(errno));
            return -1;
        }
        if (!check(fd, "", m_root)) {
            return -1;
        }
    }
    // Opens one level per pass. For parent "a/b/c" with "a" on top, begin is 2 and end is 3, so
    // rel is "a/b" and component "b"; on the next pass end is npos and rel is the whole parent.
    while (m_open_folders.back().first != parent) {
        const std::string& at = m_open_folders.back().first;
        const std::size_t begin = at.empty() ? 0 : at.size() + 1;
        const std::size_t end = parent.find('/', begin);
        const std::string rel = parent.substr(0, end);
        const std::string component = rel.substr(begin);
        const std::string shown = m_root + "/" + rel;
        const int fd = OpenFolderAt(m_open_folders.back().second, component.c_str());
        if (fd < 0) {
            const int err = errno;
            Fail("error reading '" + shown + "': " +
                 (Replaced(err) ? std::string("it changed while being sent") : std::string(std::strerror(err))));
            return -1;
        }
        if (!check(fd, rel, shown)) {
            return -1;
        }
    }
    return m_open_folders.back().second;
}

// Opens a file to be sent: still a regular file, and still the one the walk saw.
bool TarStream::OpenEntry(const ContextEntry& e) {
    // This descriptor still belongs to m_open_folders and must not be closed here.
    const int dirfd = FolderOf(e.name);
    if (dirfd < 0) {
        return false;
    }
    const std::size_t slash = e.name.rfind('/');
    const std::string base = slash == std::string::npos ? e.name : e.name.substr(slash + 1);
    m_fd = OpenFileAt(dirfd, base.c_str());
    if (m_fd < 0) {
        const int err = errno;
        Fail("error reading '" + e.path + "': " +
             (Replaced(err) ? std::string("it changed while being sent") : std::string(std::strerror(err))));
        return false;
    }
    struct stat st {};
    if (fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode) || IdentityOf(st) != e.id) {
        Fail("error reading '" + e.path + "': it changed while being sent");
        return false;
    }
    return true;
}

// Prepares the next header, padding or trailer; false at the end or on failure.
bool TarStream::NextPiece() {
    m_pending.clear();
    m_pending_pos = 0;
    if (m_current != nullptr) {
        // The file just sent: close it and pad its data to a whole block.
        Close();
        // Based on the size in the header, which is exactly what Read has sent: 513 bytes need 511
        // more, and the outer remainder turns 512 into 0 for a file that ends on a block.
        const std::size_t pad = (k_block - m_current->size % k_block) % k_block;
        m_current = nullptr;
        if (pad > 0) {
            m_pending.assign(pad, '\0');
            return true;
        }
    }
    while (m_index < m_entries.size()) {
        const ContextEntry& e = m_entries[m_index++];
        if (e.type == ContextEntry::Type::File) {
            // The file is opened before its header is made, so a failure here leaves no header
            // without data behind it.
            if (!OpenEntry(e)) {
                return false;
            }
            // Points into m_entries, which must therefore not change while streaming.
            m_current = &e;
            m_remaining = e.size;
        }
        m_pending = TarHeader(e);
        return true;
    }
    CloseFolders(0);
    // Two zero blocks mark the end of a tar archive. The flag lets them out once; the next call
    // then reports the end.
    if (!m_trailer_done) {
        m_trailer_done = true;
        m_pending.assign(2 * k_block, '\0');
        return true;
    }
    m_finished = true;
    return false;
}

// Fills the whole buffer unless the stream ends, taking pending bytes first, then file data, then
// asking NextPiece for more.
std::size_t TarStream::Read(std::span<char> buf) {
    if (!m_error.empty()) {
        return 0;
    }
    std::size_t filled = 0;
    while (filled < buf.size()) {
        if (m_pending_pos < m_pending.size()) {
            const std::size_t n = std::min(buf.size() - filled, m_pending.size() - m_pending_pos);
            std::memcpy(buf.data() + filled, m_pending.data() + m_pending_pos, n);
            m_pending_pos += n;
            filled += n;
            continue;
        }
        if (m_current != nullptr && m_remaining > 0) {
            // Capped by the size from the walk, so bytes added to the file since then are not sent
            // and the data still matches its header.
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(m_remaining, buf.size() - filled));
            const ssize_t n = ::read(m_fd, buf.data() + filled, want);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // End of file with bytes still owed means the file is shorter than its header says.
            // Whatever this call had already put in `buf` is given up, since 0 is returned.
            if (n <= 0) {
                Fail(n == 0 ? "error reading '" + m_current->path + "': the file shrank while it was being sent"
                            : "error reading '" + m_current->path + "': " + std::strerror(errno));
                return 0;
            }
            m_remaining -= static_cast<std::uint64_t>(n);
            filled += static_cast<std::size_t>(n);
            continue;
        }
        // False without an error is the normal end: the bytes gathered so far are returned, and
        // the next call gives 0.
        if (!NextPiece()) {
            if (!m_error.empty()) {
                return 0;
            }
            break;
        }
    }
    m_bytes += filled;
    return filled;
}

}  // namespace cr::lib
