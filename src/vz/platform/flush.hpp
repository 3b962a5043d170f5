#pragma once
// Durable writes. On macOS a plain fsync leaves data in the drive's cache, so the full flush
// asks the drive to write it through (F_FULLFSYNC); on Linux fsync does that.
//
// Every call returns its failure as an error code (empty on success) that must be looked at.
#include <filesystem>
#include <span>
#include <utility>
#include <system_error>
#include <cstdint>
#include <vector>

#include "vz/result.hpp"

namespace vz {

// Writes all of `bytes` to `fd`, retried while interrupted; EIO when a write makes no progress.
[[nodiscard]] std::error_code write_all(int fd, std::span<const std::uint8_t> bytes);

// Flushes an open file to stable storage, retried while interrupted.
[[nodiscard]] std::error_code full_flush(int fd);

// Asks the system to start writing a range of an open file to its device without waiting for it
// (Linux; elsewhere nothing happens). Best effort: the durable flush stays full_flush's, which
// then finds less to write.
void start_write_back(int fd, std::uint64_t offset, std::uint64_t len);

// Flushes a folder, so that a rename or a new name inside it survives a crash.
[[nodiscard]] std::error_code flush_dir(const std::filesystem::path& dir);

// One file system's flush through an open file or folder of it (Linux: syncfs): once sync()
// succeeds, every file and folder written on that file system before the call is on stable
// storage, for one journal commit and one device flush in place of one per file or folder. It
// does not say which file's write-back failed. Where the system has no such flush, supported() is
// false and callers flush one by one.
class FileSystemSync {
 public:
  static bool supported();
  // Through the folder `dir` (opened now).
  static Result<FileSystemSync, std::error_code> of_folder(const std::filesystem::path& dir);
  FileSystemSync(FileSystemSync&& o) noexcept : fd_(std::exchange(o.fd_, -1)), device_(o.device_) {}
  FileSystemSync& operator=(FileSystemSync&& o) noexcept;
  FileSystemSync(const FileSystemSync&) = delete;
  FileSystemSync& operator=(const FileSystemSync&) = delete;
  ~FileSystemSync();

  // The file system's device number, as device_of gives it.
  std::uint64_t device() const { return device_; }
  // Flushes the whole file system.
  [[nodiscard]] std::error_code sync();

 private:
  FileSystemSync(int fd, std::uint64_t device) : fd_(fd), device_(device) {}
  int fd_ = -1;
  std::uint64_t device_ = 0;
};

// The device number of the file system holding `path` (links followed).
[[nodiscard]] std::error_code device_of(const std::filesystem::path& path, std::uint64_t& device);

// What to do about missing folders on the way to a replaced file.
enum class MissingFolders {
  Fail,    // the write fails with ENOENT
  Create,  // each missing folder is made (with `folder_mode`), and flushed into its parent
};

struct ReplaceOptions {
  unsigned mode = 0600;         // of the new file
  MissingFolders folders = MissingFolders::Fail;
  unsigned folder_mode = 0700;  // of each folder made
};

// A replace in progress: `bytes` written to `temp` (a sibling of `target`, created exclusively and
// never through a symbolic link, so an entry already there is EEXIST: the caller removes a stale
// one first when its name is fixed), not yet flushed or in place. The steps are split so that a
// writer of many files can overlap their flushes: stage each, flush them all (from any thread),
// publish each, then flush the union of their folders() once. Until published the target is
// untouched; dropping the object closes and removes the temporary file.
class StagedReplace {
 public:
  StagedReplace(StagedReplace&& o) noexcept;
  StagedReplace& operator=(StagedReplace&& o) noexcept;
  StagedReplace(const StagedReplace&) = delete;
  StagedReplace& operator=(const StagedReplace&) = delete;
  ~StagedReplace();

  const std::filesystem::path& target() const { return target_; }
  // The folders whose flush makes the published file survive a crash: the target's folder, then
  // for every folder the staging made, the folder above it, innermost first.
  const std::vector<std::filesystem::path>& folders() const { return folders_; }

  // Flushes the bytes to stable storage and closes the file. Once only.
  [[nodiscard]] std::error_code flush();
  // Renames the flushed file over the target (no folder is flushed). Once only, after flush.
  [[nodiscard]] std::error_code publish();

 private:
  friend Result<StagedReplace, std::error_code> stage_replace(const std::filesystem::path&,
                                                              const std::filesystem::path&,
                                                              std::span<const std::uint8_t>, const ReplaceOptions&);
  StagedReplace(int fd, std::filesystem::path temp, std::filesystem::path target,
                std::vector<std::filesystem::path> folders)
      : fd_(fd), temp_(std::move(temp)), target_(std::move(target)), folders_(std::move(folders)) {}
  void discard();

  int fd_ = -1;
  std::filesystem::path temp_;  // empty once published or discarded
  std::filesystem::path target_;
  std::vector<std::filesystem::path> folders_;
};

// The first step of a durable replace. A folder is made only when the temporary file cannot be
// created because its folder is missing (and the options say Create), so the common case costs no
// extra call. A path component that exists as anything but a folder is ENOTDIR. On failure nothing
// is left but the folders made (empty).
[[nodiscard]] Result<StagedReplace, std::error_code> stage_replace(const std::filesystem::path& target,
                                                                   const std::filesystem::path& temp,
                                                                   std::span<const std::uint8_t> bytes,
                                                                   const ReplaceOptions& options);

// Flushes each folder; all are attempted, and the first failure is returned.
[[nodiscard]] std::error_code flush_folders(std::span<const std::filesystem::path> folders);

// The one durable replace of the system: every "temporary file, flush, rename, folder flush" goes
// through StagedReplace, and this runs its steps in a row: stage, flush, publish, then flush its
// folders(). Once it succeeds the file and every folder leading to it survive a crash.
//
// Every failure is returned, the first one met. Before the rename, a failure leaves the target
// untouched and removes the temporary file; after it, the new file is in place but may not survive
// a crash.
[[nodiscard]] std::error_code replace_file_via(const std::filesystem::path& target, const std::filesystem::path& temp,
                                               std::span<const std::uint8_t> bytes, const ReplaceOptions& options);
// The same with the file's mode only, for existing folders.
[[nodiscard]] std::error_code replace_file_via(const std::filesystem::path& target, const std::filesystem::path& temp,
                                               std::span<const std::uint8_t> bytes, unsigned mode);
// The same through a sibling temporary file named after the target ("<target>.tmp-" and 16 random
// hex digits).
[[nodiscard]] std::error_code replace_file(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                                           const ReplaceOptions& options = {});

namespace testing {
// Sees every folder flush of this file's calls before it happens; a non-empty result is taken as
// the flush's failure. Null (the default) flushes for real. For tests of durability, which cannot
// observe a flush otherwise; not for concurrent use. While a hook is set, FileSystemSync is not
// supported, so that every folder flush goes through it.
using FolderFlushHook = std::error_code (*)(const std::filesystem::path& dir);
void set_folder_flush_hook(FolderFlushHook hook);
}  // namespace testing

// Reads a whole file into `out`. EFBIG when it holds more than `max_bytes`; ENOENT when missing.
[[nodiscard]] std::error_code read_whole_file(const std::filesystem::path& path, std::size_t max_bytes,
                                std::vector<std::uint8_t>& out);

// Tells the system that the whole file at `path` is about to be read, so that it starts reading
// it in; returns at once. Failures (a missing file included) are ignored: it is advice only.
void advise_will_read(const std::filesystem::path& path);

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
