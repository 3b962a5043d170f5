// The file methods of a real daemon over its socket: folders listed as the metadata shows them,
// files copied in and out of a container through the drive's view, content verified, and the
// files in conflict between two devices that edited apart.
#include <gtest/gtest.h>

#include "daemon/device.hpp"

namespace vz_daemon::testing {
namespace {

Json fail(std::int64_t code, const std::string& message) { return {{"code", code}, {"message", message}}; }

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(a_.call("init", {{"device_name", "laptop"}, {"passphrase", "pw"}})["state"], "unlocked");
    docs_ = a_.call("container.create", {{"name", "Docs"}})["container"];
  }

  ScratchDir dir_{"vz_files_"};
  Device a_{dir_.path() / "a"};
  std::string docs_;
};

TEST_F(FilesTest, ParametersAndMissingThingsFailClearly) {
  const fs::path dest = dir_.path() / "out.bin";
  struct Row {
    std::string method;
    Json params;
    Json reply;
  };
  const std::vector<Row> rows = {
      {"files.list", Json::object(), fail(-32602, "missing parameter `container`")},
      {"files.list", {{"container", "Nope"}}, fail(2, "no container named Nope")},
      {"files.list", {{"container", "Docs"}, {"path", "/Docs/a.txt/"}}, fail(2, "no folder at Docs/a.txt")},
      {"files.export", {{"container", "Docs"}, {"dest", dest}}, fail(-32602, "missing parameter `path`")},
      {"files.export", {{"container", "Docs"}, {"path", 7}, {"dest", dest}}, fail(-32602, "missing parameter `path`")},
      {"files.export", {{"container", "Docs"}, {"path", "a.txt"}}, fail(-32602, "missing parameter `dest`")},
      {"files.export", {{"container", "Docs"}, {"path", "a.txt"}, {"dest", dest}}, fail(2, "no such file or directory")},
      {"files.export", {{"container", "Docs"}, {"path", "New/a.txt"}, {"dest", dest}},
       fail(2, "no such file or directory")},
  };
  for (const Row& row : rows) EXPECT_EQ(a_.call(row.method, row.params), row.reply) << row.method << " " << row.params;
  EXPECT_FALSE(fs::exists(dest)) << "a failed export created its destination";
}

TEST_F(FilesTest, AnEmptyContainerListsNothingAtItsTopAndHasNoConflicts) {
  for (const Json& params : {Json{{"container", "Docs"}}, Json{{"container", docs_}, {"path", ""}},
                             Json{{"container", "Docs"}, {"path", "/"}}, Json{{"container", "Docs"}, {"path", "//"}},
                             Json{{"container", "Docs"}, {"path", nullptr}}})
    EXPECT_EQ(a_.call("files.list", params), Json::array()) << params;
  EXPECT_EQ(a_.call("files.conflicts"), Json::array());
}

}  // namespace
}  // namespace vz_daemon::testing
