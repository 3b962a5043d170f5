// Linux only: libfuse 2.9's own header and symbol versions, and the stand-in library built beside it.
#if defined(__linux__)
#define FUSE_USE_VERSION 26
#include "vz_vfs_fuse/libfuse_api.hpp"

#include <dlfcn.h>
#include <errno.h>
#include <fuse.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstddef>

#include "vz_vfs_fuse/libfuse_ops.hpp"
#include "vz_vfs_fuse/libfuse_state.hpp"

namespace vz_vfs_fuse::libfuse {
namespace {

// Needs the platform's real library and skips without it.
TEST(LibfuseApi, LoadsTheInstalledLibrary) {
  const std::string path(this_platform().facts(Backend::Kext).library);
  if (!library_present(path)) GTEST_SKIP() << path << " is not installed";
  auto api = Api::load(path);
  ASSERT_TRUE(api) << api.error();
  EXPECT_NE(api->mount, nullptr);
  EXPECT_NE(api->new_fs, nullptr);
  EXPECT_NE(api->loop_mt, nullptr);
  EXPECT_NE(api->exit, nullptr);
  EXPECT_NE(api->unmount, nullptr);
  EXPECT_NE(api->destroy, nullptr);
  EXPECT_NE(api->opt_free_args, nullptr);
  // The versioned fuse_new, not the old compatibility entry that plain lookup finds.
  void* lib = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  // RTLD_NOLOAD gives a handle only for a library already in the process, so a non-null result
  // also shows that load() left it open.
  ASSERT_NE(lib, nullptr);
  EXPECT_EQ(reinterpret_cast<void*>(api->new_fs), ::dlvsym(lib, "fuse_new", "FUSE_2.6"));
  EXPECT_NE(reinterpret_cast<void*>(api->new_fs), ::dlsym(lib, "fuse_new"));
}

// The stub's missing name is the last of the seven that load() looks up. Since lookup stops at the
// first failure, an error naming fuse_opt_free_args also shows that the six names before it were
// found.
TEST(LibfuseApi, LibraryLackingAnEntryPoint) {
  const std::string stub = VZ_FUSE_STUB_PATH;
  auto api = Api::load(stub);
  ASSERT_FALSE(api);
  EXPECT_TRUE(api.error().starts_with(stub + ": ")) << api.error();
  EXPECT_NE(api.error().find("fuse_opt_free_args"), std::string::npos) << api.error();
  // It stays loaded all the same.
  EXPECT_NE(::dlopen(stub.c_str(), RTLD_LAZY | RTLD_NOLOAD), nullptr);
}

// Here the failure comes from opening the file, before a symbol is looked up, yet the text carries
// the same path prefix.
TEST(LibfuseApi, MissingLibraryFile) {
  auto api = Api::load("/nonexistent/libfuse.so.2");
  ASSERT_FALSE(api);
  EXPECT_TRUE(api.error().starts_with("/nonexistent/libfuse.so.2: ")) << api.error();
}

// Our slot numbers and flag bit against libfuse's own declaration of the table.
TEST(LibfuseApi, TableLayoutMatchesTheHeader) {
  // Slots are pointer-sized, so a slot number times P is a byte offset: with 8-byte pointers,
  // readdir in slot 26 must lie at 208.
  constexpr std::size_t P = sizeof(void*);
  const struct {
    const char* name;
    std::size_t offset;
    OpTable::Slot slot;
  } slots[] = {
      {"getattr", offsetof(fuse_operations, getattr), OpTable::kGetattr},
      {"readlink", offsetof(fuse_operations, readlink), OpTable::kReadlink},
      {"mknod", offsetof(fuse_operations, mknod), OpTable::kMknod},
      {"mkdir", offsetof(fuse_operations, mkdir), OpTable::kMkdir},
      {"unlink", offsetof(fuse_operations, unlink), OpTable::kUnlink},
      {"rmdir", offsetof(fuse_operations, rmdir), OpTable::kRmdir},
      {"symlink", offsetof(fuse_operations, symlink), OpTable::kSymlink},
      {"rename", offsetof(fuse_operations, rename), OpTable::kRename},
      {"link", offsetof(fuse_operations, link), OpTable::kLink},
      {"chmod", offsetof(fuse_operations, chmod), OpTable::kChmod},
      {"chown", offsetof(fuse_operations, chown), OpTable::kChown},
      {"truncate", offsetof(fuse_operations, truncate), OpTable::kTruncate},
      {"open", offsetof(fuse_operations, open), OpTable::kOpen},
      {"read", offsetof(fuse_operations, read), OpTable::kRead},
      {"write", offsetof(fuse_operations, write), OpTable::kWrite},
      {"statfs", offsetof(fuse_operations, statfs), OpTable::kStatfs},
      {"flush", offsetof(fuse_operations, flush), OpTable::kFlush},
      {"release", offsetof(fuse_operations, release), OpTable::kRelease},
      {"fsync", offsetof(fuse_operations, fsync), OpTable::kFsync},
      {"setxattr", offsetof(fuse_operations, setxattr), OpTable::kSetxattr},
      {"getxattr", offsetof(fuse_operations, getxattr), OpTable::kGetxattr},
      {"listxattr", offsetof(fuse_operations, listxattr), OpTable::kListxattr},
      {"removexattr", offsetof(fuse_operations, removexattr), OpTable::kRemovexattr},
      {"readdir", offsetof(fuse_operations, readdir), OpTable::kReaddir},
      {"access", offsetof(fuse_operations, access), OpTable::kAccess},
      {"create", offsetof(fuse_operations, create), OpTable::kCreate},
      {"ftruncate", offsetof(fuse_operations, ftruncate), OpTable::kFtruncate},
      {"fgetattr", offsetof(fuse_operations, fgetattr), OpTable::kFgetattr},
      {"utimens", offsetof(fuse_operations, utimens), OpTable::kUtimens},
      {"ioctl (after the flag word)", offsetof(fuse_operations, ioctl), static_cast<OpTable::Slot>(39)},
  };
  // The ioctl row pins down the flag word: its bits are bit-fields, which offsetof cannot take, so
  // finding the next member at slot 39 shows that the flags fill slot 38 alone.
  for (const auto& s : slots) EXPECT_EQ(s.offset, s.slot * P) << s.name;
  // The header's table ends after slot 44. The macFUSE slots from 52 on lie outside this struct
  // and are not checked here.
  EXPECT_EQ(sizeof(fuse_operations), 45 * P);

  // Sets the bit by its name in the header and by our mask, then compares the whole header-sized
  // table. A wrong bit position fails, and so does a set_flags that touches another slot.
  fuse_operations with_flag{};
  with_flag.flag_utime_omit_ok = 1;
  OpTable ours;
  ours.set_flags(OpTable::kFlagUtimeOmitOk);
  EXPECT_EQ(std::memcmp(&with_flag, ours.data(), sizeof with_flag), 0);
}

// The callbacks that answer without a body, called through libfuse's own table type.
TEST(LibfuseApi, AnswersWithoutABody) {
  // Only the header's part of the table is copied: 45 of 58 slots, or 360 of 464 bytes with 8-byte
  // pointers.
  const OpTable table = operations();
  fuse_operations ops;
  std::memcpy(&ops, table.data(), sizeof ops);
  EXPECT_EQ(ops.flag_utime_omit_ok, 1u);
  EXPECT_EQ(ops.flag_nullpath_ok, 0u);
  EXPECT_EQ(ops.flag_nopath, 0u);
  ASSERT_NE(ops.link, nullptr);
  // The state is shared by the whole process, so one left behind by another test would change the
  // answers expected below.
  ASSERT_FALSE(mount_active());
  EXPECT_EQ(ops.link("/a", "/b"), -EOPNOTSUPP);  // also without a mount
  EXPECT_EQ(ops.setxattr("/a", "user.x", "v", 1, 0), 0);
  char buf[16];
  EXPECT_EQ(ops.getxattr("/a", "user.x", buf, sizeof buf), -ENOSYS);
  // Zero is the length of an empty name list, so the 16-byte buffer has nothing to hold;
  // removexattr agrees by finding no such attribute.
  EXPECT_EQ(ops.listxattr("/a", buf, sizeof buf), 0);
  EXPECT_EQ(ops.removexattr("/a", "user.x"), -ENODATA);
  // The null file info means flush has to answer without reading it.
  EXPECT_EQ(ops.flush("/a", nullptr), 0);
  // The view's readers, the content callbacks and those of names are served.
  EXPECT_NE(ops.getattr, nullptr);
  EXPECT_NE(ops.readdir, nullptr);
  EXPECT_NE(ops.open, nullptr);
  EXPECT_NE(ops.write, nullptr);
  EXPECT_NE(ops.create, nullptr);
  EXPECT_NE(ops.unlink, nullptr);
  EXPECT_NE(ops.rmdir, nullptr);
  EXPECT_NE(ops.symlink, nullptr);
  // Without a mount the callbacks with a body answer EIO.
  EXPECT_EQ(ops.open("/a", nullptr), -EIO);
  EXPECT_EQ(ops.truncate("/a", 0), -EIO);
  EXPECT_EQ(ops.mkdir("/a", 0755), -EIO);
  EXPECT_EQ(ops.rename("/a", "/b"), -EIO);
  // A FIFO mode still gives EIO, in keeping with the bridge's order: the mount's state is taken
  // before a callback checks its own arguments.
  EXPECT_EQ(ops.mknod("/a", S_IFIFO | 0644, 0), -EIO);

  for (const auto& [backend, answer] : {std::pair{Backend::FuseT, -EPERM}, std::pair{Backend::Kext, -EOPNOTSUPP}}) {
    // The executor is left empty, which is enough because link answers without starting a task.
    // Publishing must succeed on both rounds, and it can only do so on the second because
    // clear_state() emptied the slot after the first.
    ASSERT_TRUE(publish_state(State{{}, nullptr, 0, 0, backend}));
    // The same call now depends on the published backend: EPERM for FuseT, while Kext gives the
    // answer also seen without a mount.
    EXPECT_EQ(ops.link("/a", "/b"), answer);
    clear_state();
  }
}

}  // namespace
}  // namespace vz_vfs_fuse::libfuse

#endif  // __linux__
