#pragma once
// The client end of the control benchmarks: a connection to a Unix socket that may not be
// listening yet.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

namespace vz_bench {

// A connected socket to `path`, retried for up to ten seconds while nobody listens there yet.
inline int connect_to(const std::filesystem::path& path) {
  for (int attempt = 0; attempt < 2000; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::abort();
}

}  // namespace vz_bench
