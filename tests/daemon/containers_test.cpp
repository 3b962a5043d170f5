// The container and debug methods of a real daemon over its socket: one unlocked device, its
// containers listed, named, created, patched, placed on stores and dropped, and its metadata
// dumped and rebuilt. "Nothing authored" is read from the zarn log's size in "debug.dump_state".
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "daemon/device.hpp"
#include "vz/hex.hpp"
#include "vz_crypto/contexts.hpp"
#include "vz_crypto/hash.hpp"
#include "vz_crypto/keystore.hpp"
#include "vz_meta/meta.hpp"

namespace vz_daemon::testing {
namespace {

using Json = nlohmann::json;

// Used with regex_match, which has to match the whole text: exactly 32 lower-case hex digits, the
// form of a container id.
const std::regex kHex32("[0-9a-f]{32}");
const std::regex kHex64("[0-9a-f]{64}");

// The error object of a call with bad parameters; -32602 is JSON-RPC's code for invalid params.
// The daemon's own failures carry small positive codes instead, such as 2 for a name that is not
// found.
Json invalid(const std::string& message) { return {{"code", -32602}, {"message", message}}; }

std::string upper(std::string s) {
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char may hold.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Starts one daemon per test in its own scratch folder. The tests speak to it through `call`,
// which gives back either the result or the error object, so a failure is compared in the same way
// as a success.
class ContainersTest : public ::testing::Test {
 protected:
  // Initialising also unlocks the device. The id of its built-in store is not taken from the reply
  // but derived from the device id, so the tests can check the listed store against it.
  void SetUp() override {
    const Json started = call("init", {{"device_name", "laptop"}, {"passphrase", "pw"}});
    ASSERT_EQ(started["state"], "unlocked") << started;
    device_ = started["device_id"];
    auto id = vz::from_hex(device_);
    vz_meta::Id32 device{};
    std::copy(id->begin(), id->end(), device.begin());
    store_ = vz::to_hex(vz_meta::builtin_store_id(device));
  }

  Json call(const std::string& method, const Json& params = nullptr) { return device_process_.call(method, params); }
  // The zarn log's size: the sum of its authors' highest sequence numbers.
  std::uint64_t zarn_ops() { return device_process_.zarn_ops(); }

  // Fails the test but returns an empty id when the daemon refuses, because ASSERT cannot be used
  // in a function that returns a value.
  std::string create(const std::string& name) {
    const Json r = call("container.create", {{"name", name}});
    EXPECT_TRUE(r.contains("container")) << r;
    return r.value("container", "");
  }

  // Fetches the whole list anew on each call, so the result shows the state at that moment.
  // Deleted containers are found too, as they stay listed.
  Json container(const std::string& id) {
    for (const Json& c : call("container.list"))
      if (c["container"] == id) return c;
    ADD_FAILURE() << "no container " << id;
    return nullptr;
  }

  // This device's entry in a container's "stores".
  Json my_store(const std::string& container_id) {
    // The container is kept in a variable because looping straight over container(...)["stores"]
    // would refer into a temporary that is already destroyed.
    const Json c = container(container_id);
    for (const Json& s : c["stores"])
      if (s["store"] == store_) return s;
    ADD_FAILURE() << "this device's store is not listed";
    return nullptr;
  }

  // Runs `f` on the metadata engine of the daemon's meta.db while the daemon is locked; the
  // session is started again afterwards.
  void with_meta(const std::function<void(vz_meta::Meta&)>& f) {
    // Locking comes first so that the test can work on meta.db itself. A failed ASSERT in here
    // returns from this helper alone, and the calling test goes on.
    ASSERT_EQ(call("lock")["state"], "locked");
    {
      // This inner scope closes the engine and the database and drops the secrets before the
      // daemon is unlocked and uses the file again.
      auto secrets = vz_crypto::Keystore::unlock(dir_.path() / "data" / "keystore.json", "pw");
      ASSERT_TRUE(secrets);
      // The key has to be derived with the same context and storage secret as the daemon's own, or
      // the database would not open.
      const vz::Secret<32> key =
          vz_crypto::derive_key(vz_crypto::kMetaDbKeyContext.view(), secrets->storage_secret.span());
      auto db = vz_store::Db::open(dir_.path() / "data" / "meta.db", key.span(), false);
      ASSERT_TRUE(db);
      auto meta = vz_meta::Meta::open(*db, vz_meta::Clock::system(), vz_meta::Identity::from_device(*secrets));
      ASSERT_TRUE(meta);
      f(*meta);
    }
    ASSERT_EQ(call("unlock", {{"passphrase", "pw"}})["state"], "unlocked");
  }

  // The folder is declared before the process, so it exists when the daemon starts and is removed
  // after the daemon's object has been destroyed.
  ScratchDir dir_{"vz_containers_"};
  Device device_process_{dir_.path()};
  std::string device_;
  std::string store_;
};

// Pins down every default of a new container, in the list and as raw bytes on the wire.
TEST_F(ContainersTest, ANewContainerOnAFreshDevice) {
  EXPECT_EQ(call("container.list"), Json::array());
  const std::string id = create("Photos");
  EXPECT_TRUE(std::regex_match(id, kHex32)) << id;

  // The container's history rule appears twice: as its own, and on the store, which inherits it.
  // The store is named after the device because it is the device's built-in one.
  const Json want = {{"access", true},
                     {"commit_mode", "auto:10"},
                     {"container", id},
                     {"default_mode", "online"},
                     {"deleted", false},
                     {"history", {{"max_age_days", 30}, {"max_versions", nullptr}}},
                     {"history_copies", 1},
                     {"key_epoch", 0},
                     {"mode", "online"},
                     {"name", "Photos"},
                     {"stores",
                      {{{"history", {{"max_age_days", 30}, {"max_versions", nullptr}}},
                        {"inherits_history", true},
                        {"max_behind_days", nullptr},
                        {"mode", "online"},
                        {"name", "laptop"},
                        {"read_only", false},
                        {"removable", false},
                        {"store", store_}}}},
                     {"target_copies", 2},
                     {"target_locations", 1}};
  EXPECT_EQ(call("container.list"), Json::array({want}));

  // On the wire: members in byte order, ids in lower-case hex.
  ASSERT_TRUE(device_process_.client_->send_line(R"({"jsonrpc":"2.0","id":9000,"method":"container.list"})"));
  // The raw line is compared, not parsed JSON, which would hide the order of members. The expected
  // text works because Json keeps its object members sorted by key, so dump() writes them in byte
  // order.
  const auto line = device_process_.client_->line();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, R"({"jsonrpc":"2.0","id":9000,"result":)" + Json::array({want}).dump() + "}");
}


TEST_F(ContainersTest, ContainersNamedByIdOrName) {
  const std::string a = create("dup");
  const std::string b = create("other");
  // A duplicate name is reached by renaming, since creating a second live container of the same
  // name is refused.
  ASSERT_EQ(call("container.set_options", {{"id", b}, {"patch", {{"name", "dup"}}}}), (Json{{"updated", true}}));
  // Both ids are lower-case hex of equal length, so comparing the strings orders them as their
  // bytes would be ordered.
  const std::string greater = std::max(a, b), lesser = std::min(a, b);
  const std::string c = create("caf\u00e9");
  // This container will carry the id of `c` as its name, to show that an id wins over a name.
  const std::string named_as_id = create("x");
  ASSERT_EQ(call("container.set_options", {{"id", named_as_id}, {"patch", {{"name", c}}}}), (Json{{"updated", true}}));
  // Which container a text names: the one whose target copies "container.set_options" changes.
  int mark = 100;
  // Gives the id of the container that the text resolved to, or the error object. Each call writes
  // a fresh mark, starting at 101, so it cannot be mistaken for the default of 2 or for an earlier
  // call's mark. Failed calls use up a number too; the marks have to stay within the limit of 255.
  auto resolve = [&](const Json& text) -> Json {
    ++mark;
    const Json r = call("container.set_options", {{"id", text}, {"patch", {{"target_copies", mark}}}});
    if (r != Json{{"updated", true}}) return r;
    for (const Json& listed : call("container.list"))
      if (listed["target_copies"] == mark) return listed["container"];
    return nullptr;
  };

  // Two live containers of one name: the greater id.
  EXPECT_EQ(resolve("dup"), greater);
  // A live container wins over a deleted one, whatever their ids.
  ASSERT_EQ(call("container.delete", {{"id", greater}})["deleted"], true);
  // The container with the greater id is now deleted, so the name falls to the other one although
  // its id is smaller.
  EXPECT_EQ(resolve("dup"), lesser);
  // An id is accepted in either case of hex, while an id cut short is treated as a name. "x" is no
  // longer found because that container was renamed. A number or null counts as a missing
  // parameter, not as an unknown name.
  const std::pair<Json, Json> table[] = {
      {upper(c), c},
      {c, c},  // the container named with c's id resolves to c itself
      {named_as_id, named_as_id},
      {"x", Json{{"code", 2}, {"message", "no container named x"}}},
      // Names are compared byte for byte: no case folding, no normalisation, no trimming.
      {"caf\u00e9", c},
      {"cafe\u0301", Json{{"code", 2}, {"message", "no container named cafe\u0301"}}},
      {"Dup", Json{{"code", 2}, {"message", "no container named Dup"}}},
      {"dup ", Json{{"code", 2}, {"message", "no container named dup "}}},
      {c.substr(1), Json{{"code", 2}, {"message", "no container named " + c.substr(1)}}},
      {5, invalid("missing parameter `id`")},
      {nullptr, invalid("missing parameter `id`")},
  };
  for (const auto& [text, want] : table) EXPECT_EQ(resolve(text), want) << text;

  // A deleted container's id is accepted.
  EXPECT_EQ(call("container.restore", {{"id", upper(greater)}}), (Json{{"restored", true}}));
  // Being live again, it takes the name back from the container with the smaller id.
  EXPECT_EQ(container(greater)["deleted"], false);
  EXPECT_EQ(resolve("dup"), greater);
}

TEST_F(ContainersTest, CreatingWithTheNameOfALiveOrADeletedContainer) {
  const std::string first = create("Docs");
  // The log's size is taken before the refused calls and compared after them, which proves that a
  // refusal writes nothing.
  const std::uint64_t ops = zarn_ops();
  EXPECT_EQ(call("container.create", {{"name", "Docs"}}), invalid("a container named Docs already exists"));
  EXPECT_EQ(call("container.create", {{"name", 1}}), invalid("missing parameter `name`"));
  EXPECT_EQ(zarn_ops(), ops);
  EXPECT_EQ(call("container.list").size(), 1u);

  EXPECT_EQ(call("container.delete", {{"id", "Docs"}}),
            (Json{{"deleted", true}, {"note", "its content is kept for the container's history period and can be restored"}}));
  // Deleting frees the name: the new container gets its own id, and the old one stays listed
  // beside it as deleted.
  const std::string second = create("Docs");
  EXPECT_NE(second, first);
  const Json list = call("container.list");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(container(first)["deleted"], true);
  EXPECT_EQ(container(second)["deleted"], false);
  EXPECT_EQ(container(second)["name"], "Docs");
}

// Each way of naming this device's store is tried by changing a setting through it and reading the
// setting back.
TEST_F(ContainersTest, StoresNamedByIdNameOrNothing) {
  const std::string c = create("Docs");
  int flips = 0;
  // Sets this device's store read-only in turn through `store`; whether it changed.
  auto through = [&](const Json& params) {
    // The wanted value alternates, true on the first call and false on the second, so each
    // successful row has to change the store. With a fixed value, a call that did nothing would
    // pass from the second row on.
    const bool want = ++flips % 2 == 1;
    Json p = params;
    p["container"] = c;
    p["patch"] = {{"read_only", want}};
    const Json r = call("container.set_store", p);
    // A successful call answers with the store's mode, which no row changes; anything else is an
    // error object and is handed back for comparison.
    if (r != Json{{"mode", "online"}}) return r;
    return Json(my_store(c)["read_only"] == want);
  };
  // With no "store", or one that is not text, this device's own store is meant. When "device" is
  // present it decides and "store" is not looked at, which is why "nobody" does no harm in the
  // last row.
  const Json table[] = {
      Json::object(),
      {{"store", nullptr}},
      {{"store", 7}},
      {{"store", "laptop"}},
      {{"store", store_}},
      {{"store", upper(store_)}},
      {{"device", "laptop"}},
      {{"device", nullptr}},  // "device" present: it names the store, and null means this device's
      {{"device", nullptr}, {"store", "nobody"}},
  };
  for (const Json& params : table) EXPECT_EQ(through(params), true) << params;
  EXPECT_EQ(through({{"store", "nobody"}}), (Json{{"code", 2}, {"message", "no store or device named nobody"}}));
  // The device's id is not a name for its store: here the name or the store's id is expected.
  EXPECT_EQ(through({{"device", device_}}), (Json{{"code", 2}, {"message", "no store or device named " + device_}}));
  EXPECT_EQ(call("container.set_store", {{"store", store_}}), invalid("missing parameter `container`"));
}

const std::string kCommitModeText = "commit mode is on_save, manual or auto:<minutes>";
const std::string kHistoryRuleText = "a history rule is an object with max_versions and max_age_days";

// Applies the rows one after another to the same container, so each starts from what the earlier
// ones left.
TEST_F(ContainersTest, OptionPatches) {
  const std::string c = create("Docs");
  // A `want` with a "code" member is a failure; otherwise it lists just the members that the patch
  // changes.
  struct Row {
    Json patch;
    Json want;  // the changed members of the container object, or the failure
  };
  // The edges are those of 8-bit counts (255 passes, 256 fails) and 32-bit numbers (4294967295
  // passes, 4294967296 fails). In the row with two faults Json sorts history_copies first, yet
  // target_copies is reported, so the order of checks is the daemon's own. In commit modes "auto"
  // alone means 10 minutes, and repeated prefixes, colons and a plus sign before the number are
  // skipped.
  const Row rows[] = {
      {{{"target_copies", 255}}, {{"target_copies", 255}}},
      {{{"target_copies", 0}}, {{"target_copies", 0}}},
      {{{"target_copies", 256}}, invalid("`target_copies` must be 0\u2013255")},
      {{{"target_copies", "255"}}, invalid("`target_copies` must be 0\u2013255")},
      {{{"target_copies", -1}}, invalid("`target_copies` must be 0\u2013255")},
      {{{"target_copies", 10.0}}, invalid("`target_copies` must be 0\u2013255")},
      {{{"target_copies", nullptr}}, invalid("`target_copies` must be 0\u2013255")},
      {{{"target_copies", true}}, invalid("`target_copies` must be 0\u2013255")},
      {{{"target_locations", 3}}, {{"target_locations", 3}}},
      {{{"target_locations", 300}}, invalid("`target_locations` must be 0\u2013255")},
      {{{"history_copies", 4}}, {{"history_copies", 4}}},
      // Two faults: the first in reading order is reported.
      {{{"history_copies", -1}, {"target_copies", 300}}, invalid("`target_copies` must be 0\u2013255")},
      {{{"history", {{"max_versions", 10}}}}, {{"history", {{"max_age_days", nullptr}, {"max_versions", 10}}}}},
      {{{"history", Json::object()}}, {{"history", {{"max_age_days", nullptr}, {"max_versions", nullptr}}}}},
      {{{"history", {{"max_age_days", 4294967295u}, {"max_versions", nullptr}}}},
       {{"history", {{"max_age_days", 4294967295u}, {"max_versions", nullptr}}}}},
      {{{"history", {{"max_versions", "10"}}}}, invalid("`max_versions` must be a number or null")},
      {{{"history", {{"max_versions", 4294967296u}}}}, invalid("`max_versions` must be a number or null")},
      {{{"history", {{"max_versions", 1}, {"max_age_days", -3}}}}, invalid("`max_age_days` must be a number or null")},
      {{{"history", nullptr}}, invalid(kHistoryRuleText)},
      {{{"history", "inherit"}}, invalid(kHistoryRuleText)},
      {{{"commit_mode", "manual"}}, {{"commit_mode", "manual"}}},
      {{{"commit_mode", "auto"}}, {{"commit_mode", "auto:10"}}},
      {{{"commit_mode", "on-save"}}, {{"commit_mode", "on_save"}}},
      {{{"commit_mode", "auto:"}}, {{"commit_mode", "auto:10"}}},
      {{{"commit_mode", "on_save"}}, {{"commit_mode", "on_save"}}},
      {{{"commit_mode", {{"auto", 10}}}}, {{"commit_mode", "auto:10"}}},
      {{{"commit_mode", "auto:0"}}, {{"commit_mode", "auto:0"}}},
      {{{"commit_mode", "auto15"}}, {{"commit_mode", "auto:15"}}},
      {{{"commit_mode", "autoauto::+7"}}, {{"commit_mode", "auto:7"}}},
      {{{"commit_mode", "auto:4294967295"}}, {{"commit_mode", "auto:4294967295"}}},
      {{{"commit_mode", "auto:4294967296"}}, invalid("auto:<minutes>")},
      {{{"commit_mode", "auto:x"}}, invalid("auto:<minutes>")},
      {{{"commit_mode", "auto:+"}}, invalid("auto:<minutes>")},
      {{{"commit_mode", "auto:-1"}}, invalid("auto:<minutes>")},
      {{{"commit_mode", {{"auto", 4294967296u}}}}, invalid(kCommitModeText)},
      {{{"commit_mode", {{"auto", "10"}}}}, invalid(kCommitModeText)},
      {{{"commit_mode", "Manual"}}, invalid(kCommitModeText)},
      {{{"commit_mode", "aut"}}, invalid(kCommitModeText)},
      {{{"commit_mode", 10}}, invalid(kCommitModeText)},
      {{{"commit_mode", nullptr}}, invalid(kCommitModeText)},
      {{{"default_mode", "pinned"}}, {{"default_mode", "pinned"}}},
      {{{"default_mode", "Pinned"}}, invalid("unknown mode Pinned: use pinned, online or none")},
      {{{"name", "Papers"}}, {{"name", "Papers"}}},
      // Members of another kind that are not checked change nothing.
      {{{"name", 5}, {"default_mode", 5}, {"unknown", 1}}, Json::object()},
      {"a string", Json::object()},
      {Json::array({1}), Json::object()},
      {nullptr, Json::object()},  // no patch at all
  };
  // The container's own options; what follows from them on the stores is checked below.
  auto options = [&] {
    // "stores" and "mode" are removed because they follow from the options: a new history rule
    // also shows on an inheriting store and would break the comparison with the row's own members.
    Json o = container(c);
    o.erase("stores");
    o.erase("mode");
    return o;
  };
  for (const Row& row : rows) {
    const Json before = options();
    // Counted per row: a refused patch adds no operation, while an accepted one adds exactly one,
    // even when nothing in it is recognised.
    const std::uint64_t ops = zarn_ops();
    Json params = {{"id", c}};
    // A null row leaves the parameter out altogether instead of sending null.
    if (!row.patch.is_null()) params["patch"] = row.patch;
    const Json r = call("container.set_options", params);
    if (row.want.contains("code")) {
      EXPECT_EQ(r, row.want) << row.patch;
      EXPECT_EQ(zarn_ops(), ops) << row.patch;
      EXPECT_EQ(options(), before) << row.patch;
    } else {
      EXPECT_EQ(r, (Json{{"updated", true}})) << row.patch;
      EXPECT_EQ(zarn_ops(), ops + 1) << row.patch;
      Json want = before;
      // update() replaces whole members and does not merge below them, so a row that changes
      // "history" has to spell out both of its fields. This matches the daemon, where a field left
      // out of a rule becomes null: max_versions 10 alone clears the 30 days.
      want.update(row.want);
      EXPECT_EQ(options(), want) << row.patch;
    }
  }
  // A store that inherits shows the container's rule; the default mode applies to this device.
  const Json now = container(c);
  // "pinned" comes from the default_mode row; the later rows with "Pinned" and 5 did not change
  // it. The store has no mode of its own here and so follows the default.
  EXPECT_EQ(now["mode"], "pinned");
  EXPECT_EQ(now["stores"][0]["history"], now["history"]);
  EXPECT_EQ(now["stores"][0]["mode"], "pinned");
}

// The same scheme as for the options, on this device's store. The two extra containers are for
// settings that the list does not show.
TEST_F(ContainersTest, StoreSettingPatches) {
  const std::string c = create("Docs");
  const std::string kept = create("Kept");
  const std::string cleared = create("Cleared");
  const std::string path = (dir_.path() / "elsewhere").string();
  struct Row {
    Json patch;
    Json want;  // the changed members of this device's store object, or the failure
  };
  // Cache limits do not appear in the list, so their successful rows expect no visible change; the
  // value is checked in the database at the end. Setting a history rule ends the inheritance, and
  // "inherit", in exactly that spelling, brings back the container's 30 days.
  const Row rows[] = {
      {{{"cache_limit_bytes", 5}}, Json::object()},
      {{{"cache_limit_bytes", "10 GiB"}}, Json::object()},
      {{{"cache_limit_bytes", nullptr}}, invalid("cache limit must be a number of bytes")},
      {{{"cache_limit_bytes", -5}}, invalid("cache limit must be a number of bytes")},
      {{{"cache_limit_bytes", 1.5}}, invalid("cache limit must be a number of bytes")},
      {{{"cache_limit_bytes", "abc"}}, invalid("cache limit is a size like `10 GiB`")},
      {{{"cache_limit_bytes", "5 pb"}}, invalid("cache limit is a size like `10 GiB`")},
      {{{"history", {{"max_versions", 3}}}},
       {{"history", {{"max_age_days", nullptr}, {"max_versions", 3}}}, {"inherits_history", false}}},
      {{{"history", "inherit"}}, {{"history", {{"max_age_days", 30}, {"max_versions", nullptr}}}, {"inherits_history", true}}},
      {{{"history", "Inherit"}}, invalid(kHistoryRuleText)},
      {{{"history", {{"max_age_days", true}}}}, invalid("`max_age_days` must be a number or null")},
      {{{"max_behind_days", 7}}, {{"max_behind_days", 7}}},
      {{{"max_behind_days", nullptr}}, {{"max_behind_days", nullptr}}},
      {{{"max_behind_days", 4294967295u}}, {{"max_behind_days", 4294967295u}}},
      {{{"max_behind_days", 4294967296u}}, invalid("max_behind_days is a number or null")},
      {{{"max_behind_days", "7"}}, invalid("max_behind_days is a number or null")},
      {{{"storage_path", 5}}, invalid("storage_path is a path or null")},
      {{{"mode", "Pinned"}}, invalid("unknown mode Pinned: use pinned, online or none")},
      {{{"mode", "pinned"}}, {{"mode", "pinned"}}},
      {{{"read_only", true}}, {{"read_only", true}}},
      // Members of another kind that are not checked change nothing.
      {{{"mode", 5}, {"read_only", "false"}}, Json::object()},
      // Two faults: the first in reading order is reported.
      {{{"storage_path", 5}, {"cache_limit_bytes", nullptr}}, invalid("cache limit must be a number of bytes")},
      {{{"read_only", false}, {"max_behind_days", -1}, {"history", "Inherit"}}, invalid(kHistoryRuleText)},
      {"a string", Json::object()},
      {nullptr, Json::object()},  // no patch at all
  };
  for (const Row& row : rows) {
    const Json before = my_store(c);
    // As with the options, a refused patch must leave both the log and the store's object as they
    // were.
    const std::uint64_t ops = zarn_ops();
    Json params = {{"container", c}};
    if (!row.patch.is_null()) params["patch"] = row.patch;
    const Json r = call("container.set_store", params);
    if (row.want.contains("code")) {
      EXPECT_EQ(r, row.want) << row.patch;
      EXPECT_EQ(zarn_ops(), ops) << row.patch;
      EXPECT_EQ(my_store(c), before) << row.patch;
    } else {
      Json want = before;
      want.update(row.want);
      // The reply names the mode after the patch, so it is compared with the merged expectation
      // and not with the state before.
      EXPECT_EQ(r, (Json{{"mode", want["mode"]}})) << row.patch;
      EXPECT_EQ(zarn_ops(), ops + 1) << row.patch;
      EXPECT_EQ(my_store(c), want) << row.patch;
    }
  }

  // What the list does not show, read from the stored zarn state.
  const Json set_path = {{"container", kept}, {"patch", {{"storage_path", path}, {"cache_limit_bytes", "1.5k"}}}};
  // The size text takes a fraction and a bare unit letter: "1.5k" is 1.5 * 1024 = 1536 bytes.
  ASSERT_EQ(call("container.set_store", set_path), (Json{{"mode", "online"}}));
  ASSERT_EQ(call("container.set_store", {{"container", cleared}, {"patch", {{"storage_path", path}}}}), (Json{{"mode", "online"}}));
  // Null clears a path that was set just before, which is different from leaving the member out.
  ASSERT_EQ(call("container.set_store", {{"container", cleared}, {"patch", {{"storage_path", nullptr}}}}), (Json{{"mode", "online"}}));
  // A patch without the member leaves the path alone.
  ASSERT_EQ(call("container.set_store", {{"container", kept}, {"patch", {{"read_only", false}}}}), (Json{{"mode", "online"}}));
  // Turns 32 hex digits into the 16 bytes of an id. It copies as many bytes as the text holds, so
  // the text has to be an id of exactly that length.
  auto id16 = [](const std::string& hex) {
    vz_meta::Id16 id{};
    auto bytes = vz::from_hex(hex);
    std::copy(bytes->begin(), bytes->end(), id.begin());
    return id;
  };
  with_meta([&](vz_meta::Meta& meta) {
    const vz_meta::ZarnState& state = meta.state();
    // "10 GiB" was the last cache limit accepted for this container, 10 * 2^30 bytes. The refused
    // values after it left it in place.
    EXPECT_EQ(state.settings(id16(store_), id16(c)).cache_limit_bytes, 10737418240u);
    EXPECT_EQ(state.settings(id16(store_), id16(kept)).cache_limit_bytes, 1536u);
    EXPECT_EQ(state.settings(id16(store_), id16(kept)).storage_path, path);
    EXPECT_EQ(state.settings(id16(store_), id16(cleared)).storage_path, std::nullopt);
    // Changing the path twice did not touch the cache limit, which still has its default.
    EXPECT_EQ(state.settings(id16(store_), id16(cleared)).cache_limit_bytes, vz_meta::kDefaultCacheLimitBytes);
  });
}

// Follows one store through pinned, none and the loss of the device's grant.
TEST_F(ContainersTest, ModesOfThisDevicesStore) {
  const std::string c = create("Docs");
  // Named by the device's name, or not named at all: this device's built-in store.
  EXPECT_EQ(call("container.set_device", {{"container", c}, {"device", "laptop"}, {"patch", {{"mode", "pinned"}}}}),
            (Json{{"mode", "pinned"}}));
  // The container's "mode" is the mode of this device's store, so it changes along with it.
  EXPECT_EQ(container(c)["mode"], "pinned");
  EXPECT_EQ(call("container.set_device", {{"container", c}, {"patch", {{"mode", "none"}}}}), (Json{{"mode", "none"}}));
  EXPECT_EQ(my_store(c)["mode"], "none");
  // Without "mode" the reply is the mode that stands.
  EXPECT_EQ(call("container.set_store", {{"container", c}, {"patch", {{"read_only", true}}}}), (Json{{"mode", "none"}}));

  // Without a grant the mode cannot become anything but none: the operation stays authored and the
  // reply names the mode that stands.
  ASSERT_EQ(call("container.revoke", {{"container", c}, {"device", "laptop"}}), (Json{{"revoked", true}}));
  // The device took the grant from itself. It still lists the container, but without access.
  EXPECT_EQ(container(c)["access"], false);
  // The list says "no access" where the replies of container.set_store say "none" for the same
  // state.
  EXPECT_EQ(my_store(c)["mode"], "no access");
  // Taken before the refused mode change. The count rises by one all the same, so code 3 does not
  // mean that nothing was written, unlike the parameter errors.
  const std::uint64_t ops = zarn_ops();
  EXPECT_EQ(call("container.set_store", {{"container", c}, {"patch", {{"mode", "pinned"}}}}),
            (Json{{"code", 3},
                  {"message",
                   "the mode is still none: the store's device may not hold a grant, a removable store cannot be "
                   "`online`, or this device may not change it"}}));
  EXPECT_EQ(zarn_ops(), ops + 1);
  // Without a mode in the request, nothing was asked for that could fail, so the standing mode
  // comes back as an ordinary result.
  EXPECT_EQ(call("container.set_store", {{"container", c}}), (Json{{"mode", "none"}}));

  EXPECT_EQ(call("container.revoke", {{"container", c}, {"device", "nobody"}}),
            (Json{{"code", 2}, {"message", "no device named nobody"}}));
  EXPECT_EQ(call("container.revoke", {{"container", c}}), invalid("missing parameter `device`"));
  EXPECT_EQ(call("container.request", {{"id", c}}), (Json{{"requested", true}}));
}

// The plain drop leaves the files on disk, while the forced one deletes them at once.
TEST_F(ContainersTest, DroppingAContainer) {
  const std::string c = create("Docs");
  const fs::path zarns = dir_.path() / "data" / "zarns";
  // Lists folders as well as files, so a removed empty folder would count as a change too. Sorting
  // is needed because the order of directory iteration is unspecified.
  auto files = [&] {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(zarns)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  };
  // Chunk files of the container in the primary store's chunk folder: one fan-out folder per
  // first two hex digits.
  std::vector<fs::path> chunk_files;
  for (const auto& e : fs::directory_iterator(zarns)) {
    for (const char* first : {"ab", "cd"}) {
      // The file name is a 64-digit hex text, the two leading digits and 62 zeros, and sits in the
      // folder named after those two digits.
      const fs::path file = e.path() / "chunks" / c / first / (first + std::string(62, '0'));
      fs::create_directories(file.parent_path());
      // The stream is a temporary, closed at the end of this statement, so the bytes are on disk
      // before the daemon is asked to drop anything.
      std::ofstream(file) << "sealed bytes";
      chunk_files.push_back(file);
    }
  }
  // Two files per folder found under `zarns`, so this also checks that there was exactly one such
  // folder.
  ASSERT_EQ(chunk_files.size(), 2u);
  const auto before = files();
  const std::uint64_t ops = zarn_ops();

  // The ordinary drop only hands the content over to the maintenance.
  EXPECT_EQ(call("container.drop", {{"id", c}, {"force", "true"}}),
            (Json{{"draining", true}, {"note", "local content is removed once enough other copies exist"}}));
  // "force" was the text "true", not the boolean, so this was the plain drop. It writes one
  // operation, which sets the mode to none.
  EXPECT_EQ(zarn_ops(), ops + 1);
  EXPECT_EQ(container(c)["mode"], "none");
  EXPECT_EQ(my_store(c)["read_only"], false);
  // Compared with the listing taken before the drop: no file or folder has gone or been added.
  EXPECT_EQ(files(), before);

  EXPECT_EQ(call("container.drop", {{"id", c}, {"force", true}}),
            (Json{{"dropped_versions", 0},
                  {"warning", "local content was deleted without checking that other copies exist"}}));
  // The files go although the reply counts 0 versions: they were put on disk directly, and no
  // version in the metadata refers to them.
  for (const fs::path& file : chunk_files) EXPECT_FALSE(fs::exists(file)) << file;
  const Json activity = call("activity.list");
  // The activity text carries only the first 8 digits of the container's id.
  const std::string line = "forced drop of container " + c.substr(0, 8) + ": 0 versions removed from this device";
  // Searched for anywhere in the list, since other activity may stand beside it.
  EXPECT_TRUE(std::any_of(activity.begin(), activity.end(), [&](const Json& a) { return a["text"] == line; }))
      << activity;
  // An unknown name gives the same error on both paths, so force does not skip the lookup.
  EXPECT_EQ(call("container.drop", {{"id", "nothing"}}), (Json{{"code", 2}, {"message", "no container named nothing"}}));
  EXPECT_EQ(call("container.drop", {{"id", "nothing"}, {"force", true}}),
            (Json{{"code", 2}, {"message", "no container named nothing"}}));
}

// Compares dumps before and after changes, and checks that a rebuild arrives at the same state
// hash.
TEST_F(ContainersTest, DumpAndRebuild) {
  const Json fresh = call("debug.dump_state");
  EXPECT_TRUE(std::regex_match(fresh["state_hash"].get<std::string>(), kHex64)) << fresh;
  EXPECT_EQ(fresh["devices"], 1);
  EXPECT_EQ(fresh["containers"], 0);
  EXPECT_EQ(fresh["stores"], 1);
  EXPECT_EQ(fresh["zarn_epoch"], 0);
  // A fresh device has one log, the zarn log, with itself as the sole author. The number of its
  // operations is left open below, as it depends on what initialising writes.
  ASSERT_EQ(fresh["logs"].size(), 1u) << fresh;
  EXPECT_EQ(fresh["logs"][0]["log"], "zarn");
  EXPECT_EQ(fresh["logs"][0]["authors"], 1);
  EXPECT_GE(fresh["logs"][0]["ops"], 1);

  const std::string c = create("Docs");
  // This container gets no file operation. It counts among the containers, but no log is listed
  // for it.
  const std::string other = create("Empty");
  // A file operation in the container's log, written while the daemon is locked.
  with_meta([&](vz_meta::Meta& meta) {
    vz_meta::Id16 container{};
    auto bytes = vz::from_hex(c);
    std::copy(bytes->begin(), bytes->end(), container.begin());
    vz_meta::FileOp::Put put;
    // One nonzero byte is enough to make a file id for the test; the rest stays zero.
    put.file[0] = 1;
    put.entry.name = "folder";
    put.entry.kind = vz_meta::EntryKind{vz_meta::EntryKind::Directory{}};
    ASSERT_TRUE(meta.author_file(container, vz_meta::FileOp{put}));
  });
  const Json dumped = call("debug.dump_state");
  EXPECT_EQ(dumped["containers"], 2);
  // Two logs for two containers is no coincidence of one each: they are the zarn log and the log
  // of the container that was written to.
  ASSERT_EQ(dumped["logs"].size(), 2u) << dumped;
  EXPECT_EQ(dumped["logs"][1], (Json{{"authors", 1}, {"log", c}, {"ops", 1}}));
  // The hash has to follow the state: two containers and a folder have been added since the first
  // dump.
  EXPECT_NE(dumped["state_hash"], fresh["state_hash"]);

  // The rebuild reports whether it reached the hash held before, and the dump that follows has to
  // be equal in all its members, not just in the hash.
  EXPECT_EQ(call("debug.rebuild_state"), (Json{{"same", true}, {"state_hash", dumped["state_hash"]}}));
  EXPECT_EQ(call("debug.dump_state"), dumped);

  // A deleted container's log stays listed.
  ASSERT_EQ(call("container.delete", {{"id", c}})["deleted"], true);
  const Json after = call("debug.dump_state");
  EXPECT_EQ(after["containers"], 2);
  ASSERT_EQ(after["logs"].size(), 2u) << after;
  EXPECT_EQ(after["logs"][1]["log"], c);
  // Deleting is a single operation in the zarn log; the container's own log gains nothing.
  EXPECT_EQ(after["logs"][0]["ops"], dumped["logs"][0]["ops"].get<std::uint64_t>() + 1);
  // Unknown parameters are ignored. The rebuild has to reproduce the deletion too, so its hash is
  // compared with the newest dump.
  EXPECT_EQ(call("debug.rebuild_state", {{"ignored", true}}), (Json{{"same", true}, {"state_hash", after["state_hash"]}}));
  (void)other;
}
}  // namespace
}  // namespace vz_daemon::testing
