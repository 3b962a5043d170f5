#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "vz/platform/mounts.hpp"
#include "vz/platform/thread.hpp"
#include "vz_vfs_fuse/libfuse.hpp"
#include "vz_vfs_fuse/libfuse_bridge.hpp"
#include "vz_vfs_fuse/libfuse_ops.hpp"

namespace vz_vfs_fuse::libfuse {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The status the loop thread leaves when the library's loop returns.
class LoopEnd {
 public:
  void post(int status) {
    std::lock_guard lock(mu_);
    if (!status_) status_ = status;
    cv_.notify_all();
  }
  // True when the loop has ended or ends within `d`.
  bool wait_for(Clock::duration d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return status_.has_value(); });
  }
  bool ended() {
    std::lock_guard lock(mu_);
    return status_.has_value();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<int> status_;
};

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) out += (i == 0 ? "" : " Also tried: ") + texts[i];
  return out;
}

}  // namespace

struct Mounted::Live {
  Parts parts;
  fs::path mount_point;
  std::string backend_name;
  MountTiming timing;
  std::shared_ptr<LoopEnd> loop = std::make_shared<LoopEnd>();

  ~Live() { teardown(); }

  // Unmounts and ends the loop, in an order that lets the loop end by itself whenever it can:
  // asking a loop to end while the mount is still there leaves it waiting for one more request.
  void teardown() {
    if (is_our_mount(mount_point) && !system_unmount(mount_point, false)) system_unmount(mount_point, true);
    const bool ended = loop->wait_for(timing.loop_end_wait);
    if (tracing()) trace_line(std::string("fuse   unmounted; loop ended by itself: ") + (ended ? "true" : "false"));
    if (!ended) parts.api.exit(parts.fuse);
    parts.api.unmount(parts.point_c.c_str(), parts.chan);
    // A loop that still does not end (a callback that never returns holds it) keeps its handle:
    // destroying it under the loop would free what the loop uses.
    if (ended || loop->wait_for(timing.destroy_wait)) parts.api.destroy(parts.fuse);
    clear_state();
  }
};

Mounted::Mounted(std::unique_ptr<Live> live) : live_(std::move(live)) {}
Mounted::Mounted(Mounted&&) noexcept = default;
Mounted& Mounted::operator=(Mounted&&) noexcept = default;
Mounted::~Mounted() = default;

const fs::path& Mounted::mount_point() const { return live_->mount_point; }
const std::string& Mounted::backend_name() const { return live_->backend_name; }
bool Mounted::loop_ended() const { return live_->loop->ended(); }

vz::Result<Mounted, std::string> Mounted::serve(Parts parts, fs::path mount_point, std::string backend_name,
                                                MountTiming timing) {
  auto loop = std::make_shared<LoopEnd>();
  const auto run_loop = parts.api.loop_mt;
  void* const fuse = parts.fuse;
  const std::error_code ec = vz::start_detached_thread("vz-fuse-loop", [run_loop, fuse, loop] { loop->post(run_loop(fuse)); });
  if (ec) {
    parts.api.unmount(parts.point_c.c_str(), parts.chan);
    parts.api.destroy(parts.fuse);
    clear_state();
    return vz::unexpected(ec.message());
  }
  auto live = std::make_unique<Live>();
  live->parts = std::move(parts);
  live->mount_point = std::move(mount_point);
  live->backend_name = std::move(backend_name);
  live->timing = timing;
  live->loop = std::move(loop);
  return Mounted(std::move(live));
}

fs::path normalise_mount_point(const fs::path& p) {
  if (p.empty()) return p;  // not the working directory: creating it fails later
  std::error_code ec;
  fs::path abs = p.is_absolute() ? p : fs::absolute(p, ec);
  if (ec) abs = p;
  abs = abs.lexically_normal();
  // "/a/b/" names the folder b: drop the empty last component a trailing separator leaves.
  if (!abs.has_filename() && abs.has_parent_path() && abs != abs.root_path()) abs = abs.parent_path();
  if (!abs.has_parent_path() || !abs.has_filename() || abs == abs.root_path()) return abs;
  fs::path parent = fs::canonical(abs.parent_path(), ec);
  if (ec) parent = abs.parent_path();
  return parent / abs.filename();
}

bool is_mounted(const fs::path& path) {
  for (const auto& e : vz::mount_table())
    if (e.mounted_on == path.native()) return true;
  return false;
}

bool is_our_mount(const fs::path& path) {
  for (const auto& e : vz::mount_table()) {
    if (e.mounted_on != path.native()) continue;
    if (e.type == "fuse.vellozarn" || (e.source == "vellozarn" && e.type.find("fuse") != std::string::npos))
      return true;
  }
  return false;
}

bool system_unmount(const fs::path& path, bool force) { return vz::unmount_fuse(path.native(), force); }

namespace {

// Steps before the library is called: the mount point is ready and nothing else is there.
vz::Result<fs::path, std::string> prepare_mount_point(const fs::path& requested) {
  fs::path point = normalise_mount_point(requested);
  // Checked first, so that a path holding a NUL byte creates and unmounts nothing.
  if (point.native().find('\0') != std::string::npos)
    return vz::unexpected(std::string("the mount point contains a NUL byte"));
  // Checked again when the state is published; checking now keeps a second mount at the same
  // path from unmounting the live one as if it were stale.
  if (mount_active()) return vz::unexpected(std::string("this process already serves a mount"));
  if (is_mounted(point) && !(is_our_mount(point) && system_unmount(point, true)))
    return vz::unexpected(point.string() + " is already a mount point and could not be unmounted");
  std::error_code ec;
  fs::create_directories(point, ec);
  if (ec) return vz::unexpected(ec.message());
  return point;
}

// Waits for the new mount to appear in the system mount table; false when the loop ended first
// or it took too long.
bool wait_until_mounted(const Mounted& m, const MountTiming& timing) {
  const auto start = Clock::now();
  for (;;) {
    if (is_mounted(m.mount_point())) return true;
    if (m.loop_ended() || Clock::now() - start > timing.appear_limit) return false;
    std::this_thread::sleep_for(timing.appear_poll);
  }
}

vz::Result<Mounted, std::string> attempt(const MountRequest& req, Backend b) {
  const Platform& platform = *req.platform;
  const BackendFacts& facts = platform.facts(b);
  if (!req.library_present(std::string(facts.library))) return vz::unexpected(not_installed_text(b, platform));
  VZ_TRY_ASSIGN(Api api, Api::load(std::string(facts.library)));
  VZ_TRY_ASSIGN(fs::path point, prepare_mount_point(req.mount_point));
  VZ_TRY(publish_state(State{req.handle, req.vfs, static_cast<std::uint32_t>(::getuid()),
                             static_cast<std::uint32_t>(::getgid()), b}));
  // From here on, callbacks can be served.
  ArgVector args(options(b, platform), platform);
  auto table = std::make_unique<OpTable>(req.operations);
  const std::string point_c = point.string();
  void* chan = api.mount(point_c.c_str(), args.args());
  if (chan == nullptr) {
    api.opt_free_args(args.args());
    clear_state();
    return vz::unexpected(facts.advice);
  }
  void* fuse = api.new_fs(chan, args.args(), table->data(), facts.table_bytes, nullptr);
  api.opt_free_args(args.args());
  if (fuse == nullptr) {
    api.unmount(point_c.c_str(), chan);
    clear_state();
    return vz::unexpected(std::string(facts.display_name) + " refused the mount options");
  }
  VZ_TRY_ASSIGN(Mounted mounted, Mounted::serve(Mounted::Parts{api, fuse, chan, point_c, std::move(table)}, point,
                                                std::string(facts.display_name), req.timing));
  if (!wait_until_mounted(mounted, req.timing)) {
    // The teardown finds the loop's status where the wait left it: an ended loop is neither
    // asked to end nor waited for.
    { Mounted drop = std::move(mounted); }
    return vz::unexpected(facts.advice);
  }
  return mounted;
}

}  // namespace

vz::Result<Mounted, std::string> mount_with(MountRequest request) {
  const Platform& platform = *request.platform;
  if (!driver_installed(platform, request.library_present)) return vz::unexpected(platform.no_driver);
  std::vector<std::string> failures;
  for (Backend b : request.backend.candidates(platform, request.library_present)) {
    auto mounted = attempt(request, b);
    if (mounted) return mounted;
    failures.push_back(std::move(mounted).error());
  }
  return vz::unexpected(joined(failures));
}

vz::Result<Mounted, std::string> mount(std::shared_ptr<vz_vfs::Vfs> vfs, asio::any_io_executor handle,
                                       fs::path mount_point, Backend backend) {
  MountRequest r;
  r.vfs = std::move(vfs);
  r.handle = std::move(handle);
  r.mount_point = std::move(mount_point);
  r.backend = backend;
  r.operations = operations();
  return mount_with(std::move(r));
}

}  // namespace vz_vfs_fuse::libfuse
