/*
 * Turns slash-separated paths into inode numbers by asking the view for one name after another,
 * starting at inode 1. Splitting off a final name reuses that same walk for the rest.
 */
#include "vz_vfs_fuse/libfuse_resolve.hpp"

#include <string_view>

namespace vz_vfs_fuse::libfuse {

using vz_vfs::VfsError;
using vz_vfs::VfsResult;

// `path` is taken by value so that the coroutine owns it: `rest` and `segment` point into it
// across the awaits.
asio::awaitable<VfsResult<vz_vfs::Attr>> resolve(std::shared_ptr<vz_vfs::Vfs> vfs, std::string path) {
  auto current = co_await vfs->getattr(1);
  std::string_view rest = path;
  while (current && !rest.empty()) {
    const auto cut = rest.find('/');
    const std::string_view segment = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
    if (segment.empty()) continue;
    current = co_await vfs->lookup(current->ino, std::string(segment));
  }
  co_return current;
}

asio::awaitable<VfsResult<std::pair<std::uint64_t, std::string>>> parent_of(std::shared_ptr<vz_vfs::Vfs> vfs,
                                                                           std::string path) {
  std::string_view p = path;
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  const auto slash = p.rfind('/');
  if (slash == std::string_view::npos || slash + 1 == p.size()) co_return vz::unexpected(VfsError(VfsError::Kind::Invalid));
  std::string name(p.substr(slash + 1));
  // "/a/b/" gives the name "b" and resolves "/a"; "/b" resolves an empty path, which is the root.
  auto parent = co_await resolve(vfs, std::string(p.substr(0, slash)));
  if (!parent) co_return vz::unexpected(std::move(parent).error());
  co_return std::pair<std::uint64_t, std::string>{parent->ino, std::move(name)};
}

}  // namespace vz_vfs_fuse::libfuse
