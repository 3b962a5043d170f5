#pragma once
// The state of the one mount a process serves. The library's C callbacks carry no pointer of
// ours, so they find it in a process-wide slot (ACTIVE), filled from just before the library is
// asked to mount until the mount is torn down.
#include <asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>

#include "vz/result.hpp"
#include "vz_vfs_fuse/backend.hpp"

namespace vz_vfs {
class Vfs;
}

namespace vz_vfs_fuse::libfuse {

// Immutable once published.
struct State {
  asio::any_io_executor handle;       // the runtime the callbacks run their work on
  std::shared_ptr<vz_vfs::Vfs> vfs;   // the session's file-system view
  std::uint32_t uid = 0;              // every file of the drive is owned by the daemon's user
  std::uint32_t gid = 0;              // and group
  Backend backend = Backend::Auto;    // the backend of this mount
};

// The active mount's state; EIO when no mount is active or being made. A caller keeps the
// reference until it answers, so a teardown meanwhile frees nothing it uses.
vz::Result<std::shared_ptr<const State>, int> state();

// Whether a mount is active or being made in this process.
bool mount_active();

// Publishes the state of a mount being made; "this process already serves a mount" when the
// slot is taken.
vz::Result<void, std::string> publish_state(State s);

// Empties the slot; later callbacks answer EIO. Waits for the StateHolds taken meanwhile.
void clear_state();

// A shared hold on the slot, taken by a callback around the short, non-blocking work that
// reaches into its state's runtime (starting a task and letting go of its handle). It holds
// only while `st` (a state that state() returned) is still the published one; clear_state waits
// until it is released. The runtime only has to outlive the mount: a callback that took its
// state before the teardown finds no hold after it, and leaves the runtime alone.
class StateHold {
 public:
  explicit StateHold(const State& st);
  StateHold(const StateHold&) = delete;
  StateHold& operator=(const StateHold&) = delete;
  // Whether `st` was still published: the runtime may be used until the hold goes.
  explicit operator bool() const { return lock_.owns_lock(); }

 private:
  std::shared_lock<std::shared_mutex> lock_;
};

}  // namespace vz_vfs_fuse::libfuse
