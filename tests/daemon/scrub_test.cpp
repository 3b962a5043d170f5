// The scrub methods of a real daemon over its socket: a chunk file damaged on disk is found by a
// pass started with "scrub.start" and shown by "scrub.status" with the file it belongs to; pausing
// and resuming; stores that are not here.
#include <gtest/gtest.h>

#include <fstream>

#include "daemon/device.hpp"

namespace vz_daemon::testing {
namespace {

Json fail(std::int64_t code, const std::string& message) { return {{"code", code}, {"message", message}}; }

class ScrubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(d_.call("init", {{"device_name", "laptop"}, {"passphrase", "pw"}})["state"], "unlocked");
    ASSERT_TRUE(d_.call("container.create", {{"name", "Docs"}}).contains("container"));
    const Json r = import_bytes(d_, dir_.path(), "Docs", "notes/a.txt", "words worth keeping");
    ASSERT_TRUE(r.contains("bytes")) << r;
  }

  // The chunk files of this device's store.
  std::vector<fs::path> chunk_files() {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(d_.data())) {
      if (e.is_regular_file() && e.path().string().find("/chunks/") != std::string::npos) out.push_back(e.path());
    }
    return out;
  }

  ScratchDir dir_{"vz_scrub_"};
  Device d_{dir_.path() / "a"};
};

TEST_F(ScrubTest, ADamagedChunkIsFoundAndItsFileListed) {
  const std::vector<fs::path> files = chunk_files();
  ASSERT_EQ(files.size(), 1u);
  {
    std::fstream f(files[0], std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(50);
    f.put('\x5a');
  }
  EXPECT_EQ(d_.call("scrub.start"), (Json{{"started", true}}));
  Json status;
  ASSERT_TRUE(until(d_, "scrub.status", [&](const Json& s) {
    status = s;
    return !s["damaged"].empty() && !s["stores"][0]["running"].get<bool>();
  })) << status;
  ASSERT_EQ(status["damaged"].size(), 1u) << status;
  EXPECT_EQ(status["damaged"][0]["container"], "Docs");
  EXPECT_EQ(status["damaged"][0]["path"], "notes/a.txt");
  EXPECT_EQ(status["damaged"][0]["version"].get<std::string>().size(), 64u);
  const Json& store = status["stores"][0];
  EXPECT_EQ(store["store_name"], "laptop") << store;
  EXPECT_EQ(store["unrepaired"].size(), 1u) << store;
  EXPECT_EQ(store["chunks_remaining"], 0) << store;
}

TEST_F(ScrubTest, PausingResumingAndStoresNotHere) {
  const struct {
    Json params;
    bool paused;
  } cases[] = {
      {nullptr, true},
      {{{"paused", "no"}}, true},  // not a boolean: as if absent
      {{{"paused", false}}, false},
      {{{"store", "laptop"}, {"paused", true}}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(d_.call("scrub.pause", c.params), (Json{{"paused", c.paused}})) << c.params;
    EXPECT_EQ(d_.call("scrub.status")["stores"][0]["paused"], c.paused) << c.params;
  }
  EXPECT_EQ(d_.call("scrub.start", {{"store", "laptop"}}), (Json{{"started", true}}));
  EXPECT_EQ(d_.call("scrub.status")["stores"][0]["paused"], false);  // a start lifts the pause

  EXPECT_EQ(d_.call("scrub.start", {{"store", "nowhere"}}), fail(2, "no store or device named nowhere"));
  EXPECT_EQ(d_.call("scrub.pause", {{"store", "nowhere"}}), fail(2, "no store or device named nowhere"));
}

TEST_F(ScrubTest, AnotherDevicesStoreIsNotScrubbedHere) {
  Device b{dir_.path() / "b"};
  ASSERT_TRUE(join_with(d_, b, {{"approve", true}, {"containers", {"Docs"}}}).contains("zarn_id"));
  EXPECT_EQ(b.call("scrub.start", {{"store", "laptop"}}),
            fail(2, "that store is not on this device or attached to it"));
  EXPECT_EQ(b.call("scrub.status")["stores"].size(), 1u);
}

}  // namespace
}  // namespace vz_daemon::testing
