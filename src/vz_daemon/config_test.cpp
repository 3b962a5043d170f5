// config.json and the start-up settings. The crash test runs this binary again as a child that
// saves settings in a loop until it is killed with SIGKILL.
#include "vz_daemon/config.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "vz_daemon/daemon_test_util.hpp"
#include "vz_ipc/env_test_util.hpp"

extern char** environ;

namespace vz_daemon {
namespace {

namespace fs = std::filesystem;
using vz_ipc::testing::EnvVar;
using Opt = std::optional<std::string>;

// Compared byte for byte, so the indent, the order and the lack of a final line break all count.
constexpr const char* kDefaultsText = R"({
  "mount_point": null,
  "start_at_login": false,
  "auto_unlock": false,
  "scrub_rate": null,
  "scrub_on_battery": false,
  "reserve_bytes": null,
  "store_search_paths": [],
  "fuse_backend": null
})";

// Gives each test its own scratch directory. put() writes raw text past the saving code, so a test
// can plant content that write_local_config would not produce.
class ConfigFile : public ::testing::Test {
 protected:
  testing::ScratchDir dir_{"vz_daemon_config_"};
  fs::path file() const { return dir_.path() / "config.json"; }
  void put(const std::string& text) const { testing::write_file(file(), text); }
};

TEST_F(ConfigFile, DefaultsSaveAsTheExactLayout) {
  ASSERT_FALSE(write_local_config(dir_.path(), LocalConfig{}));
  EXPECT_EQ(testing::read_file(file()), kDefaultsText);
  EXPECT_FALSE(fs::exists(dir_.path() / "config.json.tmp"));
}

TEST_F(ConfigFile, ListElementsOnTheirOwnLines) {
  LocalConfig c;
  c.store_search_paths = {"/a", "/b"};
  c.reserve_bytes = 0;
  const std::string text = config_file_text(c);
  EXPECT_NE(text.find("\"reserve_bytes\": 0,\n"), std::string::npos);
  EXPECT_NE(text.find("\"store_search_paths\": [\n    \"/a\",\n    \"/b\"\n  ],\n"), std::string::npos);
}

TEST_F(ConfigFile, Reading) {
  LocalConfig reserve;
  reserve.reserve_bytes = 5000000000;
  LocalConfig backend;
  backend.fuse_backend = "FUSE-T";
  LocalConfig full;
  full.mount_point = "/Volumes/x";
  full.start_at_login = true;
  full.auto_unlock = false;
  full.scrub_rate = 0;
  full.scrub_on_battery = true;
  // The largest 64-bit unsigned value, which a detour through a signed or floating-point number
  // would spoil.
  full.reserve_bytes = 18446744073709551615u;
  full.store_search_paths = {"/media/a", "b"};
  full.fuse_backend = "kernel";
  const LocalConfig defaults;
  // Each text is read back from a real file. The rows that mix good and bad members show that
  // nothing is kept from a refused file: a valid "start_at_login": true beside a repeated
  // "reserve_bytes" still gives plain defaults. The row whose values are all null gives the same
  // result, but as an accepted file.
  const std::pair<std::string, LocalConfig> cases[] = {
      {R"({"reserve_bytes": 5000000000})", reserve},
      {R"({"fuse_backend": "FUSE-T", "unknown": [1, {"x": null}]})", backend},
      {R"({"mount_point": null, "scrub_rate": null, "reserve_bytes": null, "fuse_backend": null})", defaults},
      {config_file_text(full), full},
      {" \n{}\n ", defaults},
      {R"({"start_at_login": null})", defaults},
      {R"({"store_search_paths": null})", defaults},
      {R"({"store_search_paths": ["/a", 1]})", defaults},
      {R"({"reserve_bytes": -1})", defaults},
      {R"({"reserve_bytes": 1.5})", defaults},
      {R"({"reserve_bytes": 1e3})", defaults},
      {R"({"reserve_bytes": "5"})", defaults},
      {R"({"start_at_login": "true"})", defaults},
      {R"({"start_at_login": true, "reserve_bytes": 7, "reserve_bytes": 8})", defaults},
      {R"({"fuse_backend": "kernel", "x": {"a": 1, "a": 2}})", defaults},
      {"not json", defaults},
      {R"({"reserve_bytes": 7})" "\n{}", defaults},
      {"[]", defaults},
      {R"({"reserve_bytes": 7)", defaults},
      {"", defaults},
  };
  for (const auto& [text, want] : cases) {
    put(text);
    EXPECT_EQ(read_local_config(dir_.path()), want) << text;
  }
}

TEST_F(ConfigFile, MissingOrOversizedFileReadsAsDefaults) {
  EXPECT_EQ(read_local_config(dir_.path() / "nothing here"), LocalConfig{});
  // Valid JSON apart from its length: the padding alone is 1 MiB, and the text around it takes the
  // file past the limit. Ignoring the size would yield 7 here, as the small file below does.
  std::string big = R"({"reserve_bytes": 7, "pad": ")" + std::string(kMaxConfigFileBytes, 'x') + "\"}";
  put(big);
  EXPECT_EQ(read_local_config(dir_.path()), LocalConfig{});
  put(R"({"reserve_bytes": 7})");
  EXPECT_EQ(read_local_config(dir_.path()).reserve_bytes, 7u);
}

TEST_F(ConfigFile, SaveCreatesAPrivateDataDirectory) {
  const fs::path data = dir_.path() / "a" / "b" / "data";
  LocalConfig c;
  c.mount_point = "/m";
  ASSERT_FALSE(write_local_config(data, c));
  EXPECT_EQ(read_local_config(data), c);
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((data / "config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ConfigFile, SaveReplacesAStaleTemporaryFile) {
  put("{}");
  // Stands for the leftover of a killed save. The next save has to remove it first, and its own
  // rename then leaves no temporary name behind.
  testing::write_file(dir_.path() / "config.json.tmp", "left by a crash");
  LocalConfig c;
  c.scrub_rate = 9;
  ASSERT_FALSE(write_local_config(dir_.path(), c));
  EXPECT_EQ(read_local_config(dir_.path()), c);
  EXPECT_FALSE(fs::exists(dir_.path() / "config.json.tmp"));
}

TEST_F(ConfigFile, SaveIntoAFileInTheWayFails) {
  testing::write_file(dir_.path() / "file", "x");
  // A plain file holds the directory's name: mkdir reports EEXIST, the directory test fails, and
  // the save returns before it has written anything.
  EXPECT_TRUE(write_local_config(dir_.path() / "file", LocalConfig{}));
  EXPECT_EQ(testing::read_file(dir_.path() / "file"), "x");
}

// Carries the directory to the child and, by being set, marks the process as the child.
constexpr const char* kChildDirEnv = "VZ_CONFIG_CRASH_CHILD_DIR";

// Two settings of clearly different sizes, so a torn write could not pass for either.
LocalConfig settings(int which) {
  // settings(1) has 300 paths and settings(2) has 5; `reserve_bytes` differs too, so the parsed
  // values can be told apart as well as the texts.
  LocalConfig c;
  c.reserve_bytes = static_cast<std::uint64_t>(which);
  for (int i = 0; i < (which == 1 ? 300 : 5); ++i) c.store_search_paths.push_back("/volume/" + std::to_string(i));
  return c;
}

// The child: saves the two settings in turn until it is killed.
TEST(ConfigCrashChild, SavesUntilKilled) {
  const char* dir = std::getenv(kChildDirEnv);
  if (dir == nullptr) GTEST_SKIP() << "runs only as the child of KilledSaverLeavesOldOrNewSettings";
  // Starts with settings(2), then 1, 2, 1 and so on. The parent has just saved settings(1), so the
  // first sight of settings(2) tells it that the child has begun. A failed save ends the loop, and
  // the parent then sees a normal exit instead of a signal.
  for (int i = 0;; ++i) ASSERT_FALSE(write_local_config(dir, settings(2 - i % 2)));
}

TEST(ConfigCrash, KilledSaverLeavesOldOrNewSettings) {
  if (std::getenv(kChildDirEnv) != nullptr) GTEST_SKIP();
  testing::ScratchDir dir("vz_daemon_config_crash_");
  const std::string texts[] = {config_file_text(settings(1)), config_file_text(settings(2))};
  std::string env_entry = std::string(kChildDirEnv) + "=" + dir.path().string();
  std::vector<char*> env;
  // posix_spawn takes bare pointers up to a null: `environ` and `env_entry` own the characters, so
  // `env_entry` must outlive the calls below.
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  env.push_back(env_entry.data());
  env.push_back(nullptr);
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=ConfigCrashChild.SavesUntilKilled";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  // A fixed seed repeats the sequence of delays in each run, though scheduling still moves the
  // point of the kill.
  std::mt19937 rng(7);
  for (int round = 0; round < 6; ++round) {
    // Puts the file back to settings(1), so a settings(2) left by the previous round cannot be
    // taken for the new child's first save.
    ASSERT_FALSE(write_local_config(dir.path(), settings(1)));
    pid_t child = -1;
    ASSERT_EQ(::posix_spawn(&child, exe.c_str(), nullptr, nullptr, argv, env.data()), 0);
    // Once its first save is in, the child is saving in a loop; kill it somewhere in a save.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (testing::read_file(dir.path() / "config.json") != texts[1] && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Waits 0 to 19999 microseconds, to spread the kills over different moments of a save.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    // Reaps the child, after which it can no longer change the file while it is checked.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself with status " << status;
    // Checked as raw text first, since read_local_config turns a damaged file into defaults and
    // would hide what was found.
    const std::string text = testing::read_file(dir.path() / "config.json");
    EXPECT_TRUE(text == texts[0] || text == texts[1]) << "round " << round << ": " << text.size() << " bytes";
    const LocalConfig read = read_local_config(dir.path());
    EXPECT_TRUE(read == settings(1) || read == settings(2)) << "round " << round;
  }
}

TEST(DaemonConfig, SessionNodeConfig) {
  const vz_sync::NodeConfig base;
  vz_sync::NodeConfig with_path = base;
  with_path.store_search_paths = {"/base"};
  EXPECT_EQ(session_node_config(base, LocalConfig{}), base);
  // Pins the built-in defaults: 1 GiB of reserve and 32 MiB per second.
  EXPECT_EQ(base.reserve_bytes, 1073741824u);
  EXPECT_EQ(base.scrub_rate, 33554432u);
  LocalConfig local;
  local.reserve_bytes = 0;
  local.scrub_rate = 5;
  local.store_search_paths = {"/a", "/b"};
  local.mount_point = "/m";
  const vz_sync::NodeConfig c = session_node_config(with_path, local);
  EXPECT_EQ(c.reserve_bytes, 0u);
  EXPECT_EQ(c.scrub_rate, 5u);
  EXPECT_EQ(c.store_search_paths, (std::vector<fs::path>{"/base", "/a", "/b"}));
  // Puts the three overridable fields back and compares the whole, so a change to any other field
  // that == covers would show.
  vz_sync::NodeConfig rest = c;
  rest.reserve_bytes = with_path.reserve_bytes;
  rest.scrub_rate = with_path.scrub_rate;
  rest.store_search_paths = with_path.store_search_paths;
  EXPECT_EQ(rest, with_path);  // nothing else changes
}

TEST(DaemonConfig, ForDataDir) {
  struct Case {
    Opt offline, socket;
    bool online;
    std::string socket_path;
  };
  // An empty VELLOZARN_OFFLINE still counts as set, since the code tests for presence and not
  // content.
  const Case cases[] = {
      {Opt(), Opt(), true, "/d/vellozarn.sock"},
      {"", Opt(), false, "/d/vellozarn.sock"},
      {"1", "/s.sock", false, "/s.sock"},
  };
  for (const Case& c : cases) {
    EnvVar offline("VELLOZARN_OFFLINE", c.offline);
    EnvVar socket("VELLOZARN_SOCKET", c.socket);
    const DaemonConfig d = DaemonConfig::for_data_dir("/d");
    EXPECT_EQ(d.online, c.online);
    EXPECT_EQ(d.socket_path, c.socket_path);
    EXPECT_EQ(d.data_dir, "/d");
    EXPECT_TRUE(d.mount);
    EXPECT_EQ(d.keystore_argon2.m, 65536u);
    EXPECT_EQ(d.keystore_argon2.t, 3u);
    EXPECT_EQ(d.keystore_argon2.p, 1u);
    EXPECT_EQ(d.node, vz_sync::NodeConfig{});
  }
}

}  // namespace
}  // namespace vz_daemon
