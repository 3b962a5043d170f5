// Datagram receive of the QUIC endpoint on real loopback sockets: several datagrams per call,
// their lengths and senders, and how a call tells that the socket is empty.
#include "vz_net/quic_udp.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <unistd.h>

#include <vector>

namespace {

using vz_net::quic::RecvResult;
using vz_net::quic::recv_datagrams;

constexpr std::size_t kSlot = 2048;

struct Udp {
  int fd = -1;
  sockaddr_in addr{};
  Udp() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  }
  ~Udp() { ::close(fd); }
  void send_to(const Udp& to, std::size_t n, std::uint8_t fill) const {
    std::vector<std::uint8_t> b(n, fill);
    ASSERT_EQ(::sendto(fd, b.data(), n, 0, reinterpret_cast<const sockaddr*>(&to.addr), sizeof to.addr),
              static_cast<ssize_t>(n));
  }
};

TEST(RecvDatagrams, TakesWhatWaitsAndTellsWhenTheSocketIsEmpty) {
  struct Case {
    std::vector<std::size_t> sent;
    std::size_t count;                     // datagrams asked for per call
    std::vector<std::size_t> per_call;     // what each call brings, until one finds nothing
  };
  const std::vector<Case> cases = {
      {{}, 8, {}},
      {{100, 1, 1400}, 8, {3}},
      {{100, 200, 300}, 2, {2, 1}},
      {{10, 20, 30, 40}, 4, {4}},  // a full batch cannot tell that nothing more waits
  };
  for (const Case& c : cases) {
    Udp rx, a, b;
    for (std::size_t k = 0; k < c.sent.size(); ++k) (k % 2 == 0 ? a : b).send_to(rx, c.sent[k], std::uint8_t(k + 1));
    std::vector<std::uint8_t> buf(c.count * kSlot);
    std::vector<RecvResult> got(c.count);
    std::size_t next = 0;
    for (std::size_t want : c.per_call) {
      int err = -1;
      ASSERT_EQ(recv_datagrams(rx.fd, buf.data(), kSlot, c.count, got.data(), &err), want);
      EXPECT_EQ(err, 0);
      for (std::size_t k = 0; k < want; ++k, ++next) {
        EXPECT_EQ(got[k].len, c.sent[next]);
        EXPECT_EQ(buf[k * kSlot], std::uint8_t(next + 1));
        EXPECT_EQ(buf[k * kSlot + got[k].len - 1], std::uint8_t(next + 1));
        const Udp& from = next % 2 == 0 ? a : b;
        ASSERT_EQ(got[k].remote.len, sizeof(sockaddr_in));
        EXPECT_EQ(reinterpret_cast<const sockaddr_in*>(got[k].remote.sa())->sin_port, from.addr.sin_port);
      }
    }
    int err = 0;
    EXPECT_EQ(recv_datagrams(rx.fd, buf.data(), kSlot, c.count, got.data(), &err), 0u);
    EXPECT_TRUE(err == EAGAIN || err == EWOULDBLOCK) << std::strerror(err);
  }
}

}  // namespace
