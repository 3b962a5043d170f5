#pragma once
// Guarded<T>: a value behind a named mutex. The name appears in the fatal message if the lock
// is found broken, so a report says which lock it was.
#include <mutex>
#include <string_view>
#include <utility>

namespace vz {

template <class T, class Mutex = std::mutex>
class Guarded {
 public:
  template <class... Args>
  explicit Guarded(std::string_view name, Args&&... args) : name_(name), value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  class Locked {
   public:
    Locked(Mutex& m, T& v) : lock_(m), value_(&v) {}
    T& operator*() { return *value_; }
    T* operator->() { return value_; }

   private:
    std::unique_lock<Mutex> lock_;
    T* value_;
  };

  Locked lock() { return Locked(mutex_, value_); }

  // Runs f(T&) with the lock held and returns what it returns.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard<Mutex> g(mutex_);
    return std::forward<F>(f)(value_);
  }

  std::string_view name() const { return name_; }

 private:
  std::string_view name_;
  Mutex mutex_;
  T value_;
};

}  // namespace vz
