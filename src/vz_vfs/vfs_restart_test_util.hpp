#pragma once
// Starting a node again over a test's data directory, as a restart after a crash does.
#include <filesystem>
#include <memory>

#include "vz_meta/meta_engine_test_util.hpp"
#include "vz_net/mem_transport.hpp"
#include "vz_sync/node.hpp"

namespace vz_vfs::testing {

// A node over meta.db in `root` as the file tests' device would start it again: the same data
// directory, the same local secret, no free-space reserve.
inline std::shared_ptr<vz_sync::Node> reopen_node(const std::filesystem::path& root, const vz_meta::Clock& clock,
                                                  const vz_meta::meta_test::TestDevice& me,
                                                  const asio::any_io_executor& ex) {
  std::array<std::uint8_t, 32> db_key{};
  db_key.fill(7);  // the fixture's database key
  auto db = vz_store::Db::open(root / "meta.db", db_key, false);
  if (!db) return nullptr;
  auto meta = vz_meta::Meta::open(*db, clock, me.identity.clone());
  if (!meta) return nullptr;
  vz_sync::NodeConfig config;
  config.reserve_bytes = 0;
  auto built = vz_sync::Node::build(vz_sync::Node::Parts{std::move(*meta), root / "data", std::move(config),
                                                         vz_net::MemNetwork::create()->add(me.id()),
                                                         vz::Secret<32>(std::array<std::uint8_t, 32>{9}), ex});
  return built ? *built : nullptr;
}

}  // namespace vz_vfs::testing
