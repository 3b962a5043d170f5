// The container and debug methods of a real daemon over its socket: one unlocked device, its
// containers listed, named, created, patched, placed on stores and dropped, and its metadata
// dumped and rebuilt. "Nothing authored" is read from the zarn log's size in "debug.dump_state".
#include <gtest/gtest.h>

#include <regex>

#include "daemon/daemon_process.hpp"
#include "vz/hex.hpp"
#include "vz_crypto/contexts.hpp"
#include "vz_crypto/hash.hpp"
#include "vz_crypto/keystore.hpp"
#include "vz_meta/meta.hpp"

namespace vz_daemon::testing {
namespace {

using Json = nlohmann::json;

const std::regex kHex32("[0-9a-f]{32}");
const std::regex kHex64("[0-9a-f]{64}");

Json invalid(const std::string& message) { return {{"code", -32602}, {"message", message}}; }

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class ContainersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daemon_.ready()) << daemon_.stderr_text();
    const Json started = call("init", {{"device_name", "laptop"}, {"passphrase", "pw"}});
    ASSERT_EQ(started["state"], "unlocked") << started;
    device_ = started["device_id"];
    auto id = vz::from_hex(device_);
    vz_meta::Id32 device{};
    std::copy(id->begin(), id->end(), device.begin());
    store_ = vz::to_hex(vz_meta::builtin_store_id(device));
  }

  Json call(const std::string& method, const Json& params = nullptr) {
    auto r = client_.request(++id_, method, params);
    if (!r) {
      ADD_FAILURE() << method << ": no reply";
      return nullptr;
    }
    return r->contains("result") ? (*r)["result"] : (*r)["error"];
  }

  // The zarn log's size: the sum of its authors' highest sequence numbers.
  std::uint64_t zarn_ops() {
    const Json dump = call("debug.dump_state");
    for (const Json& log : dump["logs"])
      if (log["log"] == "zarn") return log["ops"];
    ADD_FAILURE() << "no zarn log in " << dump;
    return 0;
  }

  std::string create(const std::string& name) {
    const Json r = call("container.create", {{"name", name}});
    EXPECT_TRUE(r.contains("container")) << r;
    return r.value("container", "");
  }

  Json container(const std::string& id) {
    for (const Json& c : call("container.list"))
      if (c["container"] == id) return c;
    ADD_FAILURE() << "no container " << id;
    return nullptr;
  }

  // This device's entry in a container's "stores".
  Json my_store(const std::string& container_id) {
    const Json c = container(container_id);
    for (const Json& s : c["stores"])
      if (s["store"] == store_) return s;
    ADD_FAILURE() << "this device's store is not listed";
    return nullptr;
  }

  // Runs `f` on the metadata engine of the daemon's meta.db while the daemon is locked; the
  // session is started again afterwards.
  void with_meta(const std::function<void(vz_meta::Meta&)>& f) {
    ASSERT_EQ(call("lock")["state"], "locked");
    {
      auto secrets = vz_crypto::Keystore::unlock(dir_.path() / "data" / "keystore.json", "pw");
      ASSERT_TRUE(secrets);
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

  ScratchDir dir_{"vz_containers_"};
  DaemonProcess daemon_{{.dir = dir_.path()}};
  LineClient client_ = [this] {
    EXPECT_TRUE(daemon_.ready());
    return daemon_.client();
  }();
  std::uint64_t id_ = 0;
  std::string device_;
  std::string store_;
};

TEST_F(ContainersTest, ANewContainerOnAFreshDevice) {
  EXPECT_EQ(call("container.list"), Json::array());
  const std::string id = create("Photos");
  EXPECT_TRUE(std::regex_match(id, kHex32)) << id;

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
  ASSERT_TRUE(client_.send_line(R"({"jsonrpc":"2.0","id":9000,"method":"container.list"})"));
  const auto line = client_.line();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, R"({"jsonrpc":"2.0","id":9000,"result":)" + Json::array({want}).dump() + "}");
}


TEST_F(ContainersTest, ContainersNamedByIdOrName) {
  const std::string a = create("dup");
  const std::string b = create("other");
  ASSERT_EQ(call("container.set_options", {{"id", b}, {"patch", {{"name", "dup"}}}}), (Json{{"updated", true}}));
  const std::string greater = std::max(a, b), lesser = std::min(a, b);
  const std::string c = create("caf\u00e9");
  const std::string named_as_id = create("x");
  ASSERT_EQ(call("container.set_options", {{"id", named_as_id}, {"patch", {{"name", c}}}}), (Json{{"updated", true}}));
  // Which container a text names: the one whose target copies "container.set_options" changes.
  int mark = 100;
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
  EXPECT_EQ(resolve("dup"), lesser);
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
  EXPECT_EQ(container(greater)["deleted"], false);
  EXPECT_EQ(resolve("dup"), greater);
}

TEST_F(ContainersTest, CreatingWithTheNameOfALiveOrADeletedContainer) {
  const std::string first = create("Docs");
  const std::uint64_t ops = zarn_ops();
  EXPECT_EQ(call("container.create", {{"name", "Docs"}}), invalid("a container named Docs already exists"));
  EXPECT_EQ(call("container.create", {{"name", 1}}), invalid("missing parameter `name`"));
  EXPECT_EQ(zarn_ops(), ops);
  EXPECT_EQ(call("container.list").size(), 1u);

  EXPECT_EQ(call("container.delete", {{"id", "Docs"}}),
            (Json{{"deleted", true}, {"note", "its content is kept for the container's history period and can be restored"}}));
  const std::string second = create("Docs");
  EXPECT_NE(second, first);
  const Json list = call("container.list");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(container(first)["deleted"], true);
  EXPECT_EQ(container(second)["deleted"], false);
  EXPECT_EQ(container(second)["name"], "Docs");
}

TEST_F(ContainersTest, StoresNamedByIdNameOrNothing) {
  const std::string c = create("Docs");
  int flips = 0;
  // Sets this device's store read-only in turn through `store`; whether it changed.
  auto through = [&](const Json& params) {
    const bool want = ++flips % 2 == 1;
    Json p = params;
    p["container"] = c;
    p["patch"] = {{"read_only", want}};
    const Json r = call("container.set_store", p);
    if (r != Json{{"mode", "online"}}) return r;
    return Json(my_store(c)["read_only"] == want);
  };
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
  EXPECT_EQ(through({{"device", device_}}), (Json{{"code", 2}, {"message", "no store or device named " + device_}}));
  EXPECT_EQ(call("container.set_store", {{"store", store_}}), invalid("missing parameter `container`"));
}
}  // namespace
}  // namespace vz_daemon::testing
