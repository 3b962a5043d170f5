// "recover" on real daemons over their sockets: a fresh device rebuilt from a removable store made
// with a recovery passphrase, and the refusals that leave it as it was.
#include <gtest/gtest.h>

#include <algorithm>

#include "daemon/device.hpp"

namespace vz_daemon::testing {
namespace {

Json fail(std::int64_t code, const std::string& message) { return {{"code", code}, {"message", message}}; }

Json recover_params(const fs::path& store, const std::string& recovery_passphrase,
                    const std::string& name = "phoenix") {
  return {{"store_path", store.string()},
          {"recovery_passphrase", recovery_passphrase},
          {"device_name", name},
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

// The entry of "store.list" on `d` named `name`; null when none is.
Json store_named(Device& d, const std::string& name) {
  for (const Json& s : d.call("store.list"))
    if (s["name"] == name) return s;
  return nullptr;
}

TEST(Recover, AFreshDeviceRebuiltFromAnEjectedStore) {
  ScratchDir dir("vz_recover_");
  const std::string recovery = "correct horse battery";
  const std::string words = "words worth keeping";
  Device a(dir.path() / "a");
  const Json founded = a.call("init", {{"device_name", "laptop"}, {"passphrase", "pw"}});
  ASSERT_EQ(founded["state"], "unlocked") << founded;
  for (const char* name : {"Docs", "Alpha", "Gone"})
    ASSERT_TRUE(a.call("container.create", {{"name", name}}).contains("container"));
  ASSERT_EQ(a.call("container.delete", {{"id", "Gone"}})["deleted"], true);
  ASSERT_TRUE(import_bytes(a, dir.path(), "Docs", "notes/a.txt", words).contains("bytes"));
  // The live containers' names in id order: what a recovery answers.
  std::vector<std::pair<std::string, std::string>> live;
  for (const Json& c : a.call("container.list"))
    if (!c["deleted"].get<bool>()) live.emplace_back(c["container"], c["name"]);
  std::sort(live.begin(), live.end());
  Json live_names = Json::array();
  for (const auto& [id, name] : live) live_names.push_back(name);
  ASSERT_EQ(live_names.size(), 2u);

  const fs::path volume = dir.path() / "volume";
  fs::create_directories(volume);
  const Json made =
      a.call("store.create", {{"path", volume.string()}, {"name", "usb"}, {"recovery_passphrase", recovery}});
  ASSERT_TRUE(made.contains("store")) << made;
  ASSERT_EQ(a.call("container.set_store", {{"container", "Docs"}, {"store", "usb"}, {"patch", {{"mode", "pinned"}}}}),
            (Json{{"mode", "pinned"}}));
  // Maintenance copies the file to the store and grants the container to its recovery identity.
  Json usb;
  ASSERT_TRUE(until(a, "store.list", [&](const Json&) {
    usb = store_named(a, "usb");
    for (const Json& c : usb["containers"])
      if (c["name"] == "Docs") return c["complete"] == true && c["recoverable"] == true;
    return false;
  })) << usb;
  ASSERT_EQ(a.call("store.eject", {{"id", "usb"}}), (Json{{"ejected", true}}));

  // A wrong recovery passphrase: nothing stays behind, and the right one works afterwards.
  Device b(dir.path() / "b");
  const Json wrong = b.call("recover", recover_params(volume, "wrong horse battery"));
  EXPECT_EQ(wrong["code"], -32603) << wrong;
  EXPECT_EQ(wrong["message"].get<std::string>().find("horse"), std::string::npos) << wrong;
  EXPECT_TRUE(meta_db_files(b.data()).empty());
  EXPECT_FALSE(fs::exists(b.data() / "keystore.json"));
  EXPECT_EQ(b.call("status")["state"], "uninitialised");

  Json params = recover_params(volume, recovery);
  params["remove_lost"] = "yes";  // only a JSON true removes anything
  EXPECT_EQ(b.call("recover", params),
            (Json{{"zarn_id", founded["zarn_id"]}, {"containers", live_names}, {"devices_removed", false}}));
  EXPECT_EQ(b.call("status")["state"], "unlocked");
  EXPECT_EQ(store_named(b, "usb")["attached_here"], true);
  EXPECT_NE(b.device("laptop"), nullptr);
  const fs::path dest = dir.path() / "exported.txt";
  const Json exported =
      b.call("files.export", {{"container", "Docs"}, {"path", "notes/a.txt"}, {"dest", dest.string()}});
  EXPECT_EQ(exported, (Json{{"bytes", words.size()}}));
  EXPECT_EQ(read_file(dest), words);
  for (Device* d : {&a, &b}) {
    const std::string log = d->process().stderr_text();
    EXPECT_EQ(log.find("horse"), std::string::npos) << log;
    EXPECT_EQ(log.find("new device pw"), std::string::npos) << log;
  }
  ASSERT_EQ(b.call("store.eject", {{"id", "usb"}}), (Json{{"ejected", true}}));

  // With remove_lost, every other physical device leaves the zarn.
  Device c(dir.path() / "c");
  params = recover_params(volume, recovery, "phoenix 2");
  params["remove_lost"] = true;
  EXPECT_EQ(c.call("recover", params)["devices_removed"], true);
  EXPECT_EQ(c.device("laptop"), nullptr);
  EXPECT_EQ(c.device("phoenix"), nullptr);
  EXPECT_NE(c.device("phoenix 2"), nullptr);
}

}  // namespace
}  // namespace vz_daemon::testing
