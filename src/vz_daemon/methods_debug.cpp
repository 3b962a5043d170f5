// "debug.dump_state" and "debug.rebuild_state": a digest of the metadata engine's state with the
// size of every stored log, so that two devices can be compared, and the rebuild of everything the
// engine derives from its stored operations. The rebuild holds the metadata lock throughout, so
// every other user of the engine waits for it.
#include "vz/hex.hpp"
#include "vz_daemon/methods.hpp"
#include "vz_meta/meta.hpp"

namespace vz_daemon::methods {
namespace {

Json log_json(const vz_meta::LogId& log, const vz_meta::LogSeqs& seqs) {
  std::uint64_t ops = 0;
  for (const auto& [author, seq] : seqs) ops += seq;
  const vz_meta::Id16* container = log.container_id();
  return Json{{"log", container != nullptr ? vz::to_hex(*container) : std::string("zarn")},
              {"ops", ops},
              {"authors", seqs.size()}};
}

}  // namespace

RpcResult<Json> debug_dump_state(vz_sync::Node& node, const Json& /*params*/) {
  return node.read([](const vz_meta::Meta& meta) {
    // A summary that cannot be read lists no logs; the rest of the dump still stands.
    Json logs = Json::array();
    if (auto summary = meta.summary()) {
      for (const auto& [log, seqs] : *summary) logs.push_back(log_json(log, seqs));
    }
    const vz_meta::ZarnState& state = meta.state();
    return RpcResult<Json>(Json{{"state_hash", vz::to_hex(meta.state_hash())},
                                {"zarn_epoch", state.zarn_epoch},
                                {"devices", state.devices.size()},
                                {"containers", state.containers.size()},
                                {"stores", state.stores.size()},
                                {"logs", std::move(logs)}});
  });
}

RpcResult<Json> debug_rebuild_state(vz_sync::Node& node, const Json& /*params*/) {
  return node.write([](vz_meta::Meta& meta) -> RpcResult<Json> {
    const auto before = meta.state_hash();
    if (auto rebuilt = meta.rebuild_state(); !rebuilt) return vz::unexpected(RpcFail(rebuilt.error()));
    const auto after = meta.state_hash();
    return Json{{"same", before == after}, {"state_hash", vz::to_hex(after)}};
  });
}

}  // namespace vz_daemon::methods
