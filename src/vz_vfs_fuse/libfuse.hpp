#pragma once
// Mounting the drive through the installed FUSE library, and unmounting it again.
//
// A process serves at most one mount (libfuse_state.hpp). The library's own multi-threaded
// loop serves the requests, started on a thread of its own ("vz-fuse-loop"); the callbacks run
// their work on the runtime of the mount's State (libfuse_bridge.hpp). Mounting and the teardown
// block their calling thread, which must not be the only one able to run runtime tasks. The
// runtime must outlive the mount; once the teardown is done, no callback starts work on it, not
// even one of a loop the teardown had to abandon.
#include <asio/any_io_executor.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "vz/result.hpp"
#include "vz_vfs_fuse/backend.hpp"
#include "vz_vfs_fuse/libfuse_api.hpp"
#include "vz_vfs_fuse/libfuse_state.hpp"

namespace vz_vfs_fuse::libfuse {

struct MountTiming {
  std::chrono::milliseconds appear_limit{20'000};  // how long a new mount may take to appear
  std::chrono::milliseconds appear_poll{50};
  std::chrono::milliseconds loop_end_wait{500};    // at teardown, for the loop to end by itself
  std::chrono::milliseconds destroy_wait{5'000};   // then, after asking it to end
};

// The live mount. Dropping it unmounts the drive and ends the loop; the dropping thread blocks
// meanwhile (at most about 25 s). Move-only.
class Mounted {
 public:
  // What the library handed out for a mount, released by the teardown.
  struct Parts {
    Api api;
    void* fuse = nullptr;                 // struct fuse*
    void* chan = nullptr;                 // struct fuse_chan*
    std::string point_c;                  // the mount point given to the library
    std::unique_ptr<OpTable> operations;  // the table given to fuse_new
  };

  // Starts the loop thread over `parts`. When the thread cannot be started: fuse_unmount,
  // fuse_destroy, the active state cleared, and the thread error's text.
  static vz::Result<Mounted, std::string> serve(Parts parts, std::filesystem::path mount_point,
                                                std::string backend_name, MountTiming timing = {});

  Mounted(Mounted&&) noexcept;
  Mounted& operator=(Mounted&&) noexcept;
  ~Mounted();

  const std::filesystem::path& mount_point() const;
  // The display name of the backend that mounted ("libfuse (kernel FUSE)").
  const std::string& backend_name() const;
  // Whether the library's loop has ended (the volume was unmounted from outside, say).
  bool loop_ended() const;

  struct Live;

 private:
  explicit Mounted(std::unique_ptr<Live> live);
  std::unique_ptr<Live> live_;
};

// What a mount needs.
struct MountRequest {
  std::shared_ptr<vz_vfs::Vfs> vfs;
  asio::any_io_executor handle;  // the runtime the callbacks run their work on; outlives the Mounted
  std::filesystem::path mount_point;
  Backend backend = Backend::Auto;
  OpTable operations;            // the callbacks that serve the drive
  const Platform* platform = &this_platform();
  FileProbe library_present = vz_vfs_fuse::library_present;
  MountTiming timing;
};

// Mounts with each backend of the request's candidates in turn and returns the first mount that
// appears in the system mount table. The texts of all failed attempts joined by " Also tried: "
// otherwise, or the no-driver text alone when no FUSE library is installed.
vz::Result<Mounted, std::string> mount_with(MountRequest request);

// Mounts `vfs` at `mount_point` with this system's callbacks, as mount_with does; the callbacks
// run their work on `handle`.
vz::Result<Mounted, std::string> mount(std::shared_ptr<vz_vfs::Vfs> vfs, asio::any_io_executor handle,
                                       std::filesystem::path mount_point, Backend backend);

// The mount point as mounts use it: made absolute against the working directory, "." and ".."
// and trailing separators resolved lexically, then the folder holding it resolved to its
// canonical path (unchanged when that fails), with the last component kept as it is.
std::filesystem::path normalise_mount_point(const std::filesystem::path& p);

// Whether the system mount table lists a file system mounted on exactly `path`.
bool is_mounted(const std::filesystem::path& path);

// Whether the file system mounted on `path` is one of this system's drives ("fuse.vellozarn",
// or "fuse" with the file-system name "vellozarn"), from this or an earlier process.
bool is_our_mount(const std::filesystem::path& path);

// Runs the system's unmount command on `path` (forced: lazily detached); true when it succeeded.
bool system_unmount(const std::filesystem::path& path, bool force);

}  // namespace vz_vfs_fuse::libfuse
