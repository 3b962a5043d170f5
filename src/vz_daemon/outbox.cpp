/*
 * Queues outgoing lines for one descriptor and lets a single owner at a time write them, in the
 * order they were put. A put that finds no owner writes on its own thread; when the descriptor
 * would block, ownership passes to the coroutine run(), which waits until it is writable and goes
 * on. The queue, the holds, the sender count and the owner mark sit behind one lock, while the
 * batch being sent is touched by the owner alone, without it. run() ends after a failure, a
 * cancelled wait, or once the last sender is gone and nothing is being written.
 */
#include "vz_daemon/outbox.hpp"

#include <sys/socket.h>

#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "vz_ipc/json_text.hpp"

namespace vz_daemon {
namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kBlockBytes = vz_ipc::LineBuffer::kBlockBytes;
constexpr std::size_t kPooledBlocks = 16;

// A socket object that watches a descriptor it does not own, for one wait: it lets go of the
// descriptor instead of closing it, also when the waiting coroutine is destroyed mid-wait.
struct Watch {
  explicit Watch(const asio::any_io_executor& ex) : s(ex) {}
  ~Watch() {
    std::error_code ignored;
    if (s.is_open()) s.release(ignored);
  }
  Socket s;
};

}  // namespace

// The descriptor stays the caller's and must remain open until the wait ends; errors come back as
// values.
asio::awaitable<std::error_code> wait_ready(int fd, Socket::wait_type what) {
  Watch w(co_await asio::this_coro::executor);
  std::error_code ec;
  w.s.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) co_return ec;
  auto [waited] = co_await w.s.async_wait(what, kTuple);
  co_return waited;
}

std::pair<std::shared_ptr<Outbox>, OutboxSender> Outbox::create(vz::UniqueFd fd) {
  auto box = std::make_shared<Outbox>(std::move(fd));
  // Counted before the box is handed out: run() would otherwise find no senders and end at once.
  OutboxSender first(box);
  return {std::move(box), std::move(first)};
}

Outbox::Outbox(vz::UniqueFd fd) : fd_(std::move(fd)) {}
Outbox::~Outbox() = default;

std::string Outbox::take_block() {
  {
    auto sh = shared_.lock();
    if (!sh->free_blocks.empty()) {
      std::string b = std::move(sh->free_blocks.back());
      sh->free_blocks.pop_back();
      return b;
    }
  }
  std::string b;
  b.reserve(kBlockBytes);
  return b;
}

// Keeps up to kPooledBlocks of ordinary size; the rest are freed.
void Outbox::give_back(std::vector<std::string> blocks) {
  auto sh = shared_.lock();
  for (std::string& b : blocks) {
    // The upper bound keeps a block that grew large from holding its memory in the pool.
    if (sh->free_blocks.size() >= kPooledBlocks || b.capacity() < kBlockBytes || b.capacity() > 2 * kBlockBytes)
      continue;
    b.clear();
    sh->free_blocks.push_back(std::move(b));
  }
}

void Outbox::add_sender() { ++shared_.lock()->senders; }

void Outbox::drop_sender() {
  bool last;
  {
    auto sh = shared_.lock();
    last = --sh->senders == 0;
  }
  if (last) wake_.notify_one();
}

// True means accepted, not written: a failure met while writing here shows only as false from a
// later put.
bool Outbox::put(vz_ipc::LineBuffer lines, Hold hold) {
  {
    auto sh = shared_.lock();
    if (sh->failed) return false;
    sh->queued.splice(std::move(lines));
    sh->queued_holds.push_back(std::move(hold));
    if (sh->writer != Writer::None) return true;  // its owner writes these lines after its own
    sh->writer = Writer::Putter;
  }
  if (write_owned() == Step::Blocked) {
    // Ownership goes straight from putter to task, never through None, so no other put can write
    // in between.
    shared_.lock()->writer = Writer::Task;
    wake_.notify_one();
  }
  return true;
}

// The caller must own the writer mark. After Idle or Failed it has been given up; after Blocked
// the caller still holds it.
Outbox::Step Outbox::write_owned() {
  for (;;) {
    if (next_buffer_ == buffers_.size()) {
      written();
      {
        auto sh = shared_.lock();
        // The empty check and the release share one lock. Between two locks, a put could queue
        // lines, see an owner and leave them to nobody.
        if (sh->queued.size() == 0 && sh->queued_holds.empty()) {
          sh->writer = Writer::None;
          return Step::Idle;
        }
        std::swap(sending_, sh->queued);
        std::swap(sending_holds_, sh->queued_holds);
      }
      for (const asio::const_buffer& b : sending_.buffers())
        buffers_.push_back(iovec{const_cast<void*>(b.data()), b.size()});
      continue;
    }
    auto r = vz::write_now(fd_.get(), buffers_.data() + next_buffer_, buffers_.size() - next_buffer_);
    if (!r && vz::would_block(r.error())) return Step::Blocked;
    if (!r) {
      fail();
      return Step::Failed;
    }
    // Past the buffers written whole, into the one written in part.
    std::size_t n = *r;
    // With buffers of 100, 50 and 80 bytes and 120 written, the first is passed, and the second
    // resumes at offset 20 with 30 bytes left.
    while (next_buffer_ < buffers_.size() && n >= buffers_[next_buffer_].iov_len) {
      n -= buffers_[next_buffer_].iov_len;
      ++next_buffer_;
    }
    if (n > 0) {
      buffers_[next_buffer_].iov_base = static_cast<char*>(buffers_[next_buffer_].iov_base) + n;
      buffers_[next_buffer_].iov_len -= n;
    }
  }
}

void Outbox::written() {
  std::vector<Hold> holds;
  holds.swap(sending_holds_);
  give_back(sending_.take_blocks());
  buffers_.clear();
  next_buffer_ = 0;
  // The lines referred to the large ready texts of these replies; their buffers serve again.
  for (Hold& h : holds) {
    if (h.message && h.message->result) vz_ipc::recycle_text(std::move(*h.message->result));
  }
}

// The dropped lines and holds are locals declared outside the locked block, so they are destroyed
// after the lock is released.
void Outbox::fail() {
  vz_ipc::LineBuffer dropped;
  std::vector<Hold> dropped_holds(std::move(sending_holds_));
  sending_ = vz_ipc::LineBuffer();
  buffers_.clear();
  next_buffer_ = 0;
  {
    auto sh = shared_.lock();
    sh->failed = true;
    sh->writer = Writer::None;
    std::swap(dropped, sh->queued);
    for (Hold& h : sh->queued_holds) dropped_holds.push_back(std::move(h));
    sh->queued_holds.clear();
  }
  wake_.notify_one();
}

// The shared pointer parameter keeps the box alive while the coroutine is suspended.
asio::awaitable<void> Outbox::run(std::shared_ptr<Outbox> self) {
  for (;;) {
    bool mine = false;
    {
      auto sh = self->shared_.lock();
      if (sh->writer == Writer::Task) {
        // None implies an empty queue, so nothing is lost by ending here. A failed box ends even
        // with senders left.
        mine = true;
      } else if (sh->failed || (sh->senders == 0 && sh->writer == Writer::None)) {
        break;
      }
    }
    if (!mine) {
      if (!co_await self->wake_.notified()) break;  // cancelled
      continue;
    }
    for (;;) {
      const std::error_code ec = co_await wait_ready(self->fd_.get(), Socket::wait_write);
      if (ec) {
        self->fail();
        break;
      }
      // Idle and Failed both return to the outer loop, which decides between waiting for a wake
      // and ending.
      if (self->write_owned() != Step::Blocked) break;
    }
  }
  ::shutdown(self->fd_.get(), SHUT_WR);
}

OutboxSender::OutboxSender(std::shared_ptr<Outbox> box) : box_(std::move(box)) { box_->add_sender(); }
OutboxSender::OutboxSender(const OutboxSender& other) : box_(other.box_) { box_->add_sender(); }
OutboxSender::~OutboxSender() {
  if (box_) box_->drop_sender();
}

bool OutboxSender::put(vz_ipc::LineBuffer lines, Outbox::Hold hold) const {
  return box_->put(std::move(lines), std::move(hold));
}

bool OutboxSender::put(std::string lines, Outbox::Hold hold) const {
  vz_ipc::LineBuffer b;
  b.adopt(std::move(lines));
  return box_->put(std::move(b), std::move(hold));
}

// The line may refer to the message's texts instead of copying them, so the message travels in the
// hold until the batch is written or dropped.
bool OutboxSender::put(vz_ipc::Message m, Outbox::Hold hold) const {
  vz_ipc::LineBuffer b;
  vz_ipc::write_message(m, b);
  b.push_back('\n');
  hold.message = std::move(m);  // moving keeps the ready texts where the line refers to them
  return box_->put(std::move(b), std::move(hold));
}

}  // namespace vz_daemon
