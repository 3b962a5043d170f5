// One control connection served in process over a real socket pair: the event subscription and
// its bound on queued notifications. (The daemon process tests cover the rest of the protocol.)
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "vz_daemon/daemon_test_util.hpp"
#include "vz_daemon/server.hpp"
#include "vz_net/quic_test_util.hpp"

namespace vz_daemon {
namespace {

using vz_net::testing::Loop;

class ConnectionTest : public ::testing::Test {
 protected:
  ConnectionTest() {
    daemon_ = Daemon::create(DaemonConfig::for_data_dir(dir_.path()), loop_.executor());
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    Socket read_half(loop_.executor()), write_half(loop_.executor());
    read_half.assign(asio::local::stream_protocol(), fds[0]);
    write_half.assign(asio::local::stream_protocol(), ::dup(fds[0]));
    served_ = vz::spawn(loop_.executor(), "connection", connection(daemon_, std::move(read_half), std::move(write_half)));
    client_.emplace(fds[1]);
  }
  ~ConnectionTest() override {
    client_.reset();
    auto wait = [](vz::TaskHandle<void>* h) -> asio::awaitable<int> {
      vz::ignore_error(co_await h->join(), "only the connection's end is awaited");
      co_return 0;
    };
    loop_.run(wait(&served_));
  }

  testing::ScratchDir dir_{"vz_daemon_conn_"};
  Loop loop_;
  std::shared_ptr<Daemon> daemon_;
  vz::TaskHandle<void> served_;
  std::optional<testing::LineClient> client_;
};

TEST_F(ConnectionTest, TwoSubscribesGiveTwoRepliesAndOneStream) {
  auto& c = *client_;
  ASSERT_TRUE(c.send_line(R"({"jsonrpc":"2.0","id":1,"method":"subscribe"})"));
  EXPECT_EQ(c.line(), R"({"jsonrpc":"2.0","id":1,"result":{"subscribed":true}})");
  ASSERT_TRUE(c.send_line(R"({"jsonrpc":"2.0","id":2,"method":"subscribe","params":[1,2]})"));
  EXPECT_EQ(c.line(), R"({"jsonrpc":"2.0","id":2,"result":{"subscribed":true}})");
  daemon_->broadcast(nlohmann::json{{"event", "state_changed"}});
  EXPECT_EQ(c.line(), R"({"jsonrpc":"2.0","method":"event","params":{"event":"state_changed"}})");
  EXPECT_TRUE(c.quiet(std::chrono::milliseconds(200)));
}

// A client that writes all its requests before it reads a reply: the connection goes on reading
// while its replies wait for room, and every reply comes back, in request order.
TEST_F(ConnectionTest, AClientThatReadsOnlyAfterWritingEverythingGetsEveryReply) {
  constexpr int kRequests = 20'000;  // replies of megabytes, more than the socket holds
  std::string lines;
  for (int id = 1; id <= kRequests; ++id)
    lines += R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"status"})" "\n";
  auto& c = *client_;
  ASSERT_TRUE(c.send(lines));
  for (int id = 1; id <= kRequests; ++id) {
    auto l = c.line();
    ASSERT_TRUE(l) << "reply " << id;
    ASSERT_EQ(l->rfind(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + ",", 0), 0u) << *l;
  }
}

TEST_F(ConnectionTest, ASubscriberThatDoesNotReadMissesEventsButNeverAReply) {
  auto& c = *client_;
  ASSERT_TRUE(c.send_line(R"({"jsonrpc":"2.0","id":1,"method":"subscribe"})"));
  ASSERT_EQ(c.line(), R"({"jsonrpc":"2.0","id":1,"result":{"subscribed":true}})");
  // Events large enough to fill the socket's buffers long before they are all sent.
  const std::string pad(4096, 'p');
  constexpr int kEvents = 6000;
  for (int i = 0; i < kEvents; ++i) {
    daemon_->broadcast(nlohmann::json{{"event", "tick"}, {"n", i}, {"pad", pad}});
    if (i % 500 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(c.send_line(R"({"jsonrpc":"2.0","id":2,"method":"status"})"));
  int notifications = 0, last = -1;
  bool replied = false;
  while (!replied || last != kEvents - 1) {
    auto l = c.line();
    ASSERT_TRUE(l) << "after " << notifications << " notifications";
    auto v = nlohmann::json::parse(*l);
    if (v.contains("id")) {
      EXPECT_EQ(v["id"], 2);
      replied = true;
      continue;
    }
    const int n = v["params"]["n"];
    EXPECT_GT(n, last);
    last = n;
    ++notifications;
  }
  EXPECT_LT(notifications, kEvents);
}

}  // namespace
}  // namespace vz_daemon
