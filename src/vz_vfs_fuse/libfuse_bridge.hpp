#pragma once
// The bridge between the library's C callbacks and the system's asynchronous file operations.
//
// The library calls its callbacks on its own worker threads and wants a C answer: zero or a
// count, or a negated error number. A bridged callback, in this order:
//   1. notes its start time when tracing is on (trace_start);
//   2. takes the active mount's State (state(), EIO without a mount);
//   3. turns each C path into owned text (text(): ENOENT for null, EINVAL for non-UTF-8);
//   4. checks its own arguments;
//   5. runs its body as a task on the runtime and blocks until the answer comes (run());
//   6. answers through reply(), which writes the trace line.
// Bodies never touch the library's buffers: they get owned copies of what they need, and the
// callback copies results out after the answer arrived.
#include <asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <errno.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "vz/result.hpp"
#include "vz/rt/task.hpp"
#include "vz_vfs/error.hpp"
#include "vz_vfs_fuse/libfuse_state.hpp"

namespace vz_vfs_fuse::libfuse {

// Whether callback tracing is on: VELLOZARN_FUSE_TRACE is set to anything (even empty). Read
// once per process. Trace lines go to standard error.
bool tracing();

// Writes one trace line (a line feed is added) to standard error in a single write.
void trace_line(std::string_view line);

using TraceStart = std::optional<std::chrono::steady_clock::time_point>;

// The callback's start time when tracing is on.
TraceStart trace_start();

// The path as owned text; ENOENT for a null pointer, EINVAL when the bytes are not UTF-8.
// Traces "fuse   path {path}".
vz::Result<std::string, int> text(const char* path);

// Writes "fuse +{ms since the first traced call} ms {name} -> {r} ({us} us)" when tracing is
// on and `t0` was noted; returns `r` unchanged.
int reply(std::string_view name, const TraceStart& t0, int r);

// The answer of `f` through reply(), or -EIO when it throws: the library cannot take an
// exception.
template <class F>
int guarded(std::string_view name, const TraceStart& t0, F&& f) noexcept {
  try {
    return reply(name, t0, f());
  } catch (...) {
    return reply(name, t0, -EIO);
  }
}

namespace detail {

// A channel with room for one value, read by one blocked thread. Closed without a value when
// its sending end goes away unused (the task ended, or was destroyed, without answering).
template <class R>
class OneSlot {
 public:
  void put(R value) {
    std::lock_guard lock(mu_);
    if (!value_ && !closed_) value_.emplace(std::move(value));
    closed_ = true;
    cv_.notify_all();
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // Blocks until the value arrives or the channel closes without one.
  std::optional<R> take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_; });
    return std::move(value_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<R> value_;
  bool closed_ = false;
};

// The sending end: closes the channel when destroyed without having sent.
template <class R>
class SlotSender {
 public:
  explicit SlotSender(std::shared_ptr<OneSlot<R>> slot) : slot_(std::move(slot)) {}
  SlotSender(SlotSender&& other) noexcept : slot_(std::move(other.slot_)) {}
  SlotSender(const SlotSender&) = delete;
  ~SlotSender() {
    if (slot_) slot_->close();
  }
  void send(R value) {
    slot_->put(std::move(value));
    slot_.reset();
  }

 private:
  std::shared_ptr<OneSlot<R>> slot_;
};

// The task: runs the body (kept alive in this frame with everything it captured) and posts its
// result.
template <class F, class R>
asio::awaitable<void> deliver(F body, SlotSender<R> tx) {
  auto op = body();
  tx.send(co_await std::move(op));
}

}  // namespace detail

// Runs `body` (a callable returning asio::awaitable<vz::Result<T, vz_vfs::VfsError>>, owning
// its arguments) as a detached task on the runtime of `st` (a state that state() returned) and
// blocks the calling thread until it answers, without a time limit. The body's value; a
// VfsError's error number; EIO when the task ended without answering (its runtime went away
// under it), or when the mount was torn down before the body could start: its runtime may be
// gone by then, so it is not touched.
template <class F>
auto run(const State& st, F body) {
  using R = typename std::invoke_result_t<F&>::value_type;
  using T = typename R::value_type;
  static_assert(std::is_same_v<typename R::error_type, vz_vfs::VfsError>);
  auto slot = std::make_shared<detail::OneSlot<R>>();
  {
    // The task handle owns a strand of the runtime: it goes inside the hold, before the
    // teardown can finish and the runtime be destroyed.
    const StateHold hold(st);
    if (!hold) return vz::Result<T, int>(vz::unexpected(EIO));
    auto task = vz::spawn(st.handle, "fuse callback", detail::deliver(std::move(body), detail::SlotSender<R>(slot)));
    (void)task;  // dropping the handle detaches the task
  }
  std::optional<R> answer = slot->take();
  if (!answer) return vz::Result<T, int>(vz::unexpected(EIO));
  if (!answer->has_value()) return vz::Result<T, int>(vz::unexpected(answer->error().error_number()));
  if constexpr (std::is_void_v<T>) {
    return vz::Result<void, int>();
  } else {
    return vz::Result<T, int>(std::move(*answer).value());
  }
}

}  // namespace vz_vfs_fuse::libfuse
