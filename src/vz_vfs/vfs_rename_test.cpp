// Renaming on a real node: plain moves and their refusals, a save by rename over an existing file,
// renames while files are open, parking under a hidden name, conflict copies and junk files.
#include "vz_vfs/vfs_test_util.hpp"

namespace vz_vfs {
namespace {

using testing::error_of;
using testing::VfsTest;
using K = VfsError::Kind;
namespace mt = vz_meta::meta_test;

class VfsRenameTest : public VfsTest {
 protected:
  // A new file of `text` made through the drive; its inode.
  std::uint64_t make(std::uint64_t dir, const std::string& name, const std::string& text) {
    auto made = create(dir, name);
    EXPECT_TRUE(made.has_value()) << made.error().to_string();
    if (!made) return 0;
    write_bytes(made->second, 0, text);
    EXPECT_TRUE(release(made->second).has_value());
    return made->first.ino;
  }
};

// Moves, renames and every refusal of a rename that is neither a replacement nor a parking.
TEST_F(VfsRenameTest, MovesAndRefusals) {
  const std::uint64_t a = make(top(), "a.txt", "alpha");
  const std::uint64_t b = make(top(), "b.txt", "beta");
  auto dir = mkdir(top(), "Dir");
  auto sub = mkdir(dir->ino, "Sub");
  auto sibling = mkdir(top(), "Sibling");
  auto full = mkdir(top(), "Full");
  ASSERT_TRUE(dir && sub && sibling && full);
  make(full->ino, "inside", "x");
  const Id16 other = new_container("other");
  const std::uint64_t other_top = container_ino(other);

  const struct {
    const char* what;
    std::uint64_t from;
    std::string old_name;
    std::uint64_t to;
    std::string new_name;
    std::optional<VfsError> want;
  } cases[] = {
      {"from the root", 1, "docs", top(), "x", VfsError(K::ReadOnly)},
      {"into a file", top(), "a.txt", a, "x", VfsError(K::NotDir)},
      {"across containers", top(), "a.txt", other_top, "a.txt", VfsError::other("cannot rename across containers")},
      {"a missing source", top(), "missing", top(), "x", VfsError(K::NotFound)},
      {"junk to a stored name", top(), ".DS_Store", top(), "x", VfsError(K::PermissionDenied)},
      {"a stored name to junk", top(), "a.txt", top(), "._a.txt", VfsError(K::PermissionDenied)},
      {"to a refused name", top(), "a.txt", top(), ".Trashes", VfsError(K::PermissionDenied)},
      {"to 256 bytes", top(), "a.txt", top(), std::string(256, 'n'), VfsError(K::NameTooLong)},
      {"a folder into itself", top(), "Dir", dir->ino, "Dir", VfsError(K::Invalid)},
      {"a folder into its subfolder", top(), "Dir", sub->ino, "Dir", VfsError(K::Invalid)},
      {"a file over a folder", top(), "a.txt", top(), "Dir", VfsError(K::IsDir)},
      {"a folder over a file", top(), "Dir", top(), "b.txt", VfsError(K::NotDir)},
      {"a folder over a full folder", top(), "Sibling", top(), "Full", VfsError(K::NotEmpty)},
      {"a parked folder", top(), "Sibling", top(), ".fuse_hidden0001", VfsError(K::PermissionDenied)},
  };
  const std::size_t before = versions_of(file_of(a));
  for (const auto& c : cases) EXPECT_EQ(error_of(rename(c.from, c.old_name, c.to, c.new_name)), c.want) << c.what;
  EXPECT_EQ(versions_of(file_of(a)), before);

  // To itself: nothing written. Case only: one version, the same file.
  ASSERT_TRUE(rename(top(), "a.txt", top(), "a.txt").has_value());
  EXPECT_EQ(versions_of(file_of(a)), before);
  ASSERT_TRUE(rename(top(), "a.txt", top(), "A.txt").has_value());
  EXPECT_EQ(versions_of(file_of(a)), before + 1);
  EXPECT_EQ(shown(file_of(a)).name, "A.txt");
  EXPECT_EQ(lookup(top(), "A.txt").value_or(Attr{}).ino, a);

  // A move into a folder keeps the inode and the content.
  ASSERT_TRUE(rename(top(), "A.txt", sub->ino, "moved.txt").has_value());
  EXPECT_EQ(lookup(sub->ino, "moved.txt").value_or(Attr{}).ino, a);
  EXPECT_EQ(content_of(file_of(a)), "alpha");
  // A folder into its sibling, then over an empty folder.
  ASSERT_TRUE(rename(top(), "Dir", sibling->ino, "Dir").has_value());
  EXPECT_EQ(names(sibling->ino), std::vector<std::string>{"Dir"});
  auto empty = mkdir(top(), "Empty");
  ASSERT_TRUE(empty.has_value());
  ASSERT_TRUE(rename(top(), "Sibling", top(), "Empty").has_value());
  EXPECT_EQ(deleted_to_trash(file_of(empty->ino)), false);
  EXPECT_EQ(lookup(top(), "Empty").value_or(Attr{}).ino, sibling->ino);
  (void)b;
}

// A save by rename: the temporary file's content becomes one new version of the target, which
// keeps its id, stored name and history; the temporary file leaves no trash. A handle still
// open on the old target writes nothing back, and later opens show the new content.
TEST_F(VfsRenameTest, SafeSaveKeepsTheTarget) {
  const std::uint64_t target = make(top(), "Report.txt", "old");
  const Id16 target_id = file_of(target);
  const std::uint64_t reader = open_ok(target, true);
  const std::size_t before = versions_of(target_id);
  const std::uint64_t temp = make(top(), ".report.tmp", "new content");

  ASSERT_TRUE(rename(top(), ".report.tmp", top(), "report.txt").has_value());
  EXPECT_EQ(versions_of(target_id), before + 1);
  EXPECT_EQ(shown(target_id).name, "Report.txt");
  EXPECT_EQ(deleted_to_trash(file_of(temp)), false);
  EXPECT_EQ(names(top()), std::vector<std::string>{"Report.txt"});
  EXPECT_EQ(getattr(target).value_or(Attr{}).size, 11u);
  EXPECT_EQ(content_of(target_id), "new content");

  // The stale handle reads what it opened and its writes are dropped.
  EXPECT_EQ(read(reader, 0, 100).value_or(""), "old");
  write_bytes(reader, 0, "stale");
  ASSERT_TRUE(release(reader).has_value());
  EXPECT_EQ(versions_of(target_id), before + 1);
  EXPECT_EQ(content_of(target_id), "new content");
}

// A file renamed over another while still open moves, so its handle's later writes land in the
// file at the new name; the replaced file goes to the trash. A file moved while open commits
// its later writes under the new name.
TEST_F(VfsRenameTest, OpenFileRenamedKeepsWriting) {
  make(top(), "target", "replaced");
  const Id16 replaced = file_of(lookup(top(), "target").value_or(Attr{}).ino);
  auto src = create(top(), "draft");
  ASSERT_TRUE(src.has_value());
  write_bytes(src->second, 0, "first ");
  ASSERT_TRUE(rename(top(), "draft", top(), "target").has_value());
  write_bytes(src->second, 6, "second");
  ASSERT_TRUE(release(src->second).has_value());
  EXPECT_EQ(deleted_to_trash(replaced), true);
  auto now = lookup(top(), "target");
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(now->ino, src->first.ino);
  EXPECT_EQ(content_of(file_of(now->ino)), "first second");
  EXPECT_EQ(shown(file_of(now->ino)).name, "target");

  const std::uint64_t fh = open_ok(now->ino, true);
  ASSERT_TRUE(rename(top(), "target", top(), "elsewhere").has_value());
  write_bytes(fh, 0, "FIRST");
  ASSERT_TRUE(release(fh).has_value());
  EXPECT_EQ(shown(file_of(now->ino)).name, "elsewhere");
  EXPECT_EQ(content_of(file_of(now->ino)), "FIRST second");
}

// The FUSE layer's parking: a file removed while open is renamed to a hidden name. It leaves the
// listing, keeps answering by the hidden name and through its handle, reads and writes go on,
// and the hidden name's removal with the last release discard it without a version.
TEST_F(VfsRenameTest, ParkingUnderAHiddenName) {
  const std::uint64_t ino = make(top(), "open.txt", "kept bytes");
  const Id16 file = file_of(ino);
  const std::uint64_t fh = open_ok(ino, true);
  write_bytes(fh, 0, "KEPT");
  const std::size_t before = versions_of(file);

  const std::string hidden = ".fuse_hidden0000002a00000001";
  ASSERT_TRUE(rename(top(), "open.txt", top(), hidden).has_value());
  EXPECT_EQ(versions_of(file), before + 2) << "the pending write, then the deletion";
  EXPECT_EQ(deleted_to_trash(file), true);
  EXPECT_EQ(names(top()), std::vector<std::string>{});
  auto by_name = lookup(top(), hidden);
  ASSERT_TRUE(by_name.has_value());
  EXPECT_EQ(by_name->ino, ino);
  EXPECT_EQ(by_name->size, 10u);
  auto by_handle = testing::await(vfs_->attr_of(vfs_->handle(fh).value().key));
  EXPECT_EQ(by_handle.value_or(Attr{}).ino, ino);

  write_bytes(fh, 10, " and more");
  EXPECT_EQ(read(fh, 0, 100).value_or(""), "KEPT bytes and more");
  // Opened again by the hidden name, as the FUSE layer does.
  const std::uint64_t again = open_ok(by_name->ino, false);
  EXPECT_EQ(read(again, 0, 4).value_or(""), "KEPT");
  ASSERT_TRUE(release(again).has_value());

  const std::size_t parked = versions_of(file);
  ASSERT_TRUE(unlink(top(), hidden).has_value());
  ASSERT_TRUE(release(fh).has_value());
  EXPECT_EQ(versions_of(file), parked);
  EXPECT_EQ(journals(), 0u);
  EXPECT_EQ(error_of(lookup(top(), hidden)), VfsError(K::NotFound));
  EXPECT_TRUE(vfs_->tables().with([](Tables& t) { return t.open.empty() && t.hidden.empty(); }));
}

// A conflict copy renamed to a free name becomes a file of its own; onto a taken name it fails.
TEST_F(VfsRenameTest, ConflictCopies) {
  const Id16 f = mt::file_id(1);
  const Id32 base = put(f, "report.txt", "base");
  put(f, "report.txt", "mine", base);
  put(f, "report.txt", "theirs", base);
  auto listed = names(top());
  ASSERT_EQ(listed.size(), 2u);
  const std::string copy = listed[0] == "report.txt" ? listed[1] : listed[0];
  const std::string copy_text = content_of(f) == "mine" ? "theirs" : "mine";

  EXPECT_EQ(error_of(rename(top(), copy, top(), "report.txt")), VfsError(K::Exists));
  EXPECT_EQ(error_of(rename(top(), "report.txt", top(), copy)), VfsError(K::PermissionDenied));
  ASSERT_TRUE(rename(top(), copy, top(), "kept copy.txt").has_value());
  EXPECT_EQ(names(top()), (std::vector<std::string>{"kept copy.txt", "report.txt"}));
  EXPECT_EQ(head_ids(f).size(), 1u);
  auto detached = lookup(top(), "kept copy.txt");
  ASSERT_TRUE(detached.has_value());
  EXPECT_NE(file_of(detached->ino), f);
  EXPECT_EQ(content_of(file_of(detached->ino)), copy_text);
}

// Junk files move in memory, replacing a junk file of the new name.
TEST_F(VfsRenameTest, JunkFilesMoveInMemory) {
  auto dir = mkdir(top(), "Dir");
  ASSERT_TRUE(dir.has_value());
  auto j = create(top(), ".DS_Store");
  ASSERT_TRUE(j.has_value());
  write_bytes(j->second, 0, "settings");
  ASSERT_TRUE(release(j->second).has_value());
  auto old = create(dir->ino, "._x");
  ASSERT_TRUE(old.has_value());
  ASSERT_TRUE(release(old->second).has_value());
  const auto ops = summary();

  ASSERT_TRUE(rename(top(), ".DS_Store", dir->ino, "._x").has_value());
  EXPECT_FALSE(vfs_->local_get(c_, std::nullopt, ".DS_Store").has_value());
  EXPECT_EQ(vfs_->local_get(c_, file_of(dir->ino), "._x").value_or(std::make_pair(0ull, 0ll)).first, 8u);
  EXPECT_EQ(error_of(rename(top(), ".DS_Store", dir->ino, "._y")), VfsError(K::NotFound));
  EXPECT_EQ(summary(), ops);
}

}  // namespace
}  // namespace vz_vfs
