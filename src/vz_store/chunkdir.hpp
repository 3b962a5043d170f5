#pragma once
// ChunkDir: the folder tree holding the chunk files of one store. All names are lower-case hex.
//
//   base/chunks/C/P/K      chunk file of chunk K (64 digits) of container C (32 digits);
//                          P is the first 2 digits of K (256 fan-out folders per container)
//   base/quarantine/C/K    a chunk file found damaged (no fan-out folder)
//   F/.tmp-R               a chunk being written into folder F; R is 16 random hex digits
//
// A container may have its chunk root moved elsewhere (root override R): its files then lie at
// R/P/K. The quarantine path never moves.
//
// A chunk write is atomic and durable (vz::replace_file_via): temporary file, full flush, rename
// over the chunk's path, folder flush, and each folder it had to make flushed into its parent. A
// reader of a chunk's path sees no file, an old file or the complete new one.
// Files are never interpreted here and no database rows are kept.
//
// Shared (std::shared_ptr) between a store's context and the tasks using it; the override table
// is behind a reader-writer lock, the file operations take none (two writers of one chunk write
// the same bytes through distinct temporary files; the last rename wins).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "vz/platform/flush.hpp"
#include "vz/result.hpp"
#include "vz/thread_annotations.hpp"
#include "vz_store/queries.hpp"

namespace vz_store {

// A chunk file written under a temporary name in its final folder, not yet flushed or in place
// (see vz::StagedReplace): a writer of many chunks stages each, flushes them all, publishes each
// and flushes the union of their folders() once.
using StagedChunk = vz::StagedReplace;

// Stages `bytes` as a chunk file at `target` the way a chunk write does (temporary sibling, folders
// made as needed), for files placed outside a ChunkDir's own layout, such as a storage-path move.
[[nodiscard]] vz::Result<StagedChunk, std::error_code> stage_chunk_file(const std::filesystem::path& target,
                                                                        std::span<const std::uint8_t> bytes);

// One chunk file found by ChunkDir::list.
struct ListedChunk {
  Id32 chunk_id{};
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;  // 0 for a time before the Unix epoch
};

// The chunk files under a container's chunk folder `root`, as ChunkDir::list gives them; for
// folders that are not (or not yet) a container's chunk folder.
vz::Result<std::vector<ListedChunk>, std::error_code> list_chunk_folder(const std::filesystem::path& root);

class ChunkDir {
 public:
  // Roots base/chunks and base/quarantine, no overrides. Touches no file. With `keep_base`, a
  // chunk write makes only the folders below `base`: a base that went away (a volume unplugged,
  // a store folder moved) is not made again, and the write fails with ENOENT.
  explicit ChunkDir(const std::filesystem::path& base, bool keep_base = false);
  ChunkDir(const ChunkDir&) = delete;
  ChunkDir& operator=(const ChunkDir&) = delete;

  const std::filesystem::path& chunks_root() const { return chunks_root_; }
  const std::filesystem::path& quarantine_root() const { return quarantine_root_; }

  // The folder holding the container's fan-out folders: its override, else chunks_root/C.
  std::filesystem::path container_root(const Id16& container) const;
  // Sets or replaces the container's override; nullopt removes it.
  void set_container_root(const Id16& container, std::optional<std::filesystem::path> root);

  std::filesystem::path path(const Id16& container, const Id32& chunk) const;
  std::filesystem::path quarantine_path(const Id16& container, const Id32& chunk) const;

  // Writes the chunk file durably, creating its folders; replaces an existing file. A failed write
  // leaves no partial file at the chunk's path (and removes its temporary file). Every failure is
  // returned, a failed folder flush after the rename included (the complete file is then in place
  // but may not survive a crash).
  [[nodiscard]] std::error_code write(const Id16& container, const Id32& chunk, std::span<const std::uint8_t> bytes) const;
  // The first step of a write: the bytes in a temporary file beside the chunk's path, its folders
  // made when missing.
  vz::Result<StagedChunk, std::error_code> stage(const Id16& container, const Id32& chunk,
                                                 std::span<const std::uint8_t> bytes) const;
  // The whole file; nullopt when it does not exist; other failures are returned.
  vz::Result<std::optional<std::vector<std::uint8_t>>, std::error_code> read_raw(const Id16& container,
                                                                                 const Id32& chunk) const;
  // True when the chunk file's metadata can be read (links followed).
  bool exists(const Id16& container, const Id32& chunk) const;
  // Deletes the chunk file; a missing file is success. Empty folders stay.
  [[nodiscard]] std::error_code remove(const Id16& container, const Id32& chunk) const;
  // Moves the chunk file to its quarantine path, replacing an earlier copy; a missing chunk file
  // is success and moves nothing.
  [[nodiscard]] std::error_code quarantine(const Id16& container, const Id32& chunk) const;
  // The chunk files of the container, in directory order. An unreadable or missing container root
  // lists nothing; an unreadable fan-out folder, or a chunk entry whose metadata cannot be read,
  // fails the listing. Only names of 64 hex digits (either case) inside a fan-out folder named by
  // their first 2 digits are listed: anything else in the folder is not a chunk file.
  vz::Result<std::vector<ListedChunk>, std::error_code> list(const Id16& container) const;
  // The chunk ids in the container's quarantine folder; empty when it cannot be read.
  std::vector<Id32> list_quarantined(const Id16& container) const;

 private:
  std::filesystem::path chunks_root_;
  std::filesystem::path quarantine_root_;
  bool keep_base_ = false;
  mutable vz::SharedMutex lock_;  // "lock"
  std::unordered_map<std::string, std::filesystem::path> roots_ VZ_GUARDED_BY(lock_);  // key: the 16 id bytes
};

// The bytes of all files below `dir`, symbolic links counted by their own size; entries that
// cannot be read count 0. Never fails.
std::uint64_t dir_size(const std::filesystem::path& dir);

}  // namespace vz_store
