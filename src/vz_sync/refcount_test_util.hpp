#pragma once
// Reference counts checked against a recount: the counts a store's chunk rows hold for a container,
// and the counts its retained rows give (a row counts its version's own list, or the whole list
// once expanded; a head row as live, a history row as history).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "vz_store/conn.hpp"
#include "vz_sync/node.hpp"

namespace vz_sync::testing {

struct Counts {
  std::int64_t live = 0;
  std::int64_t hist = 0;
  friend bool operator==(const Counts&, const Counts&) = default;
};

// Every chunk row of `container` in `store`'s database with its counts.
inline std::map<Id32, Counts> stored_counts(StoreCtx& store, const Id16& container) {
  auto rows = store.db()->with([&](vz_store::Conn& c) -> vz_store::StoreResult<std::map<Id32, Counts>> {
    VZ_TRY_ASSIGN(vz_store::Stmt s, c.prepare("SELECT chunk_id, live_refs, hist_refs FROM chunks WHERE container_id = ?"));
    VZ_TRY(s.bind_all(container));
    std::map<Id32, Counts> out;
    for (;;) {
      VZ_TRY_ASSIGN(const bool row, s.step());
      if (!row) break;
      VZ_TRY_ASSIGN(const Id32 id, s.fixed<32>(0));
      VZ_TRY_ASSIGN(const std::int64_t live, s.i64(1));
      VZ_TRY_ASSIGN(const std::int64_t hist, s.i64(2));
      out[id] = Counts{live, hist};
    }
    return out;
  });
  EXPECT_TRUE(rows.has_value());
  return rows ? *rows : std::map<Id32, Counts>{};
}

// The counts `store`'s retained rows of `container` give, with the versions as `node` knows them.
inline std::map<Id32, Counts> recount(Node& node, StoreCtx& store, const Id16& container) {
  auto retained = store.retained(container);
  EXPECT_TRUE(retained.has_value());
  std::map<Id32, Counts> out;
  if (!retained) return out;
  node.read([&](const vz_meta::Meta& m) {
    const vz_meta::ContainerFold& fold = m.slot(container)->fold;
    for (const auto& [version, row] : *retained) {
      const vz_meta::Version* v = fold.version(version);
      if (v == nullptr || !v->is_live()) {
        ADD_FAILURE() << "a retained row for a version without content";
        continue;
      }
      const vz_meta::Content& content = v->body.put()->entry.content;
      std::vector<vz_meta::ChunkRef> refs;
      if (row.expanded) {
        VersionRefs whole = node.version_refs(m, container, version, content);
        EXPECT_TRUE(whole.complete);
        refs = std::move(whole.refs);
      } else if (const auto* direct = std::get_if<vz_meta::Content::Refs>(&content.value)) {
        refs = direct->refs;
      } else {
        refs = std::get<vz_meta::Content::Indirect>(content.value).pieces;
      }
      for (const vz_meta::ChunkRef& r : refs) (row.head ? out[r.id].live : out[r.id].hist) += 1;
    }
  });
  return out;
}

// Every chunk row's counts equal the recount; rows no retained version references count nothing.
inline void expect_counts_true(Node& node, StoreCtx& store, const Id16& container, const std::string& step) {
  const std::map<Id32, Counts> want = recount(node, store, container);
  const std::map<Id32, Counts> got = stored_counts(store, container);
  for (const auto& [chunk, counts] : want) {
    auto it = got.find(chunk);
    if (it == got.end()) {
      ADD_FAILURE() << step << ": a referenced chunk has no row";
      continue;
    }
    EXPECT_EQ(it->second, counts) << step;
  }
  for (const auto& [chunk, counts] : got) {
    if (!want.contains(chunk)) {
      EXPECT_EQ(counts, Counts{}) << step << ": counts without a retained reference";
    }
  }
}

}  // namespace vz_sync::testing
