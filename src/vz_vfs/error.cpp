#include "vz_vfs/error.hpp"

#include <errno.h>

#include "vz/fatal.hpp"

namespace vz_vfs {

VfsError::VfsError(Kind kind) : kind_(kind) {
  if (kind == Kind::Other) vz::fatal("VfsError::Other without a text");
}

VfsError VfsError::other(std::string text) { return VfsError(Kind::Other, std::move(text)); }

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
    case Kind::Other: return EIO;
  }
  return EIO;
}

}  // namespace vz_vfs
