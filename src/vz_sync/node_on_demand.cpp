// Versions whose content the primary store holds: once a version is noted here, retention counts
// its chunks (as a head or as history) and garbage collection leaves them alone.
#include "vz_sync/node.hpp"

namespace vz_sync {

SyncResult<void> Node::note_local_version(const Id16& container, const Id32& version) {
  const auto now = static_cast<std::int64_t>(now_ms());
  VZ_TRY_ASSIGN(const bool retained, primary_->is_retained(container, version));
  if (retained) {
    VZ_TRY(primary_->touch_retained(container, version, now));
    return {};
  }
  auto meta = lock_meta();
  const vz_meta::Slot* slot = meta->slot(container);
  const vz_meta::Version* v = slot != nullptr ? slot->fold.version(version) : nullptr;
  if (v == nullptr || !v->is_live()) return {};  // nothing with content to hold
  // Two callers noting one version at once both find it not retained above; only the first to
  // get here may count its references, or they would be counted twice and never collected.
  VZ_TRY_ASSIGN(const bool noted_meanwhile, primary_->is_retained(container, version));
  if (noted_meanwhile) {
    VZ_TRY(primary_->touch_retained(container, version, now));
    return {};
  }
  const RetainKind kind = slot->fold.is_head(version) ? RetainKind::Head : RetainKind::History;
  const VersionRefs refs = version_refs(*meta, container, version, v->body.put()->entry.content);
  return primary_->set_retained(container, version, std::nullopt, kind, {}, refs.refs, refs.complete, now);
}

}  // namespace vz_sync
