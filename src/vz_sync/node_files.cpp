// File operations of the node: puts and deletions authored in a container's log, and the reads of
// its file tree. Every change made on this device ends here, authored under one hold of the
// metadata lock; recording the local version, events, the announcement and the wake-up follow
// once the lock is released.
#include "vz_meta/names.hpp"
#include "vz_sync/node.hpp"

namespace vz_sync {
namespace {

using vz_meta::CommitMode;
using vz_meta::FileOp;
using vz_meta::Meta;

// The heads among `superseded` that have been dirty for at least `minutes` at `now_ms`, in the
// order given.
std::vector<Id32> due_for_commit(const vz_meta::ContainerFold& fold, const std::vector<Id32>& superseded,
                                 std::uint32_t minutes, std::uint64_t now_ms) {
  const std::uint64_t interval_ms = std::uint64_t{minutes} * 60'000;
  std::vector<Id32> due;
  for (const Id32& v : superseded) {
    if (!fold.is_head(v)) continue;
    const std::optional<vz_meta::Hlc> since = fold.dirty_since(v);
    if (!since) continue;
    const std::uint64_t dirty_ms = since->ms();
    const std::uint64_t age = now_ms > dirty_ms ? now_ms - dirty_ms : 0;
    if (age >= interval_ms) due.push_back(v);
  }
  return due;
}

struct PutPlan {
  std::vector<Id32> superseded;
  std::vector<Id32> commit_first;
  bool committed = false;
};

// What a put of `file` supersedes, which of those heads to commit first and its committed flag.
SyncResult<PutPlan> plan_put(const Meta& meta, const Id16& container, const Id16& file,
                             const std::optional<Id32>& supersedes_base, std::optional<bool> committed,
                             std::uint64_t now_ms) {
  const vz_meta::ContainerInfo* info = meta.state().container(container);
  const vz_meta::Slot* slot = meta.slot(container);
  if (info == nullptr || slot == nullptr) return vz::unexpected(SyncError::not_found("container"));
  const CommitMode& mode = info->options.commit_mode;
  PutPlan plan;
  if (supersedes_base) {
    plan.superseded.push_back(*supersedes_base);
  } else if (const vz_meta::Version* winner = slot->fold.winner(file)) {
    plan.superseded.push_back(winner->id);
  }
  if (const auto* automatic = mode.get_if<CommitMode::Auto>()) {
    plan.commit_first = due_for_commit(slot->fold, plan.superseded, automatic->minutes, now_ms);
  }
  plan.committed = committed.value_or(mode.get_if<CommitMode::OnSave>() != nullptr);
  return plan;
}

// Commits what is due, then authors the put; the put's authored operation.
SyncResult<vz_meta::AuthoredFile> author_put_locked(Meta& meta, const Id16& container, const Id16& file,
                                                    vz_meta::Entry entry, const std::optional<Id32>& supersedes_base,
                                                    std::optional<bool> committed, std::uint64_t now_ms) {
  VZ_TRY_ASSIGN(PutPlan plan, plan_put(meta, container, file, supersedes_base, committed, now_ms));
  if (!plan.commit_first.empty()) {
    VZ_TRY(meta.author_file(container, FileOp{FileOp::Commit{std::nullopt, std::move(plan.commit_first)}}));
  }
  VZ_TRY_ASSIGN(vz_meta::AuthoredFile authored,
                meta.author_file(container, FileOp{FileOp::Put{file, std::move(plan.superseded), std::move(entry),
                                                               plan.committed}}));
  return authored;
}

}  // namespace

SyncResult<Id32> Node::put_entry_with(const Id16& container, const Id16& file, vz_meta::Entry entry,
                                      std::optional<Id32> supersedes_base, std::optional<bool> committed) {
  // A refused name fails before the lock is taken: nothing waits on other writers for it.
  VZ_TRY_ASSIGN(entry.name, vz_meta::normalise_name(entry.name));
  const std::uint64_t now = now_ms();
  SyncResult<vz_meta::AuthoredFile> authored = [&] {
    auto meta = lock_meta();
    return author_put_locked(*meta, container, file, std::move(entry), supersedes_base, committed, now);
  }();
  if (!authored) return vz::unexpected(std::move(authored).error());
  const Id32 version = authored->envelope.id();
  // The put stays authored when this fails; it reaches peers with the next announcement.
  VZ_TRY(note_local_version(container, version));
  after_file_change(container, authored->changed);
  return version;
}

struct Node::AuthorWait {
  const Id16& container;
  const FileOp& op;
  std::optional<vz::Result<vz_meta::AuthoredFile, vz_meta::MetaError>> result;
  std::condition_variable_any done;  // with the authoring queue's lock
};

vz::Result<vz_meta::AuthoredFile, vz_meta::MetaError> Node::author_file(const Id16& container, const FileOp& op) {
  AuthorWait wait{container, op, std::nullopt, {}};
  std::unique_lock held(author_mutex_);
  author_queue_.push_back(&wait);
  while (!wait.result) {
    if (author_running_) {
      wait.done.wait(held);
      continue;
    }
    // No group is being authored: this caller authors everything waiting, its own operation too.
    author_running_ = true;
    const std::vector<AuthorWait*> group = std::move(author_queue_);
    author_queue_.clear();
    held.unlock();
    std::vector<vz_meta::FileOpFor> ops;
    ops.reserve(group.size());
    for (const AuthorWait* w : group) ops.push_back(vz_meta::FileOpFor{w->container, w->op});
    auto results = run_locked([&](Meta& meta) { return meta.author_files(ops); });
    after_write();
    held.lock();
    // Each caller of the group is woken with its result, and the first of those waiting since
    // to author the next group: the others sleep on (every caller looks before it sleeps).
    for (std::size_t i = 0; i < group.size(); ++i) {
      group[i]->result = std::move(results[i]);
      group[i]->done.notify_one();
    }
    author_running_ = false;
    if (!author_queue_.empty()) author_queue_.front()->done.notify_one();
  }
  return std::move(*wait.result);
}

SyncResult<void> Node::delete_file(const Id16& container, const Id16& file, bool to_trash) {
  SyncResult<vz_meta::AuthoredFile> authored = [&]() -> SyncResult<vz_meta::AuthoredFile> {
    auto meta = lock_meta();
    const vz_meta::Slot* slot = meta->slot(container);
    const vz_meta::Version* winner = slot != nullptr ? slot->fold.winner(file) : nullptr;
    if (winner == nullptr) return vz::unexpected(SyncError::not_found("file"));
    VZ_TRY_ASSIGN(vz_meta::AuthoredFile done,
                  meta->author_file(container, FileOp{FileOp::Delete{file, {winner->id}, to_trash}}));
    return done;
  }();
  if (!authored) return vz::unexpected(std::move(authored).error());
  after_file_change(container, authored->changed);
  return {};
}

void Node::after_file_change(const Id16& container, const std::vector<Id16>& changed) {
  after_container_change(container, changed);
  announce();
  wake_.notify_one();
}

vz_meta::DeviceNameFn Node::device_name_fn(const vz_meta::ZarnState& state) {
  return [&state](const vz_meta::DeviceId& device) { return state.device_name(device); };
}

std::optional<vz_meta::DirItem> Node::resolve_path(const Id16& container, std::string_view path) {
  return read([&](const Meta& m) -> std::optional<vz_meta::DirItem> {
    const vz_meta::Slot* slot = m.slot(container);
    if (slot == nullptr) return std::nullopt;
    return slot->fold.resolve(path, device_name_fn(m.state()));
  });
}

std::optional<vz_meta::DirItem> Node::lookup(const Id16& container, const vz_meta::Parent& parent,
                                             std::string_view name) {
  return read([&](const Meta& m) -> std::optional<vz_meta::DirItem> {
    const vz_meta::Slot* slot = m.slot(container);
    if (slot == nullptr) return std::nullopt;
    return slot->fold.lookup(parent, name, device_name_fn(m.state()));
  });
}

std::vector<vz_meta::DirItem> Node::list_dir(const Id16& container, const vz_meta::Parent& dir) {
  return read([&](const Meta& m) -> std::vector<vz_meta::DirItem> {
    const vz_meta::Slot* slot = m.slot(container);
    if (slot == nullptr) return {};
    return slot->fold.list(dir, device_name_fn(m.state()));
  });
}

}  // namespace vz_sync
