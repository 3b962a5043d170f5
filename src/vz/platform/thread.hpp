#pragma once
// Threads of our own beside the runtime's.
#include <functional>
#include <system_error>

namespace vz {

// Runs `fn` on a new detached thread named `name` (at most 15 characters show), with every
// signal blocked in it so that signals reach the threads that wait for them. The error of the
// thread's creation, if any; `fn` is then not run.
[[nodiscard]] std::error_code start_detached_thread(const char* name, std::function<void()> fn);

}  // namespace vz
