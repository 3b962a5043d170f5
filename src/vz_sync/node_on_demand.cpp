// Reading content on demand: chunks from the local stores or, failing them, from connected peers
// within the read deadline; read-ahead of what a reader will want next; whole versions read and
// checked; and the record of versions whose content the primary store holds, so that retention
// counts their chunks (as a head or as history) and garbage collection leaves them alone.
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <tuple>

#include "vz/rt/task.hpp"
#include "vz_crypto/hash.hpp"
#include "vz_sync/fetch.hpp"
#include "vz_sync/node.hpp"

namespace vz_sync {
namespace {

// The entry of a put this device knows; NotFound "version" for an unknown version, a container
// not loaded or a deletion.
SyncResult<vz_meta::Entry> put_entry(Node& node, const Id16& container, const Id32& version) {
  return node.read([&](const vz_meta::Meta& m) -> SyncResult<vz_meta::Entry> {
    const vz_meta::Slot* slot = m.slot(container);
    const vz_meta::Version* v = slot != nullptr ? slot->fold.version(version) : nullptr;
    if (v == nullptr || !v->is_live()) return vz::unexpected(SyncError::not_found("version"));
    return v->body.put()->entry;
  });
}

// Reads a version's content in order, one chunk at a time, handing each plaintext to `take`;
// the version's entry.
asio::awaitable<SyncResult<vz_meta::Entry>> each_chunk(std::shared_ptr<Node> node, Id16 container, Id32 version,
                                                       std::function<void(Bytes)> take) {
  VZ_CO_TRY_ASSIGN(vz_meta::Entry entry, put_entry(*node, container, version));
  VZ_CO_TRY_ASSIGN(SharedRefs refs, co_await node->data_refs(container, version, entry.content));
  for (const ChunkRef& ref : *refs) {
    VZ_CO_TRY_ASSIGN(Bytes plain, co_await node->chunk_plain(container, ref, version));
    take(std::move(plain));
  }
  co_return entry;
}

// The chunks read-aheads are bringing, by node. A sequential reader names most of the next
// chunks again at every step; fetching them again while they are on their way would only
// multiply the traffic.
class Coming {
 public:
  // The read-ahead list for `refs` (read_ahead_list) leaving out what is already coming, now
  // marked as coming itself.
  std::vector<Missing> claim(Node& node, const Id16& container, const Id32& version, const std::vector<ChunkRef>& refs) {
    std::lock_guard lock(mu_);
    std::vector<ChunkRef> open;
    for (const ChunkRef& ref : refs) {
      if (!coming_.contains({&node, container, ref.id})) open.push_back(ref);
    }
    std::vector<Missing> list = read_ahead_list(*node.primary(), container, version, open);
    for (const Missing& m : list) coming_.insert({&node, container, m.chunk.id});
    return list;
  }
  void release(const Node& node, const Id16& container, const std::vector<Missing>& list) {
    std::lock_guard lock(mu_);
    for (const Missing& m : list) coming_.erase({&node, container, m.chunk.id});
  }

 private:
  std::mutex mu_;
  // A node's entries live only while a read-ahead task holds that node.
  std::set<std::tuple<const Node*, Id16, Id32>> coming_;
};

Coming& coming() {
  static Coming c;
  return c;
}

// Fetches a read-ahead's list; its chunks stop being "coming" when it ends, however it ends.
asio::awaitable<void> read_ahead_task(std::shared_ptr<Node> node, Id16 container, std::vector<Missing> list) {
  struct Release {
    const Node& node;
    const Id16& container;
    const std::vector<Missing>& list;
    ~Release() { coming().release(node, container, list); }
  } release{*node, container, list};
  co_await fetch_missing(node, node->primary(), container, list);
}

}  // namespace

SyncResult<void> Node::note_local_version(const Id16& container, const Id32& version) {
  const auto now = static_cast<std::int64_t>(now_ms());
  VZ_TRY_ASSIGN(const bool retained, primary_->is_retained(container, version));
  if (retained) {
    VZ_TRY(primary_->touch_retained(container, version, now));
    return {};
  }
  auto meta = lock_meta();
  const vz_meta::Slot* slot = meta->slot(container);
  const vz_meta::Version* v = slot != nullptr ? slot->fold.version(version) : nullptr;
  if (v == nullptr || !v->is_live()) return {};  // nothing with content to hold
  // Two callers noting one version at once both find it not retained above; only the first to
  // get here may count its references, or they would be counted twice and never collected.
  VZ_TRY_ASSIGN(const bool noted_meanwhile, primary_->is_retained(container, version));
  if (noted_meanwhile) {
    VZ_TRY(primary_->touch_retained(container, version, now));
    return {};
  }
  const RetainKind kind = slot->fold.is_head(version) ? RetainKind::Head : RetainKind::History;
  const VersionRefs refs = version_refs(*meta, container, version, v->body.put()->entry.content);
  return primary_->set_retained(container, version, std::nullopt, kind, {}, refs.refs, refs.complete, now);
}

asio::awaitable<SyncResult<Bytes>> Node::chunk_plain(Id16 container, ChunkRef ref, std::optional<Id32> version) {
  const std::shared_ptr<Node> self = shared_from_this();
  VZ_CO_TRY_ASSIGN(std::optional<Bytes> local, local_chunk_plain(container, ref));
  if (local) co_return std::move(*local);

  const auto deadline = std::chrono::steady_clock::now() + config_.read_deadline;
  for (const Id32& source : sources_for(*this, container, version)) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= Duration::zero()) break;  // a source whose turn comes too late is not asked
    std::vector<Id32> ids{ref.id};
    auto fetched = co_await vz::with_timeout(left, fetch_from_peer(self, source, container, std::move(ids)));
    // A source that fails, runs out of time or lacks the chunk is passed over without a word.
    if (!fetched || !*fetched || (*fetched)->empty()) continue;
    const Bytes& bytes = (*fetched)->front().second;
    VZ_CO_TRY(primary_->put_chunk(container, ref.id, bytes, static_cast<std::int64_t>(now_ms())));
    if (version) VZ_CO_TRY(note_local_version(container, *version));
    co_return decrypt(container, ref, bytes);
  }
  co_return vz::unexpected(SyncError::unavailable());
}

void Node::read_ahead(Id16 container, Id32 version, std::vector<ChunkRef> refs) {
  std::vector<Missing> list = coming().claim(*this, container, version, refs);
  if (list.empty()) return;
  // Detached: the reader does not wait for it, and it ends by itself when its rounds are over.
  auto task = vz::spawn(executor_, "read-ahead", read_ahead_task(shared_from_this(), container, std::move(list)));
  (void)task;
}

asio::awaitable<SyncResult<SharedRefs>> Node::data_refs(Id16 container, Id32 version, vz_meta::Content content) {
  const std::shared_ptr<Node> self = shared_from_this();
  if (SharedRefs local = data_refs_local(container, version, content)) co_return local;
  for (const ChunkRef& piece : std::get<vz_meta::Content::Indirect>(content.value).pieces) {
    auto plain = co_await chunk_plain(container, piece, version);
    // A piece that arrived intact but does not open leaves the list unassembled: judged below,
    // like every other way the list can fail to come together.
    if (!plain && plain.error().kind() != SyncError::Kind::Crypto) co_return vz::unexpected(plain.error());
  }
  if (SharedRefs fetched = data_refs_local(container, version, content)) co_return fetched;
  co_return vz::unexpected(SyncError::unavailable());
}

asio::awaitable<SyncResult<Bytes>> Node::read_version(Id16 container, Id32 version) {
  Bytes out;
  auto append = [&out](Bytes plain) { out.insert(out.end(), plain.begin(), plain.end()); };
  VZ_CO_TRY(co_await each_chunk(shared_from_this(), container, version, append));
  co_return out;
}

asio::awaitable<SyncResult<bool>> Node::verify_version(Id16 container, Id32 version) {
  // Hashed as it arrives: a large file never sits in memory whole.
  vz_crypto::Blake3Stream hash;
  auto feed = [&hash](Bytes plain) { hash.update(plain); };
  VZ_CO_TRY_ASSIGN(const vz_meta::Entry entry, co_await each_chunk(shared_from_this(), container, version, feed));
  co_return hash.digest() == entry.content_hash;
}

}  // namespace vz_sync
