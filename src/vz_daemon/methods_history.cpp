// The history methods: the versions of a file, the trash, uncommitted changes, commits and
// restores. Each reads its parameters in order, calls one node operation and replies its result.
#include "vz_daemon/methods.hpp"
#include "vz_daemon/reply_text.hpp"
#include "vz_sync/history_each.hpp"

namespace vz_daemon::methods {
namespace {

// Clock values keep 48 bits of milliseconds: a later time cannot be compared with them.
constexpr std::uint64_t kMaxTimeMs = (std::uint64_t{1} << 48) - 1;

// Turns a node result into a reply: an error becomes an RpcFail, and a value goes to the `out`
// overload for its type.
template <class T>
RpcResult<Json> reply(vz_sync::SyncResult<T> r) {
  if (!r) return vz::unexpected(RpcFail(r.error()));
  return out(*r);
}

// The view points into the caller's string, so that string must outlive every use of the view; the
// callers keep it in a local for this. An absent text stays absent, while an empty one becomes a
// present, empty view.
std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

}  // namespace

RpcResult<Json> history_list(vz_sync::Node& node, const Json& params) {
  VZ_TRY_ASSIGN(const vz_meta::Id16 container, container_of(node, params, "container"));
  VZ_TRY_ASSIGN(const std::string path, str_param(params, "path"));
  // Each version is written into the reply as it is listed.
  VersionsText text;
  auto listed = vz_sync::history_each(node, container, path, [&text](vz_sync::VersionInfo& v) { text.add(v); });
  // A listing may fail after some versions were already added. Returning here discards that
  // partial text, so the caller gets either the full list or an error.
  if (!listed) return vz::unexpected(RpcFail(listed.error()));
  return text.take();
}

RpcResult<Json> history_trash(vz_sync::Node& node, const Json& params) {
  VZ_TRY_ASSIGN(const vz_meta::Id16 container, container_of(node, params, "container"));
  const std::optional<std::string> path = opt_str(params, "path");
  return out(node.history_trash(container, view_of(path)));
}

RpcResult<Json> history_changes(vz_sync::Node& node, const Json& params) {
  VZ_TRY_ASSIGN(const vz_meta::Id16 container, container_of(node, params, "container"));
  const std::optional<std::string> path = opt_str(params, "path");
  return out(node.history_changes(container, view_of(path)));
}

RpcResult<Json> history_commit(vz_sync::Node& node, const Json& params) {
  VZ_TRY_ASSIGN(const vz_meta::Id16 container, container_of(node, params, "container"));
  std::vector<std::string> paths;
  if (params.is_object()) {
    // Unusable input is skipped, not refused: `["a", 5]` gives just "a", and a missing "paths" or
    // one that is not an array leaves the list empty. The list is passed to the node as it stands,
    // even when empty.
    if (auto it = params.find("paths"); it != params.end() && it->is_array()) {
      for (const Json& p : *it) {
        if (p.is_string()) paths.push_back(p.get<std::string>());
      }
    }
  }
  VZ_TRY_ASSIGN(const std::uint64_t committed, node.history_commit(container, paths, opt_str(params, "message")));
  return Json{{"committed", committed}};
}

RpcResult<Json> history_restore(vz_sync::Node& node, const Json& params) {
  VZ_TRY_ASSIGN(const vz_meta::Id16 container, container_of(node, params, "container"));
  VZ_TRY_ASSIGN(const std::string text, str_param(params, "version"));
  // The version id is 32 bytes, so 64 hex digits as text. Text that does not parse ends the call
  // before the node is asked to restore anything.
  VZ_TRY_ASSIGN(const vz_meta::Id32 version, parse_hex<32>(text));
  const std::optional<std::string> as_path = opt_str(params, "as_path");
  VZ_TRY_ASSIGN(const vz_meta::Id32 written, node.history_restore(container, version, view_of(as_path)));
  return Json{{"version", written}};
}

RpcResult<Json> history_restore_at(vz_sync::Node& node, const Json& params) {
  VZ_TRY_ASSIGN(const vz_meta::Id16 container, container_of(node, params, "container"));
  const std::optional<std::uint64_t> time = opt_u64(params, "time");
  // The largest time accepted is 281474976710655, which is 2^48 - 1; one more is refused. The test
  // for a missing time must come first, since `*time` may not be read without a value. A bad time
  // is reported before "path" is looked at.
  if (!time || *time > kMaxTimeMs) {
    return vz::unexpected(RpcFail("`time` is a Unix time in milliseconds", kCodeInvalidParams));
  }
  VZ_TRY_ASSIGN(const std::string path, str_param(params, "path"));
  return reply(node.history_restore_at(container, path, *time));
}

}  // namespace vz_daemon::methods
