/*
 * Checks what a VfsError reports and how failures of the store, sync and metadata layers become
 * one. The first test builds errors directly and reads back text and errno; the other two start
 * from a lower layer's error and compare the converted result. Kinds that the drive has a meaning
 * for are translated, and the remaining ones tested keep their text under Other.
 */
#include "vz_vfs/error.hpp"

#include <errno.h>
#include <gtest/gtest.h>

#include <system_error>

namespace vz_vfs {
namespace {

using K = VfsError::Kind;

// Unavailable and an other() error both give EIO, so the number alone cannot tell them apart; only
// the kind and the text do.
TEST(VfsError, TextsAndErrorNumbers) {
  const struct {
    VfsError error;
    const char* text;
    int number;
  } cases[] = {
      {K::NotFound, "no such file or directory", ENOENT},
      {K::Exists, "file exists", EEXIST},
      {K::NotDir, "not a directory", ENOTDIR},
      {K::IsDir, "is a directory", EISDIR},
      {K::NotEmpty, "directory not empty", ENOTEMPTY},
      {K::ReadOnly, "read-only", EROFS},
      {K::PermissionDenied, "permission denied", EACCES},
      {K::NoSpace, "no space left on device", ENOSPC},
      {K::Unavailable, "content unavailable", EIO},
      {K::NotSupported, "not supported", ENOTSUP},
      {K::Invalid, "invalid argument", EINVAL},
      {K::BadHandle, "bad file handle", EBADF},
      {K::NameTooLong, "name too long", ENAMETOOLONG},
      {VfsError::other("disk on fire"), "disk on fire", EIO},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    // The text is streamed so that a failing row can be told from its neighbours, since the loop
    // reports the same line for each.
    EXPECT_EQ(c.error.error_number(), c.number) << c.text;
  }
}

TEST(VfsError, StoreErrorBecomesOtherWithItsText) {
  const auto store = vz_store::StoreError::corrupt("not a staging file");
  // Copy initialisation compiles only while the conversion from StoreError is implicit.
  const VfsError e = store;
  EXPECT_EQ(e.kind(), K::Other);
  EXPECT_EQ(e.to_string(), "corrupt: not a staging file");
  EXPECT_EQ(e.error_number(), EIO);
}

TEST(VfsError, FromSyncError) {
  using vz_meta::MetaError;
  using vz_sync::SyncError;
  // The source column is a SyncError, so the MetaError and StoreError rows are wrapped in one
  // before the conversion under test sees them. A bare kind on the right builds a VfsError with no
  // text of its own.
  const struct {
    SyncError from;
    VfsError want;
  } cases[] = {
      {SyncError::unavailable(), K::Unavailable},
      {SyncError::expired(), K::Unavailable},
      {SyncError::not_found("version"), K::NotFound},
      {SyncError::not_allowed("no write grant"), K::PermissionDenied},
      {SyncError::low_space(), K::NoSpace},
      {MetaError::invalid_name(), K::Invalid},
      {MetaError::forked(), K::ReadOnly},
      {MetaError::catching_up(), K::ReadOnly},
      {MetaError::not_allowed("not an admin"), K::PermissionDenied},
      // Everything else keeps the sync error's own text.
      {MetaError::not_found("device"), VfsError::other(SyncError(MetaError::not_found("device")).to_string())},
      {SyncError::invalid("bad range"), VfsError::other(SyncError::invalid("bad range").to_string())},
      {SyncError::join_denied("refused"), VfsError::other(SyncError::join_denied("refused").to_string())},
      {SyncError::io(std::make_error_code(std::errc::io_error), "read"),
       VfsError::other(SyncError::io(std::make_error_code(std::errc::io_error), "read").to_string())},
      {MetaError::no_key("container"), VfsError::other(MetaError::no_key("container").to_string())},
      {MetaError::rejected("seq"), VfsError::other(MetaError::rejected("seq").to_string())},
      {MetaError::malformed("envelope"), VfsError::other(MetaError::malformed("envelope").to_string())},
      {vz_store::StoreError::corrupt("not a staging file"), VfsError::other("corrupt: not a staging file")},
  };
  for (const auto& c : cases) EXPECT_EQ(VfsError(c.from), c.want) << c.from.debug();
  // A metadata failure shows the metadata engine's own text.
  EXPECT_EQ(VfsError(SyncError(MetaError::not_found("device"))).to_string(),
            MetaError::not_found("device").to_string());
  // Expired shares the Unavailable kind, and so its errno.
  EXPECT_EQ(VfsError(SyncError::expired()).error_number(), EIO);
  // The text is the one the first test expects for NoSpace.
  EXPECT_EQ(VfsError(SyncError::low_space()).to_string(), "no space left on device");
}

}  // namespace
}  // namespace vz_vfs
