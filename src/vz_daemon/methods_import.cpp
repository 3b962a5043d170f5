// "files.import": a local file copied into a container through the drive's view, exactly as a
// program writing onto the mounted drive would, so every rule of the drive holds (names, junk
// files, read-only containers, grants, the free-space reserve). The bytes go into the file's
// staging journal piece by piece; releasing the handle commits them as a new version.
//
// The source is opened, read and closed on the daemon's blocking pool: it may lie inside the drive
// itself, whose every call needs the runtime to answer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <string>
#include <vector>

#include "vz/rt/task.hpp"
#include "vz_daemon/methods.hpp"

namespace vz_daemon::methods {
namespace {

using vz_meta::Id16;

constexpr std::size_t kPieceBytes = 1'048'576;

std::error_code last_error() { return {errno, std::generic_category()}; }

// Refuses a source that is a folder while nothing in the container has changed yet: its first read
// would fail only after the destination was cut to length 0.
asio::awaitable<RpcResult<void>> check_source(Daemon& d, int fd) {
  auto check = [fd]() -> std::error_code {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return last_error();
    if (S_ISDIR(st.st_mode)) return {EISDIR, std::generic_category()};
    return {};
  };
  if (const std::error_code ec = co_await vz::run_blocking(d.blocking(), check)) co_return vz::unexpected(RpcFail(ec));
  co_return RpcResult<void>{};
}

// A write handle on the destination: the file found under that name opened and cut to length 0,
// else a new file (its first, empty version authored at once).
asio::awaitable<RpcResult<std::uint64_t>> destination(vz_vfs::Vfs& vfs, std::uint64_t folder, std::string name) {
  auto found = co_await vfs.lookup(folder, name);
  if (!found) {
    auto made = co_await vfs.create(folder, std::move(name), 0644);
    if (!made) co_return vz::unexpected(RpcFail(made.error()));
    co_return made->second;
  }
  auto fh = co_await vfs.open(found->ino, true);
  if (!fh) co_return vz::unexpected(RpcFail(fh.error()));
  if (auto cut = co_await vfs.truncate(found->ino, 0); !cut) {
    (void)co_await vfs.release(*fh);
    co_return vz::unexpected(RpcFail(cut.error()));
  }
  co_return *fh;
}

// The source's bytes written through the handle piece by piece, each piece written before the
// next is read; the count, or the first failure of a read or a write.
asio::awaitable<RpcResult<std::uint64_t>> copy_in(Daemon& d, vz_vfs::Vfs& vfs, int fd, std::uint64_t fh) {
  std::vector<std::uint8_t> buffer(kPieceBytes);
  std::uint64_t bytes = 0;
  for (;;) {
    auto read = [fd, &buffer]() -> RpcResult<std::size_t> {
      for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return vz::unexpected(RpcFail(last_error()));
      }
    };
    VZ_CO_TRY_ASSIGN(const std::size_t n, co_await vz::run_blocking(d.blocking(), read));
    if (n == 0) co_return bytes;
    auto wrote = co_await vfs.write(fh, bytes, std::span<const std::uint8_t>(buffer.data(), n));
    if (!wrote) co_return vz::unexpected(RpcFail(wrote.error()));
    bytes += n;
  }
}

// From the open source into `name` under `folder`. The handle is released whatever the copy
// gave, committing what was written; a failing release is the failure then.
asio::awaitable<RpcResult<std::uint64_t>> import_into(Daemon& d, vz_vfs::Vfs& vfs, std::uint64_t folder,
                                                      std::string name, int fd) {
  VZ_CO_TRY(co_await check_source(d, fd));
  VZ_CO_TRY_ASSIGN(const std::uint64_t fh, co_await destination(vfs, folder, std::move(name)));
  auto copied = co_await copy_in(d, vfs, fd, fh);
  if (auto released = co_await vfs.release(fh); !released) co_return vz::unexpected(RpcFail(released.error()));
  co_return copied;
}

asio::awaitable<RpcResult<Json>> import_file(Daemon& d, vz_vfs::Vfs& vfs, Id16 container, std::string path,
                                             std::string source) {
  const std::string trimmed = trim_slashes(path);
  auto [folder_part, name] = split_folder(trimmed);
  if (name.empty()) co_return vz::unexpected(RpcFail::invalid("the destination path needs a file name"));
  VZ_CO_TRY_ASSIGN(const std::uint64_t folder, co_await dir_ino(vfs, container, std::move(folder_part), true));
  VZ_CO_TRY_ASSIGN(const int fd, co_await open_local(d, std::move(source), O_RDONLY, 0));
  auto copied = co_await import_into(d, vfs, folder, std::move(name), fd);
  co_await close_local(d, fd);
  if (!copied) co_return vz::unexpected(std::move(copied).error());
  co_return Json{{"bytes", *copied}, {"path", trimmed}};
}

}  // namespace

asio::awaitable<RpcResult<Json>> files_import(Daemon& d, std::shared_ptr<vz_sync::Node> node, const Json& params) {
  VZ_CO_TRY_ASSIGN(CopyParams p, co_await copy_params(d, *node, params, "source"));
  co_return co_await import_file(d, *p.vfs, p.container, std::move(p.path), std::move(p.local));
}

}  // namespace vz_daemon::methods
