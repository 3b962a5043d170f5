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
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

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

// A line client: one request written whole, then its one reply line read.
class Line {
 public:
  explicit Line(int fd) : fd_(fd) {}
  nlohmann::json request(const std::string& line) {
    const std::string out = line + "\n";
    for (std::size_t done = 0; done < out.size();) {
      ssize_t n = ::send(fd_, out.data() + done, out.size() - done, MSG_NOSIGNAL);
      if (n <= 0) std::abort();
      done += static_cast<std::size_t>(n);
    }
    for (;;) {
      if (auto lf = buf_.find('\n'); lf != std::string::npos) {
        nlohmann::json reply = nlohmann::json::parse(buf_.substr(0, lf));
        buf_.erase(0, lf + 1);
        return reply;
      }
      char chunk[4096];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) std::abort();
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
};

}  // namespace vz_bench
