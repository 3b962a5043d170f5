/*
 * Moves bytes over a stream socket and leaves the waiting to the caller. make_non_blocking_stream
 * has to come first, since read_now and write_now pass no non-blocking flag of their own and would
 * otherwise block; would_block then tells their "try later" errors from real failures.
 */
#include "vz/platform/stream.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace vz {
namespace {

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

#if defined(__APPLE__)
constexpr int kSendFlags = 0;  // SO_NOSIGPIPE, set by make_non_blocking_stream
#else
constexpr int kSendFlags = MSG_NOSIGNAL;
#endif

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this check a self-move would close the descriptor and leave -1 behind.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

std::error_code make_non_blocking_stream(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return last_error();
#if defined(__APPLE__)
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one) != 0) return last_error();
#endif
  return {};
}

bool would_block(const std::error_code& ec) {
  return ec == std::errc::resource_unavailable_try_again || ec == std::errc::operation_would_block;
}

Result<std::size_t, std::error_code> read_now(int fd, void* p, std::size_t n) {
  for (;;) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno != EINTR) return unexpected(last_error());
  }
}

Result<std::size_t, std::error_code> write_now(int fd, const iovec* v, std::size_t count) {
  msghdr m{};
  m.msg_iov = const_cast<iovec*>(v);
  // sendmsg refuses more than IOV_MAX buffers, so a longer list goes out only in part: the caller
  // must continue from the returned byte count.
  m.msg_iovlen = static_cast<decltype(m.msg_iovlen)>(std::min<std::size_t>(count, IOV_MAX));
  for (;;) {
    const ssize_t r = ::sendmsg(fd, &m, kSendFlags);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno != EINTR) return unexpected(last_error());
  }
}

}  // namespace vz
