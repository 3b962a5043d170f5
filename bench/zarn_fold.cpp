// Zarn fold: folding a zarn log of 10,000 operations from scratch (every refresh does this), beside
// decoding the same 10,000 signed envelopes alone, measured in the same run. The fold should cost
// no more than a few times the decoding.
//
//   BM_FoldZarn        fold_zarn over 10,000 prepared entries: 50 devices, 300 containers, then
//                      grants, revocations, store settings, renames, option changes and key
//                      rotations, and five removals at the end (so the fold runs its refold)
//   BM_DecodeEnvelopes baseline: OpEnvelope::from_bytes over the same 10,000 envelopes
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "vz_crypto/aead.hpp"
#include "vz_crypto/sign.hpp"
#include "vz_meta/envelope.hpp"
#include "vz_meta/zarn.hpp"

namespace {

using namespace vz_meta;

constexpr std::size_t kOps = 10'000;
constexpr std::size_t kDevices = 50;
// Devices 1 to 19 are added with the Admin role. Container creators and the authors of
// revocations, store settings and container updates are drawn from indices 0 to 19.
constexpr std::size_t kAdmins = 20;
constexpr std::size_t kContainers = 300;

// envelopes[i] and entries[i] hold the same operation, so both benchmarks work through the same
// log in the same order.
struct Log {
  Id32 zarn_id{};
  std::vector<Bytes> envelopes;
  std::vector<ZarnEntry> entries;
};

// The tag keeps container and store ids apart when their numbers match. The number follows it in
// little-endian order: id16(299, 1) begins 01 2B 01, and the rest is zero.
Id16 id16(std::uint64_t n, std::uint8_t tag) {
  Id16 id{};
  id[0] = tag;
  for (int i = 0; i < 8; ++i) id[1 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return id;
}

// Plays all the devices, each signing its own chain of operations. The vectors seeds_, devices_,
// seqs_ and prevs_ are parallel, indexed by device number.
class Builder {
 public:
  Builder() : key_(std::array<std::uint8_t, 32>{7}) {
    for (std::size_t i = 0; i < kDevices; ++i) {
      std::array<std::uint8_t, 32> s{};
      s.fill(static_cast<std::uint8_t>(i + 1));
      seeds_.emplace_back(std::move(s));
      DeviceInfo info;
      info.id = vz_crypto::signing_public(seeds_.back());
      info.kx_pk.fill(static_cast<std::uint8_t>(i));
      info.name = "device " + std::to_string(i);
      info.platform = "macos";
      devices_.push_back(std::move(info));
      seqs_.push_back(0);
      prevs_.push_back(Id32{});
    }
  }

  // Setup takes 370 entries: genesis, 49 devices, 300 containers and 20 stores. Random operations
  // then fill the log up to 9,995. Call it once per Builder, since it moves the log out.
  Log build() {
    genesis();
    for (std::size_t i = 1; i < kDevices; ++i) op(0, ZarnOp{ZarnOp::AddDevice{devices_[i], i < kAdmins ? Role::Admin : Role::Member}});
    std::vector<std::size_t> creator(kContainers);
    // The current key epoch of each container, which grants must carry.
    std::vector<std::uint32_t> epoch(kContainers, 0);
    for (std::size_t c = 0; c < kContainers; ++c) {
      creator[c] = rng_() % kAdmins;
      op(creator[c], ZarnOp{ZarnOp::CreateContainer{id16(c, 1), "container " + std::to_string(c)}});
    }
    std::vector<Id16> stores;
    for (std::size_t s = 0; s < 20; ++s) {
      stores.push_back(id16(s, 2));
      op(0, ZarnOp{ZarnOp::AddStore{stores.back(), "store " + std::to_string(s)}});
    }
    while (log_.entries.size() < kOps - 5) {
      const std::size_t c = rng_() % kContainers;
      const std::size_t d = rng_() % kDevices;
      const std::size_t admin = rng_() % kAdmins;
      switch (rng_() % 7) {
        case 0:
        case 1: op(creator[c], ZarnOp{ZarnOp::Grant{id16(c, 1), devices_[d].id, epoch[c], Bytes(80, 1)}}); break;
        case 2: op(admin, ZarnOp{ZarnOp::RevokeGrant{id16(c, 1), devices_[d].id}}); break;
        case 3: {
          ZarnOp::SetStoreSettings set{stores[rng_() % stores.size()], id16(c, 1), Mode::Pinned, 1 << 30, false,
                                       std::nullopt, std::nullopt, std::nullopt};
          op(admin, ZarnOp{set});
          break;
        }
        case 4: op(d, ZarnOp{ZarnOp::RenameDevice{devices_[d].id, "renamed " + std::to_string(rng_() % 100)}}); break;
        case 5:
          op(admin, ZarnOp{ZarnOp::UpdateContainer{id16(c, 1), std::nullopt, 3, std::nullopt, std::nullopt,
                                                   std::nullopt, std::nullopt, Mode::Pinned}});
          break;
        default:
          // The increment comes first, so a container's first rotation carries epoch 1, and so do
          // its grants until the next rotation.
          op(creator[c], ZarnOp{ZarnOp::RotateContainerKey{id16(c, 1), ++epoch[c], {}, Bytes(72, 2)}});
          break;
      }
    }
    // Each removal names the last sequence number the removed device used in this log. Device 0
    // signs them all, so those numbers no longer move.
    for (std::size_t d = kDevices - 5; d < kDevices; ++d) {
      op(0, ZarnOp{ZarnOp::RemoveDevice{devices_[d].id, {{LogId::zarn(), seqs_[d]}}}});
    }
    return std::move(log_);
  }

 private:
  // Uses up a sequence number, so every header made here must go through push() before the same
  // author's next one; otherwise prev would name an older operation. The clock advances 1 ms per
  // logged entry.
  Header next(std::size_t author) {
    Header h;
    h.zarn_id = log_.zarn_id;
    h.author = devices_[author].id;
    h.seq = ++seqs_[author];
    h.prev = prevs_[author];
    h.hlc = Hlc::from_ms(1'700'000'000'000 + log_.entries.size());
    return h;
  }

  // The entry holds the item already in plain form, so the timed fold has nothing to decode or
  // decrypt.
  void push(std::size_t author, const OpEnvelope& env, ZarnItem item) {
    Bytes bytes = env.to_bytes();
    ZarnEntry e;
    e.item = std::make_shared<const ZarnItem>(std::move(item));
    e.op_id = env.id();
    e.author = env.author;
    e.seq = env.seq;
    e.hlc = env.hlc;
    prevs_[author] = e.op_id;
    log_.envelopes.push_back(std::move(bytes));
    log_.entries.push_back(std::move(e));
  }

  // The log's id is the id of this envelope, so it is signed with a zero id, and log_.zarn_id must
  // be set before any later header is made.
  void genesis() {
    Header h = next(0);
    h.zarn_id = Id32{};
    PlainOp g{PlainOp::Genesis{devices_[0], 1'700'000'000'000}};
    OpEnvelope env = OpEnvelope::finish(h, OpBody{OpBody::Plain{g}}, seeds_[0]);
    log_.zarn_id = env.id();
    push(0, env, ZarnItem{ZarnItem::Plain{g}});
  }

  // The operation is encoded before it is moved into the entry.
  void op(std::size_t author, ZarnOp op) {
    OpEnvelope env = OpEnvelope::new_encrypted(next(author), 0, key_, encode(op), seeds_[author]);
    push(author, env, ZarnItem{ZarnItem::Op{std::move(op)}});
  }

  // The fixed seed gives the same sequence of operations in every run, so timings stay comparable.
  std::mt19937_64 rng_{42};
  vz_crypto::Key key_;
  std::vector<vz_crypto::SigningSeed> seeds_;
  std::vector<DeviceInfo> devices_;
  std::vector<std::uint64_t> seqs_;
  std::vector<Id32> prevs_;
  Log log_;
};

// Built on first use and shared; both benchmarks call it before their timing loop, which keeps
// signing and encryption out of the figures.
const Log& zarn_log() {
  static const Log log = Builder().build();
  return log;
}

// The state is destroyed inside the loop, so freeing it counts towards the time. The "applied"
// counter comes from the last fold.
void BM_FoldZarn(benchmark::State& state) {
  const Log& log = zarn_log();
  std::size_t applied = 0;
  for (auto _ : state) {
    ZarnState s = fold_zarn(log.zarn_id, log.entries);
    applied = s.applied.size();
    benchmark::DoNotOptimize(s);
  }
  state.counters["applied"] = static_cast<double>(applied);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(log.entries.size()));
}
BENCHMARK(BM_FoldZarn)->Unit(benchmark::kMillisecond);

// No key is passed to from_bytes, so the encrypted payloads stay encrypted and their decryption is
// not part of this baseline.
void BM_DecodeEnvelopes(benchmark::State& state) {
  const Log& log = zarn_log();
  for (auto _ : state) {
    for (const Bytes& b : log.envelopes) {
      auto env = OpEnvelope::from_bytes(b);
      benchmark::DoNotOptimize(env);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(log.envelopes.size()));
}
BENCHMARK(BM_DecodeEnvelopes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
