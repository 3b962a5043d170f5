// Handles of one file on a runtime of several threads, run under ThreadSanitizer too.
#include <asio/io_context.hpp>

#include <atomic>
#include <thread>

#include "vz_vfs/vfs_test_util.hpp"

namespace vz_vfs {
namespace {

using testing::VfsTest;
namespace mt = vz_meta::meta_test;

// Handles racing each other's releases on a runtime of several threads: every acknowledged byte
// ends up in the file, and no handle is left on an open file that has left the table.
TEST_F(VfsTest, HandlesRacingTheLastRelease) {
  put(mt::file_id(1), "race", std::string(64, '.'));
  const std::uint64_t ino = file_ino(mt::file_id(1));
  constexpr int kRounds = 20;
  constexpr int kWriters = 4;
  for (int round = 0; round < kRounds; ++round) {
    asio::io_context ioc;
    std::atomic<int> failures{0};
    std::vector<vz::TaskHandle<void>> tasks;
    for (int w = 0; w < kWriters; ++w) {
      auto body = [](std::shared_ptr<Vfs> vfs, std::uint64_t ino, int at, int round, std::atomic<int>* failures)
          -> asio::awaitable<void> {
        auto fh = co_await vfs->open(ino, true);
        if (!fh) {
          ++*failures;
          co_return;
        }
        const std::uint8_t byte = static_cast<std::uint8_t>('A' + round % 26);
        auto n = co_await vfs->write(*fh, static_cast<std::uint64_t>(at), std::span(&byte, 1));
        if (!n) ++*failures;
        // While the handle is held its open file is the one registered for the key.
        auto h = vfs->handle(*fh);
        const bool registered = h && vfs->tables().with([&](Tables& t) {
          auto it = t.open.find(h->key);
          return it != t.open.end() && it->second == h->open;
        });
        if (!registered) ++*failures;
        if (!(co_await vfs->release(*fh))) ++*failures;
      };
      tasks.push_back(vz::spawn(ioc.get_executor(), "writer", body(vfs_, ino, round * kWriters + w, round, &failures)));
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&] { ioc.run(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0) << round;
  }
  const std::string got = content_of(mt::file_id(1));
  for (int round = 0; round < kRounds; ++round) {
    for (int w = 0; w < kWriters; ++w) {
      ASSERT_EQ(got[static_cast<std::size_t>(round * kWriters + w)], static_cast<char>('A' + round % 26));
    }
  }
  EXPECT_TRUE(vfs_->tables().with([](Tables& t) { return t.open.empty() && t.handles.empty(); }));
  EXPECT_EQ(journals(), 0u);
}

}  // namespace
}  // namespace vz_vfs
