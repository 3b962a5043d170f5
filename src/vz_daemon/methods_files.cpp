// The file methods: listing a folder and the files in conflict as the metadata shows them,
// verifying a file's content against the hash its version records (chunk by chunk, from the local
// stores or the connected peers), and copying a file out of a container through the drive's view,
// exactly as a program reading the mounted drive would (by the names the drive shows, through its
// chunk cache and handles).
//
// Local files (the destination of an export) are opened, written, flushed and closed on the
// daemon's blocking pool, never on the runtime: such a path may lie inside the drive itself,
// whose every call needs the runtime to answer.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vz/rt/task.hpp"
#include "vz_daemon/methods.hpp"
#include "vz_meta/meta.hpp"
#include "vz_vfs/vfs.hpp"

namespace vz_daemon::methods {
namespace {

using vz_meta::Id16;

constexpr std::uint64_t kPieceBytes = 1'048'576;

std::error_code last_error() { return {errno, std::generic_category()}; }

// Writes all of `bytes` at the descriptor's position, through short writes and interruptions.
std::error_code write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// Copies the open handle's content to `fd` piece by piece; the bytes written, or the first
// failure of a read (its VfsError) or of a write or the final flush (the system's error).
asio::awaitable<RpcResult<std::uint64_t>> copy_out(Daemon& d, vz_vfs::Vfs& vfs, std::uint64_t fh, int fd) {
  std::uint64_t bytes = 0;
  for (;;) {
    auto data = co_await vfs.read(fh, bytes, kPieceBytes);
    if (!data) co_return vz::unexpected(RpcFail(data.error()));
    if (data->empty()) break;
    const auto piece = std::move(*data);
    auto write = [fd, &piece] { return write_all(fd, piece); };
    if (const std::error_code ec = co_await vz::run_blocking(d.blocking(), write)) co_return vz::unexpected(RpcFail(ec));
    bytes += piece.size();
  }
  auto flush = [fd]() -> std::error_code { return ::fsync(fd) == 0 ? std::error_code{} : last_error(); };
  if (const std::error_code ec = co_await vz::run_blocking(d.blocking(), flush)) co_return vz::unexpected(RpcFail(ec));
  co_return bytes;
}

}  // namespace

std::string trim_slashes(std::string_view path) {
  const auto first = path.find_first_not_of('/');
  if (first == std::string_view::npos) return {};
  const auto last = path.find_last_not_of('/');
  return std::string(path.substr(first, last - first + 1));
}

std::pair<std::string, std::string> split_folder(std::string_view trimmed) {
  const auto slash = trimmed.rfind('/');
  if (slash == std::string_view::npos) return {std::string(), std::string(trimmed)};
  return {std::string(trimmed.substr(0, slash)), std::string(trimmed.substr(slash + 1))};
}

std::string container_name(vz_sync::Node& node, const Id16& container) {
  return node.read([&](const vz_meta::Meta& meta) {
    const vz_meta::ContainerInfo* c = meta.state().container(container);
    return c != nullptr ? c->options.name : std::string();
  });
}

asio::awaitable<RpcResult<int>> open_local(Daemon& d, std::string path, int flags, unsigned mode) {
  auto open = [&path, flags, mode]() -> RpcResult<int> {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) return vz::unexpected(RpcFail(last_error()));
    return fd;
  };
  co_return co_await vz::run_blocking(d.blocking(), open);
}

asio::awaitable<void> close_local(Daemon& d, int fd) {
  auto close = [fd] { ::close(fd); };
  co_await vz::run_blocking(d.blocking(), close);
}

asio::awaitable<RpcResult<std::uint64_t>> dir_ino(vz_vfs::Vfs& vfs, Id16 container, std::string folder, bool create) {
  if (auto mounted = vfs.check_mounted(container); !mounted) co_return vz::unexpected(RpcFail(mounted.error()));
  std::uint64_t ino = vfs.ino(vz_vfs::Key{vz_vfs::Key::Container{container}});
  std::string_view rest = folder;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (component.empty()) continue;
    auto found = co_await vfs.lookup(ino, std::string(component));
    if (!found && create && found.error().kind() == vz_vfs::VfsError::Kind::NotFound) {
      found = co_await vfs.mkdir(ino, std::string(component), 0755);
    }
    if (!found) co_return vz::unexpected(RpcFail(found.error()));
    ino = found->ino;
  }
  co_return ino;
}

RpcResult<Json> files_list(vz_sync::Node& node, const Json& params) {
  VZ_TRY_ASSIGN(const Id16 container, container_of(node, params, "container"));
  const std::string path = trim_slashes(opt_str(params, "path").value_or(""));
  vz_meta::Parent parent;
  if (!path.empty()) {
    const auto item = node.resolve_path(container, path);
    if (!item || item->kind != 1) return vz::unexpected(RpcFail("no folder at " + path, kCodeNotFound));
    parent = item->file;
  }
  Json items = Json::array();
  for (const vz_meta::DirItem& item : node.list_dir(container, parent)) items.push_back(vz_meta::dir_item_json(item));
  return items;
}

asio::awaitable<RpcResult<Json>> files_verify(Daemon& /*d*/, std::shared_ptr<vz_sync::Node> node, const Json& params) {
  VZ_CO_TRY_ASSIGN(const Id16 container, container_of(*node, params, "container"));
  VZ_CO_TRY_ASSIGN(std::string path, str_param(params, "path"));
  const auto item = node->resolve_path(container, path);
  if (!item) co_return vz::unexpected(RpcFail("no file at " + path, kCodeNotFound));
  auto ok = co_await node->verify_version(container, item->version);
  if (!ok) co_return vz::unexpected(RpcFail(ok.error()));
  co_return Json{{"path", std::move(path)}, {"ok", *ok}};
}

RpcResult<Json> files_conflicts(vz_sync::Node& node, const Json& /*params*/) {
  Json rows = Json::array();
  for (const vz_sync::ConflictRow& row : node.conflicts()) {
    rows.push_back(Json{{"container", container_name(node, row.container)}, {"path", row.path}, {"copies", row.copies}});
  }
  return rows;
}

asio::awaitable<RpcResult<Json>> export_file(Daemon& d, vz_vfs::Vfs& vfs, Id16 container, std::string path,
                                             std::string dest) {
  const auto [folder_part, name] = split_folder(trim_slashes(path));
  VZ_CO_TRY_ASSIGN(const std::uint64_t folder, co_await dir_ino(vfs, container, folder_part, false));
  auto attr = co_await vfs.lookup(folder, name);
  if (!attr) co_return vz::unexpected(RpcFail(attr.error()));
  auto fh = co_await vfs.open(attr->ino, false);
  if (!fh) co_return vz::unexpected(RpcFail(fh.error()));

  auto fd = co_await open_local(d, std::move(dest), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  RpcResult<std::uint64_t> copied = vz::unexpected(RpcFail::internal(""));
  if (fd) {
    copied = co_await copy_out(d, vfs, *fh, *fd);
    co_await close_local(d, *fd);
  } else {
    copied = vz::unexpected(std::move(fd).error());
  }
  auto released = co_await vfs.release(*fh);
  if (!released && fd) co_return vz::unexpected(RpcFail(released.error()));
  if (!copied) co_return vz::unexpected(std::move(copied).error());
  co_return Json{{"bytes", *copied}};
}

asio::awaitable<RpcResult<CopyParams>> copy_params(Daemon& d, vz_sync::Node& node, const Json& params,
                                                   std::string_view local) {
  VZ_CO_TRY_ASSIGN(const Id16 container, container_of(node, params, "container"));
  VZ_CO_TRY_ASSIGN(std::shared_ptr<vz_vfs::Vfs> vfs, co_await d.vfs());
  VZ_CO_TRY_ASSIGN(std::string path, str_param(params, "path"));
  VZ_CO_TRY_ASSIGN(std::string local_path, str_param(params, local));
  co_return CopyParams{container, std::move(vfs), std::move(path), std::move(local_path)};
}

asio::awaitable<RpcResult<Json>> files_export(Daemon& d, std::shared_ptr<vz_sync::Node> node, const Json& params) {
  VZ_CO_TRY_ASSIGN(CopyParams p, co_await copy_params(d, *node, params, "dest"));
  co_return co_await export_file(d, *p.vfs, p.container, std::move(p.path), std::move(p.local));
}

}  // namespace vz_daemon::methods
