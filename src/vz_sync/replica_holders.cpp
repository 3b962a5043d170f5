// Copy counting: which stores hold a version, which of them durably, and whether a store may drop
// its copy.
#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "vz/fatal.hpp"
#include "vz_sync/node.hpp"
#include "vz_sync/replica.hpp"

namespace vz_sync {
namespace {

using vz_meta::Mode;

// History held by a state: kept by its policy at its own time and position.
bool history_held(const vz_meta::ReplicaState& state, const vz_meta::ContainerFold& fold, const vz_meta::Version& v) {
  // An incomplete history proves nothing about a single old version, so the answer is no even
  // though the store might have it.
  if (!state.history_complete || !fold.is_committed(v.id)) return false;
  const auto previous = fold.previous_versions(v.file);
  const auto at = std::find_if(previous.begin(), previous.end(), [&](const vz_meta::Version* p) { return p->id == v.id; });
  if (at == previous.end()) return false;
  // The index among the file's previous versions, counted from 0: with `max_versions` of 3,
  // positions 0 to 2 are held and 3 is not.
  const auto position = static_cast<std::uint64_t>(at - previous.begin());
  const std::uint64_t state_ms = state.hlc.ms();
  const std::optional<vz_meta::Hlc> superseded = fold.superseded_at(v.id);
  // Age is taken at the time of the state, not now, because the state can vouch just for what its
  // policy kept then. Superseded at 1000 and reported at 1500 gives 500; a supersession later than
  // the state gives 0.
  const std::uint64_t age = !superseded ? state_ms : (state_ms > superseded->ms() ? state_ms - superseded->ms() : 0);
  // Both limits must be met: passing the count still leaves the age test below, which includes the
  // exact limit.
  if (state.history.max_versions && position >= *state.history.max_versions) return false;
  if (state.history.max_age_days) return age <= std::uint64_t{*state.history.max_age_days} * kDayMs;
  return true;
}

}  // namespace

// A log position stands for all of an author's versions up to it: position 7 covers sequence 5 but
// not 8. An author missing from the list means nothing of theirs was received.
bool state_covers(const vz_meta::AuthorSeqs& log_seqs, const vz_meta::Version& v) {
  for (const auto& [author, seq] : log_seqs) {
    if (author == v.author) return seq >= v.seq;
  }
  return false;
}

std::string_view copy_kind_name(CopyKind kind) {
  switch (kind) {
    case CopyKind::Durable:
      return "durable";
    case CopyKind::Cached:
      return "cached";
    case CopyKind::Unconfirmed:
      return "unconfirmed";
  }
  vz::fatal("copy kind");
}

void to_json(nlohmann::json& j, CopyKind kind) { j = std::string(copy_kind_name(kind)); }

// The stores that count at all: not removed and, if built into a device, that device still active.
// The pointers go into `zarn.stores`, so they hold as long as that state is not changed.
std::vector<const vz_meta::StoreInfo*> eligible_stores(const vz_meta::ZarnState& zarn) {
  std::vector<const vz_meta::StoreInfo*> out;
  for (const auto& [id, info] : zarn.stores) {
    if (info.removed) continue;
    if (const vz_meta::Id32* device = info.builtin_device()) {
      if (zarn.active_device(*device) == nullptr) continue;
    }
    out.push_back(&info);
  }
  return out;
}

// Whether policy `p` keeps at least what `h` asks for, limit by limit. No limit in `p` satisfies
// everything; a limit of 10 satisfies 5, but neither 20 nor an unlimited `h`.
bool keeps_history(const vz_meta::HistoryPolicy& p, const vz_meta::HistoryPolicy& h) {
  const auto keeps = [](const std::optional<std::uint32_t>& mine, const std::optional<std::uint32_t>& theirs) {
    return !mine || (theirs && *theirs <= *mine);
  };
  return keeps(p.max_versions, h.max_versions) && keeps(p.max_age_days, h.max_age_days);
}

std::uint64_t state_age_ms(const vz_meta::ReplicaState& state, std::uint64_t now_ms) {
  const std::uint64_t ms = state.hlc.ms();
  // A state stamped ahead of this clock has age 0 instead of wrapping around.
  return now_ms > ms ? now_ms - ms : 0;
}

// Works out from a state alone whether its store holds the version, by replaying what the host
// knew then: a file listed explicitly, a head at that time, or history its policy kept.
bool store_has(const vz_meta::ReplicaState& state, const vz_meta::ContainerFold& fold, const vz_meta::Version& v) {
  if (!state_covers(state.log_seqs, v)) return false;
  // Checked before completeness, so a store that is still syncing, or has no full copy of the
  // container, is credited with the files it names.
  for (const auto& [file, version] : state.extra_files) {
    if (file == v.file && version == v.id) return true;
  }
  if (!v.is_live()) return false;
  const auto superseders = fold.superseders_of(v.id);
  // A head from the host's point of view: if the version has sequence 5, its successor 8, and the
  // state reaches 7, the host still had it as current, even though it is history here.
  const bool was_head = std::none_of(superseders.begin(), superseders.end(),
                                     [&](const vz_meta::Version* s) { return state_covers(state.log_seqs, *s); });
  if (was_head) return state.complete;
  return history_held(state, fold, v);
}

// ---- the view ----

Holders::Holders(Node& node, const vz_meta::Meta& meta, ReplicaMap states, std::vector<std::shared_ptr<StoreCtx>> locals,
                 std::uint64_t now_ms, std::uint64_t grace_ms)
    : node_(&node),
      meta_(&meta),
      states_(std::move(states)),
      locals_(std::move(locals)),
      now_ms_(now_ms),
      grace_ms_(grace_ms) {}

// States, local stores and time are taken once, so all answers of one view refer to the same
// moment. Make a new view to see later changes.
Holders Holders::make(Node& node, const vz_meta::Meta& meta) {
  return Holders(node, meta, node.replica_states(), node.local_stores(), node.now_ms(), node.config().holding_grace_ms);
}

// The pointer leads into this view's own copy of the states and is valid no longer than the view.
const vz_meta::SignedReplicaState* Holders::state_of(const Id16& store, const Id16& container) const {
  const auto it = states_.find(StoreContainer{store, container});
  return it == states_.end() ? nullptr : &it->second;
}

bool Holders::fresh(const vz_meta::ReplicaState& state) const {
  const vz_meta::StoreInfo* info = meta_->state().store(state.store);
  // A store missing from the metadata gets a window of 0, so its state counts as fresh just while
  // its age is 0.
  const std::uint64_t window = info == nullptr ? 0 : std::uint64_t{info->presumed_lost_after_days} * kDayMs;
  return state_age_ms(state, now_ms_) <= window;
}

const vz_meta::ContainerFold* Holders::fold_of(const Id16& container) const {
  const vz_meta::Slot* slot = meta_->slot(container);
  return slot == nullptr ? nullptr : &slot->fold;
}

// Three answers: yes, no, or nothing when this device cannot tell by looking. Callers fall back to
// the published state in the last case, so "no" and "nothing" must stay distinct.
std::optional<bool> Holders::local_has(const Id16& store, const Id16& container, const Id32& version) const {
  const vz_meta::ContainerFold* fold = fold_of(container);
  const vz_meta::Version* v = fold == nullptr ? nullptr : fold->version(version);
  if (v == nullptr) return std::nullopt;
  return local_has_version(store, container, *v);
}

std::optional<bool> Holders::local_has_version(const Id16& store, const Id16& container,
                                               const vz_meta::Version& v) const {
  const auto local = std::find_if(locals_.begin(), locals_.end(), [&](const auto& s) { return s->store_id() == store; });
  if (local == locals_.end()) return std::nullopt;
  const auto* put = v.body.put();
  if (put == nullptr) return std::nullopt;
  const VersionRefs refs = node_->version_refs(*meta_, container, v.id, put->entry.content);
  // If not all references of the version are known, the store cannot be shown to have everything,
  // so the answer is no.
  return refs.complete && (*local)->has_all(container, refs.refs);
}

// Lists each eligible store that holds the version, with the kind of copy. The chunks of a local
// store are looked at directly; other stores are judged by their last state.
std::vector<std::pair<Id16, CopyKind>> Holders::copies(const Id16& container, const Id32& version) const {
  std::vector<std::pair<Id16, CopyKind>> out;
  const vz_meta::ContainerFold* fold = fold_of(container);
  const vz_meta::Version* v = fold == nullptr ? nullptr : fold->version(version);
  if (v == nullptr) return out;
  const vz_meta::ZarnState& zarn = meta_->state();
  for (const vz_meta::StoreInfo* s : eligible_stores(zarn)) {
    const std::optional<bool> local = local_has_version(s->id, container, *v);
    // A local answer is final: a store found to lack chunks gets no entry, even if its published
    // state claims the version.
    if (local.has_value()) {
      if (*local) {
        const bool pinned = zarn.settings(s->id, container).mode == Mode::Pinned;
        out.emplace_back(s->id, pinned ? CopyKind::Durable : CopyKind::Cached);
      }
      continue;
    }
    const vz_meta::SignedReplicaState* state = state_of(s->id, container);
    if (state == nullptr || !store_has(state->state, *fold, *v)) continue;
    // Age is tested before mode, so an old state yields an unconfirmed copy whether the store was
    // pinned or not.
    if (!fresh(state->state)) {
      out.emplace_back(s->id, CopyKind::Unconfirmed);
    } else {
      // Uses the mode the store itself reported, which may trail the settings.
      out.emplace_back(s->id, state->state.mode == Mode::Pinned ? CopyKind::Durable : CopyKind::Cached);
    }
  }
  return out;
}

// Stricter than `copies`: the store must be pinned in the current settings and, when judged by its
// state, pinned there too, with the state fresh and newer than `changed`.
bool Holders::counts_durably(const vz_meta::StoreInfo& s, const Id16& container, const vz_meta::ContainerFold& fold,
                             const vz_meta::Version& v, const std::optional<vz_meta::Hlc>& changed, bool head) const {
  const vz_meta::ZarnState& zarn = meta_->state();
  if (zarn.settings(s.id, container).mode != Mode::Pinned) return false;
  const vz_meta::SignedReplicaState* state = state_of(s.id, container);
  if (!head) {
    // Relies on the container being known; `durable` checks that before calling.
    const vz_meta::HistoryPolicy& wanted = zarn.container(container)->options.history;
    // A superseded version counts if both the policy the store last reported and the one now set
    // keep the wanted history. Otherwise the store may already have dropped it, or soon will.
    if (state != nullptr && !keeps_history(state->state.history, wanted)) return false;
    if (!keeps_history(zarn.effective_history(s.id, container), wanted)) return false;
  }
  if (const std::optional<bool> local = local_has_version(s.id, container, v)) return *local;
  if (state == nullptr) return false;
  const vz_meta::ReplicaState& st = state->state;
  if (st.mode != Mode::Pinned || !fresh(st)) return false;
  // A state from before the excluded store's obligations changed does not count, nor does one with
  // the same stamp; the holder has to have reported since.
  if (changed && !(st.hlc > *changed)) return false;
  return store_has(st, fold, v);
}

// With `exclude` set the question becomes who else holds the version: that store is left out, and
// the others must have reported after its obligations last changed.
std::vector<Id16> Holders::durable(const Id16& container, const Id32& version, const std::optional<Id16>& exclude,
                                   bool head) const {
  std::vector<Id16> out;
  const vz_meta::ZarnState& zarn = meta_->state();
  const vz_meta::ContainerFold* fold = fold_of(container);
  const vz_meta::Version* v = fold == nullptr ? nullptr : fold->version(version);
  if (v == nullptr || zarn.container(container) == nullptr) return out;
  std::optional<vz_meta::Hlc> changed;
  if (exclude) changed = zarn.settings(*exclude, container).obligations_changed;
  for (const vz_meta::StoreInfo* s : eligible_stores(zarn)) {
    if (exclude && s->id == *exclude) continue;
    if (counts_durably(*s, container, *fold, *v, changed, head)) out.push_back(s->id);
  }
  return out;
}

// Stores without a location, and unknown ones, share a single empty entry: two at one location
// plus two with none make 2.
std::uint64_t Holders::distinct_locations(const std::vector<Id16>& stores) const {
  std::set<std::optional<Id16>> seen;
  for (const Id16& id : stores) {
    const vz_meta::StoreInfo* info = meta_->state().store(id);
    seen.insert(info == nullptr ? std::nullopt : info->location);
  }
  return seen.size();
}

// Whether the store can let go of the version because enough other stores hold it durably. It
// changes nothing itself; the answer reflects the states and the time this view was made with.
bool Holders::may_drop(const Id16& store, const Id16& container, const Id32& version, bool head) const {
  const vz_meta::ZarnState& zarn = meta_->state();
  const vz_meta::ContainerInfo* info = zarn.container(container);
  // A container that is not known sets no targets, so nothing holds the copy back.
  if (info == nullptr) return true;
  if (const auto changed = zarn.settings(store, container).obligations_changed) {
    // For the grace period after a change nothing may go, which leaves time for states to arrive.
    // Changed at 1000 with a grace of 500, dropping is refused up to 1499 and judged by copies
    // from 1500.
    if (now_ms_ < changed->ms() + grace_ms_) return false;
  }
  const std::vector<Id16> others = durable(container, version, store, head);
  // A superseded version needs just `history_copies` others; the location target applies to
  // current versions alone.
  if (!head) return others.size() >= info->options.history_copies;
  return others.size() >= info->options.target_copies && distinct_locations(others) >= info->options.target_locations;
}

}  // namespace vz_sync
