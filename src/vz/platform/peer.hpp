#pragma once
#include <sys/types.h>

#include <optional>

namespace vz {

// The user id of the process at the other end of a connected Unix-domain socket; nullopt when the
// system cannot tell.
std::optional<uid_t> peer_uid(int fd);

}  // namespace vz
