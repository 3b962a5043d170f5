// Container directories on a real node: presented names and the lookups that reach them,
// conflict copies, junk files beside stored ones, links and directories.
#include "vz_vfs/vfs_test_util.hpp"

namespace vz_vfs {
namespace {

using testing::VfsTest;
using testing::error_of;
using K = VfsError::Kind;
namespace mt = vz_meta::meta_test;

class VfsDirTest : public VfsTest {
 protected:
  // The key a lookup in the container's top directory reaches; none when it fails.
  std::optional<Key> key_at(const std::string& name) {
    auto a = lookup(container_ino(c_), name);
    if (!a) return std::nullopt;
    return vfs_->key(a->ino);
  }
  Key node_key(std::uint8_t n) { return Key{KeyNode{c_, mt::file_id(n)}}; }

  Id16 symlink(std::uint8_t n, const std::string& name, const std::string& target) {
    vz_meta::Entry e;
    e.name = name;
    e.kind.value = vz_meta::EntryKind::Symlink{target};
    e.mode = 0777;
    e.content_hash = blake3_empty();
    EXPECT_TRUE(node_->put_entry_with(c_, mt::file_id(n), e, std::nullopt, std::nullopt).has_value());
    return mt::file_id(n);
  }
};

// Names equal ignoring case are numbered in listing order; each numbered name, each exact name
// and a third casing reach a file.
TEST_F(VfsDirTest, NamesOnTheCaseInsensitiveView) {
  const struct {
    std::uint8_t file;
    const char* stored;
    const char* shown;
  } files[] = {
      {1, "README", "README"},       {2, "Readme", "Readme (case 2)"},  {3, "readme", "readme (case 3)"},
      {4, "NOTES.TXT", "NOTES.TXT"}, {5, "notes.txt", "notes (case 2).txt"},
      {6, ".PROFILE", ".PROFILE"},   {7, ".profile", ".profile (case 2)"},
      {8, "A.B.C", "A.B.C"},         {9, "a.b.c", "a.b (case 2).c"},
  };
  for (const auto& f : files) put(mt::file_id(f.file), f.stored, "x");
  // The fold lists by name bytes: upper case first.
  EXPECT_EQ(names(container_ino(c_)),
            (std::vector<std::string>{".PROFILE", ".profile (case 2)", "A.B.C", "NOTES.TXT", "README",
                                      "Readme (case 2)", "a.b (case 2).c", "notes (case 2).txt", "readme (case 3)"}));
  for (const auto& f : files) {
    EXPECT_EQ(key_at(f.shown), node_key(f.file)) << f.shown;
    EXPECT_EQ(key_at(f.stored), node_key(f.file)) << f.stored;
  }
  const struct {
    const char* asked;
    std::optional<std::uint8_t> file;
  } lookups[] = {
      {"ReadMe", 1},  // a third casing: the first in listing order
      {"README (CASE 2)", 2},
      {"Notes.Txt", 4},
      {"readme (case 4)", std::nullopt},
      {"readm", std::nullopt},
  };
  for (const auto& l : lookups) {
    EXPECT_EQ(key_at(l.asked), l.file ? std::optional<Key>(node_key(*l.file)) : std::nullopt) << l.asked;
  }
  // One match ignoring case needs no listing.
  put(mt::file_id(20), "Solo.md", "x");
  EXPECT_EQ(key_at("SOLO.MD"), node_key(20));
}

TEST_F(VfsDirTest, CheckName) {
  const struct {
    std::string name;
    std::optional<K> error;
  } cases[] = {
      {std::string(255, 'a'), std::nullopt},
      {std::string(256, 'a'), K::NameTooLong},
      {"", K::Invalid},
      {".", K::Invalid},
      {"..", K::Invalid},
      {"a/b", K::Invalid},
      {std::string("a\0b", 3), K::Invalid},
      {"\xFF", K::Invalid},
  };
  for (const auto& c : cases) {
    auto r = vfs_->check_name(c.name);
    if (c.error) {
      EXPECT_EQ(error_of(r), VfsError(*c.error)) << c.name.size();
    } else {
      EXPECT_EQ(r.value_or(""), c.name);
    }
  }
  // The stored form is composed: e + combining acute becomes é.
  EXPECT_EQ(vfs_->check_name("e\xCC\x81").value_or(""), "\xC3\xA9");
}

// A conflict copy is a read-only file of its own; its device's name is part of its name.
TEST_F(VfsDirTest, ConflictCopies) {
  const Id16 f = mt::file_id(1);
  const Id32 base = put(f, "report.txt", "base");
  put(f, "report.txt", "mine", base);
  const Id32 other = put(f, "report.txt", "theirs", base);
  auto entries = readdir(container_ino(c_));
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 2u);
  const DirEntry copy = (*entries)[0].name == "report.txt" ? (*entries)[1] : (*entries)[0];
  EXPECT_NE(copy.name.find("(conflict founder "), std::string::npos) << copy.name;

  auto a = lookup(container_ino(c_), copy.name);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->ino, copy.ino);
  EXPECT_EQ(a->kind, 0);
  EXPECT_TRUE(a->read_only);
  const std::optional<Key> k = vfs_->key(a->ino);
  ASSERT_TRUE(k && k->get_if<KeyConflictVersion>());
  EXPECT_EQ(k->get_if<KeyConflictVersion>()->file, f);
  auto plain = lookup(container_ino(c_), "report.txt");
  ASSERT_TRUE(plain.has_value());
  EXPECT_NE(plain->ino, a->ino);
  EXPECT_FALSE(plain->read_only);
  EXPECT_EQ(error_of(readlink(a->ino)), VfsError(K::Invalid));
  EXPECT_EQ(error_of(vfs_->dir_target(a->ino)), VfsError(K::NotDir));
  EXPECT_EQ(error_of(lookup(a->ino, "x")), VfsError(K::NotDir));
  (void)other;

  // A device name no directory entry can carry: its copies are left out of the listing.
  write_ok([&](vz_meta::Meta& m) {
    return m.author_zarn(vz_meta::ZarnOp{vz_meta::ZarnOp::RenameDevice{me_.id(), "lap/top"}});
  });
  EXPECT_EQ(names(container_ino(c_)), std::vector<std::string>{"report.txt"});
}

TEST_F(VfsDirTest, LinksDirectoriesAndFiles) {
  const Id16 dir = mt::file_id(1);
  ASSERT_TRUE(node_->put_entry_with(c_, dir, dir_entry("sub"), std::nullopt, std::nullopt).has_value());
  const Id16 file = mt::file_id(2);
  ASSERT_TRUE(node_->put_entry_with(c_, file, entry_of("inner.txt", content("hello"), dir), std::nullopt, std::nullopt)
                  .has_value());
  symlink(3, "link", "sub/inner.txt");

  const std::uint64_t top = container_ino(c_);
  auto sub = lookup(top, "SUB");
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ(sub->kind, 1);
  EXPECT_EQ(sub->perm, 0755u);
  auto inner = lookup(sub->ino, "inner.txt");
  ASSERT_TRUE(inner.has_value());
  EXPECT_EQ(inner->size, 5u);
  EXPECT_EQ(inner->mtime_ns, 1'000'000'000);
  EXPECT_EQ(inner->perm, 0644u);
  EXPECT_TRUE(inner->local);  // its chunks were written here
  EXPECT_EQ(names(sub->ino), std::vector<std::string>{"inner.txt"});

  auto link = lookup(top, "link");
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(link->kind, 2);
  EXPECT_EQ(link->size, std::string("sub/inner.txt").size());
  EXPECT_EQ(readlink(link->ino).value_or(""), "sub/inner.txt");

  const struct {
    std::uint64_t ino;
    K error;
  } readlinks[] = {{1, K::Invalid}, {top, K::Invalid}, {sub->ino, K::Invalid}, {inner->ino, K::Invalid},
                   {999, K::NotFound}};
  for (const auto& r : readlinks) EXPECT_EQ(error_of(readlink(r.ino)), VfsError(r.error)) << r.ino;
  EXPECT_EQ(error_of(vfs_->dir_target(inner->ino)), VfsError(K::NotDir));
  EXPECT_EQ(error_of(vfs_->dir_target(link->ino)), VfsError(K::NotDir));
  EXPECT_EQ(error_of(readdir(inner->ino)), VfsError(K::NotDir));

  // Deleted: its known inode finds nothing, and a deleted directory is no directory.
  ASSERT_TRUE(node_->delete_file(c_, file, false).has_value());
  ASSERT_TRUE(node_->delete_file(c_, dir, false).has_value());
  EXPECT_EQ(error_of(getattr(inner->ino)), VfsError(K::NotFound));
  EXPECT_FALSE(vfs_->dir_of(c_, dir));
  EXPECT_EQ(error_of(readdir(sub->ino)), VfsError(K::NotDir));
  const auto heads = head_ids(file);
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(vfs_->entry_of(c_, file, heads[0]), std::nullopt);  // the deletion version
  EXPECT_EQ(vfs_->entry_of(c_, file, std::nullopt), std::nullopt);
}

// A file removed while open still answers from its open file.
TEST_F(VfsDirTest, RemovedWhileOpenAnswersFromTheOpenFile) {
  const Id16 f = mt::file_id(1);
  put(f, "open.txt", "content");
  auto a = lookup(container_ino(c_), "open.txt");
  ASSERT_TRUE(a.has_value());
  const Key k = node_key(1);
  auto open = std::make_shared<vz::AsyncGuarded<OpenFile>>();
  open->try_lock().value()->len = 3;
  vfs_->tables().with([&](Tables& t) { t.open.emplace(k, open); });
  ASSERT_TRUE(node_->delete_file(c_, f, false).has_value());

  auto held = getattr(a->ino);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->size, 3u);
  EXPECT_EQ(held->perm, 0644u);
  EXPECT_EQ(held->kind, 0);
  EXPECT_FALSE(held->read_only);
  EXPECT_EQ(held->mtime_ns, static_cast<std::int64_t>(node_->now_ms()) * 1'000'000);
  {
    auto f2 = open->try_lock();
    (*f2)->mtime = 77;
    (*f2)->mode = 0600;
  }
  held = getattr(a->ino);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->mtime_ns, 77);
  EXPECT_EQ(held->perm, 0600u);

  vfs_->tables().with([&](Tables& t) { t.open.erase(k); });
  EXPECT_EQ(error_of(getattr(a->ino)), VfsError(K::NotFound));
}

// Junk files live in the Vfs alone: listed after stored entries, found only in the junk store.
TEST_F(VfsDirTest, JunkFilesBesideStoredEntries) {
  put(mt::file_id(1), "b.txt", "x");
  put(mt::file_id(2), ".DS_Store", "stored by a peer");
  vfs_->tables().with([&](Tables& t) {
    auto& dir = t.local[DirRef{c_, std::nullopt}];
    dir["._b.txt"] = JunkFile{std::vector<std::uint8_t>(10), 1234};
    dir["Thumbs.db"] = JunkFile{{}, 5};
  });
  const std::uint64_t top = container_ino(c_);
  auto entries = readdir(top);
  ASSERT_TRUE(entries.has_value());
  std::vector<std::string> listed;
  for (const auto& e : *entries) listed.push_back(e.name);
  EXPECT_EQ(listed, (std::vector<std::string>{".DS_Store", "b.txt", "._b.txt", "Thumbs.db"}));

  auto junk = getattr(entries->at(2).ino);
  ASSERT_TRUE(junk.has_value());
  EXPECT_EQ(*junk, (Attr{entries->at(2).ino, 10, 1234, 0644, 0, false, true}));
  auto found = lookup(top, "._b.txt");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->ino, entries->at(2).ino);
  EXPECT_EQ(vfs_->key(found->ino), (Key{KeyLocal{c_, std::nullopt, "._b.txt"}}));
  EXPECT_EQ(error_of(lookup(top, "thumbs.db")), VfsError(K::NotFound));  // junk names are exact
  EXPECT_EQ(error_of(vfs_->dir_target(found->ino)), VfsError(K::NotDir));
  EXPECT_EQ(error_of(readlink(found->ino)), VfsError(K::Invalid));

  // The stored ".DS_Store" is listed but its name belongs to the junk store.
  EXPECT_EQ(error_of(lookup(top, ".DS_Store")), VfsError(K::NotFound));
  vfs_->tables().with([&](Tables& t) { t.local[DirRef{c_, std::nullopt}][".DS_Store"] = JunkFile{{1, 2}, 9}; });
  auto local = lookup(top, ".DS_Store");
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->size, 2u);

  // Trimmed away: its inode stays known but finds nothing.
  vfs_->tables().with([&](Tables& t) { t.local.clear(); });
  EXPECT_EQ(error_of(getattr(found->ino)), VfsError(K::NotFound));
  EXPECT_EQ(names(top), (std::vector<std::string>{".DS_Store", "b.txt"}));
}

// Hidden names (open files the FUSE layer removed) are found through their record, never listed.
TEST_F(VfsDirTest, HiddenNames) {
  const Id16 f = mt::file_id(1);
  put(f, "kept.txt", "x");
  put(mt::file_id(2), ".fuse_hidden0001", "stored");
  const std::uint64_t top = container_ino(c_);
  // Without a record, a hidden name is looked up like any other.
  auto stored = lookup(top, ".fuse_hidden0001");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(vfs_->key(stored->ino), node_key(2));
  vfs_->tables().with([&](Tables& t) { t.hidden[NameRef{c_, std::nullopt, ".fuse_hidden0001"}] = HiddenFile{node_key(1), nullptr}; });
  auto hidden = lookup(top, ".fuse_hidden0001");
  ASSERT_TRUE(hidden.has_value());
  EXPECT_EQ(vfs_->key(hidden->ino), node_key(1));
}

}  // namespace
}  // namespace vz_vfs

namespace vz_vfs {
namespace {

// A directory deleted here while another device placed a file in it stays listed for that file,
// and stays a directory that lists and finds it.
TEST_F(VfsDirTest, DeletedDirectoryKeptByAChildFromElsewhere) {
  add_peer();
  write_ok([&](vz_meta::Meta& m) { return m.grant_as(nullptr, c_, peer_.id()); });
  const Id16 dir = mt::file_id(1);
  ASSERT_TRUE(node_->put_entry_with(c_, dir, dir_entry("sub"), std::nullopt, std::nullopt).has_value());
  peer_learns();
  ASSERT_TRUE(node_->delete_file(c_, dir, false).has_value());
  EXPECT_FALSE(vfs_->dir_of(c_, dir));
  EXPECT_EQ(names(container_ino(c_)), std::vector<std::string>{});

  vz_meta::Entry child;
  child.parent = dir;
  child.name = "theirs.txt";
  child.mode = 0644;
  child.content_hash = blake3_empty();
  auto put = peer_meta_->author_file(c_, vz_meta::FileOp{vz_meta::FileOp::Put{mt::file_id(2), {}, child, false}});
  ASSERT_TRUE(put.has_value()) << put.error().to_string();
  node_learns();

  EXPECT_TRUE(vfs_->dir_of(c_, dir));
  EXPECT_EQ(names(container_ino(c_)), std::vector<std::string>{"sub"});
  auto sub = lookup(container_ino(c_), "sub");
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ(sub->kind, 1);
  EXPECT_EQ(names(sub->ino), std::vector<std::string>{"theirs.txt"});
  EXPECT_TRUE(lookup(sub->ino, "THEIRS.TXT").has_value());
}

}  // namespace
}  // namespace vz_vfs
