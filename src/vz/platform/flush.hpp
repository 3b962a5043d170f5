#pragma once
// Durable writes. On macOS a plain fsync leaves data in the drive's cache, so the full flush
// asks the drive to write it through (F_FULLFSYNC); on Linux fsync does that.
#include <filesystem>
#include <span>
#include <system_error>
#include <cstdint>

namespace vz {

// Flushes an open file to stable storage, retried while interrupted.
std::error_code full_flush(int fd);

// Flushes a folder, so that a rename or a new name inside it survives a crash.
std::error_code flush_dir(const std::filesystem::path& dir);

// Replaces `target` durably: writes a sibling temporary file (created exclusively, `mode`),
// flushes it, renames it over the target and flushes the folder. On failure the target is
// untouched and the temporary file removed.
std::error_code replace_file(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                             unsigned mode = 0600);

}  // namespace vz
