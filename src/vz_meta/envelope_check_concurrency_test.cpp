// The check pool under several threads: every page gets the outcomes of checking its envelopes in
// line, whichever thread checked them, and no pool thread touches a page once its checker is gone.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "vz_crypto/hash.hpp"
#include "vz_meta/envelope_check.hpp"

namespace {

using namespace vz_meta;

vz_crypto::SigningSeed seed_of(std::uint8_t start) {
  std::array<std::uint8_t, 32> s;
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(start + i);
  return vz_crypto::SigningSeed(std::move(s));
}

// Signed envelopes, with a broken signature at every fifth and bytes that do not decode at every
// seventh place.
std::vector<Bytes> mixed_envelopes(std::size_t n) {
  const auto seed = seed_of(3);
  const Id32 device = vz_crypto::signing_public(seed);
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 7 == 6) {
      out.push_back(Bytes{0xff, static_cast<std::uint8_t>(i)});
      continue;
    }
    Header h;
    h.author = device;
    h.seq = i + 1;
    h.hlc = Hlc::from_ms(1700000000000 + i);
    Id32 kx;
    kx.fill(static_cast<std::uint8_t>(i));
    const PlainOp op{PlainOp::Genesis{DeviceInfo{device, kx, "d" + std::to_string(i), "m", DeviceKind{}}, i}};
    OpEnvelope env = OpEnvelope::finish(h, OpBody{OpBody::Plain{op}}, seed);
    if (i % 5 == 4) env.sig[0] ^= 1;
    out.push_back(env.to_bytes());
  }
  return out;
}

void expect_same(const CheckedEnvelope& got, const CheckedEnvelope& want, std::size_t i) {
  ASSERT_EQ(got.env.has_value(), want.env.has_value()) << i;
  if (!want.env) {
    EXPECT_EQ(got.env.error().to_string(), want.env.error().to_string()) << i;
    return;
  }
  EXPECT_EQ(got.encoding, want.encoding) << i;
  EXPECT_EQ(got.op_id, want.op_id) << i;
  EXPECT_EQ(got.signature_ok, want.signature_ok) << i;
}

// Takes every outcome of `page` through `pool` and compares it with the check in line.
void check_page(CheckPool& pool, const std::vector<Bytes>& page) {
  PageChecker checker(page, pool);
  for (std::size_t i = 0; i < page.size(); ++i) expect_same(checker.get(i), check_envelope(page[i]), i);
}

TEST(CheckPool, PagesOfEverySizeGetTheOutcomesOfTheCheckInLine) {
  const std::vector<Bytes> all = mixed_envelopes(64);
  CheckPool pool(4);
  ASSERT_EQ(pool.threads(), 4u);
  const std::size_t sizes[] = {0, 1, PageChecker::kMinParallel - 1, PageChecker::kMinParallel, 9, 33, 64};
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    check_page(pool, std::vector<Bytes>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(size)));
  }
  CheckPool none(0);
  check_page(none, all);
  PageChecker shared(all);
  for (std::size_t i = 0; i < all.size(); ++i) expect_same(shared.get(i), check_envelope(all[i]), i);
}

// A page whose checker goes before all is taken (an error ends the page early): its bytes and
// outcomes are freed at once, while the next page is handed to the same threads.
TEST(CheckPool, APageLeftEarlyIsNotTouchedAfterItsCheckerIsGone) {
  const std::vector<Bytes> all = mixed_envelopes(48);
  CheckPool pool(3);
  for (std::size_t round = 0; round < 40; ++round) {
    auto page = std::make_unique<std::vector<Bytes>>(all);
    {
      PageChecker checker(*page, pool);
      const std::size_t taken = round % 4;
      for (std::size_t i = 0; i < taken; ++i) expect_same(checker.get(i), check_envelope(all[i]), i);
    }
    page.reset();
  }
  check_page(pool, all);
}

// Engines on several threads sharing one pool: one page holds its threads, the others are checked
// in line, and each still gets its own outcomes.
TEST(CheckPool, PagesHandedOverAtOnceFromSeveralThreads) {
  const std::vector<Bytes> all = mixed_envelopes(40);
  CheckPool pool(3);
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int round = 0; round < 10; ++round) check_page(pool, all);
    });
  }
  for (std::thread& t : callers) t.join();
}

}  // namespace
