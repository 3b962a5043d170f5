/*
 * Hashes node keys for the inode table and sets up a session's tables with the root in place.
 */
#include "vz_vfs/key.hpp"

#include <functional>

#include "vz_meta/container_fold.hpp"

namespace vz_vfs {

std::size_t KeyHash::operator()(const Key& k) const noexcept {
  const vz_meta::IdHash id;
  // Starts from the variant's index, so kinds holding equal ids start from different values.
  std::size_t h = k.value.index() * 0x9E3779B97F4A7C15ull;
  auto mix = [&h](std::size_t v) { h = (h ^ v) * 0x100000001B3ull; };
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (!std::is_same_v<T, KeyRoot>) mix(id(v.container));
        if constexpr (std::is_same_v<T, KeyNode> || std::is_same_v<T, KeyConflictVersion>) mix(id(v.file));
        if constexpr (std::is_same_v<T, KeyConflictVersion>) mix(id(v.version));
        if constexpr (std::is_same_v<T, KeyLocal>) {
          mix(id(v.parent));
          mix(std::hash<std::string>()(v.name));
        }
      },
      k.value);
  return h;
}

// The root goes into both maps to keep them inverse; next_ino starts at 2, past it.
Tables::Tables() {
  keys.emplace(1, Key{KeyRoot{}});
  inos.emplace(Key{KeyRoot{}}, 1);
}

}  // namespace vz_vfs
