/*
 * Moves QUIC datagrams through a UDP socket in batches, using Linux offloads where the kernel has
 * them. configure_udp_socket prepares the descriptor and reports the supported features in a
 * UdpCaps, which send_datagrams consults and may downgrade later. On receipt, recv_datagrams fills
 * an array of slots with one call, and read_control adds the local address and segment size to
 * each result. Send and receive failures come back as errno values, with 0 for success.
 */
#include "vz_net/quic_udp.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/uio.h>
#include <unistd.h>

namespace vz_net::quic {

namespace {

// The kernel caps a larger request at its own configured limit without reporting an error, so the
// real buffers may be smaller.
constexpr int kSocketBufferBytes = 8 * 1024 * 1024;

// The result is dropped on purpose of use: these settings only tune the socket, and it works
// without them.
void set_int(int fd, int level, int name, int value) { ::setsockopt(fd, level, name, &value, sizeof value); }

// Makes one sendmsg call that carries either a single datagram or, with a non-zero `segment`, a
// run that the kernel cuts into datagrams of that size. A non-null `local` fixes the source
// address. Returns 0 or the errno.
int send_one(int fd, const SockAddr& remote, const SockAddr* local, const std::uint8_t* data, std::size_t len,
             std::size_t segment) {
  iovec iov{const_cast<std::uint8_t*>(data), len};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(remote.sa());
  msg.msg_namelen = remote.len;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // Sized for the larger IPv6 address message plus the segment size. It is zeroed because
  // CMSG_NXTHDR may read the length field of the header it is stepping to.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(std::uint16_t))] = {};
  std::size_t used = 0;
  msg.msg_control = control;
  // The full size is set first so that the CMSG macros can find room for the headers; it is cut to
  // the bytes used before sending.
  msg.msg_controllen = sizeof control;
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  if (local != nullptr && local->ss.ss_family == AF_INET) {
    cm->cmsg_level = IPPROTO_IP;
    cm->cmsg_type = IP_PKTINFO;
    cm->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo pi{};
    // Only the source address is given. The interface index stays zero, which leaves the choice of
    // interface to routing.
    pi.ipi_spec_dst = reinterpret_cast<const sockaddr_in*>(local->sa())->sin_addr;
    std::memcpy(CMSG_DATA(cm), &pi, sizeof pi);
    used += CMSG_SPACE(sizeof(in_pktinfo));
    cm = CMSG_NXTHDR(&msg, cm);
  } else if (local != nullptr && local->ss.ss_family == AF_INET6) {
    cm->cmsg_level = IPPROTO_IPV6;
    cm->cmsg_type = IPV6_PKTINFO;
    cm->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
    in6_pktinfo pi{};
    pi.ipi6_addr = reinterpret_cast<const sockaddr_in6*>(local->sa())->sin6_addr;
    std::memcpy(CMSG_DATA(cm), &pi, sizeof pi);
    used += CMSG_SPACE(sizeof(in6_pktinfo));
    cm = CMSG_NXTHDR(&msg, cm);
  }
#if defined(UDP_SEGMENT)
  if (segment > 0 && segment < len) {
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    std::uint16_t seg = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
    used += CMSG_SPACE(sizeof(std::uint16_t));
  }
#endif
  // The kernel would try to parse unused space as further messages. On 64-bit Linux, an IPv4
  // source takes 32 bytes and a segment size 24, so 56 are passed; with neither, there is no
  // control data at all.
  msg.msg_controllen = used;
  if (used == 0) msg.msg_control = nullptr;
  for (;;) {
    if (::sendmsg(fd, &msg, 0) >= 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

UdpCaps configure_udp_socket(int fd, bool v6, bool wildcard) {
  UdpCaps caps;
  int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  set_int(fd, SOL_SOCKET, SO_SNDBUF, kSocketBufferBytes);
  set_int(fd, SOL_SOCKET, SO_RCVBUF, kSocketBufferBytes);
  // A socket bound to the wildcard address cannot tell from its own name which local address a
  // packet was sent to, so the kernel is asked to report it with each one.
  if (wildcard) {
    int one = 1;
    if (v6) {
      caps.pktinfo = ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one) == 0;
    } else {
      caps.pktinfo = ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) == 0;
    }
  }
#if defined(UDP_SEGMENT) && defined(UDP_GRO)
  int seg = 0;
  socklen_t sl = sizeof seg;
  // Reading the option is enough to learn whether the kernel knows it, and leaves the socket
  // unchanged. The segment size itself travels with each send. GRO, in contrast, is switched on
  // for the whole socket.
  caps.gso = ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &seg, &sl) == 0;
  int one = 1;
  caps.gro = ::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
#endif
  return caps;
}

namespace {

// Fills the addresses and the coalesced size of `r` from the control messages of `msg`.
void read_control(const msghdr& msg, RecvResult& r) {
  r.remote.len = msg.msg_namelen;
  for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(const_cast<msghdr*>(&msg), cm)) {
    if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_PKTINFO) {
      in_pktinfo pi;
      std::memcpy(&pi, CMSG_DATA(cm), sizeof pi);
      auto* sin = reinterpret_cast<sockaddr_in*>(r.local.sa());
      sin->sin_family = AF_INET;
      // This is the destination address from the packet's header. The message has no port, so none
      // is filled in.
      sin->sin_addr = pi.ipi_addr;
      r.local.len = sizeof(sockaddr_in);
      r.has_local = true;
    } else if (cm->cmsg_level == IPPROTO_IPV6 && cm->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo pi;
      std::memcpy(&pi, CMSG_DATA(cm), sizeof pi);
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(r.local.sa());
      sin6->sin6_family = AF_INET6;
      sin6->sin6_addr = pi.ipi6_addr;
      r.local.len = sizeof(sockaddr_in6);
      r.has_local = true;
#if defined(UDP_GRO)
    } else if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
      int seg = 0;
      std::memcpy(&seg, CMSG_DATA(cm), sizeof seg);
      // With GRO, one slot can hold several datagrams back to back: 3000 bytes with a segment of
      // 1200 are packets of 1200, 1200 and 600. Without this message `segment` keeps its initial
      // value.
      if (seg > 0) r.segment = static_cast<std::size_t>(seg);
#endif
    }
  }
}

constexpr std::size_t kControlBytes = 256;
// Bounds the arrays that recv_datagrams keeps on the stack.
constexpr std::size_t kMaxRecvBatch = 16;

}  // namespace

std::size_t recv_datagrams(int fd, std::uint8_t* buf, std::size_t slot, std::size_t count, RecvResult* out, int* err) {
  // One system call takes in everything that is waiting (up to `count`): one that came back with
  // fewer datagrams than asked for also tells that the socket is empty, which otherwise cost a
  // further call that failed.
  count = count < kMaxRecvBatch ? count : kMaxRecvBatch;
  mmsghdr msgs[kMaxRecvBatch];
  iovec iovs[kMaxRecvBatch];
  alignas(cmsghdr) char control[kMaxRecvBatch][kControlBytes];
  for (std::size_t k = 0; k < count; ++k) {
    // Clears what an earlier batch left, since read_control writes only the fields for which a
    // message arrived.
    out[k] = RecvResult{};
    iovs[k] = iovec{buf + k * slot, slot};
    msghdr& m = msgs[k].msg_hdr;
    m = msghdr{};
    m.msg_name = out[k].remote.sa();
    m.msg_namelen = sizeof out[k].remote.ss;
    m.msg_iov = &iovs[k];
    m.msg_iovlen = 1;
    m.msg_control = control[k];
    m.msg_controllen = kControlBytes;
    msgs[k].msg_len = 0;
  }
  int n;
  do {
    n = ::recvmmsg(fd, msgs, static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  // An empty socket also ends here, with EAGAIN in `*err`, so a return of 0 has to be read
  // together with `*err`.
  if (n < 0) {
    *err = errno;
    return 0;
  }
  *err = 0;
  for (int k = 0; k < n; ++k) {
    out[k].len = msgs[k].msg_len;
    read_control(msgs[k].msg_hdr, out[k]);
  }
  return static_cast<std::size_t>(n);
}

int send_datagrams(int fd, UdpCaps& caps, const SockAddr& remote, const SockAddr* local, const std::uint8_t* data,
                   std::size_t len, std::size_t segment) {
  // Data that fits in one segment needs no splitting, and a `segment` of 0 means the same.
  if (segment == 0 || segment >= len) return send_one(fd, remote, local, data, len, 0);
  if (caps.gso) {
    int err = send_one(fd, remote, local, data, len, segment);
    if (err == 0 || err == EAGAIN || err == EWOULDBLOCK) return err;
    // Only these codes are taken as a refusal of offload. Others, such as a full send queue, are
    // returned unchanged. `caps` is the caller's object, so clearing the flag spares later calls
    // the failed attempt.
    if (err != EIO && err != EINVAL && err != EOPNOTSUPP && err != ENOPROTOOPT) return err;
    caps.gso = false;  // the kernel or the device refuses offload here: one packet per call
  }
  // The last packet may be shorter: 3000 bytes at 1200 go out from offsets 0, 1200 and 2400, the
  // last with 600 bytes.
  for (std::size_t off = 0; off < len; off += segment) {
    std::size_t n = len - off < segment ? len - off : segment;
    int err = send_one(fd, remote, local, data + off, n, 0);
    if (err != 0) return err;
  }
  return 0;
}

// Finds the local address the kernel would use to reach `remote`. Connecting a UDP socket sends
// nothing; it only makes the kernel choose a route and a source address, which getsockname then
// reads.
bool route_source(const SockAddr& remote, SockAddr& out) {
  int fd = ::socket(remote.ss.ss_family, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, remote.sa(), remote.len) == 0;
  if (ok) {
    out.len = sizeof out.ss;
    ok = ::getsockname(fd, out.sa(), &out.len) == 0;
  }
  ::close(fd);
  if (ok) {
    // The port belongs to the temporary socket just closed, so it is cleared and only the address
    // remains.
    if (out.ss.ss_family == AF_INET) reinterpret_cast<sockaddr_in*>(out.sa())->sin_port = 0;
    if (out.ss.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6*>(out.sa())->sin6_port = 0;
  }
  return ok;
}

}  // namespace vz_net::quic
