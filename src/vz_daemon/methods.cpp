// The dispatch of control requests: the eleven session-less methods, served in every state, and
// the table of the methods that need an unlocked session.
#include <map>
#include <string_view>

#include "vz_daemon/methods.hpp"

namespace vz_daemon {
namespace {

using SessionMethod = asio::awaitable<RpcResult<Json>> (*)(Daemon&, std::shared_ptr<vz_sync::Node>, const Json& params);

// The methods that need a session, by name (compared byte for byte). Each family adds its rows
// here as its methods are built; until then such a name is unknown.
const std::map<std::string_view, SessionMethod>& session_methods() {
  static const std::map<std::string_view, SessionMethod> table;
  return table;
}

}  // namespace

asio::awaitable<RpcResult<Json>> Daemon::handle(std::string method, const Json& params) {
  if (method == "status") co_return co_await status();
  if (method == "init") co_return co_await methods::init(*this, params);
  if (method == "unlock") co_return co_await methods::unlock(*this, params);
  if (method == "lock") co_return co_await methods::lock(*this);
  if (method == "shutdown") co_return methods::shutdown(*this);
  if (method == "change_passphrase") co_return co_await methods::change_passphrase(*this, params);
  if (method == "config.get") co_return methods::config_get(*this);
  if (method == "config.set") co_return methods::config_set(*this, params);
  if (method == "mount.set") co_return methods::mount_set(*this, params);
  // "join" and "recover" are session-less too; until they are built they are answered like any
  // name that no method has.
  co_return co_await handle_unlocked(std::move(method), params);
}

asio::awaitable<RpcResult<Json>> Daemon::handle_unlocked(std::string method, const Json& params) {
  auto node_ref = co_await node();
  if (!node_ref) co_return vz::unexpected(std::move(node_ref).error());
  const auto& table = session_methods();
  auto it = table.find(method);
  if (it == table.end()) co_return vz::unexpected(RpcFail("unknown method " + method, kCodeUnknownMethod));
  co_return co_await it->second(*this, std::move(*node_ref), params);
}

}  // namespace vz_daemon
