#include <map>
#include <random>
#include <tuple>

#include "vz_store/db_test_util.hpp"
#include "vz_store/queries_store.hpp"

namespace vz_store {
namespace {

using testing::DbTest;
using testing::id_of;

// The walk over (log, author) pairs gives exactly what grouping every row would, in key order, for
// logs of both key lengths, authors sharing prefixes and seqs with holes.
TEST_F(DbTest, OpSummaryMatchesAGroupingOfEveryRow) {
  auto db = open_ok(dir_ / "meta.db", false);
  std::mt19937_64 rng(7);
  const std::vector<Bytes> logs = {Bytes{0x00}, Bytes{0x01, 0xAA, 0xAA}, Bytes{0x01, 0xAA, 0xAB}, Bytes{0x01}};
  std::map<std::pair<Bytes, Id32>, std::uint64_t> want;
  ASSERT_TRUE(db->tx([&](Conn& c) -> StoreResult<void> {
    for (int i = 0; i < 400; ++i) {
      const Bytes& log = logs[rng() % logs.size()];
      Id32 author = id_of<32>(static_cast<std::uint8_t>(rng() % 3));
      author[31] = static_cast<std::uint8_t>(rng() % 2);
      const std::uint64_t seq = 1 + rng() % 50;
      VZ_TRY(op_insert(c, log, author, seq, id_of<32>(9), seq, Bytes{1}));
      auto& top = want[{log, author}];
      top = std::max(top, seq);
    }
    return {};
  }));
  auto got = db->op_summary();
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), want.size());
  auto it = want.begin();
  for (const LogHead& h : *got) {
    EXPECT_EQ(std::tie(h.log, h.author, h.max_seq), std::tie(it->first.first, it->first.second, it->second));
    ++it;
  }
  auto empty = open_ok(dir_ / "empty.db", false);
  EXPECT_TRUE(empty->op_summary()->empty());
}

}  // namespace
}  // namespace vz_store
