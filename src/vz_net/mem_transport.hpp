#pragma once
// An in-memory twin of the peer transport, for testing the node and the daemon inside one process
// without sockets.
//
// A MemNetwork is the hub: it creates one MemTransport per device id and decides who can reach
// whom. Reachability is directional. link(a, b) lets a and b open streams to each other;
// unlink(a, b) takes that away again and breaks every stream between the two, as a lost network
// would. As with the real transport, a device can also make a peer reachable by giving
// add_address_hint that peer's address (one of the peer's own address_hints()); the hint works
// in the direction it was given only.
//
// Streams are real byte streams: each direction is a pipe with a window. A write waits while the
// reader has `window_bytes` or more unread, then queues all of its bytes (one write may go past
// the window), so a slow reader holds back its writer and memory stays within about the window
// plus one write. Shutting a writer down waits until what is unread fits within the window, which
// is when the real transport would have everything acknowledged.
//
// Failures look as they do on the real transport:
//   - a writer dropped without shutdown still ends its direction gracefully;
//   - a reader that runs into the end of its direction gets StreamErrc::unexpected_eof;
//   - writing after the peer dropped its reader, or after one's own shutdown, gives broken_pipe;
//   - when a transport closes, or the two devices are unlinked, every stream between them breaks
//     with connection_aborted: bytes already queued can still be read, then reads and writes fail.
// open to a device that is not on the network, closed, or not reachable gives
// NetError::Unreachable, as does open on a closed transport. path() is Direct while this device
// has dialed the peer and neither side closed nor were they unlinked since, else None.
//
// Lock order: the network's "mem network" lock, then a pipe's lock or a channel's lock; a pipe's
// lock is a leaf. No lock is held across a wait.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "vz/rt/channel.hpp"
#include "vz/rt/sync.hpp"
#include "vz/thread_annotations.hpp"
#include "vz_net/transport.hpp"

namespace vz_net {

class MemTransport;

namespace mem_detail {
struct Pipe;
}

struct MemNetworkOptions {
  // Unread bytes per stream direction at which writers start to wait.
  std::size_t window_bytes = kMaxFrameBytes;
};

class MemNetwork : public std::enable_shared_from_this<MemNetwork> {
 public:
  static std::shared_ptr<MemNetwork> create(MemNetworkOptions options = {});

  MemNetwork(const MemNetwork&) = delete;
  MemNetwork& operator=(const MemNetwork&) = delete;

  // A new transport for `device`. A device keeps its address for the life of the network, so a
  // new transport for a device whose earlier one was closed is found at the same address and
  // keeps its links. Adding a device whose transport is still open is a program error.
  std::shared_ptr<MemTransport> add(const DeviceId& device);

  // Lets a and b open streams to each other.
  void link(const DeviceId& a, const DeviceId& b);
  // Takes reachability away in both directions and breaks every stream between a and b.
  void unlink(const DeviceId& a, const DeviceId& b);
  // Whether `from` may open streams to `to` (its transport need not be open).
  bool reachable(const DeviceId& from, const DeviceId& to) const;

  // The address a device is reached at ("127.0.0.1:<port>"), assigned when it is first added.
  std::optional<std::string> address_of(const DeviceId& device) const;

  std::size_t window_bytes() const { return options_.window_bytes; }

  explicit MemNetwork(MemNetworkOptions options);  // use create()

 private:
  friend class MemTransport;

  // What a MemTransport asks of its network.
  vz::Result<Stream, NetError> open_from(const DeviceId& from, const DeviceId& to, Proto proto);
  void close_device(const DeviceId& device, const MemTransport* transport);
  bool dialed(const DeviceId& from, const DeviceId& to) const;
  void hint(const DeviceId& from, const DeviceId& to, const std::string& address);

  struct Device {
    std::string address;
    const MemTransport* transport = nullptr;  // the open transport, if any
    std::optional<vz::UnboundedSender<Incoming>> incoming;
  };
  // The two directions of one stream: `up` carries the dialer's bytes.
  struct Connection {
    DeviceId dialer;
    DeviceId acceptor;
    std::weak_ptr<mem_detail::Pipe> up;
    std::weak_ptr<mem_detail::Pipe> down;
  };
  using Edge = std::pair<DeviceId, DeviceId>;

  // Breaks the streams for which `hit` is true and drops the dialed marks they stood for.
  template <class Pred>
  void break_locked(Pred hit, std::vector<std::shared_ptr<mem_detail::Pipe>>& broken) VZ_REQUIRES(mu_);

  const MemNetworkOptions options_;
  mutable vz::Mutex mu_;  // "mem network"
  std::map<DeviceId, Device> devices_ VZ_GUARDED_BY(mu_);
  std::set<Edge> reach_ VZ_GUARDED_BY(mu_);   // (from, to): from may open streams to `to`
  std::set<Edge> dialed_ VZ_GUARDED_BY(mu_);  // (from, to): from opened a stream to `to` that counts as a path
  std::vector<Connection> connections_ VZ_GUARDED_BY(mu_);
  std::uint16_t next_port_ VZ_GUARDED_BY(mu_) = 41000;
};

class MemTransport : public Transport {
 public:
  MemTransport(std::shared_ptr<MemNetwork> net, const DeviceId& device, std::string address,
               vz::UnboundedReceiver<Incoming> incoming);
  ~MemTransport() override;
  MemTransport(const MemTransport&) = delete;
  MemTransport& operator=(const MemTransport&) = delete;

  DeviceId device_id() const override { return device_; }
  asio::awaitable<vz::Result<Stream, NetError>> open(DeviceId peer, Proto proto) override;
  asio::awaitable<std::optional<Incoming>> accept() override;
  PathKind path(const DeviceId& peer) const override;
  std::vector<std::string> address_hints() const override { return {address_}; }
  void add_address_hint(const DeviceId& peer, std::string_view hint) override;
  asio::awaitable<void> close() override;

  // The valid hints given for `peer`, in the order given (for tests of what callers handed in).
  std::vector<std::string> hints_for(const DeviceId& peer) const;
  bool is_closed() const;

 private:
  void close_now();

  const std::shared_ptr<MemNetwork> net_;
  const DeviceId device_;
  const std::string address_;
  vz::AsyncMutex accept_mu_;  // one accept waits on the queue at a time
  vz::UnboundedReceiver<Incoming> incoming_;
  mutable vz::Mutex mu_;  // "mem transport"; a leaf
  bool closed_ VZ_GUARDED_BY(mu_) = false;
  std::map<DeviceId, std::vector<std::string>> hints_ VZ_GUARDED_BY(mu_);
};

// The canonical text of a numeric socket address ("a.b.c.d:port" or "[v6]:port"), or nullopt for
// anything else (no port, a host name, a port above 65535, a scope id).
std::optional<std::string> canonical_socket_address(std::string_view text);

}  // namespace vz_net
