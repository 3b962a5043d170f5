#pragma once
// Lock rules the compiler checks: Clang's thread-safety attributes, and the mutex types that carry
// them. A field declared VZ_GUARDED_BY(mu_) may only be touched with mu_ held, a function declared
// VZ_REQUIRES(mu_) only be called with it held; `clang++ -Wthread-safety` (scripts/test runs it
// over the tree) reports every place that breaks a rule. Other compilers see plain mutexes.
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define VZ_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VZ_THREAD_ANNOTATION(x)
#endif

#define VZ_CAPABILITY(x) VZ_THREAD_ANNOTATION(capability(x))
#define VZ_SCOPED_CAPABILITY VZ_THREAD_ANNOTATION(scoped_lockable)
#define VZ_GUARDED_BY(x) VZ_THREAD_ANNOTATION(guarded_by(x))
#define VZ_PT_GUARDED_BY(x) VZ_THREAD_ANNOTATION(pt_guarded_by(x))
#define VZ_REQUIRES(...) VZ_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VZ_REQUIRES_SHARED(...) VZ_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define VZ_ACQUIRE(...) VZ_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VZ_ACQUIRE_SHARED(...) VZ_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define VZ_RELEASE(...) VZ_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VZ_RELEASE_SHARED(...) VZ_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define VZ_RELEASE_GENERIC(...) VZ_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define VZ_TRY_ACQUIRE(...) VZ_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define VZ_EXCLUDES(...) VZ_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define VZ_RETURN_CAPABILITY(x) VZ_THREAD_ANNOTATION(lock_returned(x))
#define VZ_NO_THREAD_SAFETY_ANALYSIS VZ_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace vz {

// A std::mutex the analysis knows as a capability.
class VZ_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() VZ_ACQUIRE() { m_.lock(); }
  bool try_lock() VZ_TRY_ACQUIRE(true) { return m_.try_lock(); }
  void unlock() VZ_RELEASE() { m_.unlock(); }

 private:
  std::mutex m_;
};

// A std::shared_mutex the analysis knows as a capability: exclusive for writers, shared for readers.
class VZ_CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() VZ_ACQUIRE() { m_.lock(); }
  void unlock() VZ_RELEASE() { m_.unlock(); }
  void lock_shared() VZ_ACQUIRE_SHARED() { m_.lock_shared(); }
  void unlock_shared() VZ_RELEASE_SHARED() { m_.unlock_shared(); }

 private:
  std::shared_mutex m_;
};

// Holds a Mutex (or a SharedMutex exclusively) for its scope.
template <class M>
class VZ_SCOPED_CAPABILITY Lock {
 public:
  explicit Lock(M& m) VZ_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~Lock() VZ_RELEASE() { m_.unlock(); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  M& m_;
};
using MutexLock = Lock<Mutex>;
using WriterLock = Lock<SharedMutex>;

// Holds a SharedMutex shared for its scope.
class VZ_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& m) VZ_ACQUIRE_SHARED(m) : m_(m) { m_.lock_shared(); }
  ~ReaderLock() VZ_RELEASE() { m_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& m_;
};

}  // namespace vz
