// The storage tree: one directory of a container broken down by child, each child with the live
// and history bytes and the existing files in and under it, largest first.
#include <algorithm>
#include <tuple>
#include <unordered_map>

#include "vz_sync/node.hpp"
#include "vz_sync/storage.hpp"

namespace vz_sync {
namespace {

// A file's parent chain is followed this far at most.
constexpr int kMaxAncestors = 4096;

// Sums for one id: a file's own figures, or for a directory those of the files below it.
struct Totals {
  std::uint64_t live = 0;
  std::uint64_t history = 0;
  std::uint64_t files = 0;
};
using TotalsMap = std::unordered_map<vz_meta::FileId, Totals, vz_meta::IdHash>;

bool shows_dir(const vz_meta::Version& v) {
  const auto* put = v.body.put();
  return put != nullptr && put->entry.kind.get_if<vz_meta::EntryKind::Directory>() != nullptr;
}

// Every file's sizes added to itself and to each of its ancestors.
TotalsMap totals_of(const vz_meta::ContainerFold& fold, const vz_meta::HistoryPolicy& policy, std::uint64_t now) {
  TotalsMap totals;
  for (const auto& [file, view] : fold.views()) {
    const vz_meta::Version* shown = fold.display_version(file);
    // Directories add nothing of their own, so a directory's total comes only from files beneath
    // it and one without such files gets no entry in the map.
    if (shown == nullptr || !shown->is_live() || shows_dir(*shown)) continue;
    const FileSizes sizes = file_sizes(fold, file, policy, now);
    // An empty file that is live passes, since it must still be counted in files.
    if (sizes.live == 0 && sizes.history == 0 && !view.live) continue;
    const std::uint64_t counted = view.live ? 1 : 0;
    std::optional<vz_meta::FileId> at = file;
    // Step 0 is the file itself. The bound makes the walk end even if the parents form a loop.
    for (int step = 0; at && step <= kMaxAncestors; ++step) {
      // A file of 500 bytes at docs/deep adds 500 to three entries: itself, deep and docs. The
      // root has no id and so no entry.
      Totals& t = totals[*at];
      t.live += sizes.live;
      t.history += sizes.history;
      t.files += counted;
      const vz_meta::FileView* v = fold.view(*at);
      at = v == nullptr ? std::nullopt : v->parent;
    }
  }
  return totals;
}

}  // namespace

SyncResult<std::vector<TreeEntry>> Node::storage_tree(const Id16& container, std::string_view path) {
  const std::uint64_t now = now_ms();
  auto meta = lock_meta();
  // The slot and the fold are used by reference, so the meta lock must be held until the result is
  // built.
  const vz_meta::Slot* slot = meta->slot(container);
  if (slot == nullptr) return vz::unexpected(SyncError::not_found("container"));
  const vz_meta::ContainerFold& fold = slot->fold;
  const vz_meta::ContainerInfo* info = meta->state().container(container);
  // Without container info, no limit on the number of versions applies, only the default age.
  const vz_meta::HistoryPolicy policy =
      info != nullptr ? info->options.history : vz_meta::HistoryPolicy{std::nullopt, vz_meta::kDefaultHistoryDays};
  const std::size_t first = path.find_first_not_of('/');
  // "/docs/" gives first 1 and last 4, hence length 4 and "docs". A path of slashes alone becomes
  // empty, which leaves dir unset and means the root.
  const std::string_view trimmed =
      first == std::string_view::npos ? std::string_view() : path.substr(first, path.find_last_not_of('/') - first + 1);
  vz_meta::Parent dir;
  if (!trimmed.empty()) {
    const auto item = fold.resolve(trimmed, device_name_fn(meta->state()));
    if (!item || item->kind != 1) return vz::unexpected(SyncError::not_found(std::string(trimmed)));
    dir = item->file;
  }
  const TotalsMap totals = totals_of(fold, policy, now);
  std::vector<TreeEntry> out;
  for (const vz_meta::FileId& child : fold.child_ids(dir)) {
    const vz_meta::Version* shown = fold.display_version(child);
    if (shown == nullptr || !shown->is_live()) continue;
    const auto found = totals.find(child);
    // A missing entry, as for an empty directory, reads as zeros.
    const Totals t = found == totals.end() ? Totals{} : found->second;
    // A child that is no longer visible stays listed while it has history bytes, which is how a
    // deleted but restorable file appears.
    if (!fold.visible_inner(child, 0) && t.history == 0) continue;
    out.push_back(TreeEntry{shown->body.put()->entry.name, child, shows_dir(*shown), t.live, t.history, t.files});
  }
  std::sort(out.begin(), out.end(), [](const TreeEntry& a, const TreeEntry& b) {
    const std::uint64_t sa = a.live_bytes + a.history_bytes, sb = b.live_bytes + b.history_bytes;
    // The sums are swapped between the sides and the names are not: larger totals come first,
    // equal totals by ascending name.
    return std::tie(sb, a.name) < std::tie(sa, b.name);
  });
  return out;
}

}  // namespace vz_sync
