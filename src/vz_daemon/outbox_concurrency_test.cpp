// The writing direction of a control connection over a real socket pair.
#include "vz_daemon/outbox.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vz/rt/task.hpp"
#include "vz_daemon/daemon_test_util.hpp"
#include "vz_net/quic_test_util.hpp"

namespace vz_daemon {
namespace {

using vz_net::testing::Loop;

// Waits up to a minute for `done`, polling.
template <class F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class OutboxTest : public ::testing::Test {
 protected:
  OutboxTest() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    vz::UniqueFd ours(fds[0]);
    if (vz::make_non_blocking_stream(ours.get())) std::abort();
    auto [box, sender] = Outbox::create(std::move(ours));
    sender_.emplace(std::move(sender));
    task_ = vz::spawn(loop_.executor(), "outbox", Outbox::run(box));
    client_.emplace(fds[1]);
  }
  ~OutboxTest() override {
    sender_.reset();
    client_.reset();
    auto wait = [](vz::TaskHandle<void>* h) -> asio::awaitable<int> {
      vz::ignore_error(co_await h->join(), "only the outbox's end is awaited");
      co_return 0;
    };
    loop_.run(wait(&task_));
  }

  // More than the socket holds while nobody reads it.
  static std::string filler() { return std::string(8 << 20, 'f') + "\n"; }

  Loop loop_;
  std::optional<OutboxSender> sender_;
  vz::TaskHandle<void> task_;
  std::optional<testing::LineClient> client_;
};

// Several threads put lines of every size (some longer than a block, some several in one put,
// some as messages) while the client reads nothing, so that most of them wait in the queue behind
// a socket that takes no more. Every line arrives whole, each thread's in the order it put them,
// and the end of input follows once the senders are gone.
TEST_F(OutboxTest, LinesFromConcurrentSendersArriveWholeAndInOrder) {
  constexpr int kThreads = 4;
  constexpr int kLines = 1000;
  auto pad = [](int t, int i) { return std::string(i % 250 == 0 ? 70'000 : (i * 37 + t) % 1500, 'p'); };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t, out = *sender_] {
      for (int i = 0; i < kLines;) {
        if (i % 5 == 0) {  // as a message: the id names thread and line
          ASSERT_TRUE(out.put(vz_ipc::Message::reply(static_cast<std::uint64_t>(t * kLines + i), pad(t, i))));
          ++i;
          continue;
        }
        std::string lines;
        for (int k = 0; k < 1 + i % 3 && i % 5 != 0; ++k, ++i) {
          lines += std::to_string(t) + " " + std::to_string(i) + " " + pad(t, i) + "\n";
        }
        ASSERT_TRUE(out.put(std::move(lines)));
      }
    });
  }
  for (auto& th : threads) th.join();
  sender_.reset();

  std::vector<int> next(kThreads, 0);
  for (int n = 0; n < kThreads * kLines; ++n) {
    auto l = client_->line();
    ASSERT_TRUE(l) << n << " lines";
    int t = 0, i = 0;
    std::string p;
    if (l->front() == '{') {
      auto v = nlohmann::json::parse(*l);
      const int id = v["id"];
      t = id / kLines;
      i = id % kLines;
      p = v["result"];
    } else {
      std::istringstream fields(*l);
      fields >> t >> i;
      std::getline(fields, p);
      ASSERT_FALSE(p.empty()) << *l;
      p.erase(0, 1);
    }
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    ASSERT_EQ(i, next[static_cast<std::size_t>(t)]) << "thread " << t;
    ASSERT_EQ(p, pad(t, i)) << "thread " << t << " line " << i;
    ++next[static_cast<std::size_t>(t)];
  }
  EXPECT_TRUE(client_->at_end());
}

// A queued reply keeps its request counted, and a notification its place, until the client has
// read the bytes before them and they have gone out.
TEST_F(OutboxTest, WhatALineStandsForIsLetGoOnceItIsWritten) {
  auto requests = std::make_shared<std::atomic<int>>(0);
  vz::Semaphore places(1);
  ASSERT_TRUE(sender_->put(filler()));
  ASSERT_TRUE(sender_->put("reply\n", Outbox::Hold{Daemon::RequestToken(requests), {}, {}}));
  auto place = places.try_acquire();
  ASSERT_TRUE(place);
  ASSERT_TRUE(sender_->put(vz_ipc::Message::event(nlohmann::json{{"event", "e"}}),
                           Outbox::Hold{std::nullopt, std::move(*place), {}}));
  EXPECT_EQ(requests->load(), 1);
  EXPECT_EQ(places.available(), 0u);

  ASSERT_EQ(client_->line(), std::string(8 << 20, 'f'));
  ASSERT_EQ(client_->line(), "reply");
  ASSERT_EQ(client_->line(), R"({"jsonrpc":"2.0","method":"event","params":{"event":"e"}})");
  EXPECT_TRUE(eventually([&] { return requests->load() == 0 && places.available() == 1; }));
}

// A client that goes away while lines wait for room: later puts fail, and the outbox ends once
// its senders are gone.
TEST_F(OutboxTest, AClientThatHasGoneMakesPutsFail) {
  ASSERT_TRUE(sender_->put(filler()));
  client_.reset();
  EXPECT_TRUE(eventually([&] { return !sender_->put("late\n"); }));
}

}  // namespace
}  // namespace vz_daemon
