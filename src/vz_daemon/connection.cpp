// One control connection: its line reader, request tasks, event forwarder and writer.
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "vz/platform/zero.hpp"
#include "vz/rt/channel.hpp"
#include "vz/rt/task.hpp"
#include "vz_daemon/server.hpp"
#include "vz_ipc/json_strict.hpp"
#include "vz_ipc/message.hpp"
#include "vz_meta/encoding.hpp"

namespace vz_daemon {
namespace {

using vz_ipc::Message;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadBytes = 64 * 1024;
constexpr std::size_t kKeepLineCapacity = 1 << 20;
constexpr std::size_t kBatchBytes = 1 << 20;  // lines gathered into one write, at most about this much
constexpr const char* kUnreadable = "not a JSON-RPC request";

// One message for the writer; a notification carries its place among the queued ones, freed once
// it has been written.
struct Outgoing {
  Message message;
  vz::Permit permit;
  std::optional<Daemon::RequestToken> request;  // a reply: its request counts until it is written
};
using Tx = vz::UnboundedSender<Outgoing>;

void wipe(std::string& s) {
  vz::secure_zero(s.data(), s.size());
  s.clear();
}

// Splits the stream into lines. A line longer than kMaxLineBytes is dropped up to its line feed
// and reported as TooLong. Consumed input is wiped from the buffers.
class LineReader {
 public:
  enum class Kind { Line, TooLong, End };

  explicit LineReader(Socket& s) : s_(s), buf_(kReadBytes, '\0') {}
  ~LineReader() {
    wipe(line_);
    vz::secure_zero(buf_.data(), buf_.size());
  }

  // The next line (without its line feed) in `line()`, TooLong, or the end of reading.
  asio::awaitable<Kind> next() {
    wipe(line_);
    if (line_.capacity() > kKeepLineCapacity) std::string().swap(line_);
    for (;;) {
      if (start_ < end_) {
        const char* from = buf_.data() + start_;
        const auto* lf = static_cast<const char*>(std::memchr(from, '\n', end_ - start_));
        const std::size_t n = lf ? static_cast<std::size_t>(lf - from) : end_ - start_;
        take(from, n);
        start_ += n + (lf ? 1 : 0);
        if (lf) co_return finish();
      }
      if (eof_) {
        co_return line_.empty() && !too_long_ ? Kind::End : finish();
      }
      vz::secure_zero(buf_.data(), end_);
      start_ = end_ = 0;
      auto [ec, n] = co_await s_.async_read_some(asio::buffer(buf_), kTuple);
      if (ec || n == 0) {
        eof_ = true;
      } else {
        end_ = n;
      }
    }
  }

  std::string& line() { return line_; }
  // Whether `next` has a whole line buffered, so it returns without reading.
  bool line_ready() const {
    return eof_ || (start_ < end_ && std::memchr(buf_.data() + start_, '\n', end_ - start_) != nullptr);
  }

 private:
  void take(const char* p, std::size_t n) {
    if (too_long_) return;
    if (line_.size() + n > kMaxLineBytes) {
      too_long_ = true;
      wipe(line_);
      return;
    }
    line_.append(p, n);
  }
  Kind finish() {
    if (too_long_) {
      too_long_ = false;
      return Kind::TooLong;
    }
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    return Kind::Line;
  }

  Socket& s_;
  std::string buf_;
  std::size_t start_ = 0, end_ = 0;
  std::string line_;
  bool too_long_ = false;
  bool eof_ = false;
};

// The reply to one request, or its failure.
asio::awaitable<Outgoing> answer(std::shared_ptr<Daemon> daemon, Daemon::RequestToken token, std::uint64_t id,
                                 std::string method, nlohmann::json params) {
  auto r = co_await daemon->handle(std::move(method), params);
  vz_ipc::wipe_strings(params);
  if (r) co_return Outgoing{Message::reply(id, std::move(*r)), {}, std::move(token)};
  co_return Outgoing{Message::failure(id, r.error().code, std::move(r.error().message)), {}, std::move(token)};
}

asio::awaitable<void> run_request(std::shared_ptr<Daemon> daemon, Daemon::RequestToken token, std::uint64_t id,
                                  std::string method, nlohmann::json params, Tx tx) {
  tx.send(co_await answer(std::move(daemon), std::move(token), id, std::move(method), std::move(params)));
}

// Passes daemon events to the client, each holding one of the connection's places for queued
// notifications while it waits to be written.
asio::awaitable<void> forward_to_client(vz::BroadcastReceiver<nlohmann::json> events, Tx tx,
                                        std::shared_ptr<vz::Semaphore> places) {
  for (;;) {
    auto place = co_await places->acquire();
    if (!place) co_return;
    auto v = co_await events.recv();
    if (!v) {
      if (v.error().kind() == vz::RtError::Kind::Lagged) continue;
      co_return;
    }
    if (!tx.send(Outgoing{Message::event(std::move(*v)), std::move(*place), std::nullopt})) co_return;
  }
}

// Writes every queued message as one line; ends at a write error or when every sender is gone,
// then shuts the writing direction down so the client reads the end of input. Messages queued
// together go out in one write.
asio::awaitable<void> write_lines(vz::UnboundedReceiver<Outgoing> rx, Socket s) {
  for (;;) {
    auto first = co_await rx.recv();
    if (!first) break;
    std::vector<Outgoing> batch;  // what the lines stand for, let go once they are written
    batch.reserve(64);
    batch.push_back(std::move(*first));
    vz_ipc::LineBuffer lines;
    for (;;) {
      vz_ipc::write_message(batch.back().message, lines);
      lines.push_back('\n');
      if (lines.size() >= kBatchBytes) break;
      auto more = rx.try_recv();
      if (!more) break;
      batch.push_back(std::move(*more));
    }
    auto [ec, n] = co_await asio::async_write(s, lines.buffers(), kTuple);
    if (ec) break;
  }
  rx.close();
  std::error_code ignored;
  s.shutdown(Socket::shutdown_send, ignored);
}

}  // namespace

asio::awaitable<void> connection(std::shared_ptr<Daemon> daemon, Socket read_half, Socket write_half) {
  auto [sender, receiver] = vz::unbounded_channel<Outgoing>();
  std::optional<Tx> tx(std::move(sender));
  auto writer = vz::spawn(daemon->executor(), "control writer", write_lines(std::move(receiver), std::move(write_half)));
  auto places = std::make_shared<vz::Semaphore>(kMaxQueuedEvents);
  vz::TaskHandle<void> forwarder;
  LineReader reader(read_half);
  // What the reader itself answers waits here until the lines already read are all handled, so
  // replies to pipelined requests reach the writer together and leave in one write.
  std::vector<Outgoing> answered;
  auto hand_over = [&] {
    for (Outgoing& m : answered) tx->send(std::move(m));
    answered.clear();
  };
  for (;;) {
    if (!reader.line_ready()) hand_over();
    const LineReader::Kind kind = co_await reader.next();
    if (kind == LineReader::Kind::End) break;
    if (kind == LineReader::Kind::TooLong) {
      answered.push_back(Outgoing{Message::failure(0, kCodeParse, kUnreadable), {}, std::nullopt});
      continue;
    }
    std::string& line = reader.line();
    if (!vz_meta::valid_utf8(line)) break;
    if (trim_white(line).empty()) continue;
    auto request = vz_ipc::read_request(line);
    if (!request) {
      answered.push_back(Outgoing{Message::failure(0, kCodeParse, kUnreadable), {}, std::nullopt});
      continue;
    }
    if (request->method == "subscribe") {
      if (!forwarder.valid())
        forwarder = vz::spawn(daemon->executor(), "control subscription",
                              forward_to_client(daemon->events().subscribe(), *tx, places));
      answered.push_back(Outgoing{Message::reply(request->id, nlohmann::json{{"subscribed", true}}), {}, std::nullopt});
      continue;
    }
    if (request->method == "status") {
      // Never waits for the lifecycle lock and finishes at once: answered in line, which spares a
      // client polling it (or pipelining many) a hand-over to another thread per request.
      answered.push_back(co_await answer(daemon, daemon->track_request(), request->id, std::move(request->method),
                                         std::move(request->params)));
      continue;
    }
    (void)vz::spawn(daemon->executor(), "control request",
                    run_request(daemon, daemon->track_request(), request->id, std::move(request->method),
                                std::move(request->params), *tx));
  }
  hand_over();
  forwarder.abort();
  tx.reset();
  vz::ignore_error(co_await writer.join(), "the writer ends by itself; only its end is awaited");
}

}  // namespace vz_daemon
