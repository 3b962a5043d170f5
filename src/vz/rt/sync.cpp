#include "vz/rt/sync.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/defer.hpp>
#include <asio/execution.hpp>
#include <asio/execution_context.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <limits>
#include <list>
#include <mutex>
#include <set>
#include <vector>

namespace vz::detail {
namespace {

// One suspended coroutine in a WaitList.
class Waiter {
 public:
  virtual ~Waiter() = default;
  // Resumes the coroutine on its own executor with `ec`. Called once, by whoever took the
  // waiter out of its list. With `here`, a caller running on that executor's context has the
  // coroutine follow its current piece of work on its own thread (see Changes::bump_here).
  virtual void complete(asio::error_code ec, bool here) = 0;

  asio::execution_context* context = nullptr;  // where the coroutine runs
  std::uint64_t seen = 0;                       // ChangeCore: the epoch the waiter has seen
  bool queued = false;                          // under the list's mutex
  std::list<std::shared_ptr<Waiter>>::iterator pos;
};

using WaiterPtr = std::shared_ptr<Waiter>;

// How a wait ended, carried to the coroutine as its completion code: no error for a grant,
// operation_aborted for a cancellation, kWoken for a wake-up that carries no permit.
const asio::error_code kWoken = asio::error::interrupted;

}  // namespace

// The waiters of one primitive, first come first served. Lock order: the registry's mutex, then
// a list's mutex; nothing is called out of a list while its mutex is held.
class WaitList {
 public:
  WaitList();
  virtual ~WaitList();
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  // Queues `w`, or returns false when the wait is over already (ready_locked took what it waits for).
  bool enqueue(const WaiterPtr& w) {
    std::lock_guard g(mu_);
    if (ready_locked(*w)) return false;
    w->pos = waiters_.insert(waiters_.end(), w);
    w->queued = true;
    return true;
  }

  // Takes `w` out if it is still queued and resumes it with operation_aborted.
  void cancel(const WaiterPtr& w) {
    {
      std::lock_guard g(mu_);
      if (!w->queued) return;  // granted first; it resumes with its grant
      unlink_locked(*w);
    }
    w->complete(asio::error::operation_aborted, false);
  }

  // Moves the waiters that run on `ctx` into `out` without resuming them.
  void take_waiters_of(asio::execution_context* ctx, std::vector<WaiterPtr>& out) {
    std::lock_guard g(mu_);
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      auto next = std::next(it);
      if ((*it)->context == ctx) {
        out.push_back(*it);
        unlink_locked(**it);
      }
      it = next;
    }
  }

 protected:
  virtual bool ready_locked(Waiter& w) = 0;

  WaiterPtr pop_front_locked() {
    if (waiters_.empty()) return nullptr;
    WaiterPtr w = waiters_.front();
    unlink_locked(*w);
    return w;
  }
  std::vector<WaiterPtr> take_all_locked() {
    std::vector<WaiterPtr> all;
    while (auto w = pop_front_locked()) all.push_back(std::move(w));
    return all;
  }
  static void complete_all(const std::vector<WaiterPtr>& ws, asio::error_code ec, bool here = false) {
    for (const auto& w : ws) w->complete(ec, here);
  }

  mutable std::mutex mu_;
  std::list<WaiterPtr> waiters_;

 private:
  void unlink_locked(Waiter& w) {
    w.queued = false;
    waiters_.erase(w.pos);
  }
};

namespace {

// Every live WaitList, so that a context shutting down can destroy its suspended waiters. Never
// destroyed: lists may still go away during static destruction.
struct Registry {
  std::mutex mu;
  std::set<WaitList*> lists;
};
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

// Destroys, when its context shuts down, the waiters of that context still queued anywhere. A
// suspended coroutine is owned by its waiter, and the coroutine's frame may own the primitive in
// turn; without this the two would keep each other alive after the context is gone.
class WaitService : public asio::detail::execution_context_service_base<WaitService> {
 public:
  explicit WaitService(asio::execution_context& ctx) : execution_context_service_base(ctx) {}

  void shutdown() override {
    std::vector<WaiterPtr> doomed;
    {
      std::lock_guard g(registry().mu);
      for (WaitList* l : registry().lists) l->take_waiters_of(&context(), doomed);
    }
    doomed.clear();  // unwinds the frames through the context, which is still shutting down
  }
};

template <class Handler>
class WaiterImpl final : public Waiter, public std::enable_shared_from_this<WaiterImpl<Handler>> {
 public:
  explicit WaiterImpl(Handler h) : handler_(std::move(h)), executor_(asio::get_associated_executor(handler_)) {}

  void complete(asio::error_code ec, bool here) override {
    auto self = this->shared_from_this();
    auto resume = [self, ec] { self->resume(ec); };
    if (here) {
      asio::defer(executor_, std::move(resume));
    } else {
      asio::post(executor_, std::move(resume));
    }
  }

  Handler& handler() { return handler_; }
  const asio::associated_executor_t<Handler>& executor() const { return executor_; }
  asio::cancellation_slot slot;

 private:
  // Runs on the coroutine's executor, where its cancellation slot may be touched.
  void resume(asio::error_code ec) {
    if (slot.is_connected()) slot.clear();
    Handler h = std::move(handler_);
    std::move(h)(ec);
  }

  Handler handler_;
  asio::associated_executor_t<Handler> executor_;
};

// Installed in the waiter's cancellation slot. Weak references: the slot lives in the coroutine's
// frame, which the waiter owns.
struct CancelWait {
  std::weak_ptr<WaitList> list;
  std::weak_ptr<Waiter> waiter;

  void operator()(asio::cancellation_type type) const {
    using asio::cancellation_type;
    if ((type & (cancellation_type::terminal | cancellation_type::partial | cancellation_type::total)) ==
        cancellation_type::none)
      return;
    auto l = list.lock();
    auto w = waiter.lock();
    if (l && w) l->cancel(w);
  }
};

struct InitiateWait {
  std::shared_ptr<WaitList> list;
  std::uint64_t seen;

  template <class Handler>
  void operator()(Handler&& handler) const {
    auto w = std::make_shared<WaiterImpl<std::decay_t<Handler>>>(std::forward<Handler>(handler));
    w->seen = seen;
    w->context = &asio::query(w->executor(), asio::execution::context);
    asio::use_service<WaitService>(*w->context);
    auto slot = asio::get_associated_cancellation_slot(w->handler());
    if (slot.is_connected()) {
      w->slot = slot;
      slot.template emplace<CancelWait>(CancelWait{list, w});
    }
    if (!list->enqueue(w)) w->complete({}, false);
  }
};

// Suspends the calling coroutine in `list` until a grant (no error), a wake-up without a permit
// (kWoken) or its cancellation (operation_aborted).
asio::awaitable<asio::error_code> suspend(std::shared_ptr<WaitList> list, std::uint64_t seen) {
  auto token = asio::experimental::as_tuple(asio::use_awaitable);
  InitiateWait init{std::move(list), seen};
  auto op = asio::async_initiate<decltype(token), void(asio::error_code)>(std::move(init), token);
  auto [ec] = co_await std::move(op);
  co_return ec;
}

}  // namespace

WaitList::WaitList() {
  std::lock_guard g(registry().mu);
  registry().lists.insert(this);
}

WaitList::~WaitList() {
  std::lock_guard g(registry().mu);
  registry().lists.erase(this);
}

// Permits handed to waiters in order. Invariant: permits_ > 0 only while nobody waits.
class PermitCore final : public WaitList {
 public:
  PermitCore(std::size_t permits, std::size_t max) : permits_(permits), max_(max) {}

  bool try_take() {
    std::lock_guard g(mu_);
    return take_locked();
  }
  // Hands one permit to the longest waiter, or keeps it (at most max_ are kept).
  void give() {
    WaiterPtr w;
    {
      std::lock_guard g(mu_);
      w = pop_front_locked();
      if (!w && permits_ < max_) ++permits_;
    }
    if (w) w->complete({}, false);
  }
  void wake_all() {
    std::vector<WaiterPtr> all;
    {
      std::lock_guard g(mu_);
      all = take_all_locked();
    }
    complete_all(all, kWoken);
  }
  std::size_t available() const {
    std::lock_guard g(mu_);
    return permits_;
  }

 private:
  bool ready_locked(Waiter&) override { return take_locked(); }
  bool take_locked() {
    if (permits_ == 0 || !waiters_.empty()) return false;
    --permits_;
    return true;
  }

  std::size_t permits_;
  const std::size_t max_;
};

class ChangeCore final : public WaitList {
 public:
  std::uint64_t epoch() const {
    std::lock_guard g(mu_);
    return epoch_;
  }
  void bump(bool here) {
    std::vector<WaiterPtr> all;
    {
      std::lock_guard g(mu_);
      ++epoch_;
      all = take_all_locked();
    }
    complete_all(all, {}, here);
  }

 private:
  bool ready_locked(Waiter& w) override { return epoch_ != w.seen; }
  std::uint64_t epoch_ = 0;
};

namespace {

// Takes one permit of `core` for the calling coroutine. A permit granted to a coroutine that was
// cancelled meanwhile goes back at once, so an abandoned wait never keeps one.
asio::awaitable<bool> take_permit(std::shared_ptr<PermitCore> core) {
  bool holds = core->try_take();
  if (!holds) {
    auto op = suspend(core, 0);
    asio::error_code ec = co_await std::move(op);
    if (ec == asio::error::operation_aborted) co_return false;
    holds = !ec;
  }
  if (is_cancelled(co_await asio::this_coro::cancellation_state)) {
    if (holds) core->give();
    co_return false;
  }
  co_return true;
}

}  // namespace

Changes::Changes() : core_(std::make_shared<ChangeCore>()) {}
std::uint64_t Changes::epoch() const { return core_->epoch(); }
void Changes::bump() const { core_->bump(false); }
void Changes::bump_here() const { core_->bump(true); }

asio::awaitable<bool> Changes::wait_past(std::uint64_t seen) const {
  std::shared_ptr<ChangeCore> core = core_;
  auto op = suspend(core, seen);
  asio::error_code ec = co_await std::move(op);
  co_return !ec;
}

}  // namespace vz::detail

namespace vz {

Permit& Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
  }
  return *this;
}

void Permit::release() {
  if (auto core = std::move(core_)) core->give();
}

asio::awaitable<Result<Permit, RtError>> Permit::take(std::shared_ptr<detail::PermitCore> core) {
  auto op = detail::take_permit(core);
  if (!co_await std::move(op)) co_return unexpected(RtError::aborted());
  co_return Permit(std::move(core));
}

std::optional<Permit> Permit::try_take(const std::shared_ptr<detail::PermitCore>& core) {
  if (!core->try_take()) return std::nullopt;
  return Permit(core);
}

Semaphore::Semaphore(std::size_t permits)
    : core_(std::make_shared<detail::PermitCore>(permits, std::numeric_limits<std::size_t>::max())) {}

asio::awaitable<Result<Permit, RtError>> Semaphore::acquire() { return Permit::take(core_); }

std::optional<Permit> Semaphore::try_acquire() { return Permit::try_take(core_); }

std::size_t Semaphore::available() const { return core_->available(); }

AsyncMutex::AsyncMutex() : core_(std::make_shared<detail::PermitCore>(1, 1)) {}

asio::awaitable<Result<MutexGuard, RtError>> AsyncMutex::lock() { return Permit::take(core_); }

std::optional<MutexGuard> AsyncMutex::try_lock() { return Permit::try_take(core_); }

Notify::Notify() : core_(std::make_shared<detail::PermitCore>(0, 1)) {}

void Notify::notify_one() { core_->give(); }
void Notify::notify_waiters() { core_->wake_all(); }

asio::awaitable<Result<void, RtError>> Notify::notified() {
  std::shared_ptr<detail::PermitCore> core = core_;
  auto op = detail::take_permit(core);
  if (!co_await std::move(op)) co_return unexpected(RtError::aborted());
  co_return Result<void, RtError>{};
}

}  // namespace vz
