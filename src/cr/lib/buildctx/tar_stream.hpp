#pragma once
// The build context as a tar stream, produced piece by piece while it is read:
// at any time at most one file is open and one header block is buffered.
//
// Entries follow the context walk: each folder's names in byte order, a folder
// before its content, names relative to the context root with `/`. Folders end
// in `/`; modes keep the permission and set-id bits; owner and group are 0;
// symbolic links are stored as links, never followed; a file with several names
// (same device and inode) is sent once, under the first name in walk order, and
// each later name is a hard link to that first name. Names or links too long
// for the ustar fields, names that are not ASCII and sizes of 8 GiB and more get
// a pax extended header.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include <cr/lib/buildctx/ignore.hpp>
#include <cr/lib/buildctx/source.hpp>
#include <cr/lib/expected/expected.hpp>

namespace cr::lib {

// Which file a name stood for when the walk saw it.
struct FileIdentity {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    bool operator==(const FileIdentity&) const = default;
};

struct ContextEntry {
    enum class Type { File, Dir, Symlink, Fifo, CharDevice, BlockDevice, HardLink };
    std::string name;     // relative, `/`-separated, no trailing slash
    std::string path;     // where to read it on disk
    Type type = Type::File;
    std::uint32_t mode = 0;  // permission and set-id bits
    std::uint64_t size = 0;  // regular files only
    std::int64_t mtime = 0;  // seconds since the epoch
    std::string link;        // symbolic links: the target; hard links: the first name
    std::uint32_t dev_major = 0;
    std::uint32_t dev_minor = 0;
    FileIdentity id;  // checked again when the file is opened to be sent
};

// What the walk found: the entries to send, and the identity of the root and
// of every folder it read (keyed by relative name, "" for the root), so that
// the stream can tell when a name has come to stand for something else.
struct ContextListing {
    std::string root;
    std::vector<ContextEntry> entries;
    std::unordered_map<std::string, FileIdentity> folders;
};

// Walks `root` and lists what is sent: everything that `ignore` does not
// exclude, plus the relative paths in `always_send` (the Dockerfile and the
// ignore file). An excluded folder is not read at all unless a `!` line could
// re-include something below it. Sockets are skipped. Every file that will be sent is opened
// once to check that it can be read. The walk goes from folder descriptor to
// folder descriptor and never follows a symbolic link below the root; a name
// whose file changes between its look-up and its opening ends the walk. The
// errors read "can't stat '<path>'", "no permission to read from '<path>'" and
// "'<path>' changed while being sent".
// `seen`, when given, is told after each file or folder looked at how many
// have been so far, excluded ones included.
using WalkProgress = std::function<void(std::uint64_t seen)>;
Expected<ContextListing> WalkContext(const std::string& root, const IgnoreMatcher& ignore,
                                                const std::vector<std::string>& always_send,
                                                const WalkProgress& seen = {});

// Streams a listing. Each file is opened again relative to its folder, every
// folder on the way opened without following links and checked against the
// walk's identity, the file itself opened without blocking and accepted only
// when it is still the same regular file; anything else fails the stream with
// "error reading '<path>': it changed while being sent".
class TarStream final : public ByteSource {
public:
    explicit TarStream(ContextListing listing);
    ~TarStream() override;
    TarStream(const TarStream&) = delete;
    TarStream& operator=(const TarStream&) = delete;

    std::size_t Read(std::span<char> buf) override;
    std::string Error() const override;
    void Close() override;

    // Bytes handed out so far and whether the stream has reached its end;
    // both may be read from another thread.
    std::uint64_t BytesRead() const { return m_bytes.load(); }
    bool Finished() const { return m_finished.load(); }

private:
    bool NextPiece();
    bool OpenEntry(const ContextEntry& e);
    int FolderOf(const std::string& name);
    void CloseFolders(std::size_t keep);
    void Fail(std::string error);

    std::string m_root;
    std::vector<ContextEntry> m_entries;
    std::unordered_map<std::string, FileIdentity> m_folders;
    // The open folders from the root down to the folder of the last file
    // opened: relative name and descriptor.
    std::vector<std::pair<std::string, int>> m_open_folders;
    std::size_t m_index = 0;
    std::string m_pending;  // header or padding bytes not yet handed out
    std::size_t m_pending_pos = 0;
    int m_fd = -1;
    std::uint64_t m_remaining = 0;
    const ContextEntry* m_current = nullptr;
    bool m_trailer_done = false;
    std::string m_error;
    std::atomic<std::uint64_t> m_bytes{0};
    std::atomic<bool> m_finished{false};
};

// One entry's header blocks (pax extension when needed, then the ustar block).
std::string TarHeader(const ContextEntry& entry);

}  // namespace cr::lib
