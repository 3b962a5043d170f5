// Conflicts: files with more than one live head. The fold picks the winner and shows the other
// live heads as conflict copies; these operations list such files, settle one on its winner, or
// keep one of its versions as a file of its own before settling.
#include <algorithm>

#include "vz_crypto/util.hpp"
#include "vz_sync/node.hpp"

namespace vz_sync {
namespace {

using vz_meta::ContainerFold;
using vz_meta::Version;

// The file's live heads other than its winner; none when the winner is missing or a deletion.
std::size_t copies_of(const ContainerFold& fold, const Id16& file) {
  const Version* winner = fold.winner(file);
  if (winner == nullptr || !winner->is_live()) return 0;
  const std::vector<const Version*> heads = fold.heads(file);
  return static_cast<std::size_t>(std::count_if(heads.begin(), heads.end(), [&](const Version* v) {
    return v->is_live() && v->id != winner->id;
  }));
}

void add_rows(const ContainerFold& fold, const Id16& container, std::vector<ConflictRow>& rows) {
  for (const auto& [file, view] : fold.views()) {
    const std::size_t copies = copies_of(fold, file);
    if (copies == 0) continue;
    rows.push_back(ConflictRow{container, fold.path_of(file).value_or(std::string()), copies});
  }
}

// The put that settles `file` on its winner, superseding every head; none when there is a single
// head and nothing to settle.
SyncResult<std::optional<vz_meta::FileOp>> settling_put(const vz_meta::Meta& meta, const Id16& container,
                                                        const Id16& file) {
  const vz_meta::Slot* slot = meta.slot(container);
  if (slot == nullptr) return vz::unexpected(SyncError::not_found("container"));
  std::vector<Id32> heads;
  for (const Version* v : slot->fold.heads(file)) heads.push_back(v->id);
  const Version* winner = slot->fold.winner(file);
  if (winner == nullptr || !winner->is_live()) return vz::unexpected(SyncError::not_found("file"));
  if (heads.size() < 2) return std::optional<vz_meta::FileOp>();
  const vz_meta::ContainerInfo* info = meta.state().container(container);
  const bool committed =
      info != nullptr && info->options.commit_mode.get_if<vz_meta::CommitMode::OnSave>() != nullptr;
  return std::optional<vz_meta::FileOp>(
      vz_meta::FileOp{vz_meta::FileOp::Put{file, std::move(heads), winner->body.put()->entry, committed}});
}

}  // namespace

std::vector<ConflictRow> Node::conflicts() {
  std::vector<ConflictRow> rows;
  {
    auto meta = lock_meta();
    for (const Id16& container : meta->loaded_containers()) {
      if (const vz_meta::Slot* slot = meta->slot(container)) add_rows(slot->fold, container, rows);
    }
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

SyncResult<void> Node::resolve_conflict(const Id16& container, const Id16& file) {
  // The files changed by the settling put; none when nothing was authored.
  using Changed = std::optional<std::vector<Id16>>;
  SyncResult<Changed> changed = [&]() -> SyncResult<Changed> {
    auto meta = lock_meta();
    VZ_TRY_ASSIGN(std::optional<vz_meta::FileOp> put, settling_put(*meta, container, file));
    if (!put) return Changed();
    VZ_TRY_ASSIGN(vz_meta::AuthoredFile authored, meta->author_file(container, *put));
    return Changed(std::move(authored.changed));
  }();
  if (!changed) return vz::unexpected(std::move(changed).error());
  // The winner's content is held wherever the winner was: no local version to record.
  if (*changed) after_file_change(container, **changed);
  return {};
}

SyncResult<Id16> Node::detach_conflict(const Id16& container, const Id16& file, const Id32& version,
                                       const vz_meta::Parent& parent, std::string name) {
  std::optional<vz_meta::Entry> kept = read([&](const vz_meta::Meta& m) -> std::optional<vz_meta::Entry> {
    const vz_meta::Slot* slot = m.slot(container);
    const Version* v = slot != nullptr ? slot->fold.version(version) : nullptr;
    if (v == nullptr || !v->is_live()) return std::nullopt;
    return v->body.put()->entry;
  });
  if (!kept) return vz::unexpected(SyncError::not_found("conflict copy"));
  kept->name = std::move(name);
  kept->parent = parent;
  const Id16 new_file = vz_crypto::random<16>();
  VZ_TRY(put_entry_with(container, new_file, std::move(*kept), std::nullopt, std::nullopt));
  VZ_TRY(resolve_conflict(container, file));
  return new_file;
}

}  // namespace vz_sync
