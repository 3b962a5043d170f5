#pragma once
// Reads and writes on a connected stream socket in non-blocking mode, for callers that wait for
// readiness themselves (and so need the socket watched only while they wait).
#include <sys/uio.h>

#include <cstddef>
#include <system_error>

#include "vz/result.hpp"

namespace vz {

// A file descriptor closed with its owner. Move-only; -1 holds nothing.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// Puts the socket into non-blocking mode; where the system has no per-call flag against SIGPIPE,
// also makes writes to a closed peer fail with EPIPE instead of raising it.
std::error_code make_non_blocking_stream(int fd);

// True for the errors that mean "nothing now, wait for readiness".
bool would_block(const std::error_code& ec);

// Reads what the socket holds now, up to `n` bytes: the count (0 at the end of the stream) or the
// error (would_block when nothing has arrived). Retries an interrupted call.
Result<std::size_t, std::error_code> read_now(int fd, void* p, std::size_t n);

// Writes what the socket takes now of `count` buffers, in order: the count of bytes written or
// the error (would_block when it takes nothing; EPIPE when the peer is gone). Retries an
// interrupted call.
Result<std::size_t, std::error_code> write_now(int fd, const iovec* v, std::size_t count);

}  // namespace vz
