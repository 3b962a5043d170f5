#pragma once
// CheckedMutex: a blocking mutex with a name and a rank, and the guards that hold it.
//
// Lock order. A thread takes a lock only while every lock it already holds has a lower rank;
// locks of equal rank are never held together. Debug builds check this at every acquisition
// and stop the process naming both locks; release builds keep only the names. The ranks of all
// locks that take part, lowest first:
//
//   10  "meta lock"     the node's metadata engine
//   10  "pairing"       the node's pairing state (equal rank: never held with the metadata lock)
//   20  "attached"      the node's attached removable stores
//   30  "chunk stripe"  a store's serialisation of writes and deletions of one chunk
//   40  "peers", "replicas", "status", "manifests"
//   50  "present" (a store's in-memory set) and "db lock" (a database connection)
//   60  "activity", "warned" (also reported as "flags"), "tasks"
//
// So the metadata lock comes before "peers", "replicas", "status", "manifests" and a store
// database; "present" and "db lock" are never held together; the leaves of rank 60 are taken
// with nothing after them.
//
// Poisoning. A guard destroyed while an exception unwinds through it stops the process naming
// its lock: what the lock protected may be half-changed, and nobody may see it so.
//
// Guards are plain objects of one thread; none is ever held across `co_await`.
#include <exception>
#include <mutex>
#include <string_view>
#include <utility>

namespace vz {

namespace rank {
inline constexpr int kMeta = 10;
inline constexpr int kPairing = 10;
inline constexpr int kAttached = 20;
inline constexpr int kChunkStripe = 30;
inline constexpr int kNodeMap = 40;  // "peers", "replicas", "status", "manifests"
inline constexpr int kPresent = 50;
inline constexpr int kDb = 50;
inline constexpr int kLeaf = 60;  // "activity", "warned", "tasks"
}  // namespace rank

namespace lock_order {
// Records that this thread takes `lock` (named `name`, of `rank`); in debug builds a lock of
// equal or higher rank already held is fatal, naming both. Release builds do nothing.
void acquired(const void* lock, int rank, std::string_view name);
// Records that this thread gave `lock` back.
void released(const void* lock);
// Whether the debug check is compiled in.
bool checking();
}  // namespace lock_order

class CheckedMutex {
 public:
  // `name` must outlive the mutex (a string literal).
  CheckedMutex(std::string_view name, int rank) : name_(name), rank_(rank) {}
  CheckedMutex(const CheckedMutex&) = delete;
  CheckedMutex& operator=(const CheckedMutex&) = delete;

  void lock() {
    lock_order::acquired(this, rank_, name_);
    m_.lock();
  }
  bool try_lock() {
    if (!m_.try_lock()) return false;
    lock_order::acquired(this, rank_, name_);
    return true;
  }
  void unlock() {
    lock_order::released(this);
    m_.unlock();
  }

  std::string_view name() const { return name_; }
  int rank() const { return rank_; }

 private:
  std::mutex m_;
  std::string_view name_;
  int rank_;
};

namespace detail {
[[noreturn]] void poisoned(std::string_view name);
}

// Holds a CheckedMutex for its scope (or until unlock()).
class CheckedLock {
 public:
  explicit CheckedLock(CheckedMutex& m) : CheckedLock(m, m.name()) {}
  // A lock that one group of its users reports under a name of their own when poisoned.
  CheckedLock(CheckedMutex& m, std::string_view poison_name)
      : m_(&m), poison_name_(poison_name), unwinding_(std::uncaught_exceptions()) {
    m.lock();
  }
  CheckedLock(const CheckedLock&) = delete;
  CheckedLock& operator=(const CheckedLock&) = delete;
  CheckedLock(CheckedLock&& o) noexcept
      : m_(std::exchange(o.m_, nullptr)), poison_name_(o.poison_name_), unwinding_(o.unwinding_) {}
  CheckedLock& operator=(CheckedLock&&) = delete;
  ~CheckedLock() {
    if (m_ == nullptr) return;
    if (std::uncaught_exceptions() > unwinding_) detail::poisoned(poison_name_);
    m_->unlock();
  }

  void unlock() {
    if (m_ != nullptr) std::exchange(m_, nullptr)->unlock();
  }

 private:
  CheckedMutex* m_;
  std::string_view poison_name_;
  int unwinding_;
};

// A value reachable only under its CheckedMutex.
template <class T>
class CheckedGuarded {
 public:
  template <class... Args>
  CheckedGuarded(std::string_view name, int rank, Args&&... args)
      : mutex_(name, rank), value_(std::forward<Args>(args)...) {}
  CheckedGuarded(const CheckedGuarded&) = delete;
  CheckedGuarded& operator=(const CheckedGuarded&) = delete;

  class Locked {
   public:
    T& operator*() { return *value_; }
    T* operator->() { return value_; }

   private:
    friend class CheckedGuarded;
    Locked(CheckedMutex& m, T& v) : lock_(m), value_(&v) {}
    CheckedLock lock_;
    T* value_;
  };

  Locked lock() { return Locked(mutex_, value_); }

  // Runs f(T&) with the lock held and returns what it returns.
  template <class F>
  decltype(auto) with(F&& f) {
    CheckedLock hold(mutex_);
    return std::forward<F>(f)(value_);
  }

  std::string_view name() const { return mutex_.name(); }

 private:
  CheckedMutex mutex_;
  T value_;
};

}  // namespace vz
