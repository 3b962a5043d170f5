#include "vz_daemon/server.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "vz/log.hpp"
#include "vz/platform/peer.hpp"
#include "vz/rt/task.hpp"

namespace vz_daemon {
namespace {

namespace fs = std::filesystem;
using Endpoint = asio::local::stream_protocol::endpoint;
using Acceptor = asio::local::stream_protocol::acceptor;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
// The send buffer asked for on each control connection (the system caps it at its own maximum).
// Replies of some hundred KiB (a page of search hits, a long history) then leave in one write
// instead of waiting for the client to drain a default-sized buffer, which costs a wake-up of the
// writer and of the client for every part.
constexpr int kSendBufferBytes = 1 << 20;

const std::shared_ptr<spdlog::logger>& log() {
  static const auto l = vz::logger("vz_daemon::server");
  return l;
}

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

vz::Unexpected<ServeError> failed(std::error_code ec) {
  return vz::unexpected(ServeError{ec, ec.message() + " (os error " + std::to_string(ec.value()) + ")"});
}

// The socket address of `path`, or nullopt when the path does not fit one.
std::optional<Endpoint> endpoint_of(const fs::path& path) {
  if (path.native().size() >= sizeof(sockaddr_un::sun_path)) return std::nullopt;
  return Endpoint(path.native());
}

// Whether a daemon answers at `path`.
asio::awaitable<bool> answers(const fs::path& path) {
  auto ep = endpoint_of(path);
  if (!ep) co_return false;
  Socket probe(co_await asio::this_coro::executor);
  auto [ec] = co_await probe.async_connect(*ep, kTuple);
  co_return !ec;
}

// Makes the socket path free: nothing there, or a stale socket that is removed. A live daemon or
// anything that is not a socket is left alone and ends start-up.
asio::awaitable<vz::Result<void, ServeError>> clear_socket_path(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) co_return vz::Result<void, ServeError>{};
  if (co_await answers(path))
    co_return vz::unexpected(
        ServeError{std::make_error_code(std::errc::address_in_use), "another Vellozarn daemon is already running"});
  if (!S_ISSOCK(st.st_mode))
    co_return vz::unexpected(ServeError{std::make_error_code(std::errc::file_exists),
                                        path.string() + " is in the way of the control socket and is not a socket; "
                                                        "move it away or choose another path with VELLOZARN_SOCKET"});
  if (::unlink(path.c_str()) != 0) co_return failed(last_error());  // a link goes, not its target
  co_return vz::Result<void, ServeError>{};
}

// Binds and listens at `path`; the socket file is created 0600 and never more open than that.
vz::Result<void, ServeError> listen_at(Acceptor& acceptor, const fs::path& path) {
  auto ep = endpoint_of(path);
  if (!ep) return failed(std::make_error_code(std::errc::filename_too_long));
  std::error_code ec;
  acceptor.open(ep->protocol(), ec);
  if (ec) return failed(ec);
  const mode_t old_mask = ::umask(077);
  acceptor.bind(*ep, ec);
  ::umask(old_mask);
  if (!ec) acceptor.listen(kListenBacklog, ec);
  if (!ec && ::chmod(path.c_str(), 0600) != 0) ec = last_error();
  if (ec) {
    acceptor.close(ec);
    return failed(ec);
  }
  return {};
}

// Hands an accepted client to a connection task of its own, after checking that it runs as the
// same user as the daemon.
void start_connection(const std::shared_ptr<Daemon>& daemon, Socket client) {
  const auto uid = vz::peer_uid(client.native_handle());
  if (!uid || *uid != ::geteuid()) {
    log()->warn("refused a control connection from another user (uid {})", uid ? std::to_string(*uid) : "unknown");
    return;
  }
  // A smaller buffer only means more writes: a refusal is not an error.
  (void)::setsockopt(client.native_handle(), SOL_SOCKET, SO_SNDBUF, &kSendBufferBytes, sizeof kSendBufferBytes);
  Socket write_half(daemon->executor());
  std::error_code ec;
  const int fd = ::dup(client.native_handle());
  if (fd < 0) return;
  write_half.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  (void)vz::spawn(daemon->executor(), "control connection",
                  connection(daemon, std::move(client), std::move(write_half)));
}

}  // namespace

asio::awaitable<vz::Result<void, ServeError>> serve(std::shared_ptr<Daemon> daemon) {
  using namespace asio::experimental::awaitable_operators;
  const fs::path path(daemon->config().socket_path);
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) co_return failed(ec);
  }
  auto cleared = co_await clear_socket_path(path);
  if (!cleared) co_return cleared;
  Acceptor acceptor(co_await asio::this_coro::executor);
  if (auto listening = listen_at(acceptor, path); !listening) co_return listening;
  log()->info("listening on {}", daemon->config().socket_path);

  while (!daemon->stop_requested()) {
    auto accept = acceptor.async_accept(daemon->executor(), kTuple);
    auto next = co_await (daemon->wait_stop() || std::move(accept));
    if (next.index() == 0) break;
    auto [ec, client] = std::get<1>(std::move(next));
    if (ec) {
      std::error_code ignored;
      acceptor.close(ignored);
      co_return failed(ec);
    }
    start_connection(daemon, std::move(client));
  }
  ::unlink(path.c_str());
  std::error_code ignored;
  acceptor.close(ignored);
  co_return vz::Result<void, ServeError>{};
}

}  // namespace vz_daemon
