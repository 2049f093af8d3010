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
#include <vector>

#include <cr/lib/buildctx/ignore.hpp>
#include <cr/lib/buildctx/source.hpp>
#include <cr/lib/expected/expected.hpp>

namespace cr::lib {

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
};

// Walks `root` and lists what is sent: everything that `ignore` does not
// exclude, plus the relative paths in `always_send` (the Dockerfile and the
// ignore file). An excluded folder is not read at all unless a `!` line could
// re-include something below it. Sockets are skipped. Every file that will be sent is opened
// once to check that it can be read. The errors read "can't stat '<path>'"
// and "no permission to read from '<path>'".
// `seen`, when given, is told after each file or folder looked at how many
// have been so far, excluded ones included.
using WalkProgress = std::function<void(std::uint64_t seen)>;
Expected<std::vector<ContextEntry>> WalkContext(const std::string& root, const IgnoreMatcher& ignore,
                                                const std::vector<std::string>& always_send,
                                                const WalkProgress& seen = {});

class TarStream final : public ByteSource {
public:
    explicit TarStream(std::vector<ContextEntry> entries);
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
    void Fail(std::string error);

    std::vector<ContextEntry> m_entries;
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
