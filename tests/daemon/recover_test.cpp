// "recover" on real daemons over their sockets: a fresh device rebuilt from a removable store made
// with a recovery passphrase, and the refusals that leave it as it was.
#include <gtest/gtest.h>

#include "daemon/device.hpp"

namespace vz_daemon::testing {
namespace {

Json fail(std::int64_t code, const std::string& message) { return {{"code", code}, {"message", message}}; }

Json recover_params(const fs::path& store, const std::string& recovery_passphrase) {
  return {{"store_path", store.string()},
          {"recovery_passphrase", recovery_passphrase},
          {"device_name", "phoenix"},
          {"passphrase", "new device pw"}};
}

// The names of meta.db and its journal files that exist in `data`.
std::vector<std::string> meta_db_files(const fs::path& data) {
  std::vector<std::string> out;
  for (const char* name : {"meta.db", "meta.db-wal", "meta.db-shm"})
    if (fs::exists(data / name)) out.emplace_back(name);
  return out;
}

TEST(RecoverRefusals, ParametersThenKeystoreThenStore) {
  ScratchDir dir("vz_recover_");
  Device fresh(dir.path() / "fresh");
  const Json full = recover_params(dir.path() / "nowhere", "recovery words");
  struct Case {
    std::vector<std::string> drop;
    Json patch;
    Json want;
  };
  const std::vector<Case> cases = {
      {{"store_path", "recovery_passphrase"}, {}, fail(-32602, "missing parameter `store_path`")},
      {{"recovery_passphrase"}, {{"device_name", 7}}, fail(-32602, "missing parameter `recovery_passphrase`")},
      {{}, {{"device_name", nullptr}}, fail(-32602, "missing parameter `device_name`")},
      {{"passphrase"}, {}, fail(-32602, "missing parameter `passphrase`")},
      {{}, {{"passphrase", Json::array({"pw"})}}, fail(-32602, "missing parameter `passphrase`")},
      {{}, {}, fail(2, "not found: no recovery store at " + (dir.path() / "nowhere").string())},
  };
  for (const Case& c : cases) {
    Json params = full;
    for (const std::string& m : c.drop) params.erase(m);
    for (const auto& [k, v] : c.patch.items()) params[k] = v;
    EXPECT_EQ(fresh.call("recover", params), c.want) << params;
  }
  EXPECT_EQ(fresh.call("status")["state"], "uninitialised");
  EXPECT_TRUE(meta_db_files(fresh.data()).empty());
  EXPECT_FALSE(fs::exists(fresh.data() / "keystore.json"));

  // A device with a keystore is refused before the store is looked for.
  Device member(dir.path() / "member");
  ASSERT_EQ(member.call("init", {{"device_name", "laptop"}, {"passphrase", "pw"}})["state"], "unlocked");
  EXPECT_EQ(member.call("recover", full), fail(1, "this device already has a keystore"));
  EXPECT_EQ(member.call("lock")["state"], "locked");
  EXPECT_EQ(member.call("recover", full), fail(1, "this device already has a keystore"));

  for (Device* d : {&fresh, &member}) {
    const std::string log = d->process().stderr_text();
    EXPECT_EQ(log.find("recovery words"), std::string::npos) << log;
    EXPECT_EQ(log.find("new device pw"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace vz_daemon::testing
