#pragma once
// Tasks, time limits and blocking work.
//
// spawn(ex, name, aw) runs the coroutine `aw` on a strand of its own over `ex` and returns its
// TaskHandle. abort() cancels the task at its current or next wait; join() awaits its result.
// Dropping a handle detaches the task. A handle owns no coroutine frame, so an object may keep
// the handles of tasks that hold it. An exception that escapes a task (anything but the
// operation_aborted its own abort causes) is a program error: the process stops with
// vz::fatal naming the task.
//
// TaskSet<T> holds tasks and aborts the unfinished ones when it is dropped.
//
// with_timeout(d, aw) runs `aw` under a time limit: its value, RtError::timed_out() when `d`
// passed first (`aw` is then cancelled and awaited before the call returns), or
// RtError::aborted() when the caller was cancelled. A value that `aw` finished with before the
// cancellation reached it is returned even if the timer fired in the same turn, so nothing taken
// off a channel is lost; what `aw` returns after its cancellation is dropped.
//
// run_blocking(pool, f) runs f() on `pool` and resumes the caller on its own executor with f's
// result. Blocking work cannot be interrupted: a cancelled caller resumes when f is done (and
// meets its cancellation at its next wait). The pool must be joined before the caller's
// execution context is destroyed.
//
// Coroutines given to spawn take their parameters by value.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "vz/fatal.hpp"
#include "vz/result.hpp"
#include "vz/rt/error.hpp"
#include "vz/rt/sync.hpp"

namespace asio {
class thread_pool;
}

namespace vz {

namespace detail {

class TaskCore;

// Starts `body` as the task `name`; `also` (if any) is bumped when it ends.
std::shared_ptr<TaskCore> start_task(const asio::any_io_executor& ex, std::string name, asio::awaitable<void> body,
                                     const Changes* also);
void abort_task(const std::shared_ptr<TaskCore>& core);
bool task_finished(const TaskCore& core);
const std::string& task_name(const TaskCore& core);
// False if the waiting coroutine was cancelled.
asio::awaitable<bool> wait_task(std::shared_ptr<TaskCore> core);

// What a task leaves for its handle: the value (a monostate for void) unless it was aborted.
template <class T>
using TaskValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
struct TaskOut {
  std::optional<TaskValue<T>> value;
  bool taken = false;
};

template <class T>
asio::awaitable<void> deliver(asio::awaitable<T> aw, std::shared_ptr<TaskOut<T>> out) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(aw);
    out->value.emplace();
  } else {
    out->value.emplace(co_await std::move(aw));
  }
}

// Runs `body` against a timer of `d`: no error when `body` finished, RtError::timed_out() or
// RtError::aborted() otherwise. Exceptions of `body` other than its cancellation propagate.
asio::awaitable<Result<void, RtError>> race_timer(std::chrono::steady_clock::duration d, asio::awaitable<void> body,
                                                  const bool* finished);

template <class T>
asio::awaitable<void> store_into(asio::awaitable<T> aw, std::optional<TaskValue<T>>* out, bool* finished) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(aw);
    out->emplace();
  } else {
    out->emplace(co_await std::move(aw));
  }
  // What a cancelled body returns is the cancellation's doing, not a result.
  *finished = !is_cancelled(co_await asio::this_coro::cancellation_state);
}

// A call on a pool thread: fn(ctx).
struct BlockingCall {
  void* ctx;
  void (*fn)(void*);
};
asio::awaitable<void> run_on_pool(asio::thread_pool& pool, BlockingCall call);

}  // namespace detail

template <class T>
class TaskHandle {
 public:
  TaskHandle() = default;  // no task
  TaskHandle(TaskHandle&&) noexcept = default;
  TaskHandle& operator=(TaskHandle&&) noexcept = default;

  // Cancels the task; it ends at its current or next wait. Safe from any thread, any number of
  // times, also after the task ended.
  void abort() const {
    if (core_) detail::abort_task(core_);
  }
  bool is_finished() const { return core_ && detail::task_finished(*core_); }
  bool valid() const { return core_ != nullptr; }
  const std::string& name() const { return detail::task_name(*core_); }

  // Waits for the task's end and takes its value (once); RtError::aborted() if the task was
  // aborted before it finished, or if the waiting coroutine itself was cancelled.
  asio::awaitable<Result<T, RtError>> join() {
    if (!core_) fatal("join of an empty task handle");
    auto core = core_;
    auto out = out_;
    auto op = detail::wait_task(core);
    if (!co_await std::move(op)) co_return unexpected(RtError::aborted());
    co_return take(*out);
  }

 private:
  template <class U>
  friend TaskHandle<U> spawn(const asio::any_io_executor& ex, std::string name, asio::awaitable<U> aw);
  template <class U>
  friend class TaskSet;

  TaskHandle(const asio::any_io_executor& ex, std::string name, asio::awaitable<T> aw, const detail::Changes* also)
      : out_(std::make_shared<detail::TaskOut<T>>()) {
    auto body = detail::deliver(std::move(aw), out_);
    core_ = detail::start_task(ex, std::move(name), std::move(body), also);
  }

  // The result of a finished task.
  static Result<T, RtError> take(detail::TaskOut<T>& out) {
    if (out.taken) fatal("task result taken twice");
    out.taken = true;
    if (!out.value) return unexpected(RtError::aborted());
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*out.value);
    }
  }

  std::shared_ptr<detail::TaskCore> core_;
  std::shared_ptr<detail::TaskOut<T>> out_;
};

// Runs `aw` as the task `name` on a new strand over `ex`.
template <class T>
TaskHandle<T> spawn(const asio::any_io_executor& ex, std::string name, asio::awaitable<T> aw) {
  return TaskHandle<T>(ex, std::move(name), std::move(aw), nullptr);
}

// Tasks that end with their owner: dropping the set aborts every unfinished task in it.
template <class T>
class TaskSet {
 public:
  TaskSet() = default;
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() { abort_all(); }

  void spawn(const asio::any_io_executor& ex, std::string name, asio::awaitable<T> aw) {
    tasks_.push_back(TaskHandle<T>(ex, std::move(name), std::move(aw), &changes_));
  }

  // Tasks not yet taken by join_next.
  std::size_t size() const { return tasks_.size(); }
  bool empty() const { return tasks_.empty(); }

  void abort_all() const {
    for (const auto& t : tasks_) t.abort();
  }

  // The result of a task that ended (in no particular order), RtError::aborted() for an aborted
  // task; nullopt when the set is empty. If the waiting coroutine is cancelled, it gets
  // RtError::aborted() and the set keeps its tasks.
  asio::awaitable<std::optional<Result<T, RtError>>> join_next() {
    for (;;) {
      if (detail::is_cancelled(co_await asio::this_coro::cancellation_state))
        co_return Result<T, RtError>(unexpected(RtError::aborted()));
      if (tasks_.empty()) co_return std::nullopt;
      const std::uint64_t seen = changes_.epoch();
      for (std::size_t i = 0; i < tasks_.size(); ++i) {
        if (tasks_[i].is_finished()) {
          TaskHandle<T> h = std::move(tasks_[i]);
          tasks_.erase(tasks_.begin() + static_cast<std::ptrdiff_t>(i));
          co_return TaskHandle<T>::take(*h.out_);
        }
      }
      auto op = changes_.wait_past(seen);
      if (!co_await std::move(op)) co_return Result<T, RtError>(unexpected(RtError::aborted()));
    }
  }

 private:
  detail::Changes changes_;
  std::vector<TaskHandle<T>> tasks_;
};

template <class T>
asio::awaitable<Result<T, RtError>> with_timeout(std::chrono::steady_clock::duration d, asio::awaitable<T> aw) {
  std::optional<detail::TaskValue<T>> out;
  bool finished = false;
  auto body = detail::store_into(std::move(aw), &out, &finished);
  auto race = detail::race_timer(d, std::move(body), &finished);
  auto r = co_await std::move(race);
  if (!r) co_return unexpected(r.error());
  if constexpr (std::is_void_v<T>) {
    co_return Result<void, RtError>{};
  } else {
    co_return std::move(*out);
  }
}

template <class F>
auto run_blocking(asio::thread_pool& pool, F f) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    detail::BlockingCall call{&f, [](void* p) { (*static_cast<F*>(p))(); }};
    auto op = detail::run_on_pool(pool, call);
    co_await std::move(op);
  } else {
    std::optional<R> out;
    struct Ctx {
      F* f;
      std::optional<R>* out;
    } ctx{&f, &out};
    detail::BlockingCall call{&ctx, [](void* p) {
                                auto* c = static_cast<Ctx*>(p);
                                c->out->emplace((*c->f)());
                              }};
    auto op = detail::run_on_pool(pool, call);
    co_await std::move(op);
    co_return std::move(*out);
  }
}

}  // namespace vz
