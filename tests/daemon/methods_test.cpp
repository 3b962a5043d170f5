// The session-less methods of a real daemon as a new user meets them, their state texts, sessions
// started and ended over the socket, the settings methods, and the dispatch of every other name
// while locked and unlocked.
#include <gtest/gtest.h>

#include "daemon/daemon_process.hpp"

namespace vz_daemon::testing {
namespace {

using Json = nlohmann::json;

// Starts a daemon on a fresh directory and connects one client, but creates no zarn: a test that
// needs a session calls "init" itself.
class MethodsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(daemon_.ready()) << daemon_.stderr_text(); }
  // Sends on the shared client. Tests with a second connection use `call_on`, which takes its ids
  // from the same counter.
  Json call(const std::string& method, const Json& params = nullptr) { return call_on(client_, method, params); }
  Json call_on(LineClient& c, const std::string& method, const Json& params = nullptr) {
    auto r = c.request(++id_, method, params);
    // Without a reply the test is marked failed and goes on with null, so later comparisons fail
    // too but do not crash.
    if (!r) {
      ADD_FAILURE() << method << ": no reply";
      return nullptr;
    }
    // Result and error both come back bare, without the envelope, so a test compares either with a
    // plain object and tells an error by its `code`.
    return r->contains("result") ? (*r)["result"] : (*r)["error"];
  }
  fs::path data() const { return dir_.path() / "data"; }

  // The order of the members is needed: the daemon runs in this directory, and the client's
  // initialiser uses the daemon.
  ScratchDir dir_{"vz_daemon_methods_"};
  DaemonProcess daemon_{{.dir = dir_.path()}};
  // Runs while the fixture is constructed, before SetUp, so it has to check readiness itself
  // before connecting. It uses EXPECT because ASSERT cannot stand in a function that returns a
  // value.
  LineClient client_ = [this] {
    EXPECT_TRUE(daemon_.ready());
    return daemon_.client();
  }();
  std::uint64_t id_ = 0;
};

// Code 1 marks a call that the daemon's present state does not allow: no keystore yet, one already
// there, or locked.
Json state_error(const std::string& message) { return {{"code", 1}, {"message", message}}; }
const Json kWrongPassphrase = {{"code", 3}, {"message", "wrong passphrase"}};
// A notification and so without an `id`. Compared whole, it also shows that the event carries
// nothing beyond its name.
const Json kStateChanged = {{"jsonrpc", "2.0"}, {"method", "event"}, {"params", {{"event", "state_changed"}}}};

// The status object of a locked daemon (or one without a keystore).
Json bare_status(const fs::path& data, const std::string& state) {
  // Compared for equality, this also proves that no session member such as `device_id` or
  // `zarn_id` is shown while locked. The version is spelled out and must follow the daemon's.
  return {{"data_dir", data.string()}, {"state", state}, {"version", "0.1.0"}};
}

// The names of an object's members.
std::vector<std::string> names(const Json& object) {
  // The JSON library keeps members sorted by name, so the expected lists are alphabetical whatever
  // order the daemon set them in.
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

// One daemon taken from its first start to its shutdown. Each step relies on the state the last
// one left, so steps cannot be moved on their own.
TEST_F(MethodsTest, AsANewUser) {
  EXPECT_EQ(call("status"), bare_status(data(), "uninitialised"));
  EXPECT_EQ(call("unlock", {{"passphrase", "pw"}}), state_error("this device has no keystore yet: run `vz init` or `vz join`"));
  // This refusal must leave no keystore behind, or the "init" that follows would be refused too.
  EXPECT_EQ(call("init", {{"passphrase", "pw"}}), (Json{{"code", -32602}, {"message", "missing parameter `device_name`"}}));

  // Kept whole, because the ids and addresses after a later unlock are compared with it.
  const Json started = call("init", {{"device_name", "laptop"}, {"passphrase", "pw"}});
  // The full set of members is pinned, so adding one to the status means adding it here, in
  // alphabetical order.
  EXPECT_EQ(names(started), (std::vector<std::string>{"addresses", "catching_up", "containers", "data_dir", "device_id",
                                                      "device_name", "devices", "halted", "member", "missing_chunks",
                                                      "mount_note", "mount_point", "mounted", "peers_connected",
                                                      "role", "state", "version", "zarn_id"}))
      << started;
  EXPECT_EQ(started["state"], "unlocked");
  EXPECT_EQ(started["device_name"], "laptop");
  EXPECT_EQ(started["role"], "admin");
  EXPECT_EQ(started["member"], true);
  EXPECT_EQ(started["devices"], 1);
  EXPECT_EQ(started["containers"], 0);
  EXPECT_EQ(started["mount_note"], "mounting is turned off for this daemon");
  EXPECT_EQ(started["zarn_id"].get<std::string>().size(), 64u);
  EXPECT_EQ(call("status")["state"], "unlocked");
  EXPECT_EQ(call("init", {{"device_name", "laptop"}, {"passphrase", "pw"}}),
            state_error("this device already has a keystore; unlock it instead"));
  // Already unlocked: the status at once, the passphrase not looked at.
  EXPECT_EQ(call("unlock", {{"passphrase", "wrong"}})["state"], "unlocked");

  EXPECT_EQ(call("lock"), bare_status(data(), "locked"));
  // Locking a locked daemon is no error and gives the same status again.
  EXPECT_EQ(call("lock"), bare_status(data(), "locked"));
  EXPECT_EQ(call("unlock", {{"passphrase", "wrong"}}), kWrongPassphrase);
  EXPECT_EQ(call("unlock"), (Json{{"code", -32602}, {"message", "missing parameter `passphrase`"}}));
  const Json again = call("unlock", {{"passphrase", "pw"}});
  EXPECT_EQ(again["state"], "unlocked");
  EXPECT_EQ(again["zarn_id"], started["zarn_id"]);
  EXPECT_EQ(again["device_id"], started["device_id"]);
  // The node came back where peers last saw it.
  EXPECT_EQ(again["addresses"], started["addresses"]);
  EXPECT_EQ(call("lock")["state"], "locked");

  // A new passphrase while locked; a wrong old one changes nothing.
  const std::string before = read_file(data() / "keystore.json");
  // The file is compared byte for byte around the wrong attempt; the right one below must change
  // it.
  EXPECT_EQ(call("change_passphrase", {{"old", "wrong"}, {"new", "x"}}), kWrongPassphrase);
  EXPECT_EQ(read_file(data() / "keystore.json"), before);
  // An empty passphrase is allowed. From here on "pw" is refused and "" opens the keystore.
  EXPECT_EQ(call("change_passphrase", {{"old", "pw"}, {"new", ""}}), (Json{{"changed", true}}));
  EXPECT_NE(read_file(data() / "keystore.json"), before);
  EXPECT_EQ(call("unlock", {{"passphrase", "pw"}}), kWrongPassphrase);
  EXPECT_EQ(call("unlock", {{"passphrase", ""}})["state"], "unlocked");
  // While unlocked too; the session goes on.
  EXPECT_EQ(call("change_passphrase", {{"old", ""}, {"new", "pw2"}}), (Json{{"changed", true}}));
  EXPECT_EQ(call("status")["state"], "unlocked");
  // Locked before meta.db is deleted, so that the next unlock has to open the data directory
  // afresh.
  EXPECT_EQ(call("lock")["state"], "locked");

  // A data directory holding only a keystore.
  fs::remove(data() / "meta.db");
  // The passphrase is the right one, so the refusal can only come from the missing meta.db. The
  // daemon stays locked afterwards.
  EXPECT_EQ(call("unlock", {{"passphrase", "pw2"}}),
            state_error("the keystore exists but no zarn was created; remove the data directory and start again"));
  EXPECT_EQ(call("status")["state"], "locked");

  EXPECT_EQ(call("shutdown"), (Json{{"stopping", true}}));
  // A clean stop means exit code 0 and no socket file left over.
  EXPECT_EQ(daemon_.wait_exit(), 0);
  EXPECT_FALSE(fs::exists(daemon_.socket()));
}

TEST_F(MethodsTest, ChangePassphraseWithoutAKeystore) {
  auto r = call("change_passphrase", {{"old", "a"}, {"new", "b"}});
  EXPECT_EQ(r["code"], -32603);
  // `rfind` with position 0 looks only at the start, so this means "begins with io: ". The rest of
  // the message is left open.
  EXPECT_EQ(r["message"].get<std::string>().rfind("io: ", 0), 0u) << r;
}

TEST_F(MethodsTest, ASlowRequestDoesNotHoldUpStatus) {
  ASSERT_EQ(call("init", {{"device_name", "d"}, {"passphrase", "pw"}})["state"], "unlocked");
  // An unlocked daemon answers "unlock" at once without looking at the passphrase, so it must be
  // locked for the request to be slow.
  ASSERT_EQ(call("lock")["state"], "locked");
  // Opening the keystore stretches the passphrase (Argon2id, 64 MiB); status needs none of that.
  ASSERT_TRUE(client_.send_line(R"({"jsonrpc":"2.0","id":100,"method":"unlock","params":{"passphrase":"wrong"}})"));
  // Sent on the same connection without waiting for the first reply; `call` could not do that, as
  // it waits for its own.
  ASSERT_TRUE(client_.send_line(R"({"jsonrpc":"2.0","id":101,"method":"status"})"));
  auto first = client_.line();
  auto second = client_.line();
  ASSERT_TRUE(first && second);
  // Replies come in the order they are finished, not the order asked: 101 overtakes 100, and the
  // ids are what pairs them with their requests.
  EXPECT_EQ(Json::parse(*first)["id"], 101);
  EXPECT_EQ(Json::parse(*second)["id"], 100);
}

TEST_F(MethodsTest, TwoUnlocksAtOnceStartOneSession) {
  ASSERT_EQ(call("init", {{"device_name", "d"}, {"passphrase", "pw"}})["state"], "unlocked");
  ASSERT_EQ(call("lock")["state"], "locked");
  // Subscribed after "init" and "lock", so the events of the setup are not mistaken for those of
  // the unlocks.
  LineClient events = daemon_.client();
  ASSERT_EQ(call_on(events, "subscribe"), (Json{{"subscribed", true}}));
  LineClient other = daemon_.client();
  // Both are sent raw before either reply is read, so the second can arrive while the first is
  // still at work.
  ASSERT_TRUE(client_.send_line(R"({"jsonrpc":"2.0","id":200,"method":"unlock","params":{"passphrase":"pw"}})"));
  ASSERT_TRUE(other.send_line(R"({"jsonrpc":"2.0","id":201,"method":"unlock","params":{"passphrase":"pw"}})"));
  auto a = client_.line();
  auto b = other.line();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(Json::parse(*a)["result"]["state"], "unlocked") << *a;
  EXPECT_EQ(Json::parse(*b)["result"]["state"], "unlocked") << *b;
  // Both callers see the same zarn, whichever of them started the session.
  EXPECT_EQ(Json::parse(*a)["result"]["zarn_id"], Json::parse(*b)["result"]["zarn_id"]);
  auto first = events.line();
  ASSERT_TRUE(first);
  EXPECT_EQ(Json::parse(*first), kStateChanged);
  // The lock's event is the next one: no second session was published.
  EXPECT_EQ(call("lock")["state"], "locked");
  auto second = events.line();
  ASSERT_TRUE(second);
  EXPECT_EQ(Json::parse(*second), kStateChanged);
  // Unlock and lock make exactly two events; a third within 100 ms would mean one was published
  // twice.
  EXPECT_TRUE(events.quiet(std::chrono::milliseconds(100)));
}

TEST_F(MethodsTest, UnlockedAnUnknownNameGetsItsNameBack) {
  ASSERT_EQ(call("init", {{"device_name", "d"}, {"passphrase", "pw"}})["state"], "unlocked");
  // Names are matched exactly: another case, a trailing blank or an empty name is unknown, and the
  // message repeats it unchanged.
  for (const char* name : {"Status", "status ", "", "no.such.method", "UNLOCK"}) {
    EXPECT_EQ(call(name), (Json{{"code", -32601}, {"message", std::string("unknown method ") + name}})) << name;
  }
  // "recover" needs no session: it reads its parameters first.
  EXPECT_EQ(call("recover"), (Json{{"code", -32602}, {"message", "missing parameter `store_path`"}}));
}

TEST_F(MethodsTest, LockedEveryOtherNameGetsCodeOne) {
  // The last four are not methods at all. They get the same answer as the real ones, so a locked
  // daemon does not tell which names exist.
  const char* names[] = {
      "peers.list", "device.list", "device.rename", "device.remove", "device.set_role", "invite.create",
      "invite.cancel", "approvals.list", "approvals.answer", "activity.list", "container.list", "container.create",
      "container.delete", "container.drop", "container.restore", "container.request", "container.revoke",
      "container.set_store", "container.set_device", "container.set_options", "location.list", "location.set",
      "location.delete", "store.list", "store.set", "store.create", "store.attach", "store.remove", "store.eject",
      "scrub.start", "scrub.pause", "scrub.status", "replicas.file", "replicas.container", "replicas.summary",
      "storage.tree", "storage.summary", "search.query", "debug.dump_state", "debug.rebuild_state", "files.list",
      "files.verify", "files.conflicts", "files.export", "files.import", "history.list", "history.trash",
      "history.commit", "history.changes", "history.restore", "history.restore_at",
      "Status", "status ", "", "no.such.method"};
  for (const char* name : names) EXPECT_EQ(call(name), state_error("Vellozarn is locked: unlock it first")) << name;
  // "join" and "recover" need no session: they read their parameters first.
  EXPECT_EQ(call("join"), (Json{{"code", -32602}, {"message", "missing parameter `ticket`"}}));
  EXPECT_EQ(call("recover"), (Json{{"code", -32602}, {"message", "missing parameter `store_path`"}}));
}

TEST_F(MethodsTest, Settings) {
  const Json defaults = {{"auto_unlock", false}, {"fuse_backend", nullptr}, {"mount_point", nullptr},
                         {"reserve_bytes", nullptr}, {"scrub_on_battery", false}, {"scrub_rate", nullptr},
                         {"start_at_login", false}, {"store_search_paths", Json::array()}};
  EXPECT_EQ(call("config.get"), defaults);
  // Reading the settings creates nothing, not even the data directory.
  EXPECT_FALSE(fs::exists(data()));

  // Follows the expected settings step by step. "config.set" replies with all of them, so each
  // comparison also shows that no other setting moved.
  Json want = defaults;
  // Larger than 32 bits can hold (4294967295), so a narrower type on the way would show.
  want["reserve_bytes"] = 5000000000u;
  EXPECT_EQ(call("config.set", {{"key", "reserve_bytes"}, {"value", 5000000000u}}), want);
  want["auto_unlock"] = false;
  EXPECT_EQ(call("config.set", {{"key", "auto_unlock"}, {"value", false}}), want);
  want["store_search_paths"] = {"/media/a"};
  EXPECT_EQ(call("config.set", {{"key", "store_search_paths"}, {"value", {"/media/a"}}}), want);
  // "mount.set" replies with its own short object; the "config.get" after it shows that "" was
  // stored as a value distinct from null.
  EXPECT_EQ(call("mount.set", {{"mount_point", ""}}), (Json{{"mount_point", ""}, {"note", "takes effect at the next unlock"}}));
  want["mount_point"] = "";
  EXPECT_EQ(call("config.get"), want);
  want["mount_point"] = nullptr;
  EXPECT_EQ(call("config.set", {{"key", "mount_point"}}), want);  // no value: null
  EXPECT_EQ(call("config.get"), want);

  // Refused changes leave the file byte for byte as it was.
  const std::string file = read_file(data() / "config.json");
  // An empty text means that the wording is not checked, only the code. `auto_unlock` is refused
  // for true although false was accepted above, and `start_at_login` without a value is refused
  // where `mount_point` takes null.
  const std::pair<Json, std::string> refused[] = {
      {{{"key", "no_such"}, {"value", 1}}, "unknown setting no_such"},
      {{{"key", "auto_unlock"}, {"value", true}}, "auto-unlock through the OS keychain is not implemented in this build"},
      {{{"key", "scrub_rate"}, {"value", "fast"}}, ""},
      {{{"key", "scrub_rate"}, {"value", -1}}, ""},
      {{{"key", "start_at_login"}}, ""},
      {{{"key", "store_search_paths"}, {"value", {1}}}, ""},
      {{{"value", 1}}, "missing parameter `key`"},
  };
  for (const auto& [params, message] : refused) {
    Json r = call("config.set", params);
    EXPECT_EQ(r["code"], -32602) << params;
    if (!message.empty()) {
      EXPECT_EQ(r["message"], message) << params;
    }
    // Compared after every row, so a write shows up at the row that caused it.
    EXPECT_EQ(read_file(data() / "config.json"), file) << params;
  }
  // A number is reported like a missing parameter, and the file again stays as it was.
  EXPECT_EQ(call("mount.set", {{"mount_point", 5}}), (Json{{"code", -32602}, {"message", "missing parameter `mount_point`"}}));
  EXPECT_EQ(read_file(data() / "config.json"), file);
}

}  // namespace
}  // namespace vz_daemon::testing
