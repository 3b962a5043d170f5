// File-name search over the socket of a real daemon: files made by "files.import" in two
// containers, found by name, by container and page by page, and the failures of the parameters.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "daemon/device.hpp"

namespace vz_daemon::testing {
namespace {

Json fail(std::int64_t code, const std::string& message) { return {{"code", code}, {"message", message}}; }

class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(d_.call("init", {{"device_name", "laptop"}, {"passphrase", "pw"}})["state"], "unlocked");
    for (const char* name : {"Docs", "Other"}) {
      const Json made = d_.call("container.create", {{"name", name}});
      ASSERT_TRUE(made.contains("container")) << made;
      ids_[name] = made["container"];
    }
    for (int i = 0; i < 5; ++i) import("Docs", "notes/report-" + std::to_string(i) + ".txt");
    import("Other", "report-other.txt");
  }

  void import(const std::string& container, const std::string& path) {
    const Json r = import_bytes(d_, dir_.path(), container, path, path);
    ASSERT_TRUE(r.contains("bytes")) << path << ": " << r;
  }

  // The paths of a reply's hits, as "container name:path".
  static std::vector<std::string> paths(const Json& reply) {
    std::vector<std::string> out;
    for (const Json& hit : reply["hits"]) out.push_back(hit["container_name"].get<std::string>() + ":" + hit["path"].get<std::string>());
    return out;
  }

  std::map<std::string, std::string> ids_;
  ScratchDir dir_{"vz_search_"};
  Device d_{dir_.path() / "a"};
};

TEST_F(SearchTest, FindsByNameAndByContainer) {
  const Json all = d_.call("search.query", Json::object());
  ASSERT_TRUE(all.contains("hits")) << all;
  EXPECT_TRUE(all["next_cursor"].is_null()) << all;  // a page of 50 holds them all
  EXPECT_EQ(all["hits"].size(), 7u) << all;         // six files and the folder "notes"

  const Json other = d_.call("search.query", {{"text", "report"}, {"containers", {"Other"}}});
  EXPECT_EQ(paths(other), std::vector<std::string>{"Other:report-other.txt"}) << other;
  // Ids as the same lower-case hex text every other method uses.
  ASSERT_EQ(other["hits"].size(), 1u) << other;
  EXPECT_EQ(other["hits"][0]["container"], ids_["Other"]) << other;
  EXPECT_TRUE(std::regex_match(other["hits"][0]["file"].get<std::string>(), std::regex("[0-9a-f]{32}"))) << other;
  EXPECT_TRUE(std::regex_match(other["hits"][0]["content_hash"].get<std::string>(), std::regex("[0-9a-f]{64}")))
      << other;
  const Json three = d_.call("search.query", {{"text", "report-3"}});
  EXPECT_EQ(paths(three), std::vector<std::string>{"Docs:notes/report-3.txt"}) << three;
  EXPECT_EQ(three["hits"][0]["availability"]["local"], true) << three;
}

TEST_F(SearchTest, PagesReturnEveryHitOnce) {
  std::multiset<std::string> seen;
  Json query = {{"text", "report"}, {"limit", 2}};
  int pages = 0;
  for (;; ++pages) {
    const Json page = d_.call("search.query", query);
    ASSERT_TRUE(page.contains("hits")) << page;
    ASSERT_LE(page["hits"].size(), 2u);
    for (const std::string& p : paths(page)) seen.insert(p);
    if (page["next_cursor"].is_null()) break;
    ASSERT_LT(pages, 10) << "paging does not end";
    query["cursor"] = page["next_cursor"];
  }
  EXPECT_EQ(seen.size(), 6u);
  for (const std::string& p : seen) EXPECT_EQ(seen.count(p), 1u) << p;
}

TEST_F(SearchTest, FailuresOfTheParameters) {
  EXPECT_EQ(d_.call("search.query", {{"containers", {"Docs", 5}}}), fail(-32602, "missing parameter `c`"));
  EXPECT_EQ(d_.call("search.query", {{"containers", {"Nope"}}}), fail(2, "no container named Nope"));
  for (const Json& params : {Json(nullptr), Json{{"containers", "Docs"}}, Json{{"limit", "ten"}}}) {
    EXPECT_EQ(d_.call("search.query", params)["code"], -32602) << params;
  }
  const Json where = d_.call("search.query", {{"where", "somewhere"}});
  EXPECT_EQ(where["code"], -32602) << where;
  for (const char* accepted : {"any", "local", "available", "offline_only"}) {
    EXPECT_NE(where["message"].get<std::string>().find(accepted), std::string::npos) << where;
  }
}

}  // namespace
}  // namespace vz_daemon::testing
