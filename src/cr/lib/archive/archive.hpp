#pragma once
// Tar and gzip-compressed tar archives: safe extraction into a folder and
// writing of a compressed tar stream. libarchive is opened with dlopen on
// first use, so programs that never touch an archive do not load it.
//
// Extraction never writes outside the destination: names that are absolute
// or climb out with "..", links whose target leads outside, and paths that
// pass through an existing symbolic link are refused. Set-user-ID,
// set-group-ID and sticky bits are dropped; hard links, devices and pipes are
// refused as unknown entry types.
#include <cr/lib/expected/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace cr::lib {

enum class TarKind { Plain, Gzip, Unknown };

// ".tar.gz" / ".tgz" -> Gzip, ".tar" -> Plain, anything else Unknown (case ignored).
TarKind TarKindFromName(std::string_view name);

// Told, as extraction goes on, how many bytes of the archive file have been
// read; returning false stops the extraction.
using UnpackProgress = std::function<bool(std::uint64_t bytes_read)>;

// The error text of an extraction that its progress callback stopped.
inline constexpr const char* k_unpack_stopped = "extraction stopped";

// Extracts `archive` into `destination` (created with its parents; refused
// when it is a symbolic link); files keep their entries' modification times.
// Fails with the error text.
Expected<void> UnpackTar(const std::filesystem::path& archive, const std::filesystem::path& destination,
                         const UnpackProgress& progress = {});

// Opens `relative` below the folder `base` with `flags` (and `mode` when it
// creates the file) without following a symbolic link at any component below
// `base`; `relative` must stay inside `base` lexically. Returns the descriptor;
// the error reads "open <path>: <reason>".
Expected<int> OpenBelow(const std::filesystem::path& base, std::string_view relative, int flags, unsigned mode);

// `relative` joined to `base` when it stays inside `base` lexically (not
// absolute, no ".." above the base); nothing otherwise.
std::optional<std::filesystem::path> JoinInside(const std::filesystem::path& base, std::string_view relative);

// A gzip-compressed tar file being written; its gzip header holds no time,
// so that the same files give the same bytes.
class TarGzWriter {
public:
    ~TarGzWriter();
    TarGzWriter(const TarGzWriter&) = delete;
    TarGzWriter& operator=(const TarGzWriter&) = delete;

    // Creates `path`.
    static Expected<std::unique_ptr<TarGzWriter>> Create(const std::filesystem::path& path);

    // Adds the regular file `source` under `name` (mode bits, size and
    // modification time from the file).
    Expected<void> AddFile(const std::string& name, const std::filesystem::path& source);
    // Finishes the tar stream and the gzip stream.
    Expected<void> Close();

private:
    TarGzWriter() = default;
    void* m_archive = nullptr;
    bool m_closed = false;
};

// Whether libarchive could be opened; the error gives the reason when not.
Expected<void> ArchiveLibraryAvailable();

}  // namespace cr::lib
