/*
 * Turns metadata and sync errors into the file system's own kinds, and those kinds into a text and
 * an errno value. A sync error goes through kind_of, which may pass a wrapped metadata error on to
 * its own overload. Where neither finds a kind, the error stays Other and keeps the source's text.
 */
#include "vz_vfs/error.hpp"

#include <errno.h>

#include <optional>

#include "vz/fatal.hpp"

namespace vz_vfs {

// Other without a text would show as an empty message, so it ends the program here; other() uses
// the private constructor, which has no such check.
VfsError::VfsError(Kind kind) : kind_(kind) {
  if (kind == Kind::Other) vz::fatal("VfsError::Other without a text");
}

VfsError VfsError::other(std::string text) { return VfsError(Kind::Other, std::move(text)); }

namespace {

// None means that the file system has no matching kind, and the caller falls back to Other.
std::optional<VfsError::Kind> kind_of(const vz_meta::MetaError& e) {
  using M = vz_meta::MetaError::Kind;
  switch (e.kind()) {
    case M::InvalidName: return VfsError::Kind::Invalid;
    case M::Forked:
    case M::CatchingUp: return VfsError::Kind::ReadOnly;
    case M::NotAllowed: return VfsError::Kind::PermissionDenied;
    case M::Malformed:
    case M::Rejected:
    case M::NoKey:
    case M::NotFound:
    case M::Storage:
    case M::Crypto: return std::nullopt;
  }
  // Reached only by a value outside the enumerators; without a default case, compilers can warn
  // when a new kind is not handled.
  return std::nullopt;
}

std::optional<VfsError::Kind> kind_of(const vz_sync::SyncError& e) {
  using S = vz_sync::SyncError::Kind;
  switch (e.kind()) {
    case S::Unavailable:
    case S::Expired: return VfsError::Kind::Unavailable;
    case S::NotFound: return VfsError::Kind::NotFound;
    case S::NotAllowed: return VfsError::Kind::PermissionDenied;
    case S::LowSpace: return VfsError::Kind::NoSpace;
    // The meta pointer must be set for this kind. A wrapped Forked becomes ReadOnly and so EROFS,
    // while a wrapped Storage gives none and ends as Other.
    case S::Meta: return kind_of(*e.meta());
    case S::Store:
    case S::Net:
    case S::Crypto:
    case S::Io:
    case S::Invalid:
    case S::JoinDenied: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

// text_ stays empty when a kind is found, so the result equals a VfsError made from that kind
// alone.
VfsError::VfsError(const vz_sync::SyncError& e) : kind_(Kind::Other) {
  if (auto k = kind_of(e))
    kind_ = *k;
  else
    text_ = e.to_string();
}

std::string VfsError::to_string() const {
  switch (kind_) {
    case Kind::NotFound: return "no such file or directory";
    case Kind::Exists: return "file exists";
    case Kind::NotDir: return "not a directory";
    case Kind::IsDir: return "is a directory";
    case Kind::NotEmpty: return "directory not empty";
    case Kind::ReadOnly: return "read-only";
    case Kind::PermissionDenied: return "permission denied";
    case Kind::NoSpace: return "no space left on device";
    case Kind::Unavailable: return "content unavailable";
    case Kind::NotSupported: return "not supported";
    case Kind::Invalid: return "invalid argument";
    case Kind::BadHandle: return "bad file handle";
    case Kind::NameTooLong: return "name too long";
    case Kind::Other: return text_;
  }
  return {};
}

int VfsError::error_number() const {
  switch (kind_) {
    case Kind::NotFound: return ENOENT;
    case Kind::Exists: return EEXIST;
    case Kind::NotDir: return ENOTDIR;
    case Kind::IsDir: return EISDIR;
    case Kind::NotEmpty: return ENOTEMPTY;
    case Kind::ReadOnly: return EROFS;
    case Kind::PermissionDenied: return EACCES;
    case Kind::NoSpace: return ENOSPC;
    case Kind::Unavailable: return EIO;
    case Kind::NotSupported: return ENOTSUP;
    case Kind::Invalid: return EINVAL;
    case Kind::BadHandle: return EBADF;
    case Kind::NameTooLong: return ENAMETOOLONG;
    // The same number as Unavailable, so only the kind or the text tells the two apart.
    case Kind::Other: return EIO;
  }
  return EIO;
}

}  // namespace vz_vfs
