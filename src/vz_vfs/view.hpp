#pragma once
// How stored names appear on the drive. Names are stored as the writing device gave them (after
// the zarn's normalisation); the drive's file system may compare names ignoring case and may
// forbid some characters. ViewRules turns stored names into presented ones and back, compares
// presented names as the drive does, and numbers the names of one directory that differ only in
// case. The predicates below name the special names the drive treats apart.
#include <string>
#include <string_view>
#include <vector>

namespace vz_vfs {

// Fixed for a session. The daemon's drive compares names ignoring case and maps no character.
struct ViewRules {
  // Names are compared, and made distinct in a listing, ignoring case.
  bool case_insensitive = true;
  // Characters some file systems forbid are shown as private-use characters U+F000 + c: the
  // controls below the space, " * : < > ? \ |, and a space or dot that ends the name.
  bool map_chars = false;

  // Stored -> presented. Never fails.
  std::string encode(std::string_view stored) const;
  // Presented -> stored: every character of U+F000..U+F07F becomes (code - U+F000), also codes
  // encode never produces. Never fails.
  std::string decode(std::string_view presented) const;
  // Whether two presented names denote one node: byte equality, or with case_insensitive equality
  // of their full Unicode lower-case mappings (a mapping, not case folding).
  bool same_name(std::string_view a, std::string_view b) const;
  // The presented names of one directory's stored names, same length and order. With
  // case_insensitive, the n-th name (n >= 2) of a group equal ignoring case is shown as
  // "{stem} (case {n}){ext}", the extension being the last dot and what follows when that dot is
  // not the first character.
  std::vector<std::string> present(const std::vector<std::string>& stored) const;
};

// ".Trashes", ".fseventsd" and ".Spotlight-V100", compared byte for byte: never created on the
// drive.
bool is_refused(std::string_view name);
// Names the FUSE layer gives to open files it removes: those beginning ".nfs." or ".fuse_hidden".
bool is_hidden_name(std::string_view name);
// Whether a name can be a directory entry the operating system accepts: not empty, "." or "..",
// without "/" or NUL, shorter than 256 bytes.
bool is_entry_name(std::string_view name);

}  // namespace vz_vfs
