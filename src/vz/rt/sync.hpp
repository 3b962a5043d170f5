#pragma once
// Asynchronous locks and wake-ups for coroutines: AsyncMutex and AsyncGuarded<T> (first come,
// first served), Semaphore, Notify, and the change counter the channels and tasks wait on.
//
// Cancellation: every wait honours the cancellation slot of the awaiting coroutine. A task abort,
// a lost `||` race or a time limit ends the wait promptly with RtError::aborted() and takes nothing
// from the primitive. A coroutine that is already cancelled when it starts a wait gets Asio's
// operation_aborted exception from the `co_await` instead (Asio's default throw_if_cancelled).
// A wait that was granted just before the cancellation arrived hands its permit straight back.
// One gap is Asio's: when both sides of `||` finish in the same turn, `||` keeps one result and
// drops the other. A dropped guard or permit goes back, but a notification or a received value
// is lost. `with_timeout` (task.hpp) has no such gap; where a lost notification would matter
// (a stop request), keep a flag beside it and check the flag after every wake-up.
//
// Waiters resume on their own executor, never inline in the caller of unlock or notify. As for
// any Asio operation, a waiting coroutine's executor must run it serially (a strand, or a context
// run by one thread). When the waiter's execution context shuts down, its suspended waits are
// destroyed with it, so unfinished coroutines do not outlive their context.
#include <asio/awaitable.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/this_coro.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "vz/result.hpp"
#include "vz/rt/error.hpp"

namespace vz {

namespace detail {
class PermitCore;
class ChangeCore;

// True when a coroutine's cancellation state (`co_await asio::this_coro::cancellation_state`)
// says it has been cancelled.
inline bool is_cancelled(const asio::cancellation_state& s) {
  return s.cancelled() != asio::cancellation_type::none;
}
}  // namespace detail

// One permit of a Semaphore, or the hold on an AsyncMutex. Move-only; gives the permit back when
// destroyed or released.
class Permit {
 public:
  Permit() = default;  // holds nothing
  Permit(Permit&& other) noexcept : core_(std::move(other.core_)) {}
  Permit& operator=(Permit&& other) noexcept;
  ~Permit() { release(); }

  void release();
  bool held() const { return core_ != nullptr; }

 private:
  friend class Semaphore;
  friend class AsyncMutex;
  explicit Permit(std::shared_ptr<detail::PermitCore> core) : core_(std::move(core)) {}
  // Waits for a permit of `core` (in arrival order); RtError::aborted() when cancelled.
  static asio::awaitable<Result<Permit, RtError>> take(std::shared_ptr<detail::PermitCore> core);
  // A permit of `core` if one is free and nobody is waiting ahead.
  static std::optional<Permit> try_take(const std::shared_ptr<detail::PermitCore>& core);
  std::shared_ptr<detail::PermitCore> core_;
};

using MutexGuard = Permit;

// A counting semaphore. Waiters are served in arrival order.
class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  asio::awaitable<Result<Permit, RtError>> acquire();
  // A permit if one is free and nobody is waiting ahead.
  std::optional<Permit> try_acquire();
  std::size_t available() const;

 private:
  std::shared_ptr<detail::PermitCore> core_;
};

// A lock that may be held across `co_await`. Waiters get it in arrival order. The guard unlocks
// when dropped, also when an aborted coroutine unwinds.
class AsyncMutex {
 public:
  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  asio::awaitable<Result<MutexGuard, RtError>> lock();
  std::optional<MutexGuard> try_lock();

 private:
  std::shared_ptr<detail::PermitCore> core_;
};

// A value reachable only through its AsyncMutex. Must outlive the coroutines waiting on it.
template <class T>
class AsyncGuarded {
 public:
  class Locked {
   public:
    T& operator*() { return *value_; }
    T* operator->() { return value_; }

   private:
    friend class AsyncGuarded;
    Locked(MutexGuard g, T* v) : guard_(std::move(g)), value_(v) {}
    MutexGuard guard_;
    T* value_;
  };

  template <class... Args>
  explicit AsyncGuarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

  asio::awaitable<Result<Locked, RtError>> lock() {
    auto op = mutex_.lock();
    auto g = co_await std::move(op);
    if (!g) co_return unexpected(g.error());
    co_return Locked(std::move(*g), &value_);
  }
  std::optional<Locked> try_lock() {
    auto g = mutex_.try_lock();
    if (!g) return std::nullopt;
    return Locked(std::move(*g), &value_);
  }

 private:
  AsyncMutex mutex_;
  T value_;
};

// A wake-up with one stored permit. notify_one wakes the longest waiter, or, with nobody waiting,
// stores a permit that the next `notified` takes at once; several stores count as one.
// notify_waiters wakes everyone waiting now and stores nothing.
class Notify {
 public:
  Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  void notify_waiters();
  asio::awaitable<Result<void, RtError>> notified();

 private:
  std::shared_ptr<detail::PermitCore> core_;
};

namespace detail {

// A change counter coroutines wait on. A reader takes `epoch()`, then inspects state kept
// elsewhere under its own lock, then waits with `wait_past(epoch)`; a writer changes that state,
// then calls `bump()`. In this order no wake-up is lost. Copies share one counter.
class Changes {
 public:
  Changes();
  std::uint64_t epoch() const;
  // Advances the counter and wakes every waiter.
  void bump() const;
  // As bump, for a caller that is about to finish its piece of work: waiters on the caller's own
  // io_context resume after it, on its thread, instead of waking another thread of the context
  // to run them at once (a system call and a thread switch each). Never runs a waiter inline.
  void bump_here() const;
  // Returns true at once if the counter has moved past `seen`, else after the next bump; false
  // if the waiting coroutine was cancelled.
  asio::awaitable<bool> wait_past(std::uint64_t seen) const;

 private:
  std::shared_ptr<ChangeCore> core_;
};

}  // namespace detail

}  // namespace vz
