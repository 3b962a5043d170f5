#pragma once
// A peer-to-peer QUIC endpoint addressed by an Ed25519 public key.
//
// One endpoint owns one or more UDP sockets; each socket both accepts and dials. TLS 1.3 with raw
// public keys authenticates both sides: a dial succeeds only when the acceptor proves the key
// that was dialed, and an accepted connection reports the key the dialer proved. Every
// connection carries one application protocol identifier. Addresses of peers come from an
// in-memory address book.
//
// Every ngtcp2 and GnuTLS call runs on the endpoint's strand; the operations below may be called
// from any executor and complete on the caller's.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "vz/result.hpp"
#include "vz/secret.hpp"
#include "vz_net/transport.hpp"

namespace vz_net {

namespace quic {
class EndpointCore;
class Conn;
struct ConnUse;
}  // namespace quic

struct QuicOptions {
  std::chrono::milliseconds handshake_timeout{10000};
  // A connection with no packet from the peer for this long is gone; keep-alive probes keep a
  // quiet but live connection open.
  std::chrono::milliseconds idle_timeout{30000};
  std::chrono::milliseconds keep_alive{10000};
};

// An endpoint failure, with the library's own text.
struct [[nodiscard]] QuicError {
  std::string text;
};

// Why a connection ended.
struct CloseReason {
  enum class Kind {
    LocallyClosed,      // this side closed it
    ApplicationClosed,  // the peer's application closed it
    ConnectionClosed,   // the peer closed it with a transport error
    TransportError,     // this side hit a protocol or TLS failure
    TimedOut,           // handshake or idle timeout
    EndpointClosed,     // this endpoint was closed
  };
  Kind kind = Kind::LocallyClosed;
  std::uint64_t code = 0;
  std::string reason;
  std::string to_string() const;
};

// A handle to one connection; copies share it. When the last handle and the last stream of a
// connection are gone, the connection closes once its streams delivered what they were sent.
class QuicConnection {
 public:
  QuicConnection() = default;
  explicit operator bool() const { return use_ != nullptr; }

  // The protocol identifier the handshake settled on.
  const std::string& alpn() const;
  // The key the peer proved in the handshake.
  const DeviceId& remote_key() const;
  // The peer's socket address, as the connection was set up.
  asio::ip::udp::endpoint remote_address() const;
  // nullopt while the connection is open; does not wait.
  std::optional<CloseReason> close_reason() const;

  // Accepted connections: completes the handshake.
  asio::awaitable<vz::Result<void, QuicError>> handshake() const;
  // A new bidirectional stream; waits while the peer's stream limit is reached.
  asio::awaitable<vz::Result<Stream, QuicError>> open_stream() const;
  // The next stream the peer opened, in the order they arrived; nullopt once the connection
  // delivers no more.
  asio::awaitable<std::optional<Stream>> accept_stream() const;
  // Closes with an application error code and reason; does not wait.
  void close(std::uint64_t code, std::string_view reason) const;

  friend bool operator==(const QuicConnection& a, const QuicConnection& b) { return a.use_ == b.use_; }

 private:
  friend class quic::EndpointCore;
  explicit QuicConnection(std::shared_ptr<quic::ConnUse> u) : use_(std::move(u)) {}
  std::shared_ptr<quic::ConnUse> use_;
};

class QuicEndpoint {
 public:
  // Binds one UDP socket per address (port 0 lets the system choose) with this key pair and the
  // protocol identifiers it accepts.
  static vz::Result<std::shared_ptr<QuicEndpoint>, QuicError> bind(asio::any_io_executor ex,
                                                                    const vz::Secret<32>& seed,
                                                                    std::vector<std::string> alpns,
                                                                    const std::vector<asio::ip::udp::endpoint>& addrs,
                                                                    QuicOptions options = {});
  // Closes abruptly if close() was not awaited.
  ~QuicEndpoint();
  QuicEndpoint(const QuicEndpoint&) = delete;
  QuicEndpoint& operator=(const QuicEndpoint&) = delete;

  const DeviceId& public_key() const;
  // The bound socket addresses, in bind order, with the ports the system chose.
  const std::vector<asio::ip::udp::endpoint>& bound_addresses() const;
  // Adds an address for `peer` to the address book (newest first). Does not wait.
  void add_address(const DeviceId& peer, const asio::ip::udp::endpoint& addr);

  // Dials `peer` at the addresses the address book holds for it, offering `alpn`.
  asio::awaitable<vz::Result<QuicConnection, QuicError>> connect(DeviceId peer, std::string alpn);
  // The next incoming connection attempt; nullopt once the endpoint is closed.
  asio::awaitable<std::optional<QuicConnection>> accept();
  // Gives streams up to a second to deliver what was written, closes every connection and the
  // sockets. Bounded in time.
  asio::awaitable<void> close();

  // For tests and benchmarks: the number of connections the endpoint holds.
  asio::awaitable<std::size_t> connection_count();
  // For tests: stops answering at once, sending nothing, as a crashed peer would.
  void drop_silently();

  explicit QuicEndpoint(std::shared_ptr<quic::EndpointCore> core);

 private:
  std::shared_ptr<quic::EndpointCore> core_;
};

}  // namespace vz_net
