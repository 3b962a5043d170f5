#pragma once
// A node for the file-operation tests: a founded zarn over a real meta.db, one container with
// its key, real content written with write_content, and a second admin device whose own engine
// the test brings level with the node's by hand.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "vz_sync/node_test_util.hpp"

namespace vz_sync::testing {

namespace mt = vz_meta::meta_test;

// A reader handing out `text` in one go.
inline vz_store::chunker::ReadFn reader_of_text(const std::string& text) {
  return [&text, at = std::size_t{0}](std::span<std::uint8_t> out) mutable -> vz::Result<std::size_t, std::error_code> {
    const std::size_t n = std::min(out.size(), text.size() - at);
    if (n > 0) std::memcpy(out.data(), text.data() + at, n);
    at += n;
    return n;
  };
}

// Writes `text` on `node` as the next version of `file`, named `name`; the version (the test
// fails on an error).
inline Id32 put_text(Node& node, const Id16& c, const Id16& file, const std::string& name, const std::string& text) {
  auto w = node.write_content(c, reader_of_text(text));
  EXPECT_TRUE(w.has_value()) << w.error().to_string();
  if (!w) return Id32{};
  vz_meta::Entry e;
  e.name = name;
  e.size = w->size;
  e.mode = 0644;
  e.content_hash = w->hash;
  e.content = w->content;
  auto v = node.put_entry_with(c, file, std::move(e), std::nullopt, std::nullopt);
  EXPECT_TRUE(v.has_value()) << v.error().to_string();
  return v ? *v : Id32{};
}

class FilesTest : public NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    NodeConfig config;
    config.reserve_bytes = 0;
    ASSERT_TRUE(make_node(std::move(config)));
    c_ = new_container();
  }

  // `text` stored as content of `container` in the primary store.
  WrittenContent content(const std::string& text, std::optional<Id16> container = std::nullopt) {
    auto w = node_->write_content(container.value_or(c_), reader_of_text(text));
    EXPECT_TRUE(w.has_value()) << w.error().to_string();
    return w ? std::move(w).value() : WrittenContent{};
  }

  static vz_meta::Entry entry_of(const std::string& name, const WrittenContent& w,
                                 vz_meta::Parent parent = std::nullopt) {
    vz_meta::Entry e;
    e.parent = parent;
    e.name = name;
    e.size = w.size;
    e.mtime_ns = 1'000'000'000;
    e.mode = 0644;
    e.content_hash = w.hash;
    e.content = w.content;
    return e;
  }

  static vz_meta::Entry dir_entry(const std::string& name, vz_meta::Parent parent = std::nullopt) {
    vz_meta::Entry e;
    e.parent = parent;
    e.name = name;
    e.kind.value = vz_meta::EntryKind::Directory{};
    e.mode = 0755;
    return e;
  }

  // A put of `text` as `name`; the test fails on an error.
  Id32 put(const Id16& file, const std::string& name, const std::string& text,
           std::optional<Id32> base = std::nullopt, std::optional<bool> committed = std::nullopt,
           std::optional<Id16> container = std::nullopt) {
    const Id16 c = container.value_or(c_);
    auto v = node_->put_entry_with(c, file, entry_of(name, content(text, c)), base, committed);
    EXPECT_TRUE(v.has_value()) << v.error().to_string();
    return v ? *v : Id32{};
  }

  void set_commit_mode(vz_meta::CommitMode mode) {
    write_ok([&](vz_meta::Meta& m) {
      vz_meta::ZarnOp::UpdateContainer u;
      u.id = c_;
      u.commit_mode = mode;
      return m.author_zarn(vz_meta::ZarnOp{u});
    });
  }

  // Reads the fold of `container` (c_ by default) under the metadata lock.
  template <class F>
  auto with_fold(F&& f, std::optional<Id16> container = std::nullopt) {
    return node_->read([&](const vz_meta::Meta& m) { return f(m.slot(container.value_or(c_))->fold); });
  }

  std::vector<Id32> head_ids(const Id16& file, std::optional<Id16> container = std::nullopt) {
    return with_fold(
        [&](const vz_meta::ContainerFold& fold) {
          std::vector<Id32> out;
          for (const vz_meta::Version* v : fold.heads(file)) out.push_back(v->id);
          return out;
        },
        container);
  }

  // The superseded list of a version.
  std::vector<Id32> supersedes_of(const Id32& version) {
    return with_fold([&](const vz_meta::ContainerFold& fold) { return fold.version(version)->supersedes; });
  }

  // The node's stored operations, per log and author.
  vz_meta::Summary summary() {
    auto s = node_->read([](const vz_meta::Meta& m) { return m.summary(); });
    EXPECT_TRUE(s.has_value());
    return s ? *s : vz_meta::Summary{};
  }

  // Adds `peer_` as an admin with an engine of its own, level with the node.
  void add_peer() {
    write_ok([&](vz_meta::Meta& m) -> vz::Result<void, vz_meta::MetaError> {
      peer_meta_ = add(m, peer_, vz_meta::Role::Admin, "peer.db");
      return {};
    });
  }
  // The peer's engine takes in what the node stores, and the node what the peer stores.
  void peer_learns() {
    node_->read([&](const vz_meta::Meta& m) { sync(*peer_meta_, m); });
  }
  void node_learns() {
    write_ok([&](vz_meta::Meta& m) -> vz::Result<void, vz_meta::MetaError> {
      auto r = m.import_ops_from(*peer_meta_->db());
      if (!r) return vz::unexpected(std::move(r).error());
      return {};
    });
  }

  Id16 c_{};
  TestDevice peer_{2, "peer"};
  std::unique_ptr<vz_meta::Meta> peer_meta_;
};

}  // namespace vz_sync::testing
