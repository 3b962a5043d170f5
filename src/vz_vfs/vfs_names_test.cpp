// Creating and removing names on a real node: the refusals of every creating and removing
// operation, what each stores, junk files in memory, what a removal keeps restorable, conflict
// copies and directories holding junk.
#include <functional>

#include "vz_vfs/vfs_test_util.hpp"

namespace vz_vfs {
namespace {

using testing::error_of;
using testing::VfsTest;
using K = VfsError::Kind;
namespace mt = vz_meta::meta_test;

// Exercises the creation and removal of names through the fixture's view of a real node, and
// checks two sides of each outcome: what the view answers (error kinds, attributes, listings) and
// what the node holds afterwards (versions, heads, trash state). Tests put stored files in place
// first, then act on them by parent inode and name. Handles that come back from a create are
// released before stored content is compared. Where an operation must leave no trace in the log, a
// total of the container's log positions is taken before and after it.
class VfsNamesTest : public VfsTest {
 protected:
  // Adds up the second value of each pair listed under this container's log; other logs are passed
  // over. The sum means little alone: tests compare it with an earlier one, and an equal total
  // stands for "nothing was authored".
  std::size_t container_ops() {
    std::size_t n = 0;
    for (const auto& [log, seqs] : summary()) {
      if (log == vz_meta::LogId::container(c_)) {
        for (const auto& s : seqs) n += s.second;
      }
    }
    return n;
  }
};

// Every refusal of the creating and removing operations, checked before anything changes.
TEST_F(VfsNamesTest, RefusalsOfCreatingAndRemoving) {
  put(mt::file_id(1), "a.txt", "x");
  ASSERT_TRUE(node_->put_entry_with(c_, mt::file_id(2), dir_entry("Docs"), std::nullopt, std::nullopt));
  // Sixteen folders of 255-byte names: a path of 4,095 bytes.
  Parent deep;
  // The names are 255 times 'a', then 'b', up to 'p', each folder inside the one before; the first
  // has no parent set. 16 names of 255 bytes plus 15 slashes make 4,095, so adding "/x" in the
  // deepest gives 4,097 and must be refused. Ids 100 to 115 stay clear of ids 1 and 2 above.
  for (std::uint8_t i = 0; i < 16; ++i) {
    const Id16 d = mt::file_id(static_cast<std::uint8_t>(100 + i));
    ASSERT_TRUE(node_->put_entry_with(c_, d, dir_entry(std::string(255, static_cast<char>('a' + i)), deep),
                                      std::nullopt, std::nullopt));
    deep = d;
  }
  const std::uint64_t file = file_ino(mt::file_id(1));
  const std::uint64_t docs = file_ino(mt::file_id(2));
  const std::uint64_t deepest = file_ino(*deep);
  // Taken after the setup, which itself writes to the log, so only the operations in the table can
  // move the total.
  const std::size_t ops = container_ops();

  using Op = std::function<std::optional<VfsError>()>;
  // These helpers only build the operation; it runs later, in the loop over the table. The parent
  // and name are therefore captured by copy, as the helper's own arguments are gone by then.
  auto create_in = [&](std::uint64_t p, std::string n) -> Op {
    return [=, this] { return error_of(create(p, n)); };
  };
  auto mkdir_in = [&](std::uint64_t p, std::string n) -> Op { return [=, this] { return error_of(mkdir(p, n)); }; };
  auto link_in = [&](std::uint64_t p, std::string n) -> Op {
    return [=, this] { return error_of(make_link(p, n, "t")); };
  };
  auto unlink_in = [&](std::uint64_t p, std::string n) -> Op { return [=, this] { return error_of(unlink(p, n)); }; };
  auto rmdir_in = [&](std::uint64_t p, std::string n) -> Op { return [=, this] { return error_of(rmdir(p, n)); }; };
  const struct {
    const char* what;
    Op op;
    std::optional<VfsError> want;
  } cases[] = {
      {"create in the root", create_in(1, "new"), VfsError(K::ReadOnly)},
      {"mkdir in the root", mkdir_in(1, "new"), VfsError(K::ReadOnly)},
      {"unlink in the root", unlink_in(1, "new"), VfsError(K::ReadOnly)},
      {"create in a file", create_in(file, "new"), VfsError(K::NotDir)},
      {"mkdir in a file", mkdir_in(file, "new"), VfsError(K::NotDir)},
      {"create in an unknown inode", create_in(999'999, "new"), VfsError(K::NotFound)},
      {"create .Trashes", create_in(top(), ".Trashes"), VfsError(K::PermissionDenied)},
      {"mkdir .Spotlight-V100", mkdir_in(top(), ".Spotlight-V100"), VfsError(K::PermissionDenied)},
      {"mkdir of a junk name", mkdir_in(top(), ".DS_Store"), VfsError(K::PermissionDenied)},
      {"symlink of a junk name", link_in(top(), "._a.txt"), VfsError(K::PermissionDenied)},
      {"create of a case twin", create_in(top(), "A.TXT"), VfsError(K::Exists)},
      {"mkdir of a case twin", mkdir_in(top(), "docs"), VfsError(K::Exists)},
      {"symlink over a file", link_in(top(), "a.txt"), VfsError(K::Exists)},
      {"create of 256 bytes", create_in(top(), std::string(256, 'n')), VfsError(K::NameTooLong)},
      {"create past a path of 4,096 bytes", create_in(deepest, "x"), VfsError(K::NameTooLong)},
      {"unlink of a missing name", unlink_in(top(), "missing"), VfsError(K::NotFound)},
      {"unlink of a missing junk file", unlink_in(top(), ".DS_Store"), VfsError(K::NotFound)},
      {"unlink of a directory", unlink_in(top(), "Docs"), VfsError(K::IsDir)},
      {"rmdir of a file", rmdir_in(top(), "a.txt"), VfsError(K::NotDir)},
      {"rmdir of a missing name", rmdir_in(top(), "missing"), VfsError(K::NotFound)},
      {"rmdir with a stored child", rmdir_in(top(), std::string(255, 'a')), VfsError(K::NotEmpty)},
      {"unlink of a hidden name nobody knows", unlink_in(top(), ".fuse_hidden0000000100000001"), std::nullopt},
  };
  // All rows run against the same tree. That works because no row changes it: "a.txt" and "Docs"
  // must still be there for the later rows that expect Exists, IsDir or NotDir. The last row is
  // the one that succeeds, and the total below covers it as well.
  for (const auto& c : cases) EXPECT_EQ(c.op(), c.want) << c.what;
  EXPECT_EQ(container_ops(), ops) << "a refusal authored something";

  // A container read-only on this device refuses before the name is looked at.
  set_settings(c_, std::nullopt, true);
  EXPECT_EQ(error_of(create(top(), "new")), VfsError(K::ReadOnly));
  EXPECT_EQ(error_of(unlink(top(), "a.txt")), VfsError(K::ReadOnly));
  // "Docs" has no child "x", so NotFound here would mean that the name was looked up before the
  // read-only check.
  EXPECT_EQ(error_of(rmdir(docs, "x")), VfsError(K::ReadOnly));
}

// What each creating operation stores: the kind, the masked mode, an empty uncommitted file with
// an open handle, a link with its target.
TEST_F(VfsNamesTest, CreatedNodes) {
  // The mode carries the directory type bits (040000) on top of 0755; only the permission bits may
  // be stored. The file below does the same with 0100000 and 0600.
  auto dir = mkdir(top(), "Dir", 040755);
  ASSERT_TRUE(dir.has_value()) << dir.error().to_string();
  EXPECT_EQ(dir->kind, 1);
  EXPECT_EQ(shown(file_of(dir->ino)).mode, 0755u);

  auto made = create(dir->ino, "new.txt", 0100600);
  ASSERT_TRUE(made.has_value()) << made.error().to_string();
  const Id16 f = file_of(made->first.ino);
  EXPECT_EQ(made->first.size, 0u);
  EXPECT_EQ(shown(f).mode, 0600u);
  EXPECT_EQ(shown(f).parent, file_of(dir->ino));
  EXPECT_EQ(shown(f).content_hash, blake3_empty());
  // Asks the fold about the version on display while the handle is still open, before any byte has
  // been written.
  const bool committed = with_fold(
      [&](const vz_meta::ContainerFold& fold) { return fold.is_committed(fold.display_version(f)->id); });
  EXPECT_FALSE(committed);
  write_bytes(made->second, 0, "hello");
  ASSERT_TRUE(release(made->second).has_value());
  EXPECT_EQ(content_of(f), "hello");
  // One version from the create, empty, and one from the release, holding "hello".
  EXPECT_EQ(versions_of(f), 2u);

  auto link = make_link(dir->ino, "ln", "../x");
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(link->kind, 2);
  EXPECT_EQ(link->perm, 0777u);
  EXPECT_EQ(readlink(link->ino).value_or(""), "../x");
  EXPECT_EQ(names(dir->ino), (std::vector<std::string>{"ln", "new.txt"}));
}

// ".DS_Store" lives in memory: a second create keeps its bytes, and nothing reaches the log.
TEST_F(VfsNamesTest, JunkFilesAuthorNothing) {
  const std::size_t ops = container_ops();
  auto first = create(top(), ".DS_Store");
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  write_bytes(first->second, 0, "view settings");
  ASSERT_TRUE(release(first->second).has_value());
  // A stored name would answer Exists here. For a junk name, create opens the file that is already
  // there, with the same inode and its 13 bytes, the length of "view settings".
  auto second = create(top(), ".DS_Store");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->first.ino, first->first.ino);
  EXPECT_EQ(second->first.size, 13u);
  EXPECT_EQ(read(second->second, 0, 100).value_or(""), "view settings");
  ASSERT_TRUE(release(second->second).has_value());
  ASSERT_TRUE(unlink(top(), ".DS_Store").has_value());
  EXPECT_EQ(error_of(lookup(top(), ".DS_Store")), VfsError(K::NotFound));
  // Covers the whole life of the file: two creates, a write, two releases and the unlink.
  EXPECT_EQ(container_ops(), ops);
}

// A new empty file never written leaves nothing restorable; a file that had content, or an empty
// file that replaced content, goes to the trash. Its open handle writes nothing back.
TEST_F(VfsNamesTest, RemovalKeepsWhatHadContent) {
  // Released without a write, so the empty version from the create is the only one this file ever
  // has.
  auto blank = create(top(), "blank");
  ASSERT_TRUE(blank.has_value());
  ASSERT_TRUE(release(blank->second).has_value());
  const Id16 blank_id = file_of(blank->first.ino);

  put(mt::file_id(1), "full", "content");
  // The empty version names v as its parent, so the file is empty now but its history has content.
  // This is what sets it apart from "blank", although both have size zero when they are removed.
  const Id32 v = put(mt::file_id(2), "emptied", "was here");
  put(mt::file_id(2), "emptied", "", v);
  // The handle has to be opened before the unlink, since the name is gone afterwards.
  const std::uint64_t held = open_ok(file_ino(mt::file_id(1)), true);

  for (const char* name : {"blank", "full", "emptied"}) ASSERT_TRUE(unlink(top(), name).has_value()) << name;
  EXPECT_EQ(deleted_to_trash(blank_id), false);
  EXPECT_EQ(deleted_to_trash(mt::file_id(1)), true);
  EXPECT_EQ(deleted_to_trash(mt::file_id(2)), true);
  EXPECT_EQ(names(top()), std::vector<std::string>{});

  // Counted after the unlink, so that whatever the removal itself adds is not mistaken for a write
  // from the held handle.
  const std::size_t before = versions_of(mt::file_id(1));
  write_bytes(held, 0, "late");
  ASSERT_TRUE(release(held).has_value());
  EXPECT_EQ(versions_of(mt::file_id(1)), before);
  EXPECT_EQ(journals(), 0u);
}

// Removing a presented conflict copy resolves the file's conflict in favour of its winner.
TEST_F(VfsNamesTest, UnlinkingAConflictCopyResolvesIt) {
  const Id16 f = mt::file_id(1);
  const Id32 base = put(f, "report.txt", "base");
  // Both this version and the next name base as their parent. Neither replaces the other, which
  // leaves the file with two heads and the directory with two names for it.
  put(f, "report.txt", "mine", base);
  put(f, "report.txt", "theirs", base);
  auto listed = names(top());
  ASSERT_EQ(listed.size(), 2u);
  // The copy's name is not fixed here: it is whichever of the two listed names is not
  // "report.txt".
  const std::string copy = listed[0] == "report.txt" ? listed[1] : listed[0];
  // Read before the removal, so the test holds whichever of "mine" and "theirs" wins.
  const std::string winner_text = content_of(f);
  ASSERT_TRUE(unlink(top(), copy).has_value());
  EXPECT_EQ(names(top()), std::vector<std::string>{"report.txt"});
  EXPECT_EQ(head_ids(f).size(), 1u);
  EXPECT_EQ(content_of(f), winner_text);
}

// rmdir drops a directory's junk files with it; with a stored child it fails and keeps them.
TEST_F(VfsNamesTest, RmdirAndJunkFiles) {
  auto only_junk = mkdir(top(), "only-junk");
  auto with_child = mkdir(top(), "with-child");
  ASSERT_TRUE(only_junk && with_child);
  // Both directories get the same junk file, so the stored child added below is the only
  // difference between them.
  for (std::uint64_t d : {only_junk->ino, with_child->ino}) {
    auto j = create(d, ".DS_Store");
    ASSERT_TRUE(j.has_value());
    write_bytes(j->second, 0, "junk");
    ASSERT_TRUE(release(j->second).has_value());
  }
  auto child = create(with_child->ino, "kept.txt");
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(release(child->second).has_value());

  ASSERT_TRUE(rmdir(top(), "only-junk").has_value());
  EXPECT_EQ(deleted_to_trash(file_of(only_junk->ino)), true);
  // The directory can't be reached by name any more, so the junk file is looked for directly under
  // the directory's id.
  EXPECT_FALSE(vfs_->local_get(c_, file_of(only_junk->ino), ".DS_Store").has_value());

  EXPECT_EQ(error_of(rmdir(top(), "with-child")), VfsError(K::NotEmpty));
  // The refused rmdir must not have dropped the junk on its way to finding the stored child: all 4
  // bytes of "junk" are still there.
  auto kept = vfs_->local_get(c_, file_of(with_child->ino), ".DS_Store");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->first, 4u);
  // Stored names are listed ahead of junk files; in plain byte order ".DS_Store" would come first.
  EXPECT_EQ(names(with_child->ino), (std::vector<std::string>{"kept.txt", ".DS_Store"}));
}

}  // namespace
}  // namespace vz_vfs
