// Reference counts under a random sequence of everything that changes them, on a real node with a
// real store: writes sharing chunks, supersedes, commits, deletions, versions a peer wrote (with
// direct lists the node lacks and indirect lists whose pieces it holds, expanded by retention),
// retention passes in every mode, evictions, forced drops and garbage collection as time passes.
// After every step each chunk row's counts equal a recount from the retained rows, and collection
// has taken only chunks that stayed unreferenced for the minimum age.
#include <random>

#include "vz_crypto/chunk.hpp"
#include "vz_crypto/hash.hpp"
#include "vz_store/conn.hpp"
#include "vz_sync/content.hpp"
#include "vz_sync/refcount_test_util.hpp"
#include "vz_sync/replica_test_util.hpp"
#include "vz_sync/retention.hpp"

namespace vz_sync {
namespace {

using testing::Counts;
using testing::ReplicaTest;
using vz_meta::ChunkRef;
using vz_meta::Mode;
namespace mt = vz_meta::meta_test;

class RefcountSequence : public ReplicaTest {
 protected:
  std::map<Id32, Counts> stored_counts() { return testing::stored_counts(*node_->primary(), c_); }
  void expect_counts_true(const std::string& step) { testing::expect_counts_true(*node_, *node_->primary(), c_, step); }

  // A version the peer wrote: either made-up data chunks the node does not hold, or an indirect
  // list of `n` made-up chunks whose pieces the node holds.
  Id32 peer_put(const Id16& file, std::optional<Id32> base, bool indirect, std::mt19937_64& rng) {
    vz_meta::Entry e;
    e.name = "peer-" + std::to_string(file[15]);
    e.mode = 0644;
    std::vector<ChunkRef> data;
    const std::size_t n = indirect ? vz_meta::kMaxDirectRefs + 1 + rng() % 50 : 1 + rng() % 3;
    for (std::size_t i = 0; i < n; ++i) {
      // A small id space, so lists share chunks now and then.
      const std::uint64_t pick = rng() % 6000;
      data.push_back(ChunkRef{vz_crypto::blake3(Bytes{std::uint8_t(pick), std::uint8_t(pick >> 8)}), 1000, 0});
    }
    e.size = n * 1000;
    if (indirect) {
      auto keys = node_->read([&](const vz_meta::Meta& m) { return m.chunk_keys(c_, 0); });
      auto content = content_of(data, [&](std::span<const std::uint8_t> piece) -> SyncResult<ChunkRef> {
        auto sealed = vz_crypto::encrypt_chunk(*keys, c_, 0, piece);
        VZ_TRY(node_->primary()->put_chunk(c_, sealed.id, sealed.bytes, static_cast<std::int64_t>(now())));
        return ChunkRef{sealed.id, static_cast<std::uint32_t>(piece.size()), 0};
      });
      EXPECT_TRUE(content.has_value());
      e.content = *content;
    } else {
      e.content.value = vz_meta::Content::Refs{data};
    }
    std::vector<Id32> sup;
    if (base) sup.push_back(*base);
    peer_learns();
    auto authored = peer_meta_->author_file(c_, vz_meta::FileOp{vz_meta::FileOp::Put{file, sup, e, rng() % 2 == 0}});
    EXPECT_TRUE(authored.has_value()) << authored.error().to_string();
    node_learns();
    return authored ? authored->envelope.id() : Id32{};
  }

  std::optional<Id32> head_of(const Id16& file) {
    const std::vector<Id32> heads = head_ids(file);
    if (heads.empty()) return std::nullopt;
    return heads.front();
  }
};

TEST_F(RefcountSequence, CountsEqualARecountAfterEveryStep) {
  const std::vector<std::string> words = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta"};
  std::vector<Id16> files;
  for (std::uint8_t i = 1; i <= 8; ++i) files.push_back(mt::file_id(i));
  const std::uint64_t min_age = node_->config().gc_min_age_ms;

  for (const std::uint64_t seed : {1u, 2u, 3u}) {
    std::mt19937_64 rng(seed);
    for (int step = 0; step < 90; ++step) {
      const Id16& file = files[rng() % files.size()];
      const std::string text = words[rng() % words.size()];
      std::string what;
      switch (rng() % 11) {
        case 0:
        case 1: {
          what = "write";
          (void)put(file, "f" + std::to_string(file[15]), text, head_of(file), std::nullopt);
          break;
        }
        case 2: {
          what = "peer write";
          (void)peer_put(file, head_of(file), rng() % 3 == 0, rng);
          break;
        }
        case 3: {
          what = "commit";
          auto r = node_->history_commit(c_, {}, std::nullopt);
          EXPECT_TRUE(r.has_value()) << r.error().to_string();
          break;
        }
        case 4: {
          what = "delete";
          if (head_of(file)) (void)node_->delete_file(c_, file, rng() % 2 == 0);
          break;
        }
        case 5:
        case 6: {
          const Mode mode = std::array{Mode::Pinned, Mode::Online, Mode::None}[rng() % 3];
          what = "retention in mode " + std::to_string(static_cast<int>(mode));
          set_settings(mine(), mode);
          auto r = retention_pass(*node_, node_->primary(), c_);
          EXPECT_TRUE(r.has_value()) << r.error().to_string();
          break;
        }
        case 7: {
          what = "eviction";
          vz_meta::ZarnOp::SetStoreSettings s;
          s.store = mine();
          s.container = c_;
          s.mode = Mode::Online;
          s.cache_limit_bytes = rng() % 2000;
          zarn_op(s);
          auto r = node_->evict_cache(node_->primary(), c_);
          EXPECT_TRUE(r.has_value()) << r.error().to_string();
          break;
        }
        case 8: {
          if (rng() % 4 != 0) continue;  // rarer: it clears everything
          what = "forced drop";
          auto r = node_->force_drop(c_);
          EXPECT_TRUE(r.has_value()) << r.error().to_string();
          break;
        }
        default: {
          what = "time passes and collection runs";
          clock_.set(now() + rng() % (2 * min_age));
          const auto before = stored_counts();
          const auto cutoff = static_cast<std::int64_t>(now() - min_age);
          // Rows unreferenced and old enough before the collection are the only ones it may take.
          std::set<Id32> may_go;
          auto zero_since = node_->primary()->db()->with([&](vz_store::Conn& c) -> vz_store::StoreResult<void> {
            VZ_TRY_ASSIGN(vz_store::Stmt s, c.prepare("SELECT chunk_id FROM chunks WHERE container_id = ? AND "
                                                      "live_refs = 0 AND hist_refs = 0 AND zero_since <= ?"));
            VZ_TRY(s.bind_all(c_, cutoff));
            for (;;) {
              VZ_TRY_ASSIGN(const bool row, s.step());
              if (!row) return {};
              VZ_TRY_ASSIGN(const Id32 id, s.fixed<32>(0));
              may_go.insert(id);
            }
          });
          ASSERT_TRUE(zero_since.has_value());
          ASSERT_TRUE(node_->primary()->collect_garbage(cutoff).has_value());
          const auto after = stored_counts();
          for (const auto& [chunk, counts] : before) {
            if (!after.contains(chunk)) EXPECT_TRUE(may_go.contains(chunk)) << "collected too early";
          }
          break;
        }
      }
      expect_counts_true("seed " + std::to_string(seed) + " step " + std::to_string(step) + " (" + what + ")");
      if (HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace vz_sync
