/*
 * Exercises the rank check and the poisoning of CheckedMutex and its guards. Accepted orders run
 * in the test process itself; violations run inside EXPECT_DEATH, whose child process must abort
 * with the expected message on standard error. Tests that expect a rank violation skip themselves
 * when checking() is false.
 */
#include "vz/checked_mutex.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

namespace {

TEST(CheckedMutex, DocumentedOrderIsAccepted) {
  vz::CheckedMutex meta("meta lock", vz::rank::kMeta);
  vz::CheckedMutex stripe("chunk stripe", vz::rank::kChunkStripe);
  vz::CheckedGuarded<int> peers("peers", vz::rank::kNodeMap, 0);
  vz::CheckedMutex leaf("activity", vz::rank::kLeaf);
  {
    vz::CheckedLock a(meta);
    vz::CheckedLock b(stripe);
    // The ranks held climb 10, 30, 40, 60, so each acquisition finds only lower ones.
    peers.with([&](int& v) {
      vz::CheckedLock d(leaf);
      ++v;
    });
  }
  // Released out of order: what is still held keeps counting.
  vz::CheckedLock a(meta);
  vz::CheckedLock b(stripe);
  // Only rank 30 stays in the list, so 40 and later 60 are still accepted.
  a.unlock();
  EXPECT_EQ(peers.with([](int& v) { return v; }), 1);
  vz::CheckedLock c(leaf);
}

using CheckedMutexDeathTest = ::testing::Test;

TEST_F(CheckedMutexDeathTest, OrderViolationsStopNamingBothLocks) {
  // Without the check the second lock would simply be taken and the child would not die.
  if (!vz::lock_order::checking()) GTEST_SKIP() << "the order check is compiled into debug builds only";
  EXPECT_DEATH(
      {
        vz::CheckedMutex peers("peers", vz::rank::kNodeMap);
        vz::CheckedMutex meta("meta lock", vz::rank::kMeta);
        vz::CheckedLock a(peers);
        vz::CheckedLock b(meta);
      },
      "lock order: \"meta lock\" taken while holding \"peers\"");
  // Both ranks are 50, so equality alone has to be enough to stop.
  EXPECT_DEATH(
      {
        vz::CheckedMutex present("present", vz::rank::kPresent);
        vz::CheckedMutex db("db lock", vz::rank::kDb);
        vz::CheckedLock a(present);
        vz::CheckedLock b(db);
      },
      "\"db lock\" taken while holding \"present\"");
}

// Every lock the metadata lock must come before, under the names and ranks the node gives them.
TEST_F(CheckedMutexDeathTest, MetadataLockAfterAnyLaterLockIsFatal) {
  if (!vz::lock_order::checking()) GTEST_SKIP() << "the order check is compiled into debug builds only";
  const struct {
    const char* name;
    int rank;
  } later[] = {
      {"attached", vz::rank::kAttached}, {"chunk stripe", vz::rank::kChunkStripe}, {"peers", vz::rank::kNodeMap},
      {"replicas", vz::rank::kNodeMap},  {"status", vz::rank::kNodeMap},            {"manifests", vz::rank::kNodeMap},
      {"db lock", vz::rank::kDb},        {"present", vz::rank::kPresent},          {"activity", vz::rank::kLeaf},
  };
  for (const auto& l : later) {
    vz::CheckedMutex other(l.name, l.rank);
    vz::CheckedMutex meta("meta lock", vz::rank::kMeta);
    {
      // The documented order is accepted.
      vz::CheckedLock a(meta);
      vz::CheckedLock b(other);
    }
    // The guards above are gone by now, so the child starts with nothing held and dies at its
    // second acquisition.
    EXPECT_DEATH(
        {
          vz::CheckedLock a(other);
          vz::CheckedLock b(meta);
        },
        std::string("lock order: \"meta lock\" taken while holding \"") + l.name + "\"")
        << l.name;
  }
  // The pairing state is never held with the metadata lock, in either order.
  vz::CheckedMutex meta("meta lock", vz::rank::kMeta);
  vz::CheckedMutex pairing("pairing", vz::rank::kPairing);
  EXPECT_DEATH(
      {
        vz::CheckedLock a(meta);
        vz::CheckedLock b(pairing);
      },
      "\"pairing\" taken while holding \"meta lock\"");
}

TEST_F(CheckedMutexDeathTest, ExceptionEscapingAHeldLockStopsNamingIt) {
  // The guard inside with() is destroyed during unwinding, before the catch is entered, so the
  // process aborts although the exception would be handled. Poisoning does not depend on the
  // build, so there is no skip here.
  EXPECT_DEATH(
      {
        vz::CheckedGuarded<int> present("present", vz::rank::kPresent, 0);
        try {
          present.with([](int&) { throw std::runtime_error("boom"); });
        } catch (...) {
        }
      },
      "present: poisoned");
}

TEST(CheckedMutex, OtherThreadsHaveTheirOwnHeldLocks) {
  vz::CheckedMutex peers("peers", vz::rank::kNodeMap);
  vz::CheckedMutex meta("meta lock", vz::rank::kMeta);
  vz::CheckedLock a(peers);
  // On the main thread this would be fatal, 10 after 40; the new thread starts with an empty list.
  std::thread t([&] { vz::CheckedLock b(meta); });
  t.join();
}

}  // namespace
