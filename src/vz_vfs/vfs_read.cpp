// Reads of file content: staged blocks over the base content, the base read chunk by chunk
// through the cache of decrypted chunks.
#include <algorithm>

#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/this_coro.hpp>

#include "vz/rt/task.hpp"
#include "vz_sync/fetch.hpp"
#include "vz_vfs/vfs.hpp"

namespace vz_vfs {

using K = VfsError::Kind;
using Buffer = std::vector<std::uint8_t>;

// The pool's jobs hold `this` only: the pools are the Vfs's last fields, so they are joined
// before anything a job uses goes.
std::shared_ptr<Vfs::Fetch> Vfs::start_fetch(const Id16& container, const vz_meta::ChunkRef& ref,
                                             std::optional<Id32> version, const asio::any_io_executor& ex,
                                             std::shared_ptr<const std::atomic<bool>> stop) {
  // Inserting under the lock gives each chunk id one Fetch at a time: the caller that inserts it
  // posts the job, later callers share the result. A call without a stop flag comes from a waiting
  // reader and sets wanted, which is never cleared, so a read ahead that a reader has joined can
  // no longer be dropped.
  auto [fetch, fresh] = fetches_.with([&](auto& m) {
    auto [it, inserted] = m.try_emplace(ref.id);
    if (inserted) it->second = std::make_shared<Fetch>();
    it->second->wanted |= stop == nullptr;
    return std::make_pair(it->second, inserted);
  });
  if (!fresh) return fetch;
  // Tracked work keeps the reader's executor from running out of work while the job is still on
  // the pool and has yet to post its result back.
  auto back = asio::prefer(ex, asio::execution::outstanding_work.tracked);
  asio::post(decrypt_, [this, container, ref, version, fetch = fetch, back, stop = std::move(stop)] {
    // Read ahead for a reader that has gone, written or moved on: dropped, unless a reader has
    // come to wait for it meanwhile.
    if (stop && stop->load(std::memory_order_relaxed)) {
      // The test of wanted and the erase share one lock with the insertion in start_fetch. A
      // reader therefore either marks this Fetch before the test, and the job goes on, or finds no
      // entry afterwards and starts a new one. Nobody is left waiting on a dropped Fetch.
      const bool dropped = fetches_.with([&](auto& m) {
        if (fetch->wanted) return false;
        m.erase(ref.id);
        return true;
      });
      if (dropped) return;
    }
    auto plain = node_->local_chunk_plain(container, ref);
    if (plain && !*plain) {
      // No local store holds it: the node asks its peers, which is waiting, not pool work.
      auto remote = [vfs = weak_from_this(), node = node_, container, ref, version, fetch, back] {
        auto task = vz::spawn(back, "chunk from peers", fetch_from_peers(vfs, node, container, ref, version, fetch));
        (void)task;
      };
      asio::post(back, std::move(remote));
      return;
    }
    VfsResult<Plain> result =
        plain ? VfsResult<Plain>(cache_plain(ref.id, std::move(**plain))) : vz::unexpected(VfsError(plain.error()));
    auto deliver = [this, fetch, id = ref.id, result = std::move(result)]() mutable {
      finish_fetch(*fetch, id, std::move(result));
    };
    asio::post(back, std::move(deliver));
  });
  return fetch;
}

// All arguments are taken by value, since the coroutine outlives the job that spawned it. The view
// is locked only after the wait.
asio::awaitable<void> Vfs::fetch_from_peers(std::weak_ptr<Vfs> vfs, std::shared_ptr<vz_sync::Node> node,
                                            Id16 container, vz_meta::ChunkRef ref, std::optional<Id32> version,
                                            std::shared_ptr<Fetch> fetch) {
  auto plain = co_await node->chunk_plain(container, ref, version);
  const std::shared_ptr<Vfs> self = vfs.lock();
  if (!self) co_return;  // the view went, and every reader with it
  self->finish_fetch(*fetch, ref.id,
                     plain ? VfsResult<Plain>(self->cache_plain(ref.id, std::move(*plain)))
                           : vz::unexpected(VfsError(plain.error())));
}

// The cache and the caller share one immutable buffer, so a reader can go on using it after the
// cache has let it go.
Plain Vfs::cache_plain(const Id32& id, Buffer plain) {
  Plain shared = std::make_shared<const Buffer>(std::move(plain));
  cache_.with([&](ChunkCache& c) { c.put(id, shared); });
  return shared;
}

// The result is set and the entry erased in one step, and waiters are woken only then, so a woken
// reader finds the result. Waiters keep their own pointer to the Fetch. An error goes to them but
// is not cached, so the next read of the chunk tries again.
void Vfs::finish_fetch(Fetch& fetch, const Id32& id, VfsResult<Plain> result) {
  fetches_.with([&](auto& m) {
    fetch.result = std::move(result);
    m.erase(id);
  });
  fetch.done.bump();
}

void Vfs::decrypt_ahead(const OpenFile& f, std::size_t index, const Ahead& ahead, const asio::any_io_executor& ex) {
  const std::vector<vz_meta::ChunkRef>& refs = *f.refs;
  if (ahead.chunks == 0 || index >= refs.size()) return;
  const auto stores = node_->local_stores();
  // Chunks no local store holds are the node's read-ahead's business, not the pool's.
  const auto held = [&](const Id32& id) {
    return std::any_of(stores.begin(), stores.end(), [&](const auto& s) { return s->has(f.container, id); });
  };
  // With index 3 and 2 chunks ahead this looks at chunks 3 and 4, or fewer at the end of the file.
  // Passing the stop flag marks the work as droppable.
  for (std::size_t i = index; i < refs.size() && i < index + ahead.chunks; ++i) {
    if (!cache_.with([&](ChunkCache& c) { return c.contains(refs[i].id); }) && held(refs[i].id)) {
      start_fetch(f.container, refs[i], f.base, ex, ahead.stop);
    }
  }
}

void Vfs::stop_reading_ahead(OpenFile& f) {
  for (auto& [fh, stream] : f.streams) {
    // Jobs already queued hold the old flag and see it set. The stream needs a new one: clearing
    // the old flag would revive those jobs, and leaving it set would stop later read-ahead too.
    stream.stop->store(true, std::memory_order_relaxed);
    stream.stop = std::make_shared<std::atomic<bool>>(false);
  }
}

asio::awaitable<VfsResult<Plain>> Vfs::chunk(Id16 container, vz_meta::ChunkRef ref, std::optional<Id32> version) {
  if (Plain hit = cache_.with([&](ChunkCache& c) { return c.get(ref.id); })) co_return hit;
  const std::shared_ptr<Fetch> fetch = start_fetch(container, ref, version, co_await asio::this_coro::executor);
  for (;;) {
    // The epoch is read before the result. If the fetch finishes between the two steps, the epoch
    // has moved past seen and the wait returns at once; the other way round, that wake-up could be
    // missed.
    const std::uint64_t seen = fetch->done.epoch();
    auto result = fetches_.with([&](auto&) { return fetch->result; });
    if (result) co_return std::move(*result);
    if (!co_await fetch->done.wait_past(seen)) co_return vz::unexpected(VfsError::other("the read was cancelled"));
  }
}

VfsResult<void> Vfs::expand_pending(OpenFile& f) {
  if (!f.refs_pending || !f.base) return {};
  // On failure refs_pending stays set, so a later read tries again.
  vz_sync::SharedRefs refs = node_->data_refs_local(f.container, *f.base, *f.refs_pending);
  if (!refs) return vz::unexpected(VfsError(K::Unavailable));
  set_base_refs(f, std::move(refs));
  f.refs_pending.reset();
  return {};
}

asio::awaitable<VfsResult<Buffer>> Vfs::read_base(OpenFile& f, std::uint64_t offset, std::uint64_t size,
                                                  Ahead ahead) {
  Buffer out;
  // Clamps the end to the base without letting offset + size overflow. With a base of 100 bytes,
  // offset 90 and size 20 give 100; offset 120 also gives 100, which the next line turns into an
  // empty read.
  const std::uint64_t end = size > f.base_len - std::min(offset, f.base_len) ? f.base_len : offset + size;
  if (offset >= end) co_return out;
  if (auto expanded = expand_pending(f); !expanded) co_return vz::unexpected(expanded.error());
  out.reserve(end - offset);

  // The last chunk starting at or before the offset.
  const std::vector<std::uint64_t>& offsets = *f.offsets;
  const std::vector<vz_meta::ChunkRef>& refs = *f.refs;
  // With chunks starting at 0, 100 and 250, offset 120 gives upper bound 2 and so chunk 1; offset
  // 100 gives chunk 1 too.
  std::size_t index = static_cast<std::size_t>(std::upper_bound(offsets.begin(), offsets.end(), offset) - offsets.begin());
  index = index == 0 ? 0 : index - 1;
  std::uint64_t pos = offset;
  bool entered = false;
  while (pos < end && index < refs.size()) {
    const std::uint64_t start = offsets[index];
    auto plain = co_await chunk(f.container, refs[index], f.base);
    if (!plain) co_return vz::unexpected(plain.error());
    // Both values count from the start of the chunk. Reading 120 to 260 in the example above takes
    // bytes 20 to 150 of chunk 1, then 0 to 10 of chunk 2.
    const std::uint64_t take = std::min<std::uint64_t>((*plain)->size(), end - start);
    const std::uint64_t within = pos - start;
    if (within >= take) break;  // a chunk shorter than its place in the file ends the read
    out.insert(out.end(), (*plain)->begin() + static_cast<std::ptrdiff_t>(within),
               (*plain)->begin() + static_cast<std::ptrdiff_t>(take));
    // True once the read has touched the first byte of a chunk. Small reads further inside a chunk
    // don't ask the node again.
    entered |= within == 0;
    pos = start + take;
    ++index;
  }
  // Once per chunk a sequential reader enters, the node fetches what follows from peers.
  if (entered && f.base) {
    const std::size_t stop = std::min(refs.size(), index + vz_sync::kReadAhead);
    node_->read_ahead(f.container, *f.base, std::vector<vz_meta::ChunkRef>(refs.begin() + static_cast<std::ptrdiff_t>(index),
                                                                          refs.begin() + static_cast<std::ptrdiff_t>(stop)));
  }
  decrypt_ahead(f, index, ahead, co_await asio::this_coro::executor);
  co_return out;
}

asio::awaitable<VfsResult<Buffer>> Vfs::block(OpenFile& f, std::uint64_t index, Ahead ahead) {
  const std::uint64_t start = index << kBlockShift;
  // The last block of the file is cut at its length, and a block past the end is empty.
  const std::uint64_t want = f.len > start ? std::min(kBlockBytes, f.len - start) : 0;
  std::optional<Buffer> data;
  // A staged block replaces the base content for its whole range; the base is read only when the
  // staging has none for this index.
  if (f.staging) {
    auto staged = f.staging->read_block(index);
    if (!staged) co_return vz::unexpected(VfsError(staged.error()));
    data = std::move(*staged);
  }
  if (!data) {
    auto base = co_await read_base(f, start, want, std::move(ahead));
    if (!base) co_return vz::unexpected(base.error());
    data = std::move(*base);
  }
  // Gives the block its exact length: zeros fill the part where the file is longer than its base,
  // and anything past the file's length is cut off.
  data->resize(want);
  co_return std::move(*data);
}

asio::awaitable<VfsResult<Buffer>> Vfs::read_open(OpenFile& f, std::uint64_t offset, std::uint64_t size,
                                                  Ahead ahead) {
  if (offset >= f.len) co_return Buffer{};
  const std::uint64_t end = size > f.len - offset ? f.len : offset + size;
  // With nothing staged and the base covering the whole range, the blocks add nothing. A file
  // longer than its base takes the loop below, because block fills the gap with zeros.
  if (!f.staging && f.base_len >= end) co_return co_await read_base(f, offset, end - offset, std::move(ahead));

  Buffer out;
  out.reserve(end - offset);
  std::uint64_t pos = offset;
  while (pos < end) {
    const std::uint64_t i = pos >> kBlockShift;
    const std::uint64_t start = i << kBlockShift;
    auto data = co_await block(f, i, ahead);
    if (!data) co_return vz::unexpected(data.error());
    const std::uint64_t take = std::min<std::uint64_t>(data->size(), end - start);
    const std::uint64_t within = pos - start;
    if (within >= take) break;
    out.insert(out.end(), data->begin() + static_cast<std::ptrdiff_t>(within),
               data->begin() + static_cast<std::ptrdiff_t>(take));
    pos = start + take;
  }
  co_return out;
}

asio::awaitable<VfsResult<Buffer>> Vfs::read(std::uint64_t fh, std::uint64_t offset, std::uint64_t size) {
  auto h = handle(fh);
  if (!h) co_return vz::unexpected(h.error());
  if (const auto* junk = h->key.get_if<KeyLocal>()) {
    co_return tables_.with([&](Tables& t) -> VfsResult<Buffer> {
      auto dir = t.local.find(DirRef{junk->container, junk->parent});
      if (dir == t.local.end()) return vz::unexpected(VfsError(K::NotFound));
      auto file = dir->second.find(junk->name);
      if (file == dir->second.end()) return vz::unexpected(VfsError(K::NotFound));
      const Buffer& bytes = file->second.bytes;
      // Both ends are clamped: of 13 bytes, offset 10 and size 100 return the last 3, and an
      // offset past the end returns none.
      const std::uint64_t start = std::min<std::uint64_t>(offset, bytes.size());
      const std::uint64_t stop = start + std::min<std::uint64_t>(size, bytes.size() - start);
      return Buffer(bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.begin() + static_cast<std::ptrdiff_t>(stop));
    });
  }
  if (!h->open) co_return vz::unexpected(VfsError(K::BadHandle));
  // Held until the read returns, across its waits for chunks, as the steps below use the file's
  // refs, staging and streams throughout.
  auto locked = co_await h->open->lock();
  if (!locked) co_return vz::unexpected(VfsError::other(locked.error().to_string()));
  OpenFile& f = **locked;
  // A read that begins where the handle's last one ended continues a sequential run: the next
  // chunks are decrypted well ahead of it. Others decrypt only the chunk that follows.
  OpenFile::Stream& stream = f.streams[fh];
  // Runs are kept per handle, so two handles reading the same file don't break each other's. If
  // the last read ended at 12288, a read at 12288 raises the run and one at 0 resets it.
  stream.run = offset == stream.next ? stream.run + 1 : 0;
  const Ahead ahead{stream.run > 0 ? kSequentialAhead : kRandomAhead, stream.stop};
  auto got = co_await read_open(f, offset, size, ahead);
  // Moves on by the bytes returned, not those asked for. A failed read leaves the position alone.
  if (got) stream.next = offset + got->size();
  co_return got;
}

}  // namespace vz_vfs
