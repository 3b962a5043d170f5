#include "vz/platform/flush.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

#include "vz/hex.hpp"

namespace vz {
namespace {

[[nodiscard]] std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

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
    int rc = ::fcntl(fd, F_FULLFSYNC);
#else
    int rc = ::fsync(fd);
#endif
    if (rc == 0) return {};
    if (errno != EINTR) return last_error();
  }
}

std::error_code flush_dir(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  std::error_code ec = full_flush(fd);
  ::close(fd);
  return ec;
}

std::error_code replace_file(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                             unsigned mode) {
  std::filesystem::path tmp = target;
  tmp += temp_suffix();
  return replace_file_via(target, tmp, bytes, mode);
}

std::error_code replace_file_via(const std::filesystem::path& target, const std::filesystem::path& tmp,
                                 std::span<const std::uint8_t> bytes, unsigned mode) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return last_error();
  std::error_code ec = write_all(fd, bytes);
  if (!ec) ec = full_flush(fd);
  if (::close(fd) != 0 && !ec) ec = last_error();
  if (!ec && ::rename(tmp.c_str(), target.c_str()) != 0) ec = last_error();
  if (ec) {
    ::unlink(tmp.c_str());
    return ec;
  }
  auto parent = target.parent_path();
  return flush_dir(parent.empty() ? std::filesystem::path(".") : parent);
}

std::error_code read_whole_file(const std::filesystem::path& path, std::size_t max_bytes,
                                std::vector<std::uint8_t>& out) {
  out.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return last_error();
  std::error_code ec;
  std::uint8_t buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = last_error();
      break;
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
      ec = std::error_code(EFBIG, std::generic_category());
      break;
    }
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  if (ec) out.clear();
  return ec;
}

std::error_code file_stat(const std::filesystem::path& path, bool follow_links, FileStat& out) {
  struct stat st;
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
  out.mtime_ms = mtime.tv_sec < 0 ? 0
                                  : static_cast<std::int64_t>(mtime.tv_sec) * 1000 +
                                        static_cast<std::int64_t>(mtime.tv_nsec) / 1'000'000;
  return {};
}

}  // namespace vz
