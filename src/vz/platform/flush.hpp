#pragma once
// Durable writes. On macOS a plain fsync leaves data in the drive's cache, so the full flush
// asks the drive to write it through (F_FULLFSYNC); on Linux fsync does that.
//
// Every call returns its failure as an error code (empty on success) that must be looked at.
#include <filesystem>
#include <span>
#include <system_error>
#include <cstdint>
#include <vector>

namespace vz {

// Writes all of `bytes` to `fd`, retried while interrupted; EIO when a write makes no progress.
[[nodiscard]] std::error_code write_all(int fd, std::span<const std::uint8_t> bytes);

// Flushes an open file to stable storage, retried while interrupted.
[[nodiscard]] std::error_code full_flush(int fd);

// Flushes a folder, so that a rename or a new name inside it survives a crash.
[[nodiscard]] std::error_code flush_dir(const std::filesystem::path& dir);

// Replaces `target` durably: writes a sibling temporary file (created exclusively, `mode`),
// flushes it, renames it over the target and flushes the folder. On failure the target is
// untouched and the temporary file removed.
// The temporary file is never opened through a symbolic link.
[[nodiscard]] std::error_code replace_file(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                             unsigned mode = 0600);

// As replace_file, with the temporary file's path chosen by the caller (a sibling of `target`).
// The temporary file is created exclusively and never through a symbolic link, so an entry
// already at `temp` is an error (EEXIST); the caller removes a stale one first when its name is
// fixed. When only the folder flush fails, the error is returned with the new file in place.
[[nodiscard]] std::error_code replace_file_via(const std::filesystem::path& target, const std::filesystem::path& temp,
                                 std::span<const std::uint8_t> bytes, unsigned mode);

// Reads a whole file into `out`. EFBIG when it holds more than `max_bytes`; ENOENT when missing.
[[nodiscard]] std::error_code read_whole_file(const std::filesystem::path& path, std::size_t max_bytes,
                                std::vector<std::uint8_t>& out);

// The metadata of a file-system entry that the chunk and store code reads.
struct FileStat {
  bool is_dir = false;
  bool is_regular = false;
  bool is_symlink = false;
  std::uint64_t size = 0;
  // Modification time in milliseconds since the Unix epoch; 0 for a time before it.
  std::int64_t mtime_ms = 0;
};

// Reads the metadata of `path`, following a final symbolic link when `follow_links`.
[[nodiscard]] std::error_code file_stat(const std::filesystem::path& path, bool follow_links, FileStat& out);

}  // namespace vz
