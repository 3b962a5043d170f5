/*
 * Starts a detached pthread whose name and function travel in a heap-allocated Start. The creator
 * owns it until pthread_create succeeds; from then on thread_main does, and frees it once the
 * function returns.
 */
#include "vz/platform/thread.hpp"

#include <pthread.h>
#include <signal.h>

#include <memory>
#include <string>

namespace vz {
namespace {

struct Start {
  std::string name;
  std::function<void()> fn;
};

void* thread_main(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
#if defined(__APPLE__)
  pthread_setname_np(start->name.c_str());
#else
  // Linux rejects a name longer than 15 bytes instead of shortening it, so it is cut here.
  pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
#endif
  start->fn();
  return nullptr;
}

}  // namespace

std::error_code start_detached_thread(const char* name, std::function<void()> fn) {
  auto start = std::make_unique<Start>(Start{name, std::move(fn)});
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return {rc, std::generic_category()};
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // The new thread inherits the creator's signal mask: block everything around its creation.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, thread_main, start.get());
  // Restored before rc is checked, so the caller gets its own mask back on failure too.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attr);
  if (rc != 0) return {rc, std::generic_category()};
  start.release();  // owned by the thread now
  return {};
}

}  // namespace vz
