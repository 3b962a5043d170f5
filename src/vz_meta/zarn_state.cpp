/*
 * Answers questions about a folded state by looking into its maps; the queries read the state and
 * never change it. They build on one another: settings asks has_grant, which asks active_device,
 * and effective_history starts from settings. Removed devices and stores and deleted containers
 * stay in the maps, so finding an entry does not mean it is live, and each query decides for
 * itself which it accepts. Returned pointers point into the state and last only as long as the
 * entry they refer to.
 */
#include "vz_meta/zarn_state.hpp"

#include <span>

#include "vz/hex.hpp"

namespace vz_meta {

namespace {

// The fallback name of something unknown or unnamed: its first 4 id bytes as 8 hex digits.
template <std::size_t N>
std::string short_hex(const std::array<std::uint8_t, N>& id) {
  // N is not checked, so an id type used here needs at least 4 bytes.
  return vz::to_hex(std::span<const std::uint8_t>(id.data(), 4));
}

// The grant entries of one container: a range of the (container, device) map.
template <class Map>
auto grants_of(const Map& grants, const Id16& container) {
  // Keys sort by container first and device second, so starting at the lowest device id finds the
  // container's first entry and the rest follow it directly. A container without entries gives an
  // empty range.
  auto first = grants.lower_bound(GrantKey{container, Id32{}});
  auto last = first;
  while (last != grants.end() && last->first.first == container) ++last;
  return std::pair{first, last};
}

}  // namespace

std::uint64_t Removal::final_seq(const LogId& log) const {
  auto it = final_seqs.find(log);
  return it == final_seqs.end() ? 0 : it->second;
}

// The other options keep the member defaults from the header, so changing a default there also
// changes the blob of a new container.
ContainerOptions ContainerOptions::created(std::string name) {
  ContainerOptions o;
  o.name = std::move(name);
  return o;
}

const Id32* StoreInfo::builtin_device() const {
  const auto* b = kind.get_if<StoreKind::Builtin>();
  return b ? &b->device : nullptr;
}

ZarnState ZarnState::empty(const Id32& zarn_id) {
  ZarnState s;
  s.zarn_id = zarn_id;
  return s;
}

// ---- Names ----

std::string ZarnState::store_name(const Id16& id) const {
  // Reads the map directly instead of calling store(), so a removed store still has its name.
  auto it = stores.find(id);
  if (it == stores.end()) return short_hex(id);
  const StoreInfo& s = it->second;
  if (const Id32* device = s.builtin_device()) {
    auto d = devices.find(*device);
    return d != devices.end() ? d->second.info.name : short_hex(*device);
  }
  return s.name ? *s.name : short_hex(id);
}

// Compares computed display names: a built-in store is found by its device's current name, an
// unnamed removable one by its 8 hex digits.
const StoreInfo* ZarnState::store_by_name(std::string_view name) const {
  for (const auto& [id, s] : stores) {
    if (!s.removed && store_name(id) == name) return &s;
  }
  return nullptr;
}

std::string ZarnState::device_name(const Id32& device) const {
  auto it = devices.find(device);
  return it != devices.end() ? it->second.info.name : short_hex(device);
}

// ---- Devices ----

std::size_t ZarnState::admin_count() const {
  std::size_t n = 0;
  for (const auto& [id, d] : devices) {
    if (d.active() && d.role == Role::Admin) ++n;
  }
  return n;
}

bool ZarnState::is_admin(const Id32& device) const {
  // Going through active_device denies a removed device, whatever role its entry still carries.
  const DeviceState* d = active_device(device);
  return d != nullptr && d->role == Role::Admin;
}

const DeviceState* ZarnState::active_device(const Id32& device) const {
  auto it = devices.find(device);
  return it != devices.end() && it->second.active() ? &it->second : nullptr;
}

const DeviceState* ZarnState::recovery_device(const Id16& store) const {
  for (const auto& [id, d] : devices) {
    const auto* r = d.info.kind.get_if<DeviceKind::Recovery>();
    if (d.active() && r != nullptr && r->store == store) return &d;
  }
  return nullptr;
}

std::vector<const DeviceState*> ZarnState::active_physical() const {
  std::vector<const DeviceState*> out;
  for (const auto& [id, d] : devices) {
    if (d.active() && d.physical()) out.push_back(&d);
  }
  return out;
}

// ---- Containers and stores ----

const StoreInfo* ZarnState::store(const Id16& id) const {
  auto it = stores.find(id);
  return it != stores.end() && !it->second.removed ? &it->second : nullptr;
}

// Unlike store(), this does not filter: a caller that needs a live container must check `deleted`
// itself, as settings does.
const ContainerInfo* ZarnState::container(const Id16& id) const {
  auto it = containers.find(id);
  return it != containers.end() ? &it->second : nullptr;
}

std::vector<const ContainerInfo*> ZarnState::live_containers() const {
  std::vector<const ContainerInfo*> out;
  for (const auto& [id, c] : containers) {
    if (!c.deleted) out.push_back(&c);
  }
  return out;
}

std::vector<const StoreInfo*> ZarnState::live_stores() const {
  std::vector<const StoreInfo*> out;
  for (const auto& [id, s] : stores) {
    if (!s.removed) out.push_back(&s);
  }
  return out;
}

// ---- Grants ----

bool ZarnState::has_grant(const Id16& container, const Id32& device) const {
  // An open interval is not enough: a removed device holds no grant even if its last interval has
  // no end.
  if (active_device(device) == nullptr) return false;
  auto it = grants.find(GrantKey{container, device});
  return it != grants.end() && it->second.open();
}

std::vector<Id32> ZarnState::grant_holders(const Id16& container) const {
  std::vector<Id32> out;
  auto [first, last] = grants_of(grants, container);
  for (auto it = first; it != last; ++it) {
    // The same two conditions as in has_grant; keep them in step. Map order makes the result
    // ascending.
    if (it->second.open() && active_device(it->first.second) != nullptr) out.push_back(it->first.second);
  }
  return out;
}

// Judges the operation at its own stamp, so one made before a revocation or by a device removed
// since can still stand. Current activity is therefore not required, unlike in has_grant.
bool ZarnState::authorises_file_op(const Id16& container, const Id32& author, std::uint64_t seq,
                                   const Stamp& stamp) const {
  const ContainerInfo* c = this->container(container);
  if (c == nullptr) return false;
  // An operation stamped exactly at the deletion still counts.
  if (c->deleted && *c->deleted < stamp) return false;
  auto d = devices.find(author);
  if (d == devices.end()) return false;
  if (d->second.removed) {
    const auto& finals = d->second.removed->final_seqs;
    auto f = finals.find(LogId::container(container));
    // With a final seq of 7, seq 7 passes and seq 8 does not; a log that is not listed refuses
    // every seq.
    if (f == finals.end() || seq > f->second) return false;
  }
  auto g = grants.find(GrantKey{container, author});
  if (g == grants.end()) return false;
  for (const GrantInterval& i : g->second.intervals) {
    if (i.start <= stamp && (!i.end || stamp < *i.end)) return true;
  }
  return false;
}

// Encodes what authorises_file_op reads for the container, so a new input there must be added here
// too. An unknown container without grants yields no bytes.
Bytes ZarnState::auth_fingerprint(const Id16& container) const {
  Encoder e;
  if (const ContainerInfo* c = this->container(container)) e.put(c->deleted);
  auto [first, last] = grants_of(grants, container);
  for (auto it = first; it != last; ++it) {
    const Id32& device = it->first.second;
    e.put(device);
    e.put(it->second.intervals);
    auto d = devices.find(device);
    if (d != devices.end() && d->second.removed) {
      const auto& finals = d->second.removed->final_seqs;
      auto f = finals.find(LogId::container(container));
      // Absent and 0 must encode differently: without an entry every seq is refused, while a final
      // seq of 0 still lets seq 0 through.
      e.put(f == finals.end() ? std::optional<std::uint64_t>() : std::optional<std::uint64_t>(f->second));
    }
  }
  return std::move(e).take();
}

// ---- Settings ----

StoreContainerSettings ZarnState::settings(const Id16& store_id, const Id16& container_id) const {
  StoreContainerSettings out;
  const ExplicitSettings* e = nullptr;
  if (auto it = explicit_settings.find(SettingsKey{store_id, container_id}); it != explicit_settings.end()) {
    e = &it->second;
  }
  // Not filtered by removal: a removed removable store keeps its limit below and loses only its
  // mode.
  auto s = stores.find(store_id);
  const StoreInfo* known_store = s != stores.end() ? &s->second : nullptr;
  const ContainerInfo* c = container(container_id);

  if (e != nullptr) {
    if (e->cache_limit_bytes) out.cache_limit_bytes = *e->cache_limit_bytes;
    if (e->read_only) out.read_only = *e->read_only;
    if (e->storage_path) out.storage_path = *e->storage_path;
    if (e->history) out.history = *e->history;
    out.assigned = e->assigned;
    out.obligations_changed = e->obligations_changed;
  }
  // The outer optional says whether a limit was ever set, the inner one holds it. An explicit "no
  // limit" therefore takes this branch and is not replaced by the 30-day default.
  if (e != nullptr && e->max_behind_days) {
    out.max_behind_days = *e->max_behind_days;
  } else if (known_store != nullptr && known_store->builtin_device() == nullptr) {
    out.max_behind_days = kDefaultMaxBehindDays;
  }

  // Whether a built-in store's device may read the container at all.
  bool builtin_reader = false;
  if (known_store != nullptr) {
    if (const Id32* device = known_store->builtin_device()) builtin_reader = has_grant(container_id, *device);
  }
  // Only a built-in store whose device holds a grant takes the container's default mode; a
  // removable store stays at None until a mode is set.
  Mode default_mode = (builtin_reader && c != nullptr) ? c->options.default_mode : Mode::None;
  Mode m = (e != nullptr && e->mode) ? *e->mode : default_mode;

  // Applied last so that it overrides even an explicit mode. Pinned on a built-in store without a
  // grant gives None, but the stored value is untouched and takes effect once the grant is open.
  bool may_hold = known_store != nullptr && !known_store->removed && c != nullptr && !c->deleted &&
                  (known_store->builtin_device() == nullptr || builtin_reader);
  out.mode = may_hold ? m : Mode::None;
  return out;
}

HistoryPolicy ZarnState::effective_history(const Id16& store_id, const Id16& container_id) const {
  StoreContainerSettings s = settings(store_id, container_id);
  if (const auto* custom = s.history.get_if<StoreHistory::Custom>()) return custom->policy;
  if (const ContainerInfo* c = container(container_id)) return c->options.history;
  // Reached only for an unknown container, since a deleted one still supplies its own policy.
  return HistoryPolicy{std::nullopt, kDefaultHistoryDays};
}

}  // namespace vz_meta
