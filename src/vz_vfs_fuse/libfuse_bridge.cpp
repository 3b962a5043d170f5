/*
 * Checks the paths C callbacks receive and writes their trace lines. An empty TraceStart carries
 * the "tracing is off" decision from trace_start() to reply(), which then passes the answer
 * straight through.
 */
#include "vz_vfs_fuse/libfuse_bridge.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "vz_meta/encoding.hpp"

namespace vz_vfs_fuse::libfuse {
namespace {

using Clock = std::chrono::steady_clock;

// The start of the first traced callback that finished, set once.
Clock::time_point first_traced(Clock::time_point t0) {
  // Initialising a local static is thread-safe, so callbacks finishing together agree on one
  // origin.
  static const Clock::time_point first = t0;
  return first;
}

}  // namespace

bool tracing() {
  static const bool on = std::getenv("VELLOZARN_FUSE_TRACE") != nullptr;
  return on;
}

void trace_line(std::string_view line) {
  // Joined into one buffer so that lines from several worker threads do not mix.
  std::string out(line);
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stderr);
}

TraceStart trace_start() {
  if (!tracing()) return std::nullopt;
  return Clock::now();
}

vz::Result<std::string, int> text(const char* path) {
  if (path == nullptr) return vz::unexpected(ENOENT);
  std::string out(path);
  if (!vz_meta::valid_utf8(out)) return vz::unexpected(EINVAL);
  if (tracing()) trace_line("fuse   path " + out);
  return out;
}

int reply(std::string_view name, const TraceStart& t0, int r) {
  if (!t0) return r;
  const Clock::time_point first = first_traced(*t0);
  using std::chrono::duration_cast;
  // A callback can start before the origin yet finish later: started at 10 ms with the origin at
  // 12 ms, it prints +0.
  const auto ms = *t0 < first ? 0 : duration_cast<std::chrono::milliseconds>(*t0 - first).count();
  const auto elapsed = Clock::now() - *t0;
  const auto us = elapsed.count() < 0 ? 0 : duration_cast<std::chrono::microseconds>(elapsed).count();
  trace_line("fuse +" + std::to_string(ms) + " ms " + std::string(name) + " -> " + std::to_string(r) + " (" +
             std::to_string(us) + " us)");
  return r;
}

}  // namespace vz_vfs_fuse::libfuse
