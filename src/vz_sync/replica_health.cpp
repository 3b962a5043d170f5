// Container health: enough durable copies in enough places, every pinned store complete, verified
// and with room, none lagging beyond its limit; and the warnings of lagging and full stores.
#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "vz/fatal.hpp"
#include "vz/hex.hpp"
#include "vz_sync/node.hpp"

namespace vz_sync {
namespace {

using vz_meta::Mode;

// What the file pass finds.
struct FilePass {
  // Counts just the files the pass judges: those whose winner is a put, not a directory and not
  // empty.
  std::uint64_t files = 0;
  // A path is in at most one of the first two lists, since too few copies hides too few locations;
  // `at_risk` is filled independently of both.
  std::vector<std::string> under_replicated, under_located, at_risk;
  std::uint64_t min_copies = 0, min_locations = 0;
};

// Judges each file by its winning version: durable copies and their locations against the
// container's targets, then copies of whatever kind for the risk list.
FilePass file_pass(const Holders& h, const vz_meta::ContainerInfo& info, const vz_meta::ContainerFold& fold) {
  FilePass out;
  // Start at the maximum so the first judged file sets them. They are copied to the result only if
  // a file was judged; otherwise it keeps its zeros.
  std::uint64_t min_copies = UINT64_MAX, min_locations = UINT64_MAX;
  std::vector<vz_meta::FileId> files;
  for (const auto& [file, view] : fold.views()) files.push_back(file);
  // Sorting by file id gives the path lists a fixed order, whatever order the views come in.
  std::sort(files.begin(), files.end());
  for (const vz_meta::FileId& file : files) {
    const vz_meta::Version* w = fold.winner(file);
    const auto* put = w == nullptr ? nullptr : w->body.put();
    // A deleted file has no put, and directories and empty files have no content whose copies
    // could be counted.
    if (put == nullptr || put->entry.kind.get_if<vz_meta::EntryKind::Directory>() != nullptr || put->entry.size == 0)
      continue;
    // No store is excluded, so no state is turned down for predating a settings change; `true`
    // marks the version as current, which skips the history policy checks.
    const std::vector<Id16> durable = h.durable(info.id, w->id, std::nullopt, true);
    const std::uint64_t locations = h.distinct_locations(durable);
    const std::string path = fold.path_of(file).value_or("");
    min_copies = std::min<std::uint64_t>(min_copies, durable.size());
    min_locations = std::min(min_locations, locations);
    // With targets of 3 copies and 2 locations, a file with 2 copies in 1 place is listed as
    // under-replicated alone; with 3 copies in 1 place it is under-located.
    if (durable.size() < info.options.target_copies) {
      out.under_replicated.push_back(path);
    } else if (locations < info.options.target_locations) {
      out.under_located.push_back(path);
    }
    // Cached and unconfirmed copies count here too. One durable and one cached copy are enough to
    // stay off this list, while a single durable copy is at risk even when the target is 1.
    if (h.copies(info.id, w->id).size() < 2) out.at_risk.push_back(path);
    ++out.files;
  }
  if (out.files > 0) {
    out.min_copies = min_copies;
    out.min_locations = min_locations;
  }
  return out;
}

std::string hex(std::span<const std::uint8_t> id) { return vz::to_hex(id); }

// The per-store conditions of the pinned stores; the pinned stores themselves and whether one of
// them keeps the container's whole history.
void pinned_store_pass(Node& node, const vz_meta::Meta& meta, const Holders& h, const vz_meta::ContainerInfo& info,
                       std::set<Health>& conditions, std::vector<Id16>& pinned, bool& keeps) {
  const vz_meta::ZarnState& zarn = meta.state();
  for (const vz_meta::StoreInfo* s : eligible_stores(zarn)) {
    const vz_meta::StoreContainerSettings settings = zarn.settings(s->id, info.id);
    if (settings.mode != Mode::Pinned) continue;
    // Added before the state is looked at: the caller checks the configuration, and a pinned store
    // counts for that even if it has never reported.
    pinned.push_back(s->id);
    if (keeps_history(zarn.effective_history(s->id, info.id), info.options.history)) keeps = true;
    const vz_meta::SignedReplicaState* signed_state = h.state_of(s->id, info.id);
    // Without a state there is nothing to judge scrubs, space or completeness by, so Syncing is
    // the one condition the store can raise.
    if (signed_state == nullptr) {
      conditions.insert(Health::Syncing);
      continue;
    }
    const vz_meta::ReplicaState& st = signed_state->state;
    if (!st.complete || !st.history_complete) conditions.insert(Health::Syncing);
    if (st.scrub_unrepaired != 0) conditions.insert(Health::Integrity);
    // Lack of space reaches the state as error text, not as a flag, so this prefix must stay in
    // step with the text that is published.
    if (st.error && st.error->starts_with("low space")) conditions.insert(Health::LowSpace);
    // The interval runs from the latest of last scrub, container creation and assignment. A store
    // assigned today to an old container thus gets a full interval before it counts as unverified.
    std::uint64_t reference = std::max(st.last_scrub_ms, info.created.hlc.ms());
    if (settings.assigned) reference = std::max(reference, settings.assigned->ms());
    const std::uint64_t now = node.now_ms();
    // Clamped at zero because the reference may come from another device whose clock is ahead; the
    // unsigned difference would otherwise wrap to a huge age.
    const std::uint64_t since = now > reference ? now - reference : 0;
    // Strictly more than the interval: with 1 day, exactly `kDayMs` still passes and one
    // millisecond more does not.
    if (since > std::uint64_t{s->scrub_interval_days} * kDayMs) conditions.insert(Health::Unverified);
  }
}


}  // namespace

std::string_view health_name(Health h) {
  switch (h) {
    case Health::Ok:
      return "ok";
    case Health::Syncing:
      return "syncing";
    case Health::Unverified:
      return "unverified";
    case Health::UnderLocated:
      return "under-located";
    case Health::UnderReplicated:
      return "under-replicated";
    case Health::Misconfigured:
      return "misconfigured";
    case Health::LowSpace:
      return "low-space";
    case Health::BackupOverdue:
      return "backup-overdue";
    case Health::AtRisk:
      return "at-risk";
    case Health::Integrity:
      return "integrity";
  }
  vz::fatal("health");
}

void to_json(nlohmann::json& j, Health h) { j = std::string(health_name(h)); }

void to_json(nlohmann::json& j, const BehindInfo& b) {
  j = nlohmann::json{{"store", b.store}, {"store_name", b.store_name}, {"days_behind", b.days_behind}, {"limit", b.limit}};
}

void to_json(nlohmann::json& j, const ContainerHealth& c) {
  j = nlohmann::json{{"container", c.container},         {"name", c.name},
                     {"conditions", c.conditions},       {"files", c.files},
                     {"under_replicated", c.under_replicated}, {"under_located", c.under_located},
                     {"at_risk", c.at_risk},             {"min_copies", c.min_copies},
                     {"min_locations", c.min_locations}, {"overdue", c.overdue}};
}

// Gathers conditions in three steps: the files, the pinned stores, then the lag report. The
// metadata lock is held throughout, so all three see the same fold and settings.
std::optional<ContainerHealth> Node::container_health(const Id16& container) {
  auto meta = lock_meta();
  const vz_meta::ContainerInfo* info = meta->state().container(container);
  if (info == nullptr) return std::nullopt;
  ContainerHealth out;
  out.container = container;
  out.name = info->options.name;
  std::set<Health> conditions;
  std::vector<Id16> pinned;
  bool keeps = false;
  {
    // One view serves both passes, so they judge the same states at the same time; `behind_report`
    // below looks the states up again itself.
    const Holders h = Holders::make(*this, *meta);
    // A container can be known without having a slot. Its file figures then stay zero, while its
    // stores and settings are still judged.
    if (const vz_meta::Slot* slot = meta->slot(container)) {
      FilePass files = file_pass(h, *info, slot->fold);
      out.files = files.files;
      out.min_copies = files.min_copies;
      out.min_locations = files.min_locations;
      out.under_replicated = std::move(files.under_replicated);
      out.under_located = std::move(files.under_located);
      out.at_risk = std::move(files.at_risk);
    }
    if (!out.under_replicated.empty()) conditions.insert(Health::UnderReplicated);
    if (!out.under_located.empty()) conditions.insert(Health::UnderLocated);
    if (!out.at_risk.empty()) conditions.insert(Health::AtRisk);
    pinned_store_pass(*this, *meta, h, *info, conditions, pinned, keeps);
    // Judges the settings, not the data: would the pinned stores meet the targets if all were
    // complete, and does at least one keep the full wanted history? One pinned store against a
    // target of 2 is misconfigured however complete it is.
    if (pinned.size() < info->options.target_copies || h.distinct_locations(pinned) < info->options.target_locations ||
        !keeps) {
      conditions.insert(Health::Misconfigured);
    }
  }
  // Stores that are merely due soon are dropped here; they show up as warnings, not as a health
  // condition.
  for (auto& [behind, overdue] : behind_report(*meta, container)) {
    if (overdue) out.overdue.push_back(std::move(behind));
  }
  if (!out.overdue.empty()) conditions.insert(Health::BackupOverdue);
  // Ok is added to an empty set alone, so it does not appear beside another condition.
  if (conditions.empty()) conditions.insert(Health::Ok);
  // The set hands the conditions over without duplicates and in the order of the enum's values,
  // which callers comparing lists depend on.
  out.conditions.assign(conditions.begin(), conditions.end());
  return out;
}

// The time from which the store lags: that of the oldest change it has not synced. Without a state
// it is the time of assignment. Nothing is returned when nothing is outstanding, or when there is
// neither a state nor an assignment.
std::optional<std::uint64_t> Node::behind_since(const vz_meta::Meta& meta, const Id16& store, const Id16& container) {
  // Copied out, so that nothing refers into the shared map once the callback has returned.
  std::optional<vz_meta::ReplicaState> state = replicas_.with([&](const ReplicaMap& m) {
    const auto it = m.find(StoreContainer{store, container});
    return it == m.end() ? std::nullopt : std::optional<vz_meta::ReplicaState>(it->second.state);
  });
  if (!state) {
    const auto assigned = meta.state().settings(store, container).assigned;
    return assigned ? std::optional<std::uint64_t>(assigned->ms()) : std::nullopt;
  }
  const vz_meta::Slot* slot = meta.slot(container);
  if (slot == nullptr) return std::nullopt;
  std::set<vz_meta::DeviceId> authors;
  for (const auto& [id, v] : slot->fold.versions()) authors.insert(v.author);
  std::optional<std::uint64_t> since;
  for (const vz_meta::DeviceId& author : authors) {
    // An author the state does not list stays at 0, so the search covers that author's changes
    // from the start.
    std::uint64_t synced = 0;
    for (const auto& [a, seq] : state->synced_seqs) {
      if (a == author) synced = seq;
    }
    const vz_meta::Version* first = slot->fold.first_change_after(author, synced);
    // The earliest over all authors wins: first missing changes at 500 from one author and 300
    // from another give 300.
    if (first != nullptr && (!since || first->hlc.ms() < *since)) since = first->hlc.ms();
  }
  return since;
}

// Pairs each lagging pinned store that has a limit with whether it is past it. Both container
// health and the warnings use it, so they agree on what overdue means.
std::vector<std::pair<BehindInfo, bool>> Node::behind_report(const vz_meta::Meta& meta, const Id16& container) {
  std::vector<std::pair<BehindInfo, bool>> out;
  const vz_meta::ZarnState& zarn = meta.state();
  for (const vz_meta::StoreInfo* s : eligible_stores(zarn)) {
    const vz_meta::StoreContainerSettings settings = zarn.settings(s->id, container);
    if (settings.mode != Mode::Pinned || !settings.max_behind_days) continue;
    const std::uint64_t limit = *settings.max_behind_days;
    const std::optional<std::uint64_t> start = behind_since(meta, s->id, container);
    if (!start) continue;
    const std::uint64_t now = now_ms();
    const std::uint64_t lag = now > *start ? now - *start : 0;
    const bool overdue = lag > limit * kDayMs;
    // Below 80 % of the limit nothing is said; from there to the limit itself it is due soon.
    if (!overdue && lag * 10 < limit * kDayMs * 8) continue;
    // Whole days, rounded down: with a limit of 10, a lag of 10 days and one millisecond is
    // overdue yet reads as 10 days behind.
    out.emplace_back(BehindInfo{s->id, zarn.store_name(s->id), lag / kDayMs, *settings.max_behind_days}, overdue);
  }
  return out;
}

void Node::check_warnings() {
  // Collected under the metadata lock and sent after the block has released it, so sending does
  // not happen with that lock held.
  std::vector<std::pair<std::string, Event>> warnings;
  {
    auto meta = lock_meta();
    for (const Id16& container : meta->loaded_containers()) {
      for (const auto& [b, overdue] : behind_report(*meta, container)) {
        // The flag is part of the key. When "due soon" turns into overdue the key is new, and the
        // warning goes out at once instead of waiting for the day to pass.
        std::string key = "behind:" + hex(b.store) + ":" + hex(container) + ":" + (overdue ? "true" : "false");
        Event event = overdue ? Event{Event::BackupOverdue{b.store, container, b.days_behind, b.limit}}
                              : Event{Event::BackupDueSoon{b.store, container, b.days_behind, b.limit}};
        warnings.emplace_back(std::move(key), std::move(event));
      }
    }
  }
  for (auto& [key, event] : warnings) warn_once(key, kDayMs, std::move(event));
  // A store has one status per container; the set reduces these to one warning per store.
  std::set<Id16> low;
  status_.with([&](const std::map<StoreContainer, StoreStatus>& m) {
    for (const auto& [key, s] : m) {
      if (s.low_space) low.insert(key.first);
    }
  });
  // Repeated hourly while space stays short, against daily for the lag warnings.
  for (const Id16& store : low) warn_once("low:" + hex(store), 3'600'000, Event{Event::LowSpace{store}});
}

}  // namespace vz_sync
