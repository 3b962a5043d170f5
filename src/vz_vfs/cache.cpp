/*
 * Keeps two indexes in step: entries_ finds a chunk by id, by_use_ orders the ids by last tick.
 * Each use moves the entry to a new tick in both, or eviction would pick a wrong victim.
 */
#include "vz_vfs/cache.hpp"

namespace vz_vfs {

Plain ChunkCache::get(const vz_meta::Id32& id) {
  ++tick_;
  auto it = entries_.find(id);
  if (it == entries_.end()) return nullptr;
  by_use_.erase(it->second.tick);
  it->second.tick = tick_;
  by_use_.emplace(tick_, id);
  return it->second.plain;
}

void ChunkCache::put(const vz_meta::Id32& id, Plain plain) {
  total_ += plain->size();
  ++tick_;
  auto [it, fresh] = entries_.try_emplace(id);
  if (!fresh) {
    total_ -= it->second.plain->size();
    by_use_.erase(it->second.tick);
  }
  it->second = Entry{std::move(plain), tick_};
  by_use_.emplace(tick_, id);
  // With capacity 100, putting 70 bytes beside an older 60 makes 130; the 60 leaves and 70
  // remains.
  while (total_ > capacity_ && entries_.size() >= 2) {
    auto oldest = by_use_.begin();
    auto victim = entries_.find(oldest->second);
    total_ -= victim->second.plain->size();
    entries_.erase(victim);
    by_use_.erase(oldest);
  }
}

}  // namespace vz_vfs
