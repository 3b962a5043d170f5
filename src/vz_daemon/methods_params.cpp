// Parameters that name zarn objects (containers, stores, devices, locations) or give settings
// (roles, modes, history rules), and the JSON forms of history rules and commit modes.
#include <limits>

#include "vz_daemon/methods.hpp"
#include "vz_meta/meta.hpp"

namespace vz_daemon::methods {
namespace {

using vz_meta::Id16;
using vz_meta::Id32;
using vz_meta::ZarnState;

// The id written in `text`, when it is exactly that many hex digits.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> hex_id(std::string_view text) {
  // N counts bytes, so an Id16 takes 32 digits and an Id32 takes 64; upper-case digits are
  // accepted. An empty result is no error for the lookups below: they go on to treat the text as a
  // name.
  auto id = parse_hex<N>(text);
  if (!id) return std::nullopt;
  return *id;
}

// `what` must end in a space, because the text is appended directly: "no device named " and
// "Phone" give "no device named Phone".
RpcFail not_found(std::string what, std::string_view text) {
  return RpcFail(std::move(what) + std::string(text), kCodeNotFound);
}

}  // namespace

// Null means absent, or that `params` is no object; a member holding JSON null still gives a
// pointer. The pointer refers into `params` and must not outlive it.
const Json* member_of(const Json& params, std::string_view name) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(name);
  return it == params.end() ? nullptr : &*it;
}

// Success means the operation was authored, not that it changed the state: "device.set_role" reads
// the role back afterwards for that reason.
RpcResult<void> author(vz_sync::Node& node, const vz_meta::ZarnOp& op) {
  auto authored = node.write([&](vz_meta::Meta& meta) { return meta.author_zarn(op); });
  if (!authored) return vz::unexpected(RpcFail(authored.error()));
  return {};
}

// Accepts whole numbers from 0 to `max` inclusive; negative numbers, floating-point values and
// strings give nothing. With a `max` of 255, 255 passes and 256 is refused, so callers can narrow
// the result without losing bits.
std::optional<std::uint64_t> json_uint(const Json& v, std::uint64_t max) {
  std::uint64_t n = 0;
  // Tested first because is_number_integer() is also true for unsigned values, and one above the
  // int64 range would not survive the signed read below.
  if (v.is_number_unsigned()) {
    n = v.get<std::uint64_t>();
  } else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    n = static_cast<std::uint64_t>(v.get<std::int64_t>());
  } else {
    return std::nullopt;
  }
  if (n > max) return std::nullopt;
  return n;
}

// An id that resolves wins over a container that merely has those digits as its name. Only the id
// leaves the read callback, as a copy, since `best` points into the state being read.
RpcResult<Id16> container_of(vz_sync::Node& node, const Json& params, std::string_view member) {
  VZ_TRY_ASSIGN(const std::string text, str_param(params, member));
  const auto as_id = hex_id<16>(text);
  auto found = node.read([&](const vz_meta::Meta& meta) -> std::optional<Id16> {
    const ZarnState& state = meta.state();
    if (as_id && state.container(*as_id) != nullptr) return *as_id;
    // Ascending ids: a later match of the same standing has the greater id and wins.
    const vz_meta::ContainerInfo* best = nullptr;
    for (const auto& [id, c] : state.containers) {
      if (c.options.name != text) continue;
      // A deleted container never replaces a live one; otherwise the later one does. With ids 1
      // (live), 2 (deleted) and 3 (live) under one name, 1 is taken, 2 is skipped and 3 wins. If
      // all are deleted, the greatest id is returned.
      const bool live_beats_this = best != nullptr && !best->deleted && c.deleted;
      if (!live_beats_this) best = &c;
    }
    if (best == nullptr) return std::nullopt;
    return best->id;
  });
  if (!found) return vz::unexpected(not_found("no container named ", text));
  return *found;
}

RpcResult<Id16> store_of(vz_sync::Node& node, const Json& params, std::string_view member) {
  const Json* v = member_of(params, member);
  // Absent or not a string is no error: the request then means this node's primary store.
  if (v == nullptr || !v->is_string()) return node.primary()->store_id();
  const std::string& text = v->get_ref<const std::string&>();
  const auto as_id = hex_id<16>(text);
  auto found = node.read([&](const vz_meta::Meta& meta) -> std::optional<Id16> {
    const ZarnState& state = meta.state();
    if (as_id && state.store(*as_id) != nullptr) return *as_id;
    // A device's name also finds its built-in store, hence "store or device" in the error text.
    if (const vz_meta::StoreInfo* s = state.store_by_name(text)) return s->id;
    return std::nullopt;
  });
  if (!found) return vz::unexpected(not_found("no store or device named ", text));
  return *found;
}

RpcResult<Id32> device_of(vz_sync::Node& node, const Json& params, std::string_view member) {
  VZ_TRY_ASSIGN(const std::string text, str_param(params, member));
  const auto as_id = hex_id<32>(text);
  auto found = node.read([&](const vz_meta::Meta& meta) -> std::optional<Id32> {
    const ZarnState& state = meta.state();
    // By id a removed device is still found, while the name search below passes over it, so a new
    // "phone" is not hidden by a removed one.
    if (as_id && state.devices.count(*as_id) != 0) return *as_id;
    for (const auto& [id, d] : state.devices) {
      if (d.active() && d.info.name == text) return id;
    }
    return std::nullopt;
  });
  if (!found) return vz::unexpected(not_found("no device named ", text));
  return *found;
}

// Takes the text itself, not a parameter object. Unlike container_of, the first match in id order
// wins when two locations share a name.
RpcResult<Id16> location_of(vz_sync::Node& node, std::string_view text) {
  const auto as_id = hex_id<16>(text);
  auto found = node.read([&](const vz_meta::Meta& meta) -> std::optional<Id16> {
    const ZarnState& state = meta.state();
    if (as_id && state.locations.count(*as_id) != 0) return *as_id;
    for (const auto& [id, name] : state.locations) {
      if (name == text) return id;
    }
    return std::nullopt;
  });
  if (!found) return vz::unexpected(not_found("no location named ", text));
  return *found;
}

// The match is exact: "Admin" and "admin " are both refused.
RpcResult<vz_meta::Role> role_of(std::string_view text) {
  if (text == "admin") return vz_meta::Role::Admin;
  if (text == "member") return vz_meta::Role::Member;
  return vz::unexpected(RpcFail::invalid("unknown role " + std::string(text) + ": use admin or member"));
}

// These words are also what mode_of accepts, so changing one changes the input format too. The
// return after the switch serves only values outside the enumerators.
std::string_view mode_text(vz_meta::Mode mode) {
  switch (mode) {
    case vz_meta::Mode::Pinned: return "pinned";
    case vz_meta::Mode::Online: return "online";
    case vz_meta::Mode::None: return "none";
  }
  return {};
}

// Compares against mode_text rather than keeping a second set of words. A new mode must be added
// to this list as well, or its text is refused.
RpcResult<vz_meta::Mode> mode_of(std::string_view text) {
  for (vz_meta::Mode m : {vz_meta::Mode::Pinned, vz_meta::Mode::Online, vz_meta::Mode::None}) {
    if (mode_text(m) == text) return m;
  }
  return vz::unexpected(RpcFail::invalid("unknown mode " + std::string(text) + ": use pinned, online or none"));
}

// Other members are ignored. {"max_age_days": 30} gives 30 days and unlimited versions; 0 is kept
// as a limit of 0, distinct from null; 4294967296 is refused.
RpcResult<vz_meta::HistoryPolicy> policy_of(const Json& v) {
  if (!v.is_object())
    return vz::unexpected(RpcFail::invalid("a history rule is an object with max_versions and max_age_days"));
  // Absent or null: no limit. A number that does not fit in 32 bits is refused, not cut.
  auto limit = [&](const char* name) -> RpcResult<std::optional<std::uint32_t>> {
    auto it = v.find(name);
    if (it == v.end() || it->is_null()) return std::optional<std::uint32_t>{};
    auto n = json_uint(*it, std::numeric_limits<std::uint32_t>::max());
    if (!n) return vz::unexpected(RpcFail::invalid("`" + std::string(name) + "` must be a number or null"));
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*n));
  };
  vz_meta::HistoryPolicy policy;
  VZ_TRY_ASSIGN(policy.max_versions, limit("max_versions"));
  VZ_TRY_ASSIGN(policy.max_age_days, limit("max_age_days"));
  return policy;
}

// Writes both members, with null for "no limit", so policy_of reads the result back as the same
// rule.
Json policy_json(const vz_meta::HistoryPolicy& policy) {
  auto number = [](const std::optional<std::uint32_t>& n) { return n ? Json(*n) : Json(nullptr); };
  return Json{{"max_age_days", number(policy.max_age_days)}, {"max_versions", number(policy.max_versions)}};
}

// Gives text that the "commit_mode" option accepts back: ten automatic minutes become "auto:10".
// The last return stands for the remaining mode, OnSave.
Json commit_mode_json(const vz_meta::CommitMode& mode) {
  if (const auto* a = std::get_if<vz_meta::CommitMode::Auto>(&mode.value)) return "auto:" + std::to_string(a->minutes);
  if (std::holds_alternative<vz_meta::CommitMode::Manual>(mode.value)) return "manual";
  return "on_save";
}

}  // namespace vz_daemon::methods
