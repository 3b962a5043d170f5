/*
 * Replaces files so that a crash leaves either the old or the new content, and provides the
 * flushing, reading and stat helpers around that. A replacement is staged in a temporary file,
 * flushed, renamed over the target, and then the folders holding new names are flushed.
 * StagedReplace carries the state between these steps and removes the temporary file if any step
 * before the rename fails. Errors travel as error codes taken from errno; only calling the steps
 * out of order is fatal.
 */
#include "vz/platform/flush.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>
#include <utility>

#include "vz/fatal.hpp"
#include "vz/hex.hpp"

namespace vz {
namespace {

// Must run before any other call that could overwrite errno.
[[nodiscard]] std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

namespace fs = std::filesystem;

// Set only by tests (testing::set_folder_flush_hook).
testing::FolderFlushHook flush_hook = nullptr;

// The folder holding `path`; "." for a bare name.
fs::path folder_of(const fs::path& path) {
  fs::path dir = path.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

int open_temp(const fs::path& tmp, unsigned mode) {
  // O_EXCL makes an existing file or link of that name an error, so another writer's temporary
  // file is never truncated.
  return ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

// ENOTDIR unless `path` is a folder (links followed); the stat error otherwise.
std::error_code check_folder(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return last_error();
  return S_ISDIR(st.st_mode) ? std::error_code() : std::make_error_code(std::errc::not_a_directory);
}

// Makes the missing folders of `dir`, outermost first, each with `mode`; `made` receives them in
// that order. A folder another writer made meanwhile counts as made here too: its entry is
// flushed again, which costs little and never leaves it unflushed.
[[nodiscard]] std::error_code make_folders(const fs::path& dir, unsigned mode, std::vector<fs::path>& made) {
  std::vector<fs::path> missing;
  // Walks upwards until a folder exists. For "a/b" with neither present, missing becomes "a/b",
  // "a", and the empty parent of "a" ends the walk.
  for (fs::path p = dir;;) {
    std::error_code ec = check_folder(p);
    if (!ec) break;
    if (ec != std::errc::no_such_file_or_directory) return ec;
    missing.push_back(p);
    const fs::path up = p.parent_path();
    if (up.empty() || up == p) break;
    p = up;
  }
  // Reversed, so that each parent exists before its child is made.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), mode) != 0) {
      if (errno != EEXIST) return last_error();
      // EEXIST may also mean a plain file of that name, which is still an error.
      if (auto ec = check_folder(*it)) return ec;
    }
    made.push_back(*it);
  }
  return {};
}

// Eight random bytes give 16 hex digits, which keeps concurrent writers of one target on different
// temporary names.
std::string temp_suffix() {
  std::uint8_t r[8];
  std::random_device rd;
  for (auto& b : r) b = static_cast<std::uint8_t>(rd());
  return ".tmp-" + to_hex(r);
}

}  // namespace

std::error_code write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write() may take fewer bytes than asked: if 4 of 10 are taken, the next round offers the
    // remaining 6 from offset 4.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return std::error_code(EIO, std::generic_category());  // no progress
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::error_code full_flush(int fd) {
  for (;;) {
#if defined(__APPLE__)
    // On macOS fsync() does not make the drive empty its own cache; F_FULLFSYNC does.
    int rc = ::fcntl(fd, F_FULLFSYNC);
#else
    int rc = ::fsync(fd);
#endif
    if (rc == 0) return {};
    if (errno != EINTR) return last_error();
  }
}

void start_write_back(int fd, std::uint64_t offset, std::uint64_t len) {
#if defined(__linux__)
  // Failures change nothing that full_flush does not check again.
  vz::ignore_error(::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(len), SYNC_FILE_RANGE_WRITE),
                   "best effort: the full flush reports what fails");
#else
  (void)fd;
  (void)offset;
  (void)len;
#endif
}

bool FileSystemSync::supported() {
#if defined(__linux__)
  // Tests that watch folder flushes see each folder flushed on its own.
  return flush_hook == nullptr;
#else
  return false;
#endif
}

FileSystemSync& FileSystemSync::operator=(FileSystemSync&& o) noexcept {
  if (this != &o) {
    // Closes the descriptor owned so far before taking over the other's; the source is left with
    // -1, so its destructor closes nothing.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    device_ = o.device_;
  }
  return *this;
}

FileSystemSync::~FileSystemSync() {
  if (fd_ >= 0) ::close(fd_);
}

Result<FileSystemSync, std::error_code> FileSystemSync::of_folder(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return unexpected(last_error());
  // The object owns the descriptor from here on, so the early return below closes it.
  FileSystemSync out(fd, 0);
  struct stat st;
  if (::fstat(fd, &st) != 0) return unexpected(last_error());
  out.device_ = static_cast<std::uint64_t>(st.st_dev);
  return out;
}

std::error_code FileSystemSync::sync() {
#if defined(__linux__)
  for (;;) {
    // syncfs() flushes the whole file system that holds the folder, not just the folder.
    if (::syncfs(fd_) == 0) return {};
    if (errno != EINTR) return last_error();
  }
#else
  return std::make_error_code(std::errc::not_supported);
#endif
}

std::error_code device_of(const fs::path& path, std::uint64_t& device) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return last_error();
  device = static_cast<std::uint64_t>(st.st_dev);
  return {};
}

std::error_code flush_dir(const std::filesystem::path& dir) {
  // An error from the hook is returned as if the flush itself had failed, and the folder is not
  // touched.
  if (flush_hook != nullptr) {
    if (auto ec = flush_hook(dir)) return ec;
  }
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  // Flushing the folder makes its entries durable, which flushing a file's content alone does not
  // promise.
  std::error_code ec = full_flush(fd);
  ::close(fd);
  return ec;
}

void testing::set_folder_flush_hook(FolderFlushHook hook) { flush_hook = hook; }

std::error_code replace_file(const fs::path& target, std::span<const std::uint8_t> bytes,
                             const ReplaceOptions& options) {
  // The temporary file sits beside the target: rename() works only within one file system.
  fs::path tmp = target;
  tmp += temp_suffix();
  return replace_file_via(target, tmp, bytes, options);
}

std::error_code replace_file_via(const fs::path& target, const fs::path& tmp, std::span<const std::uint8_t> bytes,
                                 unsigned mode) {
  return replace_file_via(target, tmp, bytes, ReplaceOptions{.mode = mode});
}

// The source must end with no descriptor and an empty temporary path, or its destructor would
// delete the file this object now owns. A moved-from path is not guaranteed empty, hence the
// exchange.
StagedReplace::StagedReplace(StagedReplace&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      temp_(std::exchange(o.temp_, {})),
      target_(std::move(o.target_)),
      folders_(std::move(o.folders_)) {}

StagedReplace& StagedReplace::operator=(StagedReplace&& o) noexcept {
  if (this != &o) {
    // Drops the replacement staged here so far, or its descriptor and temporary file would be left
    // behind.
    discard();
    fd_ = std::exchange(o.fd_, -1);
    temp_ = std::exchange(o.temp_, {});
    target_ = std::move(o.target_);
    folders_ = std::move(o.folders_);
  }
  return *this;
}

StagedReplace::~StagedReplace() { discard(); }

// Can be called in any state: each member is reset as it is released, and after a successful
// publish() there is nothing left to do.
void StagedReplace::discard() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!temp_.empty()) ::unlink(std::exchange(temp_, {}).c_str());
}

std::error_code StagedReplace::flush() {
  if (fd_ < 0) fatal("staged replace flushed once");
  std::error_code ec = full_flush(fd_);
  // The descriptor is given up even if the flush failed. A close error is reported only when the
  // flush had none, so the first failure is the one returned.
  if (::close(std::exchange(fd_, -1)) != 0 && !ec) ec = last_error();
  return ec;
}

std::error_code StagedReplace::publish() {
  // Renaming before the flush could leave the target's name on content that a crash then loses.
  if (fd_ >= 0 || temp_.empty()) fatal("staged replace published after its flush, once");
  if (::rename(temp_.c_str(), target_.c_str()) != 0) return last_error();
  // The temporary name no longer exists; clearing it keeps discard() from unlinking it. After a
  // failed rename it stays set, so the file is removed.
  temp_.clear();
  return {};
}

Result<StagedReplace, std::error_code> stage_replace(const fs::path& target, const fs::path& tmp,
                                                     std::span<const std::uint8_t> bytes,
                                                     const ReplaceOptions& options) {
  const fs::path dir = folder_of(target);
  std::vector<fs::path> made;
  int fd = open_temp(tmp, options.mode);
  // Folders are made only after an open has failed for want of one, so the usual case costs no
  // extra checks. They are the target's folders, so `tmp` is expected to lie there too.
  if (fd < 0 && errno == ENOENT && options.folders == MissingFolders::Create) {
    if (auto ec = make_folders(dir, options.folder_mode, made)) return unexpected(ec);
    fd = open_temp(tmp, options.mode);
  }
  // No StagedReplace exists yet, so a name already taken by another file is reported without
  // deleting that file.
  if (fd < 0) return unexpected(last_error());
  // The new name lives in the target's folder; a folder made here lives in the one above it.
  std::vector<fs::path> folders{dir};
  // For target "a/b/f" with "a" and "b" both new, the list becomes "a/b", "a", ".": each folder
  // that gained an entry, innermost first.
  for (auto it = made.rbegin(); it != made.rend(); ++it) folders.push_back(folder_of(*it));
  StagedReplace staged(fd, tmp, target, std::move(folders));
  // On failure `staged` goes out of scope, which closes and removes the partial file.
  if (std::error_code ec = write_all(fd, bytes)) return unexpected(ec);
  return staged;
}

std::error_code flush_folders(std::span<const fs::path> folders) {
  std::error_code first;
  for (const fs::path& dir : folders) {
    // Goes on after a failure so that the remaining folders are still flushed; the first error is
    // kept.
    std::error_code ec = flush_dir(dir);
    if (ec && !first) first = ec;
  }
  return first;
}

std::error_code replace_file_via(const fs::path& target, const fs::path& tmp, std::span<const std::uint8_t> bytes,
                                 const ReplaceOptions& options) {
  auto staged_or = stage_replace(target, tmp, bytes, options);
  if (!staged_or) return staged_or.error();
  StagedReplace staged = std::move(staged_or).value();
  if (std::error_code ec = staged.flush()) return ec;
  if (std::error_code ec = staged.publish()) return ec;
  // The new content is already in place here, so an error means only that its name may not survive
  // a crash.
  return flush_folders(staged.folders());
}

std::error_code read_whole_file(const std::filesystem::path& path, std::size_t max_bytes,
                                std::vector<std::uint8_t>& out) {
  out.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return last_error();
  // The buffer is reserved once from the file's length (one byte past the limit at most) and the
  // bytes come through a small buffer of the thread's: each byte is written into `out` once, not
  // zeroed first (chunk files run to megabytes). A file that grew meanwhile grows the buffer, one
  // that shrank ends early.
  struct stat st;
  // The size only guides the reservation. If fstat() fails or reports zero, the loop below still
  // reads whatever the file yields.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<std::size_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), std::uint64_t{max_bytes} + 1)));
  }
  thread_local std::vector<std::uint8_t> piece(128 * 1024);
  std::error_code ec;
  for (;;) {
    const ssize_t n = ::read(fd, piece.data(), piece.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = last_error();
      break;
    }
    if (n == 0) break;
    // Checked before appending, so `out` never exceeds the limit; a file of exactly max_bytes is
    // accepted.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
      ec = std::error_code(EFBIG, std::generic_category());
      break;
    }
    out.insert(out.end(), piece.data(), piece.data() + n);
  }
  ::close(fd);
  // A caller never sees partial content together with an error.
  if (ec) out.clear();
  return ec;
}

void advise_will_read(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // This is only a hint, so a file that cannot be opened is passed over silently.
  if (fd < 0) return;
#if defined(POSIX_FADV_WILLNEED)
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_WILLNEED);
#endif
  ::close(fd);
}

std::error_code file_stat(const std::filesystem::path& path, bool follow_links, FileStat& out) {
  struct stat st;
  // Only lstat() can report a link itself, so is_symlink is never true when links are followed.
  int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return last_error();
  out.is_dir = S_ISDIR(st.st_mode);
  out.is_regular = S_ISREG(st.st_mode);
  out.is_symlink = S_ISLNK(st.st_mode);
  out.size = static_cast<std::uint64_t>(st.st_size);
#if defined(__APPLE__)
  const struct timespec mtime = st.st_mtimespec;
#else
  const struct timespec mtime = st.st_mtim;
#endif
  // Times before 1970 become 0. Otherwise 5 s and 250,000,000 ns give 5,250 ms, with any fraction
  // of a millisecond cut off.
  out.mtime_ms = mtime.tv_sec < 0 ? 0
                                  : static_cast<std::int64_t>(mtime.tv_sec) * 1000 +
                                        static_cast<std::int64_t>(mtime.tv_nsec) / 1'000'000;
  return {};
}

}  // namespace vz
