#include "vz/rt/task.hpp"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/execution.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/multiple_exceptions.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <mutex>
#include <system_error>

namespace vz::detail {

// The shared state of one task. The cancellation signal is touched only on the task's strand.
class TaskCore {
 public:
  TaskCore(const asio::any_io_executor& ex, std::string name, const Changes* also)
      : name_(std::move(name)), strand_(asio::make_strand(ex)) {
    if (also) also_ = *also;
  }

  const std::string name_;
  const asio::strand<asio::any_io_executor> strand_;
  asio::cancellation_signal signal_;
  mutable std::mutex mu_;         // guards the two flags
  bool abort_requested_ = false;
  bool finished_ = false;
  Changes changes_;               // bumped when the task ends
  std::optional<Changes> also_;   // the task set's, if any
};

namespace {

// True if `e` is the operation_aborted a cancelled coroutine throws (also when `||` wrapped it).
bool is_cancellation(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const asio::multiple_exceptions& m) {
    return m.first_exception() && is_cancellation(m.first_exception());
  } catch (const std::system_error& err) {
    return err.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

[[noreturn]] void escaped(const TaskCore& core, const std::exception_ptr& e) {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& err) {
    what = err.what();
  } catch (...) {
  }
  fatal("task \"" + core.name_ + "\" ended with an exception: " + what);
}

// Called on the task's strand when its coroutine has ended.
struct TaskDone {
  std::shared_ptr<TaskCore> core;

  void operator()(std::exception_ptr e) {
    if (e) {
      bool aborted;
      {
        std::lock_guard g(core->mu_);
        aborted = core->abort_requested_;
      }
      if (!aborted || !is_cancellation(e)) escaped(*core, e);
    }
    {
      std::lock_guard g(core->mu_);
      core->finished_ = true;
    }
    core->changes_.bump();
    if (core->also_) core->also_->bump();
    // The coroutine may still be unwinding around this call, and its cancellation state lives in
    // the signal `core` owns: let the core go only after that.
    std::shared_ptr<TaskCore> keep = std::move(core);
    auto release = [keep] {};
    asio::post(keep->strand_, std::move(release));
  }
};

}  // namespace

std::shared_ptr<TaskCore> start_task(const asio::any_io_executor& ex, std::string name, asio::awaitable<void> body,
                                     const Changes* also) {
  auto core = std::make_shared<TaskCore>(ex, std::move(name), also);
  auto done = asio::bind_cancellation_slot(core->signal_.slot(), TaskDone{core});
  asio::co_spawn(core->strand_, std::move(body), std::move(done));
  return core;
}

void abort_task(const std::shared_ptr<TaskCore>& core) {
  {
    std::lock_guard g(core->mu_);
    if (core->finished_ || core->abort_requested_) return;
    core->abort_requested_ = true;
  }
  // Signals are not thread-safe: emit on the task's own strand, and only while it runs.
  auto emit = [core] {
    bool finished;
    {
      std::lock_guard g(core->mu_);
      finished = core->finished_;
    }
    if (!finished) core->signal_.emit(asio::cancellation_type::terminal);
  };
  asio::post(core->strand_, std::move(emit));
}

bool task_finished(const TaskCore& core) {
  std::lock_guard g(core.mu_);
  return core.finished_;
}

const std::string& task_name(const TaskCore& core) { return core.name_; }

asio::awaitable<bool> wait_task(std::shared_ptr<TaskCore> core) {
  for (;;) {
    if (is_cancelled(co_await asio::this_coro::cancellation_state)) co_return false;
    const std::uint64_t seen = core->changes_.epoch();
    if (task_finished(*core)) co_return true;
    auto op = core->changes_.wait_past(seen);
    if (!co_await std::move(op)) co_return false;
  }
}

asio::awaitable<Result<void, RtError>> race_timer(std::chrono::steady_clock::duration d, asio::awaitable<void> body,
                                                  const bool* finished) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, d);
  auto body_op = asio::co_spawn(ex, std::move(body), asio::experimental::deferred);
  auto timer_op = timer.async_wait(asio::experimental::deferred);
  auto group = asio::experimental::make_parallel_group(std::move(body_op), std::move(timer_op));
  auto wait = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, body_error, timer_ec] = co_await std::move(wait);
  (void)order;
  if (is_cancelled(co_await asio::this_coro::cancellation_state)) co_return unexpected(RtError::aborted());
  // A body that finished keeps its value even if the timer fired in the same turn.
  if (*finished) co_return Result<void, RtError>{};
  const bool timer_fired = !timer_ec;
  if (body_error && !(timer_fired && is_cancellation(body_error))) std::rethrow_exception(body_error);
  co_return unexpected(RtError::timed_out());
}

namespace {

struct InitiateBlocking {
  asio::thread_pool* pool;
  BlockingCall call;
  std::exception_ptr* failure;

  template <class Handler>
  void operator()(Handler&& handler) const {
    // Counts as work of the caller's context until the result is posted back.
    auto caller = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    auto job = [h = std::forward<Handler>(handler), caller, call = call, failure = failure]() mutable {
      try {
        call.fn(call.ctx);
      } catch (...) {
        *failure = std::current_exception();
      }
      asio::post(caller, std::move(h));
    };
    asio::post(pool->get_executor(), std::move(job));
  }
};

}  // namespace

asio::awaitable<void> run_on_pool(asio::thread_pool& pool, BlockingCall call) {
  std::exception_ptr failure;
  InitiateBlocking init{&pool, call, &failure};
  auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(init), asio::use_awaitable);
  co_await std::move(op);
  // An exception of the blocking work goes on in the caller, where the task's handler names it.
  if (failure) std::rethrow_exception(failure);
}

}  // namespace vz::detail
