/*
 * Recognises junk names and keeps the in-memory junk store within its size limit. The trim adds up
 * all file sizes, and only when they exceed the upper limit does it sort the files by age and
 * erase from the oldest until the lower limit is met.
 */
#include "vz_vfs/junk.hpp"

#include <algorithm>
#include <tuple>

namespace vz_vfs {
namespace {

// Folds only A to Z, independent of the locale; other bytes, UTF-8 sequences included, must match
// exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

bool is_junk(std::string_view name) {
  return name == ".DS_Store" || name.starts_with("._") || ascii_iequals(name, "desktop.ini") ||
         ascii_iequals(name, "thumbs.db");
}

void trim_local(JunkStore& store, const std::optional<JunkName>& keep) {
  std::uint64_t sum = 0;
  for (const auto& [dir, files] : store) {
    for (const auto& [name, file] : files) sum += file.bytes.size();
  }
  if (sum <= kJunkTrimAboveBytes) return;

  struct Victim {
    std::int64_t mtime_ns;
    const DirRef* dir;
    const std::string* name;
    // Compares what the pointers refer to, not the addresses, so files of equal time go in a
    // repeatable order.
    bool operator<(const Victim& o) const {
      return std::tie(mtime_ns, *dir, *name) < std::tie(o.mtime_ns, *o.dir, *o.name);
    }
  };
  std::vector<Victim> victims;
  for (const auto& [dir, files] : store) {
    for (const auto& [name, file] : files) victims.push_back(Victim{file.mtime_ns, &dir, &name});
  }
  std::sort(victims.begin(), victims.end());

  // A victim points into the store: its key is copied before its file is erased. A directory
  // goes with its last file, after which no later victim points into it.
  for (const Victim& v : victims) {
    // Tested before each removal. With 64 MiB + 1 byte held and 8 MiB files oldest, 48 MiB + 1 is
    // still too much after two, so a third goes and 40 MiB + 1 remains.
    if (sum <= kJunkTrimToBytes) return;
    if (keep && keep->first == *v.dir && keep->second == *v.name) continue;
    const DirRef dir = *v.dir;
    const std::string name = *v.name;
    auto d = store.find(dir);
    auto f = d->second.find(name);
    sum -= f->second.bytes.size();
    d->second.erase(f);
    if (d->second.empty()) store.erase(d);
  }
}

}  // namespace vz_vfs
