// The location and store methods of a real daemon over its socket: locations named, renamed and
// deleted; the settings of stores patched; removable stores made in temporary folders, ejected,
// attached again and removed. "Nothing authored" is read from the zarn log's size.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "daemon/device.hpp"

namespace vz_daemon::testing {
namespace {

const std::regex kHex32("[0-9a-f]{32}");

Json fail(std::int64_t code, const std::string& message) { return {{"code", code}, {"message", message}}; }

// Every file and folder under `dir`, relative to it.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

class StoresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const Json started = a_.call("init", {{"device_name", "laptop"}, {"passphrase", "pw"}});
    ASSERT_EQ(started["state"], "unlocked") << started;
    zarn_ = started["zarn_id"];
  }

  // A new empty folder for a store.
  fs::path folder(const std::string& name) {
    const fs::path p = dir_.path() / name;
    fs::create_directories(p);
    return p;
  }

  // The entry of "store.list" named `name`; null when none is.
  Json store(const std::string& name) {
    for (const Json& s : a_.call("store.list"))
      if (s["name"] == name) return s;
    return nullptr;
  }

  // A new removable store named `name` in a new folder of that name; its id.
  std::string create(const std::string& name, Json extra = Json::object()) {
    extra["path"] = folder(name).string();
    extra["name"] = name;
    const Json r = a_.call("store.create", extra);
    EXPECT_TRUE(r.contains("store")) << r;
    return r.value("store", "");
  }

  ScratchDir dir_{"vz_stores_"};
  Device a_{dir_.path() / "a"};
  std::string zarn_;
};

TEST_F(StoresTest, LocationsNamedRenamedAndDeleted) {
  EXPECT_EQ(a_.call("location.list"), Json::array());
  const Json fresh = a_.call("store.list");
  ASSERT_EQ(fresh.size(), 1u) << fresh;
  EXPECT_EQ(fresh[0]["name"], "laptop");
  EXPECT_EQ(fresh[0]["removable"], false);
  EXPECT_EQ(fresh[0]["location"], nullptr);

  // Two locations of one name; a lookup by the name picks the lower id.
  const std::string one = a_.call("location.set", {{"name", "home"}}).value("location", "");
  const std::string two = a_.call("location.set", {{"name", "home"}}).value("location", "");
  ASSERT_TRUE(std::regex_match(one, kHex32) && std::regex_match(two, kHex32)) << one << " " << two;
  ASSERT_NE(one, two);
  const std::string lower = std::min(one, two), higher = std::max(one, two);
  EXPECT_EQ(a_.call("store.set", {{"patch", {{"location", "home"}}}}), (Json{{"updated", true}}));
  create("usb", {{"location", "home"}});
  Json locations = a_.call("location.list");
  ASSERT_EQ(locations.size(), 2u) << locations;
  std::vector<std::string> names = locations[0]["stores"];  // in store-id order
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"laptop", "usb"})) << locations;
  locations[0].erase("stores");
  EXPECT_EQ(locations, (Json{{{"location", lower}, {"name", "home"}},
                             {{"location", higher}, {"name", "home"}, {"stores", Json::array()}}}));

  // Renaming by name keeps the id; by id reaches the other one.
  EXPECT_EQ(a_.call("location.set", {{"name", "office"}, {"id", "home"}}), (Json{{"location", lower}}));
  EXPECT_EQ(a_.call("location.set", {{"name", "attic"}, {"id", higher}}), (Json{{"location", higher}}));
  EXPECT_EQ(store("laptop")["location"], "office");
  EXPECT_EQ(store("usb")["location"], "office");

  // Deleting a location the stores use leaves them without one.
  EXPECT_EQ(a_.call("location.delete", {{"id", "office"}}), (Json{{"deleted", true}}));
  EXPECT_EQ(a_.call("location.list"),
            (Json{{{"location", higher}, {"name", "attic"}, {"stores", Json::array()}}}));
  EXPECT_EQ(store("laptop")["location"], nullptr);
  EXPECT_EQ(store("usb")["location"], nullptr);

  const std::uint64_t ops = a_.zarn_ops();
  EXPECT_EQ(a_.call("location.delete", {{"id", "office"}}), fail(2, "no location named office"));
  EXPECT_EQ(a_.call("location.set", {{"name", "x"}, {"id", "office"}}), fail(2, "no location named office"));
  EXPECT_EQ(a_.call("location.set", {{"id", higher}}), fail(-32602, "missing parameter `name`"));
  EXPECT_EQ(a_.call("location.delete", {{"id", 5}}), fail(-32602, "missing parameter `id`"));
  EXPECT_EQ(a_.zarn_ops(), ops);
}

TEST_F(StoresTest, StoreSettingsPatched) {
  a_.call("location.set", {{"name", "home"}});
  create("usb");
  const struct {
    Json params;
    Json want;
    std::string store;     // the entry looked at afterwards
    std::string member;
    Json value;
    std::uint64_t authored;
  } cases[] = {
      // The location is checked before the other members are read: nothing is authored.
      {{{"patch", {{"location", 5}, {"scrub_interval_days", 3}}}},
       fail(-32602, "location is a name or null"), "laptop", "scrub_interval_days", 30, 0},
      {{{"patch", {{"location", "home"}}}}, {{"updated", true}}, "laptop", "location", "home", 1},
      {{{"patch", {{"location", nullptr}}}}, {{"updated", true}}, "laptop", "location", nullptr, 1},
      {{{"patch", {{"location", "cellar"}}}}, fail(2, "no location named cellar"), "laptop", "location", nullptr, 0},
      // A built-in store keeps showing its device's name.
      {{{"patch", {{"name", "desk"}}}}, {{"updated", true}}, "laptop", "name", "laptop", 1},
      {{{"patch", {{"scrub_interval_days", 4294967297ull}}}}, {{"updated", true}}, "laptop", "scrub_interval_days", 1, 1},
      {{{"patch", {{"presumed_lost_after_days", 7}, {"scrub_interval_days", -2}}}},
       {{"updated", true}}, "laptop", "presumed_lost_after_days", 7, 1},
      {{{"patch", "weekly"}}, {{"updated", true}}, "laptop", "scrub_interval_days", 1, 1},  // reads as {}
      {{{"id", "nowhere"}, {"patch", {{"name", "x"}}}}, fail(2, "no store or device named nowhere"), "laptop",
       "name", "laptop", 0},
      {{{"id", "usb"}, {"patch", {{"name", "backup"}, {"location", "home"}}}}, {{"updated", true}}, "backup",
       "location", "home", 1},
  };
  for (const auto& c : cases) {
    const std::uint64_t before = a_.zarn_ops();
    EXPECT_EQ(a_.call("store.set", c.params), c.want) << c.params;
    EXPECT_EQ(a_.zarn_ops(), before + c.authored) << c.params;
    const Json s = store(c.store);
    ASSERT_TRUE(s.is_object()) << c.params;
    EXPECT_EQ(s[c.member], c.value) << c.params << " " << s;
  }
}

TEST_F(StoresTest, AMembersChangeToAnotherDevicesStoreHasNoEffect) {
  Device b{dir_.path() / "b"};
  ASSERT_TRUE(join_with(a_, b, {{"approve", true}, {"role", "member"}}).contains("zarn_id"));
  EXPECT_EQ(b.call("store.set", {{"id", "laptop"}, {"patch", {{"scrub_interval_days", 9}}}}),
            (Json{{"updated", true}}));
  // Its own built-in store it may change.
  EXPECT_EQ(b.call("store.set", {{"patch", {{"scrub_interval_days", 8}}}}), (Json{{"updated", true}}));
  for (const Json& s : b.call("store.list")) {
    EXPECT_EQ(s["scrub_interval_days"], s["name"] == "laptop" ? 30 : 8) << s;
  }
}

TEST_F(StoresTest, RemovableStoresCreatedEjectedAttachedAndRemoved) {
  const fs::path usb = folder("usb");
  const fs::path file = dir_.path() / "a-file";
  std::ofstream(file) << "not a folder";
  const std::string weak = "passphrase too weak: recovery passphrase needs at least 12 characters";
  const struct {
    Json params;
    Json want;
  } refused[] = {
      {{{"location", "nowhere"}, {"name", "usb"}}, fail(2, "no location named nowhere")},  // before "path"
      {{{"name", "usb"}}, fail(-32602, "missing parameter `path`")},
      {{{"path", usb.string()}}, fail(-32602, "missing parameter `name`")},
      {{{"path", usb.string()}, {"name", "usb"}, {"recovery_passphrase", ""}}, fail(-32603, weak)},
      {{{"path", usb.string()}, {"name", "usb"}, {"recovery_passphrase", "eleven char"}}, fail(-32603, weak)},
      {{{"path", file.string()}, {"name", "usb"}}, fail(2, "not found: " + file.string() + " is not a directory")},
      {{{"path", (dir_.path() / "none").string()}, {"name", "usb"}},
       fail(2, "not found: " + (dir_.path() / "none").string() + " is not a directory")},
  };
  const std::uint64_t ops = a_.zarn_ops();
  for (const auto& c : refused) EXPECT_EQ(a_.call("store.create", c.params), c.want) << c.params;
  EXPECT_EQ(entries(usb), std::vector<std::string>{});
  EXPECT_EQ(a_.zarn_ops(), ops);
  EXPECT_EQ(a_.call("store.list").size(), 1u);

  // Made without a recovery passphrase: no recovery file, no recovery device.
  const Json made = a_.call("store.create", {{"path", usb.string()}, {"name", "usb"}, {"recovery_passphrase", 5}});
  const std::string id = made.value("store", "");
  ASSERT_TRUE(std::regex_match(id, kHex32)) << made;
  const fs::path store_dir = usb / "Vellozarn" / zarn_;
  EXPECT_TRUE(fs::exists(store_dir / "store.json"));
  EXPECT_FALSE(fs::exists(store_dir / "recovery.json"));
  Json listed = store("usb");
  EXPECT_EQ(listed["store"], id);
  EXPECT_EQ(listed["removable"], true);
  EXPECT_EQ(listed["attached_here"], true);
  EXPECT_EQ(listed["has_recovery"], false);
  EXPECT_EQ(a_.call("device.list").size(), 1u);
  EXPECT_EQ(a_.call("store.create", {{"path", usb.string()}, {"name", "again"}}),
            fail(-32602, "invalid: this volume already holds a store for this zarn"));

  // The built-in store is never attached, so it cannot be ejected.
  EXPECT_EQ(a_.call("store.eject"), fail(2, "not found: store is not attached"));
  EXPECT_EQ(a_.call("store.eject", {{"id", "usb"}}), (Json{{"ejected", true}}));
  EXPECT_EQ(store("usb")["attached_here"], false);
  EXPECT_EQ(a_.call("store.eject", {{"id", id}}), fail(2, "not found: store is not attached"));
  const fs::path empty = folder("empty");
  EXPECT_EQ(a_.call("store.attach", {{"path", empty.string()}}),
            fail(2, "not found: no store for this zarn at " + empty.string()));
  EXPECT_EQ(a_.call("store.attach"), fail(-32602, "missing parameter `path`"));
  EXPECT_EQ(a_.call("store.attach", {{"path", usb.string()}}), (Json{{"store", id}}));
  EXPECT_EQ(store("usb")["attached_here"], true);

  // Removing the built-in store answers and changes nothing; the removable one goes.
  EXPECT_EQ(a_.call("store.remove"), (Json{{"removed", true}}));
  EXPECT_TRUE(store("laptop").is_object());
  EXPECT_EQ(a_.call("store.remove", {{"id", "usb"}}), (Json{{"removed", true}}));
  EXPECT_EQ(store("usb"), nullptr);
  EXPECT_EQ(a_.call("store.attach", {{"path", usb.string()}}),
            fail(3, "not allowed: this store is not registered in the zarn, or has been removed"));
}

TEST_F(StoresTest, AnotherZarnsStoreIsNotAttachedAndARemovableStoreIsNeverOnline) {
  create("usb");
  // The same store as another zarn's: its header names that zarn.
  const fs::path theirs = dir_.path() / "theirs";
  fs::copy(dir_.path() / "usb" / "Vellozarn" / zarn_, theirs, fs::copy_options::recursive);
  std::string header = read_file(theirs / "store.json");
  const std::string other_zarn(64, 'e');
  header.replace(header.find(zarn_), zarn_.size(), other_zarn);
  std::ofstream(theirs / "store.json", std::ios::trunc) << header;
  EXPECT_EQ(a_.call("store.attach", {{"path", theirs.string()}}),
            fail(-32602, "invalid: that store belongs to another zarn"));

  ASSERT_TRUE(a_.call("container.create", {{"name", "Docs"}}).contains("container"));
  const Json online = {{"container", "Docs"}, {"store", "usb"}, {"patch", {{"mode", "online"}}}};
  const std::uint64_t before = a_.zarn_ops();
  const Json r = a_.call("container.set_store", online);
  ASSERT_EQ(r.value("code", 0), 3) << r;
  EXPECT_EQ(r["message"].get<std::string>().rfind("the mode is still none: ", 0), 0u) << r;
  EXPECT_EQ(a_.zarn_ops(), before + 1);  // the refused change stays in the log
  EXPECT_EQ(a_.call("container.set_store", {{"container", "Docs"}, {"store", "usb"}, {"patch", {{"mode", "pinned"}}}}),
            (Json{{"mode", "pinned"}}));
  EXPECT_EQ(a_.call("container.set_store", online).value("message", "").rfind("the mode is still pinned: ", 0), 0u);
}

}  // namespace
}  // namespace vz_daemon::testing
