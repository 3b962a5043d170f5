#pragma once
// ContainerFold: the folded state of one container's log. Every applied put or delete becomes a
// Version of a file, every commit a CommitInfo, and every file with versions gets a FileView that
// says which version wins, which version places and names the file, whether it exists, which
// versions conflict and where the file sits in the tree.
//
// The fold is pure computation: no I/O, no clock of its own (callers pass the time), no locks. It
// is a plain value owned by the metadata engine and used only under the node's metadata lock.
//
// Orders used throughout:
//   stamp order of versions   (hlc, author bytewise, version id bytewise), ascending
//   ids, parents              bytewise; an absent parent (the container's root) sorts first
// Query results never depend on the iteration order of the hash maps.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vz_meta/growing_id_map.hpp"
#include "vz_meta/ops.hpp"
#include "vz_meta/types.hpp"

namespace vz_meta {

using FileId = Id16;
using VersionId = Id32;  // the op id of the put or delete that made the version
using CommitId = Id32;   // the op id of the commit
using DeviceId = Id32;
// Where a file sits: a directory's file id, or none for the container's root.
using Parent = std::optional<FileId>;

// What a version is: a put with its entry, or a deletion.
struct VersionBody {
  struct Put {
    Entry entry;
    bool committed = false;  // the writer marked the version committed when it wrote it
  };
  struct Delete {
    bool to_trash = false;  // the deleted file stays restorable
  };
  std::variant<Put, Delete> value;

  bool is_put() const { return std::holds_alternative<Put>(value); }
  // Null for the other variant.
  const Put* put() const { return std::get_if<Put>(&value); }
  const Delete* del() const { return std::get_if<Delete>(&value); }
};

// One applied put or delete.
struct Version {
  VersionBody body;
  std::vector<VersionId> supersedes;  // as in the op: order and duplicates kept
  VersionId id{};
  FileId file{};
  DeviceId author{};
  std::uint64_t seq = 0;
  Hlc hlc;

  // A version is live when it is a put.
  bool is_live() const { return body.is_put(); }
};

// (hlc, author) order of versions, ascending.
inline bool by_hlc_author(const Version* a, const Version* b) {
  if (a->hlc != b->hlc) return a->hlc < b->hlc;
  return a->author < b->author;
}

// The current view of one file, rebuilt from its versions whenever an op touches it.
struct FileView {
  std::optional<VersionId> winner;     // none only when the file has no head
  std::optional<VersionId> shown;      // the winner when it is a put, else the file's latest put
  bool live = false;                   // the winner is a put
  std::vector<VersionId> conflicts;    // live heads other than a live winner, (hlc, author) order
  Parent parent;                       // the override when there is one, else the shown entry's
  std::string name;                    // the shown entry's name; empty without one
  bool is_dir = false;                 // the shown entry is a directory

  friend bool operator==(const FileView&, const FileView&) = default;
};

// One applied commit.
struct CommitInfo {
  CommitId id{};
  DeviceId author{};
  Hlc hlc;
  std::optional<std::string> message;
  std::vector<VersionId> versions;  // as listed in the op, known or not, of any file

  friend bool operator==(const CommitInfo&, const CommitInfo&) = default;
};

// One entry of a directory listing as clients see it.
struct DirItem {
  std::string name;        // the file's own name, or the unique name the listing gave it
  FileId file{};           // for a conflict copy: the file it is a copy of
  VersionId version{};     // the shown version, or for a conflict copy the losing version
  bool conflict = false;   // a conflict copy
  std::uint8_t kind = 0;   // 0 file, 1 directory, 2 symbolic link
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;

  friend bool operator==(const DirItem&, const DirItem&) = default;
};

// The JSON object of a listed item, members in ascending name order: "conflict", "file" (hex),
// "kind", "mtime_ns", "name", "size", "version" (hex).
nlohmann::json dir_item_json(const DirItem& item);

// One container op as the fold takes it: the decoded body with its envelope's identity.
struct ContainerOp {
  Id32 id{};  // op id
  DeviceId author{};
  std::uint64_t seq = 0;
  Hlc hlc;
  FileOp body;
};

// Maps a device id to the text a listing shows for it. Borrowed for the duration of one call.
using DeviceNameFn = std::function<std::string(const DeviceId&)>;

// Hashing of fixed-size ids for the fold's maps. Ids are hashes or random values, but tests and
// peers may choose them, so every byte takes part.
struct IdHash {
  template <std::size_t N>
  std::size_t operator()(const std::array<std::uint8_t, N>& id) const noexcept {
    static_assert(N % 8 == 0);
    std::uint64_t h = N;
    for (std::size_t i = 0; i < N; i += 8) {
      std::uint64_t word;
      std::memcpy(&word, id.data() + i, 8);
      h = (h ^ word) * 0x9E3779B97F4A7C15ull;
      h ^= h >> 32;
    }
    return static_cast<std::size_t>(h);
  }
  std::size_t operator()(const Parent& p) const noexcept { return p ? (*this)(*p) : 0x51ED27u; }
};

// Equality of fixed-size ids for the fold's maps, compared a word at a time in line (the standard
// comparison calls memcmp, which showed up large in profiles of the fold).
struct IdEq {
  template <std::size_t N>
  bool operator()(const std::array<std::uint8_t, N>& a, const std::array<std::uint8_t, N>& b) const noexcept {
    static_assert(N % 8 == 0);
    std::uint64_t diff = 0;
    for (std::size_t i = 0; i < N; i += 8) {
      std::uint64_t x, y;
      std::memcpy(&x, a.data() + i, 8);
      std::memcpy(&y, b.data() + i, 8);
      diff |= x ^ y;
    }
    return diff == 0;
  }
  bool operator()(const Parent& a, const Parent& b) const noexcept {
    return a.has_value() == b.has_value() && (!a || (*this)(*a, *b));
  }
};

// A hash map keyed by an id, as the fold keeps them.
template <class K, class V>
using IdMap = std::unordered_map<K, V, IdHash, IdEq>;
template <class K>
using IdSet = std::unordered_set<K, IdHash, IdEq>;
// A map keyed by an id that only ever grows: its entries never move.
template <class K, class V>
using GrowingMap = GrowingIdMap<K, V, IdHash, IdEq>;

class ContainerFold {
 public:
  // An empty fold of container `container_id`.
  explicit ContainerFold(const Id16& container_id) : container_id_(container_id) {}
  // The fold's indexes point into its own version map: it moves, and is never copied.
  ContainerFold(ContainerFold&&) noexcept = default;
  ContainerFold& operator=(ContainerFold&&) noexcept = default;
  ContainerFold(const ContainerFold&) = delete;
  ContainerFold& operator=(const ContainerFold&) = delete;

  const Id16& container_id() const { return container_id_; }

  // ---- applying (container_fold_apply.cpp) ----

  // Applies one decoded container op and returns the ids of every file whose view or database
  // rows may have changed, ascending, without repeats. `now_ms` is the caller's wall clock. An op
  // id applied before changes nothing and gives an empty list; nothing else is refused (callers
  // check authorisation and decode first).
  std::vector<FileId> apply(ContainerOp op, std::uint64_t now_ms);

  // The loader restores the earliest known superseded time of a version from the database, so the
  // time survives a rebuild. Before or after the stored log is applied alike: the earlier of the
  // restored time and any learnt from the ops stays.
  void restore_superseded_ms(const VersionId& id, std::uint64_t ms) {
    std::optional<std::uint64_t>& known = supersessions_[id].ms;
    known = known ? std::min(*known, ms) : ms;
  }

  // The winning version of a file: the greatest head in stamp order, except that any live head
  // beats every deletion. Null when the file has no head.
  const Version* winner(const FileId& file) const;
  // The file's live heads other than a live winner, by (hlc, author); empty when the winner is a
  // deletion or there is none.
  std::vector<const Version*> conflict_losers(const FileId& file) const;
  // Whether walking up from `start` meets `target`, a file's parent being its entry in
  // `overrides` when it has one, else its raw parent. A walk that does not end within the walk
  // limit counts as meeting it.
  bool reaches(const Parent& start, const FileId& target, const std::map<FileId, Parent>& overrides) const;
  // The move-cycle overrides worked out from scratch over every directory: what overrides() holds
  // after every apply, found by a slower way that keeps nothing between ops.
  std::map<FileId, Parent> overrides_from_scratch() const;
  // The BLAKE3 digest of the fold's observable state: views, heads, committed flags and
  // superseded times of every file's versions.
  std::array<std::uint8_t, 32> state_hash() const;

  // ---- versions (container_fold_model.cpp) ----

  // The file's versions in stamp order.
  std::vector<const Version*> versions_of(const FileId& file) const;
  // versions_of kept where is_head.
  std::vector<const Version*> heads(const FileId& file) const;
  // The fold holds the version and no version of the same file supersedes it.
  bool is_head(const VersionId& id) const;
  // The held versions of the same file that list `id` in their supersedes, in apply order.
  std::vector<const Version*> superseders_of(const VersionId& id) const;
  // The file's shown version; null without one.
  const Version* display_version(const FileId& file) const;
  // The parent written in the entry of the file's shown version (no override applied).
  Parent raw_parent(const FileId& file) const;
  // A put whose committed flag is set, that a commit names, or that a merge put (superseding more
  // than one version) or a to-trash deletion supersedes. Never a deletion.
  bool is_committed(const VersionId& id) const;
  // The smallest hlc among the version's superseders; none without any.
  std::optional<Hlc> superseded_at(const VersionId& id) const;
  // superseded_at in milliseconds, lowered to the restored or first-learnt time when earlier;
  // none while the version has no superseder.
  std::optional<std::uint64_t> local_superseded_ms(const VersionId& id) const;
  // Whether a file is visible: live, or a directory with a visible descendant at most 257 levels
  // below it. Callers start at depth 0.
  bool visible_inner(const FileId& file, std::uint32_t depth) const;
  // The visible files under `parent` whose lower-cased name equals the lower-cased `name`,
  // ascending by file id (case-insensitive lookup).
  std::vector<FileId> folded_matches(const Parent& parent, std::string_view name) const;

  // ---- tree, listing and lookup (container_fold_listing.cpp) ----

  // The file's view is live; false without a view.
  bool exists(const FileId& file) const;
  // The files placed under `parent`, deleted ones included, ascending.
  std::vector<FileId> child_ids(const Parent& parent) const;
  // Whether any file placed under `file` is visible.
  bool has_visible_children(const FileId& file) const;
  // The file under its own name; none without a shown version.
  std::optional<DirItem> item(const FileId& file) const;
  // The listing of a directory: visible files under distinct display names, name clashes told
  // apart by device name and number, and a conflict copy for every conflicting version; sorted
  // by the names' UTF-8 bytes.
  std::vector<DirItem> list(const Parent& parent, const DeviceNameFn& device_name) const;
  // The entry of a directory with exactly this name, plain or made up by the listing.
  std::optional<DirItem> lookup(const Parent& parent, std::string_view name, const DeviceNameFn& device_name) const;
  // The entry at a "/"-separated path from the root; empty components are ignored. None for a
  // path without components (the root has no item).
  std::optional<DirItem> resolve(std::string_view path, const DeviceNameFn& device_name) const;
  // The file's path from the root, also for deleted files; none when the parent chain breaks,
  // loops or is longer than 4096 names.
  std::optional<std::string> path_of(const FileId& file) const;

  // ---- history (container_fold_history.cpp) ----

  // The version current at `t`: the greatest by (hlc, author) of the versions at or before t that
  // no version at or before t had superseded. Deletions count.
  const Version* version_at(const FileId& file, Hlc t) const;
  // The author's version with the smallest seq greater than `seq`.
  const Version* first_change_after(const DeviceId& author, std::uint64_t seq) const;
  // For an uncommitted put: the earliest hlc of its uncommitted history in its file.
  std::optional<Hlc> dirty_since(const VersionId& id) const;
  // Every uncommitted live winner and conflicting version, by (hlc, author).
  std::vector<const Version*> uncommitted_heads() const;
  // The file's committed earlier puts, newest first; empty when the file was deleted without
  // keeping it restorable.
  std::vector<const Version*> previous_versions(const FileId& file) const;
  // The held commits that name the version, in apply order.
  std::vector<const CommitInfo*> commit_messages(const VersionId& id) const;

  // ---- state for the database mirror ----

  const Version* version(const VersionId& id) const;
  const FileView* view(const FileId& file) const;
  const GrowingMap<VersionId, Version>& versions() const { return versions_; }
  const GrowingMap<FileId, FileView>& views() const { return views_; }
  const std::map<CommitId, CommitInfo>& commits() const { return commits_; }
  const std::map<FileId, Parent>& overrides() const { return overrides_; }
  // Every applied op is a put or a deletion (a version) or a commit.
  bool has_applied(const Id32& op_id) const { return versions_.count(op_id) != 0 || commits_.count(op_id) != 0; }

 private:
  // A version's position in its file's ordered set.
  // A file's versions, each list in stamp order: all of them, and those no version of the same
  // file supersedes. Kept up to date as versions arrive (versions are never taken away), so that
  // rebuilding a file's view costs no lookups.
  struct FileVersions {
    std::vector<const Version*> all;
    std::vector<const Version*> heads;
  };
  struct NameKey {
    Parent parent;
    std::string name;
    friend bool operator==(const NameKey& a, const NameKey& b) { return IdEq()(a.parent, b.parent) && a.name == b.name; }
  };
  struct NameKeyHash {
    std::size_t operator()(const NameKey& k) const noexcept {
      return IdHash()(k.parent) * 31 ^ std::hash<std::string>()(k.name);
    }
  };
  using FileSet = std::set<FileId>;

  // The winner among a file's heads (in stamp order), and the live heads that lose to it.
  static const Version* winner_of(const std::vector<const Version*>& heads);
  static std::vector<const Version*> losers_of(const std::vector<const Version*>& heads, const Version* winner);
  // No held version of the same file supersedes `v`.
  bool unsuperseded(const Version& v) const;
  // Calls pred(superseder) for the held versions of the same file that list `self` in their
  // supersedes, in apply order, until one returns true; whether one did.
  template <class F>
  bool any_superseder(const Version& self, F&& pred) const;
  const FileVersions* file_versions(const FileId& file) const;
  // Records a new version; `superseded_ms` is when this device learnt of the supersessions it makes.
  void insert_version(Version v, std::uint64_t superseded_ms);
  void apply_commit(const ContainerOp& op, const FileOp::Commit& commit, std::vector<FileId>& changed);
  // Rebuilds the file's view; true when its raw placement (the shown entry's parent, none without
  // a shown version) changed.
  bool refresh_view(const FileId& file);
  void reindex(const FileId& file, const FileView* old_view, const FileView& view);
  // raw_parent of a file with view `view`, read from the view when no override places the file.
  // Only while the views agree with overrides_: everywhere but inside replace_overrides.
  Parent placed_parent(const FileId& file, const FileView& view) const {
    return overrides_.empty() || overrides_.count(file) == 0 ? view.parent : raw_parent(file);
  }
  // ---- move cycles (container_fold_cycles.cpp) ----
  // A cycle of raw placements, and the directory on it that yields when it is broken (none when it
  // holds no directory: such a cycle stays).
  struct Cycle {
    std::vector<FileId> members;
    std::optional<FileId> yielding;
  };
  // What one working-out of the placements read: every file whose parent one of its walks looked at.
  struct PlacementWalk {
    const ContainerFold& fold;
    IdSet<FileId> read;
    bool in_unbroken_cycle(const FileId& file, const std::map<FileId, Parent>& overrides) const;
  };
  // Takes the files whose view an op changed and those of them whose raw placement changed: drops
  // the cycles the changed files were on, finds the cycles they are on now, and says whether the
  // overrides must be worked out again. A new cycle runs through a changed placement, so only
  // those and the members of dropped cycles are walked.
  bool update_cycles(const std::vector<FileId>& changed, const std::vector<FileId>& placed);
  void drop_cycle(const FileId& key);
  // Walks up the raw placements from `file` and records the cycle it runs into unless known.
  bool find_cycle_from(const FileId& file);
  // Works the overrides out again from the known cycles; the directories whose override changed.
  std::vector<FileId> replace_overrides();
  // Directory `a` is re-placed before `b`: its shown version is newer, or as new and its id smaller.
  bool yields_before(const FileId& a, const FileId& b) const;
  bool on_cycle(const FileId& dir, const std::map<FileId, Parent>& overrides) const;
  // Where a directory of a cycle goes; `walk`, when given, notes what was read and stops at
  // cycles not broken yet instead of walking round them.
  Parent placement_of(const FileId& dir, const std::map<FileId, Parent>& overrides, PlacementWalk* walk) const;
  Parent effective_parent(const FileId& file, const std::map<FileId, Parent>& overrides) const;
  std::size_t walk_limit() const { return views_.size() + 1; }
  std::vector<FileId> visible_in(const FileSet* set) const;

  GrowingMap<VersionId, Version> versions_;
  GrowingMap<FileId, FileVersions> by_file_;
  // What is known of a version's supersession, also before the version itself arrives: the
  // versions listing it in their supersedes (apply order, repeats kept; most have one, held in
  // place), and the earliest time this device learnt of it, restored or noted.
  struct Supersession {
    std::optional<std::uint64_t> ms;
    std::size_t count = 0;
    VersionId first{};
    std::vector<VersionId> more;
    const VersionId& at(std::size_t i) const { return i == 0 ? first : more[i - 1]; }
    void add(const VersionId& by) {
      if (count++ == 0) {
        first = by;
      } else {
        more.push_back(by);
      }
    }
  };
  GrowingMap<VersionId, Supersession> supersessions_;
  GrowingMap<VersionId, std::vector<CommitId>> in_commits_;
  GrowingMap<FileId, FileView> views_;
  IdMap<Parent, FileSet> children_;
  std::unordered_map<NameKey, FileSet, NameKeyHash> by_name_;
  std::unordered_map<NameKey, FileSet, NameKeyHash> by_folded_name_;
  std::map<FileId, Parent> overrides_;  // directory -> placement imposed to break a move cycle
  // Each author's versions in ascending seq; of two with one seq the later applied stays.
  GrowingMap<DeviceId, std::vector<const Version*>> by_author_;
  Id16 container_id_{};
  std::map<CommitId, CommitInfo> commits_;
  // The files whose view is a directory: the candidates of the move-cycle repair.
  IdSet<FileId> dirs_;
  // Every cycle of raw placements, under its smallest member, and each member's cycle.
  std::map<FileId, Cycle> cycles_;
  IdMap<FileId, FileId> cycle_of_;
  // The files whose parent the current overrides were worked out from.
  IdSet<FileId> placement_reads_;
};

}  // namespace vz_meta
