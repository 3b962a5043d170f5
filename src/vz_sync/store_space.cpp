// The free and total space of a store's volume.
#include <sys/statvfs.h>

#include "vz/platform/flush.hpp"
#include "vz_sync/store.hpp"

namespace vz_sync {
namespace {

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  if (__builtin_mul_overflow(a, b, &out)) return UINT64_MAX;
  return out;
}

struct Volume {
  std::uint64_t free = 0;
  std::uint64_t total = 0;
};

Volume volume_of(const std::optional<std::filesystem::path>& base) {
  if (!base) return {};
  struct statvfs st {};
  if (::statvfs(base->c_str(), &st) != 0) return {};
  return Volume{saturating_mul(st.f_bavail, st.f_frsize), saturating_mul(st.f_blocks, st.f_frsize)};
}

}  // namespace

std::optional<std::filesystem::path> StoreCtx::existing_base() const {
  std::filesystem::path p = root_;
  for (;;) {
    vz::FileStat st;
    if (!vz::file_stat(p, true, st)) return p;
    std::filesystem::path parent = p.parent_path();
    if (parent.empty() || parent == p) return std::nullopt;
    p = std::move(parent);
  }
}

std::uint64_t StoreCtx::free_bytes() const { return volume_of(existing_base()).free; }

std::uint64_t StoreCtx::total_bytes() const { return volume_of(existing_base()).total; }

}  // namespace vz_sync
