#pragma once
// VfsError: the one error type of the file-system view. The FUSE adapter answers the operating
// system with its error number, the control interface answers clients with its display text.
#include <string>
#include <string_view>

#include "vz/result.hpp"
#include "vz_store/error.hpp"
#include "vz_sync/error.hpp"

namespace vz_vfs {

class VfsError {
 public:
  // In this order; every kind but Other has a fixed text.
  enum class Kind {
    NotFound,          // "no such file or directory"
    Exists,            // "file exists"
    NotDir,            // "not a directory"
    IsDir,             // "is a directory"
    NotEmpty,          // "directory not empty"
    ReadOnly,          // "read-only"
    PermissionDenied,  // "permission denied"
    NoSpace,           // "no space left on device"
    Unavailable,       // "content unavailable"
    NotSupported,      // "not supported"
    Invalid,           // "invalid argument"
    BadHandle,         // "bad file handle"
    NameTooLong,       // "name too long"
    Other,             // its own text
  };

  // Any kind but Other (which needs a text: use VfsError::other).
  VfsError(Kind kind);
  // A failure without a kind of its own; shown as `text` exactly.
  static VfsError other(std::string text);
  // Implicit on purpose, so VZ_TRY works across the boundary. A store failure is Other with the
  // store error's display text. A sync failure keeps its kind where the file system has one:
  // content unavailable or expired everywhere -> Unavailable, not found -> NotFound (its detail
  // dropped), not allowed -> PermissionDenied, low space -> NoSpace; a wrapped metadata error:
  // invalid name -> Invalid, forked or catching up -> ReadOnly, not allowed -> PermissionDenied.
  // Anything else is Other with the sync error's display text.
  VfsError(const vz_store::StoreError& e) : VfsError(other(e.to_string())) {}
  VfsError(const vz_sync::SyncError& e);

  Kind kind() const { return kind_; }
  // The display text: the kind's fixed text, or Other's own text unchanged.
  std::string to_string() const;
  // The error number the file system answers with (a positive <errno.h> value).
  int error_number() const;

  friend bool operator==(const VfsError& a, const VfsError& b) { return a.kind_ == b.kind_ && a.text_ == b.text_; }

 private:
  VfsError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;  // Other only
};

}  // namespace vz_vfs

namespace vz_vfs {

template <class T>
using VfsResult = vz::Result<T, VfsError>;

}  // namespace vz_vfs
