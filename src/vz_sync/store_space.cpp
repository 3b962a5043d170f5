// The free and total space of a store's volume.
#include <sys/statvfs.h>

#include "vz/platform/flush.hpp"
#include "vz_sync/store.hpp"

namespace vz_sync {
namespace {

// A product past 64 bits becomes UINT64_MAX instead of wrapping round to a small, wrong size.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  if (__builtin_mul_overflow(a, b, &out)) return UINT64_MAX;
  return out;
}

// Both block counts are in units of f_frsize, and f_bavail leaves out blocks reserved for the
// superuser. A failed call reports zero space.
StoreCtx::VolumeSpace volume_of(const std::filesystem::path& base) {
  struct statvfs st {};
  if (::statvfs(base.c_str(), &st) != 0) return {};
  return {saturating_mul(st.f_bavail, st.f_frsize), saturating_mul(st.f_blocks, st.f_frsize)};
}

}  // namespace

std::optional<std::filesystem::path> StoreCtx::existing_base() const {
  std::filesystem::path p = root_;
  for (;;) {
    vz::FileStat st;
    if (!vz::file_stat(p, true, st)) return p;
    std::filesystem::path parent = p.parent_path();
    // The root is its own parent and a relative path runs out: "a/b" goes to "a", then to an empty
    // path, which ends the walk with none.
    if (parent.empty() || parent == p) return std::nullopt;
    p = std::move(parent);
  }
}

StoreCtx::VolumeSpace StoreCtx::volume() const {
  const std::optional<std::filesystem::path> base = existing_base();
  if (!base) return {};
  return volume_query_ ? volume_query_(*base) : volume_of(*base);
}

std::uint64_t StoreCtx::free_bytes() const { return volume().free; }

std::uint64_t StoreCtx::total_bytes() const { return volume().total; }

}  // namespace vz_sync
