#include "vz/platform/flush.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

#include "vz/hex.hpp"

namespace vz {
namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

std::error_code write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::string temp_suffix() {
  std::uint8_t r[8];
  std::random_device rd;
  for (auto& b : r) b = static_cast<std::uint8_t>(rd());
  return ".tmp-" + to_hex(r);
}

}  // namespace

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
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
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

}  // namespace vz
