// Creating, removing and renaming through a real kernel mount: ordinary tools as child
// processes, the system calls' error numbers, and what each leaves in the container.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#if defined(__linux__)
#include "vz_vfs_fuse/drive_test_util.hpp"

namespace vz_vfs_fuse::libfuse {
namespace {

namespace fs = std::filesystem;

class NamesDriveTest : public testing::DriveTest {
 protected:
  // The item at a path of the test's container; the test fails without one.
  vz_meta::DirItem at(const std::string& path) {
    auto item = node_->resolve_path(c_, path);
    EXPECT_TRUE(item.has_value()) << path;
    return item.value_or(vz_meta::DirItem{});
  }
  bool exists(const std::string& path) { return node_->resolve_path(c_, path).has_value(); }
  // Whether the file's winner is a deletion into the trash; none while it is live.
  std::optional<bool> deleted_to_trash(const vz_meta::Id16& file) {
    return with_fold([&](const vz_meta::ContainerFold& fold) -> std::optional<bool> {
      const vz_meta::Version* w = fold.winner(file);
      if (w == nullptr || w->body.del() == nullptr) return std::nullopt;
      return w->body.del()->to_trash;
    });
  }
  // A system call's errno, 0 when it succeeded.
  static int errno_of(int r) { return r == 0 ? 0 : errno; }
};

// touch, mkdir -p, cp, ln -s, mv, rm and rmdir, and the refusals of the matching system calls.
TEST_F(NamesDriveTest, OrdinaryTools) {
  const vz_meta::Id16 other = new_container("other");
  const fs::path point = folder_.path() / "mnt";
  testing::DetachGuard guard(point);
  auto m = mount(vfs_, rt_.executor(), point, Backend::Auto);
  ASSERT_TRUE(m) << m.error();
  const fs::path dir = point / "docs";

  ASSERT_EQ(sh(dir, "touch empty .DS_Store && mkdir -p a/b/c e && printf hello > a/b/c/f.txt"), 0);
  EXPECT_EQ(at("empty").kind, 0);
  EXPECT_EQ(at("a/b/c").kind, 1);
  const vz_meta::Id16 f = at("a/b/c/f.txt").file;
  ASSERT_TRUE(versions_reach(f, 2));
  EXPECT_EQ(slurp(dir / "a/b/c/f.txt"), "hello");

  ASSERT_EQ(sh(dir, "cp a/b/c/f.txt copy.txt && ln -s ../x link && test \"$(readlink link)\" = ../x"), 0);
  const vz_meta::Id16 copy = at("copy.txt").file;
  ASSERT_TRUE(versions_reach(copy, 2));
  EXPECT_EQ(slurp(dir / "copy.txt"), "hello");
  EXPECT_EQ(at("link").kind, 2);

  ASSERT_EQ(sh(dir, "mv copy.txt a/moved.txt"), 0);
  EXPECT_EQ(at("a/moved.txt").file, copy);
  EXPECT_FALSE(exists("copy.txt"));

  // O_CREAT|O_EXCL on an existing name; without O_EXCL the file is opened.
  EXPECT_EQ(::open((dir / "a/moved.txt").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644), -1);
  EXPECT_EQ(errno, EEXIST);
  const int fd = ::open((dir / "a/moved.txt").c_str(), O_CREAT | O_WRONLY, 0644);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);

  const struct {
    const char* what;
    int result;
    int want;
  } calls[] = {
      {"mkdir in the root", errno_of(::mkdir((point / "new").c_str(), 0755)), EROFS},
      {"mkfifo", errno_of(::mkfifo((dir / "fifo").c_str(), 0644)), EOPNOTSUPP},
      {"rmdir of a folder with a file", errno_of(::rmdir((dir / "a/b/c").c_str())), ENOTEMPTY},
      {"rmdir of a file", errno_of(::rmdir((dir / "empty").c_str())), ENOTDIR},
      {"unlink of a folder", errno_of(::unlink((dir / "a").c_str())), EISDIR},
      {"a folder into its subfolder", errno_of(::rename((dir / "a").c_str(), (dir / "a/b/a").c_str())), EINVAL},
      {"a folder over a full folder", errno_of(::rename((dir / "e").c_str(), (dir / "a").c_str())), ENOTEMPTY},
      {"across containers", errno_of(::rename((dir / "empty").c_str(), (point / "other/empty").c_str())), EXDEV},
      {"a junk name to a stored name", errno_of(::rename((dir / ".DS_Store").c_str(), (dir / "x").c_str())), EACCES},
      {"mkdir of a junk name", errno_of(::mkdir((dir / "._e").c_str(), 0755)), EACCES},
      {"mkdir of a case twin", errno_of(::mkdir((dir / "A").c_str(), 0755)), EEXIST},
  };
  for (const auto& c : calls) EXPECT_EQ(c.result, c.want) << c.what;

  // mv across containers copies and deletes.
  ASSERT_EQ(sh(dir, "mv empty ../other/"), 0);
  EXPECT_TRUE(node_->resolve_path(other, "empty").has_value());
  EXPECT_FALSE(exists("empty"));

  ASSERT_EQ(sh(dir, "rm a/moved.txt && rm a/b/c/f.txt && rmdir a/b/c && touch a/b/.DS_Store && rmdir a/b"), 0);
  EXPECT_EQ(deleted_to_trash(copy), true);
  EXPECT_EQ(deleted_to_trash(f), true);
  EXPECT_FALSE(exists("a/b"));
  EXPECT_EQ(testing::listing(dir / "a"), (std::vector<std::string>{".", ".."}));
  m = vz::unexpected(std::string("dropped"));
}

// Saves by rename, and files held open while they are moved or removed.
TEST_F(NamesDriveTest, RenamesOfOpenFiles) {
  const fs::path point = folder_.path() / "mnt";
  testing::DetachGuard guard(point);
  auto m = mount(vfs_, rt_.executor(), point, Backend::Auto);
  ASSERT_TRUE(m) << m.error();
  const fs::path dir = point / "docs";

  // An editor's save: the temporary file written, synced and closed, then renamed over f.
  ASSERT_EQ(sh(dir, "printf 'first' > f"), 0);
  const vz_meta::Id16 f = at("f").file;
  ASSERT_TRUE(versions_reach(f, 2));
  ASSERT_EQ(sh(dir, "printf 'second' > .f.swp && sync .f.swp"), 0);
  const vz_meta::Id16 temp = at(".f.swp").file;
  ASSERT_TRUE(versions_reach(temp, 2));
  ASSERT_EQ(sh(dir, "mv .f.swp f"), 0);
  EXPECT_EQ(at("f").file, f);
  EXPECT_EQ(versions_of(f), 3u);
  EXPECT_EQ(deleted_to_trash(temp), false);
  EXPECT_EQ(slurp(dir / "f"), "second");

  // The same with f held open by a reader: the FUSE layer parks f first; the reader keeps the
  // old bytes, which stay restorable.
  {
    const int reader = ::open((dir / "f").c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(sh(dir, "printf 'third' > .f.swp"), 0);
    ASSERT_TRUE(versions_reach(at(".f.swp").file, 2));
    ASSERT_EQ(sh(dir, "mv .f.swp f"), 0);
    char buf[16] = {};
    EXPECT_EQ(::pread(reader, buf, sizeof buf, 0), 6);
    EXPECT_EQ(std::string(buf, 6), "second");
    ::close(reader);
    EXPECT_EQ(deleted_to_trash(f), true);
    EXPECT_EQ(slurp(dir / "f"), "third");
  }

  // A file held open across mv keeps writing into its new name.
  {
    const int w = ::open((dir / "g").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(w, 0);
    ASSERT_EQ(::write(w, "one ", 4), 4);
    ASSERT_EQ(sh(dir, "mv g h"), 0);
    ASSERT_EQ(::write(w, "two", 3), 3);
    ::close(w);
    const vz_meta::Id16 h = at("h").file;
    ASSERT_TRUE(versions_reach(h, 4));
    EXPECT_EQ(slurp(dir / "h"), "one two");
  }

  // An open file removed: reads and writes go on through ".fuse_hidden...", no version at close,
  // nothing stays listed.
  {
    ASSERT_EQ(sh(dir, "printf 'kept' > r"), 0);
    const vz_meta::Id16 r = at("r").file;
    ASSERT_TRUE(versions_reach(r, 2));
    const int fd = ::open((dir / "r").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(sh(dir, "rm r"), 0);
    EXPECT_EQ(::pwrite(fd, "KEPT and more", 13, 0), 13);
    char buf[32] = {};
    EXPECT_EQ(::pread(fd, buf, sizeof buf, 0), 13);
    EXPECT_EQ(std::string(buf, 13), "KEPT and more");
    const std::size_t n = versions_of(r);
    ::close(fd);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (vfs_->tables().with([](vz_vfs::Tables& t) { return !t.hidden.empty() || !t.open.empty(); }) &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(versions_of(r), n);
    EXPECT_EQ(deleted_to_trash(r), true);
    EXPECT_EQ(testing::listing(dir), (std::vector<std::string>{".", "..", "f", "h"}));
    EXPECT_EQ(journals(), 0u);
  }
  m = vz::unexpected(std::string("dropped"));
}

}  // namespace
}  // namespace vz_vfs_fuse::libfuse

#endif  // __linux__
