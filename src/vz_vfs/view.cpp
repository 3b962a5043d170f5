/*
 * Turns stored names into the names shown on the drive and back, for one name or for a directory's
 * whole list. Encoding widens a mapped byte to a three-byte private-use character and decoding
 * narrows it again; both copy other bytes through unchanged. A list is encoded first and numbered
 * afterwards, so clashes are counted on the encoded names. The rule flags are only read, and no
 * call depends on an earlier one.
 */
#include "vz_vfs/view.hpp"

#include <unordered_map>

#include "vz_meta/names.hpp"

namespace vz_vfs {
namespace {

// Every mapped character is ASCII, so mapping works on bytes: a byte below 0x80 is a whole
// character in UTF-8 (and stays one in a name that is not UTF-8).
bool forbidden(unsigned char c) {
  switch (c) {
    case '"':
    case '*':
    case ':':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '|': return true;
    default: return c < 0x20;
  }
}

// U+F000 + c for c < 0x80, in UTF-8: EF, 80 | (c >> 6), 80 | (c & 3F).
void append_private(std::string& out, unsigned char c) {
  out.push_back(static_cast<char>(0xEF));
  out.push_back(static_cast<char>(0x80 | (c >> 6)));
  out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
}

}  // namespace

std::string ViewRules::encode(std::string_view stored) const {
  if (!map_chars) return std::string(stored);
  std::string out;
  // A mapped byte grows from one byte to three, so the 8 spare bytes cover four mapped characters.
  out.reserve(stored.size() + 8);
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const auto c = static_cast<unsigned char>(stored[i]);
    const bool last = i + 1 == stored.size();
    if (forbidden(c) || (last && (c == ' ' || c == '.'))) {
      append_private(out, c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string ViewRules::decode(std::string_view presented) const {
  if (!map_chars) return std::string(presented);
  std::string out;
  out.reserve(presented.size());
  for (std::size_t i = 0; i < presented.size(); ++i) {
    const auto b0 = static_cast<unsigned char>(presented[i]);
    // A sequence cut off by the end of the name fails this test, and its bytes are copied one by
    // one.
    if (b0 == 0xEF && i + 2 < presented.size()) {
      const auto b1 = static_cast<unsigned char>(presented[i + 1]);
      const auto b2 = static_cast<unsigned char>(presented[i + 2]);
      if ((b1 == 0x80 || b1 == 0x81) && (b2 & 0xC0) == 0x80) {
        // The low bit of b1 is bit 6 of the character: EF 81 BC gives (1 << 6) | 0x3C = 0x7C, the
        // bar.
        out.push_back(static_cast<char>(((b1 & 1) << 6) | (b2 & 0x3F)));
        i += 2;
        continue;
      }
    }
    out.push_back(static_cast<char>(b0));
  }
  return out;
}

bool ViewRules::same_name(std::string_view a, std::string_view b) const {
  if (a == b) return true;
  if (!case_insensitive) return false;
  return vz_meta::lower_case_name(a) == vz_meta::lower_case_name(b);
}

std::vector<std::string> ViewRules::present(const std::vector<std::string>& stored) const {
  std::vector<std::string> out;
  out.reserve(stored.size());
  std::unordered_map<std::string, std::uint64_t> counts;
  for (const std::string& name : stored) {
    std::string encoded = encode(name);
    if (!case_insensitive) {
      out.push_back(std::move(encoded));
      continue;
    }
    // The key is made by the same lower-casing as in same_name. The first name of a group stays as
    // it is, so the numbers follow the input order.
    const std::uint64_t n = ++counts[vz_meta::lower_case_name(encoded)];
    if (n == 1) {
      out.push_back(std::move(encoded));
      continue;
    }
    const std::size_t dot = encoded.rfind('.');
    // Without a dot, or with only a leading one, the number goes at the end. A second "NOTES.TXT"
    // splits at 5 and becomes "NOTES (case 2).TXT".
    const std::size_t split = dot == std::string::npos || dot == 0 ? encoded.size() : dot;
    out.push_back(encoded.substr(0, split) + " (case " + std::to_string(n) + ")" + encoded.substr(split));
  }
  return out;
}

bool is_refused(std::string_view name) {
  return name == ".Trashes" || name == ".fseventsd" || name == ".Spotlight-V100";
}

bool is_hidden_name(std::string_view name) { return name.starts_with(".nfs.") || name.starts_with(".fuse_hidden"); }

bool is_entry_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.size() < 256 && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace vz_vfs
