// The control protocol of a real daemon, line by line.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <iterator>
#include <thread>
#include <vector>

#include "daemon/daemon_process.hpp"

namespace vz_daemon::testing {
namespace {

const std::string kUnreadable = R"({"jsonrpc":"2.0","id":0,"error":{"code":-32700,"message":"not a JSON-RPC request"}})";

std::string status_line(int id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"status"})"; }

class ProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(daemon_.ready()) << daemon_.stderr_text(); }
  ScratchDir dir_{"vz_daemon_protocol_"};
  DaemonProcess daemon_{{.dir = dir_.path()}};
};

// Each case: bytes sent, then the lines expected back (in order), then nothing more.
TEST_F(ProtocolTest, Lines) {
  const std::string status_reply_prefix = R"({"jsonrpc":"2.0","id":)";
  struct Case {
    std::string name;
    std::string sent;
    std::vector<std::string> replies;  // "" stands for a status reply with the id given by its position
  };
  const Case cases[] = {
      {"not json", "nonsense\n" + status_line(1) + "\n", {kUnreadable, "1"}},
      {"blank lines", "\n   \t\n\xC2\xA0\xE2\x80\xA8\v\n" + status_line(2) + "\n", {"2"}},
      {"crlf", status_line(3) + "\r\n", {"3"}},
      {"array form", R"(["2.0",4,"status"])" "\n", {"4"}},
      {"any jsonrpc text", R"({"jsonrpc":"1.0","id":5,"method":"status"})" "\n", {"5"}},
      {"id is echoed exactly", R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"status"})" "\n",
       {"18446744073709551615"}},
      {"ids that are not u64", R"({"jsonrpc":"2.0","id":-1,"method":"status"})" "\n" R"({"jsonrpc":"2.0","id":"7","method":"status"})" "\n",
       {kUnreadable, kUnreadable}},
      {"duplicate member", R"({"jsonrpc":"2.0","id":6,"id":7,"method":"status"})" "\n", {kUnreadable}},
      {"batch", "[" + status_line(8) + "]\n", {kUnreadable}},
      {"two values", status_line(9) + status_line(10) + "\n", {kUnreadable}},
  };
  for (const Case& c : cases) {
    auto client = daemon_.client();
    ASSERT_TRUE(client.send(c.sent)) << c.name;
    for (const std::string& want : c.replies) {
      auto got = client.line();
      ASSERT_TRUE(got) << c.name;
      if (want.front() == '{') {
        EXPECT_EQ(*got, want) << c.name;
      } else {
        EXPECT_EQ(got->rfind(status_reply_prefix + want + R"(,"result":{"data_dir":)", 0), 0u) << c.name << ": " << *got;
      }
    }
    EXPECT_TRUE(client.quiet(std::chrono::milliseconds(100))) << c.name;
  }
}

TEST_F(ProtocolTest, AHalfClosedClientGetsEveryReplyThenTheEnd) {
  auto c = daemon_.client();
  std::string many;
  for (int i = 1; i <= 50; ++i) many += status_line(i) + "\n";
  ASSERT_TRUE(c.send(many + status_line(51)));  // the last line has no line feed
  c.shutdown_write();
  std::set<int> ids;
  for (int i = 0; i < 51; ++i) {
    auto l = c.line();
    ASSERT_TRUE(l);
    ids.insert(nlohmann::json::parse(*l)["id"].get<int>());
  }
  EXPECT_EQ(ids.size(), 51u);
  EXPECT_TRUE(c.at_end());
}

TEST_F(ProtocolTest, ALineThatIsNotUtf8EndsReadingAfterEarlierRequests) {
  auto c = daemon_.client();
  ASSERT_TRUE(c.send(status_line(1) + "\n\"\xff\"\n" + status_line(2) + "\n"));
  auto l = c.line();
  ASSERT_TRUE(l);
  EXPECT_EQ(nlohmann::json::parse(*l)["id"], 1);
  EXPECT_TRUE(c.at_end());
}

TEST_F(ProtocolTest, ALineOver16MiBIsRefusedAndTheNextServed) {
  auto c = daemon_.client();
  const std::string huge = R"({"jsonrpc":"2.0","id":1,"method":"status","params":")" + std::string(17 << 20, 'x') + "\"}\n";
  ASSERT_TRUE(c.send(huge + status_line(2) + "\n"));
  EXPECT_EQ(c.line(), kUnreadable);
  auto l = c.line();
  ASSERT_TRUE(l);
  EXPECT_EQ(nlohmann::json::parse(*l)["id"], 2);
  // Just under the limit is read as a request.
  const std::string big = R"({"jsonrpc":"2.0","id":3,"method":"status","params":")" + std::string((16 << 20) - 100, 'x') + "\"}\n";
  ASSERT_TRUE(c.send(big));
  l = c.line(std::chrono::minutes(2));  // reading 16 MiB of JSON takes long on a loaded machine
  ASSERT_TRUE(l);
  EXPECT_EQ(nlohmann::json::parse(*l)["id"], 3);
}

// 3,000 pipelined "status" requests, one of them unreadable, sent in pieces that end inside
// lines (some between a carriage return and its line feed): the first third piece by piece, each
// once the lines before it are answered, so that lines are split between reads; the rest at once
// from another thread while the replies are read. Every reply comes back in request order, the
// status results are all alike, and the unreadable line gets the parse error in its place.
TEST_F(ProtocolTest, PipelinedStatusRepliesKeepRequestOrderAcrossSplitLines) {
  constexpr int kLines = 3000;
  constexpr int kBad = 1500;
  std::string sent;
  std::vector<std::size_t> ends;  // the offset after each line's line feed
  for (int id = 1; id <= kLines; ++id) {
    sent += id == kBad ? std::string(R"({"jsonrpc":"2.0","id":)") + "x}" : status_line(id);
    sent += id % 7 == 0 ? "\r\n" : "\n";
    ends.push_back(sent.size());
  }
  auto c = daemon_.client();
  std::vector<std::string> replies;
  auto receive = [&](std::size_t count) {
    while (replies.size() < count) {
      auto l = c.line();
      if (!l) return false;
      replies.push_back(std::move(*l));
    }
    return true;
  };
  const std::size_t cut_before_end[] = {1, 2, 20, 0, 30};  // the lines are longer than 40 bytes
  std::size_t at = 0;
  for (std::size_t i = 0; i < kLines / 3; ++i) {
    const std::size_t cut = ends[i] - cut_before_end[i % std::size(cut_before_end)];
    ASSERT_TRUE(c.send(sent.substr(at, cut - at)));
    at = cut;
    const auto complete = static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), cut) - ends.begin());
    ASSERT_TRUE(receive(complete)) << "after byte " << cut;
  }
  bool sent_rest = false;
  std::thread rest([&] { sent_rest = c.send(sent.substr(at)); });
  const bool all = receive(kLines);
  if (!all) ::shutdown(c.fd(), SHUT_RDWR);  // lets the sending thread end
  rest.join();
  ASSERT_TRUE(all && sent_rest) << replies.size() << " replies";
  EXPECT_TRUE(c.quiet(std::chrono::milliseconds(100)));

  std::string result;  // the first status result, which every other one equals
  int unlike = 0;
  for (int id = 1; id <= kLines; ++id) {
    const std::string& reply = replies[static_cast<std::size_t>(id - 1)];
    if (id == kBad) {
      EXPECT_EQ(reply, kUnreadable);
      continue;
    }
    const std::string prefix = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":)";
    ASSERT_EQ(reply.rfind(prefix, 0), 0u) << "reply " << id << ": " << reply;
    const std::string r = reply.substr(prefix.size());
    if (result.empty()) result = r;
    unlike += r != result;
  }
  EXPECT_EQ(unlike, 0);
  const auto first = nlohmann::json::parse(replies[0]);
  EXPECT_EQ(first["result"]["state"], "uninitialised");
  EXPECT_EQ(first["result"].size(), 3u);
}

TEST_F(ProtocolTest, SubscribeInAnyState) {
  auto c = daemon_.client();
  EXPECT_EQ(c.request(1, "subscribe", nlohmann::json::array({1})),
            nlohmann::json::parse(R"({"jsonrpc":"2.0","id":1,"result":{"subscribed":true}})"));
}

}  // namespace
}  // namespace vz_daemon::testing
