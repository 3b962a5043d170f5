#pragma once
// Channels between coroutines.
//
// broadcast<T>(capacity): every receiver gets every value sent after it subscribed. The channel
// keeps the last `capacity` values; a receiver that falls further behind gets
// RtError::lagged(n) once, naming the n values it lost, and then goes on with the oldest value
// still kept. A send with no receiver drops the value. Receivers see RtError::closed() once all
// senders are gone and they have everything sent before.
//
// unbounded_channel<T>(): first in, first out, senders never wait. Closing (the last sender gone,
// or close() on either end) stops new sends; the receiver still gets everything queued before,
// then RtError::closed(). Dropping the receiver discards the queue and makes sends fail.
//
// Waits honour cancellation as in sync.hpp: a cancelled recv returns RtError::aborted() and takes
// nothing off the channel.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "vz/fatal.hpp"
#include "vz/result.hpp"
#include "vz/rt/error.hpp"
#include "vz/rt/sync.hpp"

namespace vz {

namespace detail {

template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(cap) {}
  std::mutex mu;
  std::deque<T> kept;       // the values with sequence numbers first .. next-1
  std::uint64_t first = 0;  // sequence number of kept.front()
  std::uint64_t next = 0;   // sequence number of the next value sent
  const std::size_t capacity;
  std::size_t senders = 0;
  std::size_t receivers = 0;
  Changes changes;

  void last_sender_gone() {}  // receivers see the end from `senders` alone
};

template <class T>
struct UnboundedState {
  std::mutex mu;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool closed = false;
  bool receiver_gone = false;
  Changes changes;

  void last_sender_gone() { closed = true; }
};

// What every sending end shares: a counted hold on the channel state. Copies are further senders;
// when the last one goes, the state is told (under its lock) and the receivers are woken.
template <class State>
class SenderHold {
 protected:
  explicit SenderHold(std::shared_ptr<State> st) : st_(std::move(st)) { add(); }
  SenderHold(const SenderHold& other) : st_(other.st_) { add(); }
  SenderHold(SenderHold&& other) noexcept : st_(std::move(other.st_)) {}
  SenderHold& operator=(const SenderHold& other) {
    SenderHold copy(other);
    std::swap(st_, copy.st_);
    return *this;
  }
  SenderHold& operator=(SenderHold&& other) noexcept {
    SenderHold moved(std::move(other));
    std::swap(st_, moved.st_);
    return *this;
  }
  ~SenderHold() { drop(); }

  std::shared_ptr<State> st_;

 private:
  void add() {
    std::lock_guard g(st_->mu);
    ++st_->senders;
  }
  void drop() {
    if (!st_) return;
    bool last;
    {
      std::lock_guard g(st_->mu);
      last = --st_->senders == 0;
      if (last) st_->last_sender_gone();
    }
    if (last) st_->changes.bump();
  }
};

// The wait behind every recv: `poll(state)` gives what the receiver gets now, if anything, and
// holds the state's lock only while it runs; otherwise waits for the next change. The epoch is
// read before polling, so a change that lands in between is not missed.
template <class T, class State, class Poll>
asio::awaitable<Result<T, RtError>> receive(std::shared_ptr<State> st, Poll poll) {
  for (;;) {
    if (is_cancelled(co_await asio::this_coro::cancellation_state)) co_return unexpected(RtError::aborted());
    const std::uint64_t seen = st->changes.epoch();
    if (auto r = poll(*st)) co_return std::move(*r);
    auto op = st->changes.wait_past(seen);
    if (!co_await std::move(op)) co_return unexpected(RtError::aborted());
  }
}

}  // namespace detail

template <class T>
class BroadcastReceiver;

// A sending end. Copies are further senders.
template <class T>
class BroadcastSender : detail::SenderHold<detail::BroadcastState<T>> {
  using Hold = detail::SenderHold<detail::BroadcastState<T>>;
  using Hold::st_;

 public:
  // Sends `v` to every current receiver; returns how many there are (0: `v` was dropped).
  std::size_t send(T v) const {
    std::size_t receivers;
    {
      std::lock_guard g(st_->mu);
      receivers = st_->receivers;
      if (receivers == 0) return 0;
      st_->kept.push_back(std::move(v));
      ++st_->next;
      if (st_->kept.size() > st_->capacity) {
        st_->kept.pop_front();
        ++st_->first;
      }
    }
    st_->changes.bump();
    return receivers;
  }

  // A new receiver that gets the values sent from now on.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(st_); }

  std::size_t receiver_count() const {
    std::lock_guard g(st_->mu);
    return st_->receivers;
  }

 private:
  template <class U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast(std::size_t capacity);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> st) : Hold(std::move(st)) {}
};

// A receiving end. Move-only; one coroutine receives from it at a time.
template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& other) noexcept : st_(std::move(other.st_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      st_ = std::move(other.st_);
      next_ = other.next_;
    }
    return *this;
  }
  ~BroadcastReceiver() { drop(); }

  // The next value; RtError::lagged(n) after falling behind, RtError::closed() at the end.
  asio::awaitable<Result<T, RtError>> recv() {
    return detail::receive<T>(st_, [this](detail::BroadcastState<T>& st) { return poll(st); });
  }

  // What recv would return now, without waiting; nullopt when nothing new has been sent.
  std::optional<Result<T, RtError>> try_recv() { return poll(*st_); }

 private:
  friend class BroadcastSender<T>;
  template <class U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast(std::size_t capacity);
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> st) : st_(std::move(st)) {
    std::lock_guard g(st_->mu);
    ++st_->receivers;
    next_ = st_->next;
  }

  // What recv returns now, if anything (a plain function: no lock is held in a coroutine).
  std::optional<Result<T, RtError>> poll(detail::BroadcastState<T>& st) {
    std::lock_guard g(st.mu);
    if (next_ < st.first) {
      const std::uint64_t missed = st.first - next_;
      next_ = st.first;
      return Result<T, RtError>(unexpected(RtError::lagged(missed)));
    }
    if (next_ < st.next) return Result<T, RtError>(st.kept[next_++ - st.first]);
    if (st.senders == 0) return Result<T, RtError>(unexpected(RtError::closed()));
    return std::nullopt;
  }

  void drop() {
    if (!st_) return;
    std::lock_guard g(st_->mu);
    --st_->receivers;
  }

  std::shared_ptr<detail::BroadcastState<T>> st_;
  std::uint64_t next_ = 0;
};

template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity) {
  if (capacity == 0) fatal("broadcast channel of capacity 0");
  auto st = std::make_shared<detail::BroadcastState<T>>(capacity);
  return {BroadcastSender<T>(st), BroadcastReceiver<T>(st)};
}

template <class T>
class UnboundedReceiver;

// A sending end of an unbounded channel. Copies are further senders; the channel closes when the
// last one is gone.
template <class T>
class UnboundedSender : detail::SenderHold<detail::UnboundedState<T>> {
  using Hold = detail::SenderHold<detail::UnboundedState<T>>;
  using Hold::st_;

 public:
  // Queues `v`; false (and `v` dropped) once the channel is closed or the receiver is gone.
  bool send(T v) const { return push(std::move(v), false); }
  // As send, for a sender about to finish its piece of work: a receiver waiting on the sender's
  // own io_context takes the value after it on the same thread (Changes::bump_here).
  bool send_here(T v) const { return push(std::move(v), true); }

  // Ends the channel for every sender; what is queued is still delivered.
  void close() const { close_state(*st_); }

  bool is_closed() const {
    std::lock_guard g(st_->mu);
    return st_->closed || st_->receiver_gone;
  }

 private:
  template <class U>
  friend std::pair<UnboundedSender<U>, UnboundedReceiver<U>> unbounded_channel();
  explicit UnboundedSender(std::shared_ptr<detail::UnboundedState<T>> st) : Hold(std::move(st)) {}

  bool push(T v, bool here) const {
    {
      std::lock_guard g(st_->mu);
      if (st_->closed || st_->receiver_gone) return false;
      st_->queue.push_back(std::move(v));
    }
    if (here) {
      st_->changes.bump_here();
    } else {
      st_->changes.bump();
    }
    return true;
  }

  static void close_state(detail::UnboundedState<T>& st) {
    {
      std::lock_guard g(st.mu);
      st.closed = true;
    }
    st.changes.bump();
  }
  friend class UnboundedReceiver<T>;
};

// The receiving end of an unbounded channel. Move-only.
template <class T>
class UnboundedReceiver {
 public:
  UnboundedReceiver(UnboundedReceiver&& other) noexcept : st_(std::move(other.st_)) {}
  UnboundedReceiver& operator=(UnboundedReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      st_ = std::move(other.st_);
    }
    return *this;
  }
  ~UnboundedReceiver() { drop(); }

  // The oldest queued value; RtError::closed() once the channel is closed and drained.
  asio::awaitable<Result<T, RtError>> recv() {
    return detail::receive<T>(st_, [](detail::UnboundedState<T>& st) { return poll(st); });
  }

  // The oldest queued value without waiting; nullopt when nothing is queued (or the channel has
  // ended).
  std::optional<T> try_recv() {
    std::lock_guard g(st_->mu);
    if (st_->queue.empty()) return std::nullopt;
    std::optional<T> v(std::move(st_->queue.front()));
    st_->queue.pop_front();
    return v;
  }

  // Stops new sends; what is queued can still be received.
  void close() const { UnboundedSender<T>::close_state(*st_); }

 private:
  template <class U>
  friend std::pair<UnboundedSender<U>, UnboundedReceiver<U>> unbounded_channel();
  explicit UnboundedReceiver(std::shared_ptr<detail::UnboundedState<T>> st) : st_(std::move(st)) {}

  static std::optional<Result<T, RtError>> poll(detail::UnboundedState<T>& st) {
    std::lock_guard g(st.mu);
    if (!st.queue.empty()) {
      Result<T, RtError> r(std::move(st.queue.front()));
      st.queue.pop_front();
      return r;
    }
    if (st.closed) return Result<T, RtError>(unexpected(RtError::closed()));
    return std::nullopt;
  }

  void drop() {
    if (!st_) return;
    std::deque<T> discarded;  // destroyed outside the lock
    std::lock_guard g(st_->mu);
    st_->receiver_gone = true;
    discarded.swap(st_->queue);
  }

  std::shared_ptr<detail::UnboundedState<T>> st_;
};

template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> unbounded_channel() {
  auto st = std::make_shared<detail::UnboundedState<T>>();
  return {UnboundedSender<T>(st), UnboundedReceiver<T>(st)};
}

}  // namespace vz
