// One control connection: its line reader, request tasks, event forwarder and writer.
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/use_awaitable.hpp>

#include "vz/platform/zero.hpp"
#include "vz/rt/channel.hpp"
#include "vz/rt/task.hpp"
#include "vz_daemon/outbox.hpp"
#include "vz_daemon/server.hpp"
#include "vz_ipc/json_strict.hpp"
#include "vz_ipc/json_text.hpp"
#include "vz_ipc/message.hpp"
#include "vz_meta/encoding.hpp"

namespace vz_daemon {
namespace {

using vz_ipc::Message;
constexpr std::size_t kReadBytes = 64 * 1024;
constexpr std::size_t kKeepLineCapacity = 1 << 20;
constexpr std::size_t kReadyBlockBytes = vz_ipc::LineBuffer::kBlockBytes;
constexpr std::size_t kHandOverBytes = 256 * 1024;  // ready lines sent before a read is answered
constexpr int kReadsBeforeYield = 16;  // reads served at once before a busy reader lets others run
constexpr const char* kUnreadable = "not a JSON-RPC request";

void wipe(std::string& s) {
  vz::secure_zero(s.data(), s.size());
  s.clear();
}

std::string line_of(const Message& m) { return vz_ipc::write_message(m) + '\n'; }

const std::string& unreadable_line() {
  static const std::string line = line_of(Message::failure(0, kCodeParse, kUnreadable));
  return line;
}

// Splits the stream into lines. A line longer than kMaxLineBytes is dropped up to its line feed
// and reported as TooLong. Consumed input is wiped from the buffers.
class LineReader {
 public:
  enum class Kind { Line, TooLong, End };

  explicit LineReader(int fd) : fd_(fd), buf_(kReadBytes, '\0') {}
  ~LineReader() {
    wipe(line_);
    vz::secure_zero(buf_.data(), buf_.size());
  }

  // The next line when the read buffer holds it whole: a view into the buffer (without its line
  // feed and a carriage return before it), valid until `next` is called. nullopt when the next
  // line is not complete in the buffer; `next` then reads it.
  std::optional<std::string_view> next_buffered() {
    release_line();
    if (start_ >= end_) return std::nullopt;
    const char* from = buf_.data() + start_;
    const auto* lf = static_cast<const char*>(std::memchr(from, '\n', end_ - start_));
    if (lf == nullptr) return std::nullopt;
    std::size_t n = static_cast<std::size_t>(lf - from);
    start_ += n + 1;
    if (n > 0 && from[n - 1] == '\r') --n;
    return std::string_view(from, n);
  }

  // The next line (without its line feed) in `line()`, TooLong, or the end of reading. Reads
  // from the socket when the buffer holds no whole line.
  asio::awaitable<Kind> next() {
    release_line();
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
      co_await read();
    }
  }

  std::string& line() { return line_; }

 private:
  // Reads what has arrived at once, and waits for input (watching the socket) only when nothing
  // has: a client that keeps sending is served without a hand-over between threads per read, and
  // input arriving while the reader is busy wakes nobody. After some reads in a row the wait is
  // taken anyway, so that other tasks get their turn.
  asio::awaitable<void> read() {
    for (;;) {
      if (reads_in_a_row_ < kReadsBeforeYield) {
        auto n = vz::read_now(fd_, buf_.data(), buf_.size());
        if (n && *n > 0) {
          ++reads_in_a_row_;
          end_ = *n;
          co_return;
        }
        if (n || !vz::would_block(n.error())) {
          eof_ = true;
          co_return;
        }
      }
      reads_in_a_row_ = 0;
      if (co_await wait_ready(fd_, Socket::wait_read)) {
        eof_ = true;
        co_return;
      }
    }
  }

  void release_line() {
    wipe(line_);
    if (line_.capacity() > kKeepLineCapacity) std::string().swap(line_);
  }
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

  int fd_;
  std::string buf_;
  std::size_t start_ = 0, end_ = 0;
  std::string line_;
  bool too_long_ = false;
  bool eof_ = false;
  int reads_in_a_row_ = 0;
};

// The reply to one request, or its failure.
asio::awaitable<Message> answer(std::shared_ptr<Daemon> daemon, std::uint64_t id, std::string method,
                                nlohmann::json params) {
  auto r = co_await daemon->handle(std::move(method), params);
  vz_ipc::wipe_strings(params);
  if (r) co_return Message::reply(id, std::move(*r));
  co_return Message::failure(id, r.error().code, std::move(r.error().message));
}

asio::awaitable<void> run_request(std::shared_ptr<Daemon> daemon, Daemon::RequestToken token, std::uint64_t id,
                                  std::string method, nlohmann::json params, OutboxSender out) {
  Message reply = co_await answer(std::move(daemon), id, std::move(method), std::move(params));
  out.put(std::move(reply), Outbox::Hold{std::move(token), {}, {}});
}

// Passes daemon events to the client, each holding one of the connection's places for queued
// notifications while it waits to be written.
asio::awaitable<void> forward_to_client(vz::BroadcastReceiver<nlohmann::json> events, OutboxSender out,
                                        std::shared_ptr<vz::Semaphore> places) {
  for (;;) {
    auto place = co_await places->acquire();
    if (!place) co_return;
    auto v = co_await events.recv();
    if (!v) {
      if (v.error().kind() == vz::RtError::Kind::Lagged) continue;
      co_return;
    }
    if (!out.put(Message::event(std::move(*v)), Outbox::Hold{std::nullopt, std::move(*place), {}})) co_return;
  }
}

// One client: reads its lines, answers what needs no task of its own ("status" without a session,
// "subscribe", unreadable lines) into a block of ready lines, and starts a task for every other
// request.
class Connection {
 public:
  Connection(std::shared_ptr<Daemon> daemon, int read_half, OutboxSender out)
      : daemon_(std::move(daemon)), reader_(read_half), out_(std::move(out)) {}

  // Serves lines until the end of reading; every answer has been put into the outbox then.
  asio::awaitable<void> run() {
    for (;;) {
      std::string_view line;
      if (auto buffered = reader_.next_buffered()) {
        line = *buffered;
      } else {
        // What is answered goes out before waiting for more input.
        hand_over();
        const LineReader::Kind kind = co_await reader_.next();
        status_text_.reset();  // made anew for the requests of each read
        if (kind == LineReader::Kind::End) break;
        if (kind == LineReader::Kind::TooLong) {
          add(unreadable_line());
          continue;
        }
        line = reader_.line();
      }
      std::uint64_t id = 0;
      const Step step = take(line, id);
      if (step == Step::Stop) break;
      if (step == Step::StatusInSession) {
        // Never waits for the lifecycle lock and finishes at once: answered in line, so a client
        // polling it (or pipelining many) needs no hand-over to another thread per request.
        std::string method = "status";
        nlohmann::json params;
        const Message reply = co_await answer(daemon_, id, std::move(method), std::move(params));
        add(line_of(reply));
      }
    }
    hand_over();
    forwarder_.abort();
    out_.reset();
  }

 private:
  enum class Step { Done, StatusInSession, Stop };

  // Answers or starts the request of one line. StatusInSession: "status" with the id in `id` is
  // for the caller to answer; Stop: the line ends reading.
  Step take(std::string_view line, std::uint64_t& id) {
    if (auto plain = vz_ipc::scan_request(line)) {
      if (plain->method == "status") return status(plain->id, id);
      start(vz_ipc::Request{std::string(plain->jsonrpc), plain->id, std::string(plain->method), nullptr});
      return Step::Done;
    }
    if (!vz_meta::valid_utf8(line)) return Step::Stop;
    if (trim_white(line).empty()) return Step::Done;
    auto request = vz_ipc::read_parsed(line);
    if (!request) {
      add(unreadable_line());
      return Step::Done;
    }
    if (request->method == "status") {
      vz_ipc::wipe_strings(request->params);
      return status(request->id, id);
    }
    start(std::move(*request));
    return Step::Done;
  }

  // "status" answered from the text made once per read while there is no session.
  Step status(std::uint64_t request_id, std::uint64_t& id) {
    if (!status_text_) {
      auto s = daemon_->status_without_session();
      if (!s) {
        id = request_id;
        return Step::StatusInSession;
      }
      status_text_ = vz_ipc::hexified_text(*s);
    }
    vz_ipc::append_reply_line(room(status_text_->size() + 64), request_id, *status_text_);
    return Step::Done;
  }

  void start(vz_ipc::Request request) {
    if (request.method == "subscribe") {
      if (!forwarder_.valid())
        forwarder_ = vz::spawn(daemon_->executor(), "control subscription",
                               forward_to_client(daemon_->events().subscribe(), *out_, places_));
      vz_ipc::wipe_strings(request.params);
      add(line_of(Message::reply(request.id, nlohmann::json{{"subscribed", true}})));
      return;
    }
    (void)vz::spawn(daemon_->executor(), "control request",
                    run_request(daemon_, daemon_->track_request(), request.id, std::move(request.method),
                                std::move(request.params), *out_));
  }

  void add(std::string_view text) { room(text.size()).append(text); }

  // The block of ready lines with room for `bytes` more. A block without that room (about 64 KiB
  // of lines) joins the full ones; those go out together once the lines of a read are answered,
  // or earlier when they grow large.
  std::string& room(std::size_t bytes) {
    if (!block_.empty() && block_.size() + bytes > block_.capacity()) {
      ready_.adopt(std::move(block_));
      block_ = std::string();
      if (ready_.size() >= kHandOverBytes) hand_over();
    }
    if (block_.empty() && block_.capacity() < kReadyBlockBytes) block_ = out_->outbox().take_block();
    if (!ready_token_) ready_token_.emplace(daemon_->track_request());
    return block_;
  }

  // Sends the ready lines out, if there are any.
  void hand_over() {
    if (!block_.empty()) {
      ready_.adopt(std::move(block_));
      block_ = std::string();
    }
    if (ready_.size() == 0) return;
    out_->put(std::move(ready_), Outbox::Hold{std::move(ready_token_), {}, {}});
    ready_ = vz_ipc::LineBuffer();
    ready_token_.reset();
  }

  std::shared_ptr<Daemon> daemon_;
  LineReader reader_;
  std::optional<OutboxSender> out_;
  std::shared_ptr<vz::Semaphore> places_ = std::make_shared<vz::Semaphore>(kMaxQueuedEvents);
  vz::TaskHandle<void> forwarder_;
  vz_ipc::LineBuffer ready_;                          // full blocks of ready lines not yet sent
  std::string block_;                                 // the ready lines after them
  std::optional<Daemon::RequestToken> ready_token_;   // counts them as one request until written
  std::optional<std::string> status_text_;            // the result of "status" for this read
};

}  // namespace

asio::awaitable<void> connection(std::shared_ptr<Daemon> daemon, Socket read_half, Socket write_half) {
  // Both halves read and write what the socket holds or takes at once; the runtime watches them
  // only while they wait.
  std::error_code ec;
  vz::UniqueFd reading(read_half.release(ec));
  if (ec) co_return;
  vz::UniqueFd writing(write_half.release(ec));
  if (ec) co_return;
  if (vz::make_non_blocking_stream(reading.get()) || vz::make_non_blocking_stream(writing.get())) co_return;
  auto [box, sender] = Outbox::create(std::move(writing));
  auto writer = vz::spawn(daemon->executor(), "control writer", Outbox::run(box));
  {
    Connection c(std::move(daemon), reading.get(), std::move(sender));
    co_await c.run();
  }
  vz::ignore_error(co_await writer.join(), "the writer ends by itself; only its end is awaited");
}

}  // namespace vz_daemon
