#include "vz_meta/zarn.hpp"

#include <algorithm>
#include <optional>

#include "vz_meta/envelope.hpp"

namespace vz_meta {

namespace {

// The removal a fork report proves: the forked device and the final seqs to record.
struct ForkFinding {
  Id32 device{};
  FinalSeqs final_seqs;
};

// Both envelopes decode, have one author, log and seq, differ, belong to zarn `zarn_id` and carry
// valid signatures. The forked log's final seq becomes the smaller of (seq - 1) and its listed value.
std::optional<ForkFinding> prove_fork(const Id32& zarn_id, const ZarnOp::ReportFork& op) {
  auto first = OpEnvelope::from_bytes(op.first);
  auto second = OpEnvelope::from_bytes(op.second);
  if (!first || !second) return std::nullopt;
  const OpEnvelope& a = *first;
  const OpEnvelope& b = *second;
  if (a.author != b.author || a.log != b.log || a.seq != b.seq) return std::nullopt;
  if (a.zarn_id != zarn_id || b.zarn_id != zarn_id) return std::nullopt;
  if (a.id() == b.id()) return std::nullopt;
  if (!a.verify_signature() || !b.verify_signature()) return std::nullopt;

  std::map<LogId, std::uint64_t> finals;
  for (const auto& [log, seq] : op.final_seqs) finals.insert_or_assign(log, seq);
  // A seq of 0 is no place in any chain; nothing of that log stays rather than everything.
  const std::uint64_t before_fork = a.seq == 0 ? 0 : a.seq - 1;
  auto it = finals.find(a.log);
  finals[a.log] = it == finals.end() ? before_fork : std::min(before_fork, it->second);
  return ForkFinding{a.author, FinalSeqs(finals.begin(), finals.end())};
}

// Applies the rules of one pass to one entry at a time.
class Pass {
 public:
  explicit Pass(ZarnState& state) : s_(state) {}

  // Whether the entry was applied.
  bool apply(const ZarnEntry& e, const FinalSeqLimits& limits);

 private:
  bool genesis(const ZarnEntry& e, const PlainOp::Genesis& g);
  bool op(const ZarnOp& op);

  bool on(const ZarnOp::AddDevice& o);
  bool on(const ZarnOp::RemoveDevice& o);
  bool on(const ZarnOp::RenameDevice& o);
  bool on(const ZarnOp::SetRole& o);
  bool on(const ZarnOp::ReportFork& o);
  bool on(const ZarnOp::CreateContainer& o);
  bool on(const ZarnOp::UpdateContainer& o);
  bool on(const ZarnOp::DeleteContainer& o);
  bool on(const ZarnOp::RestoreContainer& o);
  bool on(const ZarnOp::Grant& o);
  bool on(const ZarnOp::RevokeGrant& o);
  bool on(const ZarnOp::RequestGrant& o);
  bool on(const ZarnOp::RotateContainerKey& o);
  bool on(const ZarnOp::AddStore& o);
  bool on(const ZarnOp::UpdateStore& o);
  bool on(const ZarnOp::RemoveStore& o);
  bool on(const ZarnOp::SetStoreSettings& o);
  bool on(const ZarnOp::AddLocation& o);
  bool on(const ZarnOp::RemoveLocation& o);

  // Whether `device` is the only active admin, which may be neither removed nor demoted.
  bool last_admin(const DeviceState& device) const {
    return device.role == Role::Admin && s_.admin_count() == 1;
  }
  DeviceState* active(const Id32& id) {
    auto it = s_.devices.find(id);
    return it != s_.devices.end() && it->second.active() ? &it->second : nullptr;
  }
  ContainerInfo* container(const Id16& id) {
    auto it = s_.containers.find(id);
    return it != s_.containers.end() ? &it->second : nullptr;
  }

  ZarnState& s_;
  // The entry being applied: its stamp, author and rights.
  Stamp t_;
  Id32 author_{};
  bool admin_ = false;
};

bool Pass::apply(const ZarnEntry& e, const FinalSeqLimits& limits) {
  static const ZarnItem kUnopened{ZarnItem::Unopened{}};
  const ZarnItem& item = e.item ? *e.item : kUnopened;
  t_ = e.stamp();
  author_ = e.author;

  const auto* plain = std::get_if<ZarnItem::Plain>(&item.value);
  if (plain != nullptr) {
    if (const auto* g = plain->op.get_if<PlainOp::Genesis>()) return genesis(e, *g);
  }
  if (auto limit = limits.find(e.author); limit != limits.end() && e.seq > limit->second) return false;
  const DeviceState* me = active(e.author);
  if (me == nullptr) return false;
  admin_ = me->role == Role::Admin;

  if (plain != nullptr) {
    const auto& r = std::get<PlainOp::RotateZarnKey>(plain->op.value);
    if (!admin_ || std::uint64_t{r.epoch} != std::uint64_t{s_.zarn_epoch} + 1) return false;
    s_.zarn_epoch = r.epoch;
    return true;
  }
  if (const auto* o = std::get_if<ZarnItem::Op>(&item.value)) return op(o->op);
  return false;  // unopened
}

bool Pass::genesis(const ZarnEntry& e, const PlainOp::Genesis& g) {
  if (e.op_id != s_.zarn_id || e.seq != 1 || g.info.id != e.author || !s_.devices.empty()) return false;
  add_device(s_, g.info, Role::Admin, t_);
  return true;
}

bool Pass::op(const ZarnOp& op) {
  return std::visit([this](const auto& o) { return on(o); }, op.value);
}

// ---- Devices ----

bool Pass::on(const ZarnOp::AddDevice& o) {
  if (!admin_ || s_.devices.contains(o.info.id)) return false;
  add_device(s_, o.info, o.role, t_);
  return true;
}

bool Pass::on(const ZarnOp::RemoveDevice& o) {
  const DeviceState* d = active(o.device);
  if (!admin_ || d == nullptr || last_admin(*d)) return false;
  apply_removal(s_, o.device, t_, o.final_seqs, false);
  return true;
}

bool Pass::on(const ZarnOp::RenameDevice& o) {
  DeviceState* d = active(o.device);
  if (!(admin_ || o.device == author_) || d == nullptr) return false;
  d->info.name = o.name;
  return true;
}

bool Pass::on(const ZarnOp::SetRole& o) {
  DeviceState* d = active(o.device);
  if (!admin_ || d == nullptr || (o.role == Role::Member && last_admin(*d))) return false;
  d->role = o.role;
  return true;
}

bool Pass::on(const ZarnOp::ReportFork& o) {
  // The reporter needs no role: any active device may prove a fork.
  auto finding = prove_fork(s_.zarn_id, o);
  if (!finding) return false;
  const DeviceState* d = active(finding->device);
  if (d == nullptr || last_admin(*d)) return false;
  apply_removal(s_, finding->device, t_, finding->final_seqs, true);
  return true;
}

// ---- Containers ----

bool Pass::on(const ZarnOp::CreateContainer& o) {
  if (!admin_ || s_.containers.contains(o.id)) return false;
  s_.containers.emplace(o.id, ContainerInfo{o.id, ContainerOptions::created(o.name), author_, t_, std::nullopt, 0});
  s_.grants.insert_or_assign(GrantKey{o.id, author_}, GrantState{{GrantInterval{t_, std::nullopt}}, 0});
  return true;
}

bool Pass::on(const ZarnOp::UpdateContainer& o) {
  ContainerInfo* c = container(o.id);
  if (!admin_ || c == nullptr) return false;
  ContainerOptions& opt = c->options;
  if (o.name) opt.name = *o.name;
  if (o.target_copies) opt.target_copies = *o.target_copies;
  if (o.target_locations) opt.target_locations = *o.target_locations;
  if (o.history) opt.history = *o.history;
  if (o.history_copies) opt.history_copies = *o.history_copies;
  if (o.commit_mode) opt.commit_mode = *o.commit_mode;
  if (o.default_mode) opt.default_mode = *o.default_mode;
  return true;
}

bool Pass::on(const ZarnOp::DeleteContainer& o) {
  ContainerInfo* c = container(o.id);
  if (!admin_ || c == nullptr || c->deleted) return false;
  c->deleted = t_;
  return true;
}

bool Pass::on(const ZarnOp::RestoreContainer& o) {
  ContainerInfo* c = container(o.id);
  if (!admin_ || c == nullptr || !c->deleted) return false;
  c->deleted.reset();
  return true;
}

// ---- Grants and keys ----

bool Pass::on(const ZarnOp::Grant& o) {
  // Access is passed on by those who hold it; being an admin is neither needed nor enough.
  if (!s_.has_grant(o.container, author_) || active(o.device) == nullptr || container(o.container) == nullptr) {
    return false;
  }
  auto [it, created] = s_.grants.try_emplace(GrantKey{o.container, o.device}, GrantState{{}, o.epoch});
  GrantState& g = it->second;
  if (!g.open()) g.intervals.push_back(GrantInterval{t_, std::nullopt});
  g.epoch = std::max(g.epoch, o.epoch);
  std::erase_if(s_.requests,
                [&](const GrantRequest& r) { return r.container == o.container && r.device == o.device; });
  return true;
}

bool Pass::on(const ZarnOp::RevokeGrant& o) {
  if (!(admin_ || o.device == author_)) return false;
  auto it = s_.grants.find(GrantKey{o.container, o.device});
  if (it == s_.grants.end() || !it->second.open()) return false;
  it->second.intervals.back().end = t_;
  return true;
}

bool Pass::on(const ZarnOp::RequestGrant& o) {
  bool pending = std::any_of(s_.requests.begin(), s_.requests.end(), [&](const GrantRequest& r) {
    return r.container == o.container && r.device == author_;
  });
  if (pending || container(o.container) == nullptr || s_.has_grant(o.container, author_)) return false;
  s_.requests.push_back(GrantRequest{o.container, author_, t_.hlc});
  return true;
}

bool Pass::on(const ZarnOp::RotateContainerKey& o) {
  ContainerInfo* c = container(o.container);
  if (!s_.has_grant(o.container, author_) || c == nullptr) return false;
  if (std::uint64_t{o.epoch} != std::uint64_t{c->epoch} + 1) return false;
  c->epoch = o.epoch;
  return true;
}

// ---- Stores and locations ----

bool Pass::on(const ZarnOp::AddStore& o) {
  if (!admin_ || s_.stores.contains(o.id)) return false;
  s_.stores.emplace(o.id, StoreInfo{o.id, StoreKind{StoreKind::Removable{}}, o.name, std::nullopt, 30, 180, false});
  return true;
}

bool Pass::on(const ZarnOp::UpdateStore& o) {
  if (!(admin_ || o.id == builtin_store_id(author_))) return false;
  if (o.location && *o.location && !s_.locations.contains(**o.location)) return false;
  auto it = s_.stores.find(o.id);
  if (it == s_.stores.end() || it->second.removed) return false;
  StoreInfo& st = it->second;
  // A built-in store is shown by its device's name and has none of its own.
  if (o.name && st.builtin_device() == nullptr) st.name = *o.name;
  if (o.location) st.location = *o.location;
  if (o.scrub_interval_days) st.scrub_interval_days = *o.scrub_interval_days;
  if (o.presumed_lost_after_days) st.presumed_lost_after_days = *o.presumed_lost_after_days;
  return true;
}

bool Pass::on(const ZarnOp::RemoveStore& o) {
  auto it = s_.stores.find(o.id);
  if (!admin_ || it == s_.stores.end() || it->second.builtin_device() != nullptr || it->second.removed) {
    return false;
  }
  it->second.removed = true;
  return true;
}

bool Pass::on(const ZarnOp::SetStoreSettings& o) {
  if (!(admin_ || o.store == builtin_store_id(author_))) return false;
  auto st = s_.stores.find(o.store);
  if (st == s_.stores.end() || st->second.removed) return false;
  // A removable store is no cache, and where it keeps its files is its own business: nobody may
  // set either for it.
  if (st->second.builtin_device() == nullptr && ((o.mode && *o.mode == Mode::Online) || o.storage_path)) {
    return false;
  }
  if (container(o.container) == nullptr) return false;

  ExplicitSettings& e = s_.explicit_settings[SettingsKey{o.store, o.container}];
  if (o.mode) {
    e.mode = *o.mode;
    e.obligations_changed = t_.hlc;
    if (*o.mode != Mode::None && !e.assigned) e.assigned = t_.hlc;
  }
  if (o.cache_limit_bytes) e.cache_limit_bytes = *o.cache_limit_bytes;
  if (o.read_only) e.read_only = *o.read_only;
  if (o.max_behind_days) e.max_behind_days = *o.max_behind_days;
  if (o.storage_path) e.storage_path = *o.storage_path;
  if (o.history) {
    e.history = *o.history;
    e.obligations_changed = t_.hlc;
  }
  return true;
}

bool Pass::on(const ZarnOp::AddLocation& o) {
  if (!admin_) return false;
  s_.locations.insert_or_assign(o.id, o.name);
  return true;
}

bool Pass::on(const ZarnOp::RemoveLocation& o) {
  if (!admin_ || s_.locations.erase(o.id) == 0) return false;
  for (auto& [id, st] : s_.stores) {
    if (st.location == o.id) st.location.reset();
  }
  return true;
}

// The limits a state implies: every removed device with its zarn-log final seq.
FinalSeqLimits limits_of(const ZarnState& state) {
  FinalSeqLimits out;
  for (const auto& [id, d] : state.devices) {
    if (d.removed) out.emplace(id, d.removed->final_seq(LogId::zarn()));
  }
  return out;
}

// Whether folding with `next` would skip exactly the entries that folding with `used` skipped. The
// pass is a function of the entries and of those skip decisions alone, so it would then give the
// same state again, and the refold can be saved: the loop would stop right after it anyway.
bool same_skips(std::span<const ZarnEntry> entries, const FinalSeqLimits& used, const FinalSeqLimits& next) {
  auto skipped = [](const FinalSeqLimits& limits, const ZarnEntry& e) {
    auto it = limits.find(e.author);
    return it != limits.end() && e.seq > it->second;
  };
  return std::all_of(entries.begin(), entries.end(),
                     [&](const ZarnEntry& e) { return skipped(used, e) == skipped(next, e); });
}

constexpr int kMaxRefolds = 8;

}  // namespace

void add_device(ZarnState& state, const DeviceInfo& info, Role role, const Stamp& stamp) {
  state.devices.insert_or_assign(info.id, DeviceState{info, role, stamp, std::nullopt});
  if (info.kind.get_if<DeviceKind::Physical>() != nullptr) {
    Id16 store = builtin_store_id(info.id);
    state.stores.insert_or_assign(
        store, StoreInfo{store, StoreKind{StoreKind::Builtin{info.id}}, std::nullopt, std::nullopt, 30, 30, false});
  }
}

void apply_removal(ZarnState& state, const Id32& device, const Stamp& stamp, const FinalSeqs& final_seqs,
                   bool forked) {
  for (auto& [key, g] : state.grants) {
    if (key.second == device && g.open()) g.intervals.back().end = stamp;
  }
  if (auto d = state.devices.find(device); d != state.devices.end()) {
    Removal r{stamp, {}, forked};
    for (const auto& [log, seq] : final_seqs) r.final_seqs.insert_or_assign(log, seq);
    d->second.removed = std::move(r);
  }
  if (auto s = state.stores.find(builtin_store_id(device)); s != state.stores.end()) s->second.removed = true;
}

ZarnState fold_once(const Id32& zarn_id, std::span<const ZarnEntry> sorted, const FinalSeqLimits& limits) {
  ZarnState state = ZarnState::empty(zarn_id);
  Pass pass(state);
  for (const ZarnEntry& e : sorted) {
    state.latest = std::max(state.latest, e.hlc);
    if (pass.apply(e, limits)) state.applied.insert(e.op_id);
  }
  return state;
}

ZarnState fold_zarn(const Id32& zarn_id, std::span<const ZarnEntry> entries) {
  std::vector<ZarnEntry> sorted(entries.begin(), entries.end());
  std::stable_sort(sorted.begin(), sorted.end(), [](const ZarnEntry& a, const ZarnEntry& b) {
    if (a.hlc != b.hlc) return a.hlc < b.hlc;
    if (a.author != b.author) return a.author < b.author;
    return a.op_id < b.op_id;
  });
  FinalSeqLimits used;
  ZarnState state = fold_once(zarn_id, sorted, used);
  // Dropping a removed device's operations beyond its final seq can change what later operations
  // were allowed to do, and so the removals themselves; fold again until the limits settle.
  for (int i = 0; i < kMaxRefolds; ++i) {
    FinalSeqLimits limits = limits_of(state);
    if (limits == used || same_skips(sorted, used, limits)) break;
    used = std::move(limits);
    state = fold_once(zarn_id, sorted, used);
  }
  return state;
}

}  // namespace vz_meta
