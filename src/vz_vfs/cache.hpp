#pragma once
// ChunkCache: the decrypted chunks of one session, least recently used leaving first. A chunk id
// is the digest of the encrypted chunk, so an entry never goes stale: entries leave only by
// eviction. Only plaintext bytes are counted. The plaintext is shared, so a reader still copying
// from an evicted chunk keeps it alive. Not locked itself: the Vfs keeps it behind "cache".
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "vz_meta/container_fold.hpp"
#include "vz_meta/types.hpp"

namespace vz_vfs {

using Plain = std::shared_ptr<const std::vector<std::uint8_t>>;

class ChunkCache {
 public:
  explicit ChunkCache(std::uint64_t capacity) : capacity_(capacity) {}

  // The chunk's plaintext, now the most recently used; none on a miss. Every lookup counts as a
  // use, a miss too.
  Plain get(const vz_meta::Id32& id);
  // Inserts (or replaces) the chunk as the most recently used, then evicts the least recently
  // used others while the total exceeds the capacity. The newest entry always stays, even when it
  // alone exceeds the capacity.
  void put(const vz_meta::Id32& id, Plain plain);

  std::uint64_t total() const { return total_; }
  std::uint64_t tick() const { return tick_; }
  std::uint64_t capacity() const { return capacity_; }
  std::size_t size() const { return entries_.size(); }
  bool contains(const vz_meta::Id32& id) const { return entries_.count(id) != 0; }

 private:
  struct Entry {
    Plain plain;
    std::uint64_t tick = 0;
  };
  std::unordered_map<vz_meta::Id32, Entry, vz_meta::IdHash> entries_;
  // The entries by last use: tick -> id (ticks are unique).
  std::map<std::uint64_t, vz_meta::Id32> by_use_;
  std::uint64_t total_ = 0;
  std::uint64_t tick_ = 0;
  const std::uint64_t capacity_;
};

}  // namespace vz_vfs
