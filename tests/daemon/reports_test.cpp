// The report methods of a real daemon over its socket: one unlocked device with a live and a
// deleted container, their health, replica states, folder sizes and storage summary, and the
// failures of their parameters.
#include <gtest/gtest.h>

#include "daemon/daemon_process.hpp"

namespace vz_daemon::testing {
namespace {

using Json = nlohmann::json;

Json fail(int code, const std::string& message) { return {{"code", code}, {"message", message}}; }

class ReportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daemon_.ready()) << daemon_.stderr_text();
    ASSERT_EQ(call("init", {{"device_name", "laptop"}, {"passphrase", "pw"}})["state"], "unlocked");
    docs_ = call("container.create", {{"name", "Docs"}}).value("container", "");
    gone_ = call("container.create", {{"name", "Gone"}}).value("container", "");
    ASSERT_FALSE(docs_.empty());
    ASSERT_FALSE(gone_.empty());
    ASSERT_EQ(call("container.delete", {{"id", gone_}}).contains("code"), false);
  }

  Json call(const std::string& method, const Json& params = nullptr) {
    auto r = client_.request(++id_, method, params);
    if (!r) {
      ADD_FAILURE() << method << ": no reply";
      return nullptr;
    }
    return r->contains("result") ? (*r)["result"] : (*r)["error"];
  }

  ScratchDir dir_{"vz_reports_"};
  DaemonProcess daemon_{{.dir = dir_.path()}};
  LineClient client_ = [this] {
    EXPECT_TRUE(daemon_.ready());
    return daemon_.client();
  }();
  std::uint64_t id_ = 0;
  std::string docs_;
  std::string gone_;
};

TEST_F(ReportsTest, FailuresOfTheParameters) {
  struct Row {
    std::string method;
    Json params;
    Json error;
  };
  const std::vector<Row> rows = {
      {"replicas.file", nullptr, fail(-32602, "missing parameter `container`")},
      {"replicas.file", {{"container", "Docs"}}, fail(-32602, "missing parameter `path`")},
      {"replicas.file", {{"container", "Docs"}, {"path", 7}}, fail(-32602, "missing parameter `path`")},
      {"replicas.file", {{"container", "Nope"}, {"path", "a.txt"}}, fail(2, "no container named Nope")},
      {"replicas.file", {{"container", "Docs"}, {"path", "/no/such.txt/"}}, fail(2, "no file at /no/such.txt/")},
      {"replicas.container", {{"container", 5}}, fail(-32602, "missing parameter `container`")},
      {"replicas.container", {{"container", "Nope"}}, fail(2, "no container named Nope")},
      {"storage.tree", Json::object(), fail(-32602, "missing parameter `container`")},
      {"storage.tree", {{"container", "Nope"}}, fail(2, "no container named Nope")},
      {"storage.tree", {{"container", "Docs"}, {"path", "/missing/"}}, fail(2, "not found: missing")},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(call(row.method, row.params), row.error) << row.method << " " << row.params;
  }
}

TEST_F(ReportsTest, SummaryLeavesOutDeletedContainers) {
  const Json summary = call("replicas.summary");
  ASSERT_TRUE(summary.is_array()) << summary;
  std::vector<std::string> ids;
  for (const Json& health : summary) ids.push_back(health["container"]);
  EXPECT_EQ(ids, std::vector<std::string>{docs_}) << summary;
  EXPECT_EQ(summary[0]["name"], "Docs");
  EXPECT_EQ(summary[0]["files"], 0);
  EXPECT_EQ(summary[0]["min_copies"], 0);
}

TEST_F(ReportsTest, ContainerStatesWithTheirStoreNames) {
  const Json docs = call("replicas.container", {{"container", "Docs"}});
  ASSERT_TRUE(docs.is_object()) << docs;
  EXPECT_EQ(docs["health"]["container"], docs_) << docs;
  ASSERT_EQ(docs["store_names"].size(), docs["states"].size()) << docs;
  for (std::size_t i = 0; i < docs["states"].size(); ++i) {
    EXPECT_EQ(docs["states"][i]["container"], docs_);
    EXPECT_EQ(docs["store_names"][i], Json::array({docs["states"][i]["store"], "laptop"})) << docs;
  }
  for (const Json& row : docs["local"]) EXPECT_EQ(row["container"], docs_) << docs;

  // Nobody holds or reports on a deleted container; its health is still given.
  const Json gone = call("replicas.container", {{"container", gone_}});
  EXPECT_EQ(gone["states"], Json::array()) << gone;
  EXPECT_EQ(gone["store_names"], Json::array()) << gone;
  EXPECT_EQ(gone["local"], Json::array()) << gone;
  EXPECT_EQ(gone["health"]["name"], "Gone") << gone;
}

TEST_F(ReportsTest, TreeOfTheRootAndStorageSummary) {
  const Json root = call("storage.tree", {{"container", "Docs"}});
  EXPECT_EQ(root, Json::array()) << root;
  EXPECT_EQ(call("storage.tree", {{"container", "Docs"}, {"path", "/"}}), root);
  EXPECT_EQ(call("storage.tree", {{"container", docs_}, {"path", ""}}), root);

  const Json summary = call("storage.summary");
  ASSERT_TRUE(summary.is_object()) << summary;
  ASSERT_TRUE(summary["containers"].is_array()) << summary;
  ASSERT_EQ(summary["containers"].size(), 1u) << summary;
  const Json& docs = summary["containers"][0];
  EXPECT_EQ(docs["container"], docs_);
  EXPECT_EQ(docs["name"], "Docs");
  EXPECT_EQ(docs["files"], 0);
  for (const char* member : {"staging_bytes", "database_bytes", "quarantined_bytes", "pending_cleanup_bytes",
                             "free_bytes"}) {
    EXPECT_TRUE(summary["device"][member].is_number_unsigned()) << member << " " << summary;
  }
  EXPECT_GT(summary["device"]["database_bytes"], 0) << summary;
}

}  // namespace
}  // namespace vz_daemon::testing
