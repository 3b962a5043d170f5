/*
 * Asks the kernel who is at the other end, through getpeereid on macOS and SO_PEERCRED elsewhere;
 * a failed call gives nullopt.
 */
#include "vz/platform/peer.hpp"

#include <sys/socket.h>
#include <unistd.h>

namespace vz {

std::optional<uid_t> peer_uid(int fd) {
#if defined(__APPLE__)
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(fd, &uid, &gid) != 0) return std::nullopt;
  return uid;
#else
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
  return cred.uid;
#endif
}

}  // namespace vz
