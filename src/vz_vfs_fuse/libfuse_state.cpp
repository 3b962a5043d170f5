#include "vz_vfs_fuse/libfuse_state.hpp"

#include <errno.h>

#include <mutex>
#include <shared_mutex>

namespace vz_vfs_fuse::libfuse {
namespace {

// ACTIVE. The lock is held only to copy, store or drop the reference.
struct Active {
  std::shared_mutex mu;
  std::shared_ptr<const State> state;
};

Active& active() {
  static Active* a = new Active;  // never destroyed: library threads may outlive static destructors
  return *a;
}

}  // namespace

vz::Result<std::shared_ptr<const State>, int> state() {
  Active& a = active();
  std::shared_lock lock(a.mu);
  if (!a.state) return vz::unexpected(EIO);
  return a.state;
}

bool mount_active() {
  Active& a = active();
  std::shared_lock lock(a.mu);
  return a.state != nullptr;
}

vz::Result<void, std::string> publish_state(State s) {
  auto fresh = std::make_shared<const State>(std::move(s));
  Active& a = active();
  std::unique_lock lock(a.mu);
  if (a.state) return vz::unexpected(std::string("this process already serves a mount"));
  a.state = std::move(fresh);
  return {};
}

StateHold::StateHold(const State& st) : lock_(active().mu) {
  if (active().state.get() != &st) lock_.unlock();
}

void clear_state() {
  std::shared_ptr<const State> old;
  Active& a = active();
  {
    std::unique_lock lock(a.mu);
    old.swap(a.state);
  }
  // `old` (and the Vfs it may be the last to hold) goes here, outside the lock.
}

}  // namespace vz_vfs_fuse::libfuse
