// The dispatch of control requests: the eleven session-less methods, served in every state, and
// the table of the methods that need an unlocked session.
#include <map>
#include <string_view>

#include "vz_daemon/methods.hpp"

namespace vz_daemon {
namespace {

using SessionMethod = asio::awaitable<RpcResult<Json>> (*)(Daemon&, std::shared_ptr<vz_sync::Node>, const Json& params);

// A method that runs to its end without waiting, on the session's node.
template <RpcResult<Json> (*F)(vz_sync::Node&, const Json&)>
asio::awaitable<RpcResult<Json>> on_node(Daemon&, std::shared_ptr<vz_sync::Node> node, const Json& params) {
  // F gets a plain reference, and the shared pointer held as this coroutine's parameter keeps the
  // node allocated until F returns. F runs straight through on the calling thread, so a row whose
  // work has to wait needs the full SessionMethod signature instead, as store_create and
  // files_import have.
  co_return F(*node, params);
}

// The methods that need a session, by name (compared byte for byte). Each family adds its rows
// here as its methods are built; until then such a name is unknown.
const std::map<std::string_view, SessionMethod>& session_methods() {
  using namespace methods;
  // Built once, on the first call, and constant afterwards, so concurrent requests can search it
  // without a lock. The keys are views and do not own their text: string literals last for the
  // whole run, but a key made from a temporary string would dangle. A name listed twice would keep
  // just one of its rows, with no error.
  static const std::map<std::string_view, SessionMethod> table = {
      {"peers.list", on_node<peers_list>},
      {"device.list", on_node<device_list>},
      {"device.rename", on_node<device_rename>},
      {"device.remove", on_node<device_remove>},
      {"device.set_role", on_node<device_set_role>},
      {"invite.create", on_node<invite_create>},
      {"invite.cancel", on_node<invite_cancel>},
      {"approvals.list", on_node<approvals_list>},
      {"approvals.answer", on_node<approvals_answer>},
      {"activity.list", on_node<activity_list>},
      {"container.list", on_node<container_list>},
      {"container.create", on_node<container_create>},
      {"container.delete", on_node<container_delete>},
      {"container.drop", on_node<container_drop>},
      {"container.restore", on_node<container_restore>},
      {"container.request", on_node<container_request>},
      {"container.revoke", on_node<container_revoke>},
      {"container.set_store", on_node<container_set_store>},
      {"container.set_device", on_node<container_set_store>},
      {"container.set_options", on_node<container_set_options>},
      // Reports.
      {"replicas.file", on_node<replicas_file>},
      {"replicas.container", on_node<replicas_container>},
      {"replicas.summary", on_node<replicas_summary>},
      {"storage.tree", on_node<storage_tree>},
      {"storage.summary", on_node<storage_summary>},
      {"search.query", on_node<search_query>},
      // Locations and stores.
      {"location.list", on_node<location_list>},
      {"location.set", on_node<location_set>},
      {"location.delete", on_node<location_delete>},
      {"store.list", on_node<store_list>},
      {"store.set", on_node<store_set>},
      {"store.create", store_create},
      {"store.attach", store_attach},
      {"store.remove", store_remove},
      {"store.eject", store_eject},
      // Scrubbing.
      {"scrub.start", on_node<scrub_start>},
      {"scrub.pause", on_node<scrub_pause>},
      {"scrub.status", on_node<scrub_status>},
      // History.
      {"history.list", on_node<history_list>},
      {"history.trash", on_node<history_trash>},
      {"history.changes", on_node<history_changes>},
      {"history.commit", on_node<history_commit>},
      {"history.restore", on_node<history_restore>},
      {"history.restore_at", on_node<history_restore_at>},
      // Diagnostics.
      {"debug.dump_state", on_node<debug_dump_state>},
      {"debug.rebuild_state", on_node<debug_rebuild_state>},
      {"files.list", on_node<files_list>},
      {"files.verify", files_verify},
      {"files.conflicts", on_node<files_conflicts>},
      {"files.export", files_export},
      {"files.import", files_import},
  };
  return table;
}

}  // namespace

// The name is taken by value, so it survives every suspension in the coroutine's own frame; params
// is a reference, and the caller must keep that object alive until the awaitable finishes. Names
// tested here win over the table: a row called "lock" there would never be reached.
asio::awaitable<RpcResult<Json>> Daemon::handle(std::string method, const Json& params) {
  if (method == "status") co_return co_await status();
  if (method == "init") co_return co_await methods::init(*this, params);
  if (method == "unlock") co_return co_await methods::unlock(*this, params);
  if (method == "lock") co_return co_await methods::lock(*this);
  // Called without co_await because it returns its result directly, as the config and mount
  // methods below do.
  if (method == "shutdown") co_return methods::shutdown(*this);
  if (method == "change_passphrase") co_return co_await methods::change_passphrase(*this, params);
  if (method == "config.get") co_return methods::config_get(*this);
  if (method == "config.set") co_return methods::config_set(*this, params);
  if (method == "mount.set") co_return methods::mount_set(*this, params);
  if (method == "join") co_return co_await methods::join(*this, params);
  if (method == "recover") co_return co_await methods::recover(*this, params);
  // Any name not matched above ends here, misspelled ones included.
  co_return co_await handle_unlocked(std::move(method), params);
}

asio::awaitable<RpcResult<Json>> Daemon::handle_unlocked(std::string method, const Json& params) {
  // The session is asked for before the name is looked up. When node() fails, a request for
  // "no.such" therefore gets that failure, and kCodeUnknownMethod is given just when a node was
  // obtained.
  auto node_ref = co_await node();
  if (!node_ref) co_return vz::unexpected(std::move(node_ref).error());
  const auto& table = session_methods();
  // The lookup is exact: "peers.list" is found, while "Peers.list" or "peers.list " with a
  // trailing space is not.
  auto it = table.find(method);
  if (it == table.end()) co_return vz::unexpected(RpcFail("unknown method " + method, kCodeUnknownMethod));
  // Moving the pointer hands this reference to the method's own frame, so the node object outlives
  // a method that suspends part-way, even if the session lets go of it meanwhile. Awaiting here
  // also keeps this frame in place until the method has its result.
  co_return co_await it->second(*this, std::move(*node_ref), params);
}

}  // namespace vz_daemon
