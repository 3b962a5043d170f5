// The "patch" objects of "container.set_options" (a container's options) and of
// "container.set_store" / "container.set_device" (a container's settings on one store). Members are
// read in a fixed order and the first fault is reported; integers are range-checked before they are
// narrowed, so a number too large for its field is refused rather than cut.
#include <charconv>
#include <limits>

#include "vz_daemon/methods.hpp"

namespace vz_daemon::methods {
namespace {

constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();
constexpr const char* kCommitModeText = "commit mode is on_save, manual or auto:<minutes>";

const Json* member_of(const Json& patch, const char* name) {
  auto it = patch.find(name);
  return it == patch.end() ? nullptr : &*it;
}

// An option counted in 0 to 255, left unchanged when absent.
RpcResult<std::optional<std::uint8_t>> small_count(const Json& patch, const char* name) {
  const Json* v = member_of(patch, name);
  if (v == nullptr) return std::optional<std::uint8_t>{};
  auto n = json_uint(*v, 255);
  // The dash is an EN DASH (U+2013).
  if (!n) return vz::unexpected(RpcFail::invalid("`" + std::string(name) + "` must be 0\u2013255"));
  return std::optional<std::uint8_t>(static_cast<std::uint8_t>(*n));
}

// The text form of an automatic commit mode: "auto" (repeated any number of times), then any
// number of colons, then nothing (10 minutes) or a decimal count of minutes with at most one '+'.
RpcResult<vz_meta::CommitMode> auto_text(std::string_view text) {
  while (text.substr(0, 4) == "auto") text.remove_prefix(4);
  while (!text.empty() && text.front() == ':') text.remove_prefix(1);
  if (text.empty()) return vz_meta::CommitMode{vz_meta::CommitMode::Auto{10}};
  if (text.front() == '+') text.remove_prefix(1);
  std::uint32_t minutes = 0;
  const char* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data(), end, minutes);
  const bool digits_only = !text.empty() && text.front() >= '0' && text.front() <= '9';
  if (!digits_only || ec != std::errc() || at != end) return vz::unexpected(RpcFail::invalid("auto:<minutes>"));
  return vz_meta::CommitMode{vz_meta::CommitMode::Auto{minutes}};
}

RpcResult<vz_meta::CommitMode> commit_mode_of(const Json& v) {
  if (v.is_object()) {
    auto it = v.find("auto");
    if (it != v.end()) {
      if (auto minutes = json_uint(*it, kMaxU32))
        return vz_meta::CommitMode{vz_meta::CommitMode::Auto{static_cast<std::uint32_t>(*minutes)}};
    }
  } else if (v.is_string()) {
    const std::string& text = v.get_ref<const std::string&>();
    if (text == "manual") return vz_meta::CommitMode{vz_meta::CommitMode::Manual{}};
    if (text == "on_save" || text == "on-save") return vz_meta::CommitMode{vz_meta::CommitMode::OnSave{}};
    if (text.compare(0, 4, "auto") == 0) return auto_text(text);
  }
  return vz::unexpected(RpcFail::invalid(kCommitModeText));
}

RpcResult<std::uint64_t> cache_limit_of(const Json& v) {
  if (v.is_string()) {
    if (auto size = parse_size(v.get_ref<const std::string&>())) return *size;
    return vz::unexpected(RpcFail::invalid("cache limit is a size like `10 GiB`"));
  }
  if (auto n = json_uint(v, std::numeric_limits<std::uint64_t>::max())) return *n;
  return vz::unexpected(RpcFail::invalid("cache limit must be a number of bytes"));
}

RpcResult<std::optional<std::uint32_t>> max_behind_days_of(const Json& v) {
  if (v.is_null()) return std::optional<std::uint32_t>{};
  if (auto n = json_uint(v, kMaxU32)) return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*n));
  return vz::unexpected(RpcFail::invalid("max_behind_days is a number or null"));
}

RpcResult<std::optional<std::string>> storage_path_of(const Json& v) {
  if (v.is_null()) return std::optional<std::string>{};
  if (v.is_string()) return std::optional<std::string>(v.get<std::string>());
  return vz::unexpected(RpcFail::invalid("storage_path is a path or null"));
}

RpcResult<vz_meta::StoreHistory> store_history_of(const Json& v) {
  if (v == "inherit") return vz_meta::StoreHistory{vz_meta::StoreHistory::Inherit{}};
  VZ_TRY_ASSIGN(vz_meta::HistoryPolicy policy, policy_of(v));
  return vz_meta::StoreHistory{vz_meta::StoreHistory::Custom{policy}};
}

}  // namespace

RpcResult<vz_meta::ZarnOp::UpdateContainer> container_patch(const Json& patch) {
  vz_meta::ZarnOp::UpdateContainer op;
  if (!patch.is_object()) return op;
  if (const Json* v = member_of(patch, "name"); v != nullptr && v->is_string()) op.name = v->get<std::string>();
  VZ_TRY_ASSIGN(op.target_copies, small_count(patch, "target_copies"));
  VZ_TRY_ASSIGN(op.target_locations, small_count(patch, "target_locations"));
  if (const Json* v = member_of(patch, "history")) {
    VZ_TRY_ASSIGN(op.history, policy_of(*v));
  }
  VZ_TRY_ASSIGN(op.history_copies, small_count(patch, "history_copies"));
  if (const Json* v = member_of(patch, "commit_mode")) {
    VZ_TRY_ASSIGN(op.commit_mode, commit_mode_of(*v));
  }
  if (const Json* v = member_of(patch, "default_mode"); v != nullptr && v->is_string()) {
    VZ_TRY_ASSIGN(op.default_mode, mode_of(v->get_ref<const std::string&>()));
  }
  return op;
}

RpcResult<vz_meta::ZarnOp::SetStoreSettings> store_container_patch(const Json& patch) {
  vz_meta::ZarnOp::SetStoreSettings op;
  if (!patch.is_object()) return op;
  if (const Json* v = member_of(patch, "cache_limit_bytes")) {
    VZ_TRY_ASSIGN(op.cache_limit_bytes, cache_limit_of(*v));
  }
  if (const Json* v = member_of(patch, "history")) {
    VZ_TRY_ASSIGN(op.history, store_history_of(*v));
  }
  // Present and empty clears the limit or the path.
  if (const Json* v = member_of(patch, "max_behind_days")) {
    VZ_TRY_ASSIGN(auto days, max_behind_days_of(*v));
    op.max_behind_days.emplace(days);
  }
  if (const Json* v = member_of(patch, "storage_path")) {
    VZ_TRY_ASSIGN(auto path, storage_path_of(*v));
    op.storage_path.emplace(std::move(path));
  }
  if (const Json* v = member_of(patch, "mode"); v != nullptr && v->is_string()) {
    VZ_TRY_ASSIGN(op.mode, mode_of(v->get_ref<const std::string&>()));
  }
  if (const Json* v = member_of(patch, "read_only"); v != nullptr && v->is_boolean()) op.read_only = v->get<bool>();
  return op;
}

}  // namespace vz_daemon::methods
