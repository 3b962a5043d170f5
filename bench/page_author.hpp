#pragma once
// This device's file operations in one container, signed and sealed as Meta::author_file seals
// them, then taken in by Meta::ingest_page a page at a time (one transaction per page, signatures
// checked on several threads) instead of one transaction per operation. For benchmark set-ups
// that author hundreds of thousands of operations.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_node.hpp"
#include "vz_meta/clock.hpp"
#include "vz_meta/envelope.hpp"
#include "vz_store/db.hpp"

namespace vz_bench {

class PageAuthor {
 public:
  PageAuthor(vz_meta::Meta& m, const vz_meta::Id16& container)
      : m_(m), log_(vz_meta::LogId::container(container)) {
    const vz_meta::ContainerInfo* info = m.state().container(container);
    if (info == nullptr) std::abort();
    epoch_ = info->epoch;
    const vz_crypto::Key* key = m.keyring().container_key(container, epoch_);
    if (key == nullptr) std::abort();
    body_key_ = vz_meta::log_key(log_, *key);
    seq_ = must(m.db()->op_max_seq(log_.to_bytes(), m.identity().device_id), "highest seq");
    if (seq_ > 0) prev_ = must(m.db()->op_get(log_.to_bytes(), m.identity().device_id, seq_), "last op")->op_id;
    hlc_ = m.last_hlc();
  }

  // Seals `op` as the next operation of this device's log; returns its id.
  vz_meta::Id32 add(const vz_meta::FileOp& op) {
    vz_meta::Header h;
    h.zarn_id = m_.zarn_id();
    h.log = log_;
    h.author = m_.identity().device_id;
    h.seq = ++seq_;
    h.prev = prev_;
    hlc_ = vz_meta::next_own_hlc(hlc_, static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                       std::chrono::system_clock::now().time_since_epoch())
                                                                       .count()));
    h.hlc = hlc_;
    const vz_meta::OpEnvelope env =
        vz_meta::OpEnvelope::new_encrypted(h, epoch_, body_key_, vz_meta::encode(op), m_.identity().seed);
    prev_ = env.id();
    page_.push_back(env.to_bytes());
    return prev_;
  }

  // Ingests what was added; every operation must apply.
  void flush() {
    for (const auto& r : m_.ingest_page(page_)) {
      if (!r || !r->is<vz_meta::IngestOutcome::Applied>()) {
        std::fprintf(stderr, "an authored operation was not applied\n");
        std::abort();
      }
    }
    page_.clear();
  }

 private:
  vz_meta::Meta& m_;
  vz_meta::LogId log_;
  std::uint32_t epoch_ = 0;
  vz_crypto::Key body_key_;
  std::uint64_t seq_ = 0;
  vz_meta::Id32 prev_{};
  vz_meta::Hlc hlc_{};
  std::vector<vz_meta::Bytes> page_;
};

// A page cache of up to 2 GB on the node's meta.db while it is filled: the inserts of a page land all
// over the tables' b-trees, and every page read from the file is decrypted again.
inline void large_meta_cache(vz_sync::Node& node) {
  node.read([](const vz_meta::Meta& m) { return m.db(); })->with([](vz_store::Conn& c) {
    must(c.exec("PRAGMA cache_size = -2000000"), "cache size");
  });
}

}  // namespace vz_bench
