#pragma once
// UDP datagram I/O for the QUIC endpoint, on plain non-blocking socket descriptors: segmentation
// offload on send (one system call for many equal-sized packets) and coalesced receive where the
// kernel offers them, and the local address of each received packet on wildcard sockets.
#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

namespace vz_net::quic {

struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&ss); }
  sockaddr* sa() { return reinterpret_cast<sockaddr*>(&ss); }
};

// What one socket can do; filled in by configure_udp_socket.
struct UdpCaps {
  bool gso = false;  // send segmentation offload
  bool gro = false;  // coalesced receive
  bool pktinfo = false;
};

// Non-blocking, large buffers, packet info (for wildcard binds), offloads where available.
UdpCaps configure_udp_socket(int fd, bool v6, bool wildcard);

struct RecvResult {
  std::size_t len = 0;
  std::size_t segment = 0;  // size of each coalesced datagram; 0 when not coalesced
  SockAddr remote;
  bool has_local = false;
  SockAddr local;  // the packet's destination address (port left 0)
  int err = 0;     // errno; EAGAIN when nothing is waiting
};

// Takes in up to `count` datagrams that are waiting, without waiting for more, into `count`
// slots of `slot` bytes each from `buf`; `out[k]` describes the datagram in slot k. Returns how
// many came: fewer than `count` means the socket had no more at that moment. 0 with `*err` set
// (EAGAIN when nothing was waiting) when none came; an error met after the first datagram is
// left for the next call.
std::size_t recv_datagrams(int fd, std::uint8_t* buf, std::size_t slot, std::size_t count, RecvResult* out, int* err);

// Sends `len` bytes as datagrams of `segment` bytes (the last may be shorter). With `local`
// set, the packets leave from that source address. Returns 0 or an errno. When offload is
// refused, clears caps.gso and sends the datagrams one by one.
int send_datagrams(int fd, UdpCaps& caps, const SockAddr& remote, const SockAddr* local, const std::uint8_t* data,
                   std::size_t len, std::size_t segment);

// The source address the kernel would pick for packets to `remote` (port 0); false if none.
bool route_source(const SockAddr& remote, SockAddr& out);

}  // namespace vz_net::quic
