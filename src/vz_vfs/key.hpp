#pragma once
// The identity layer of the drive: which node an inode number stands for (Key), an open file
// handle (HandleInfo), the state shared by every handle of one open file (OpenFile), and the
// tables that hold them for one session.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <variant>

#include "vz/rt/sync.hpp"
#include "vz_store/staging.hpp"
#include "vz_sync/content.hpp"
#include "vz_vfs/junk.hpp"

namespace vz_vfs {

class ContentAhead;

using Parent = std::optional<Id16>;

struct KeyRoot {
  friend bool operator==(const KeyRoot&, const KeyRoot&) = default;
};
// A container's top directory, shown in the root.
struct KeyContainer {
  Id16 container{};
  friend bool operator==(const KeyContainer&, const KeyContainer&) = default;
};
// A file, directory or symbolic link of a container, by file id: it keeps its inode through
// renames.
struct KeyNode {
  Id16 container{};
  Id16 file{};
  friend bool operator==(const KeyNode&, const KeyNode&) = default;
};
// One losing version of a file in conflict, shown as a read-only file of its own.
struct KeyConflictVersion {
  Id16 container{};
  Id16 file{};
  Id32 version{};
  friend bool operator==(const KeyConflictVersion&, const KeyConflictVersion&) = default;
};
// A junk file of the in-memory store, by its stored name: a rename gives it a new inode.
struct KeyLocal {
  Id16 container{};
  Parent parent;
  std::string name;
  friend bool operator==(const KeyLocal&, const KeyLocal&) = default;
};

// The identity of one node of the drive; equality and hashing cover the variant and its fields.
struct Key {
  using Root = KeyRoot;
  using Container = KeyContainer;
  using Node = KeyNode;
  using ConflictVersion = KeyConflictVersion;
  using Local = KeyLocal;
  std::variant<Root, Container, Node, ConflictVersion, Local> value;

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  friend bool operator==(const Key&, const Key&) = default;
};

struct KeyHash {
  std::size_t operator()(const Key& k) const noexcept;
};

// The state of one file open through one or more handles, shared by them behind its own
// asynchronous lock. Its behaviour (staged writes, commits, release) belongs to the open-file
// operations; here it is the record they share.
struct OpenFile {
  Id16 container{};
  Id16 file{};
  // The version the staged changes supersede: the one shown when the file was opened.
  std::optional<Id32> base;
  Id32 base_hash{};
  // The base content's chunk references (indirect lists expanded) and each one's plaintext start.
  vz_sync::SharedRefs refs;
  std::shared_ptr<const std::vector<std::uint64_t>> offsets;
  // Leading bytes of the base content still visible (lowered by truncation).
  std::uint64_t base_len = 0;
  // The length the drive shows.
  std::uint64_t len = 0;
  // Modification time (ns) and permission bits to record at the next commit.
  std::optional<std::int64_t> mtime;
  std::optional<std::uint32_t> mode;
  // The journal of staged blocks, made by the first change.
  std::optional<vz_store::StagingFile> staging;
  // The content being cut and stored while the file is written in order from its start; the
  // next commit's content step when it still holds.
  std::shared_ptr<ContentAhead> ahead;
  std::optional<std::chrono::steady_clock::time_point> last_write;
  // Handles sharing this open file.
  std::uint64_t opens = 0;
  // A conflict version: writes are refused.
  bool read_only = false;
  // Content, length or mode changed since the last commit.
  bool dirty = false;
  // Removed while open: its last release commits nothing.
  bool unlinked = false;
  // Taken out of the table of open files by its last release: a handle that finds it there must
  // look again instead of joining it.
  bool retired = false;
  // The content of the base whose indirect reference list could not be expanded when the base
  // moved to it; `refs` is expanded from it at the next read of the base.
  std::optional<vz_meta::Content> refs_pending;
  // How each handle that read reads: where its last read ended, how many reads in a row began
  // where the one before ended, and the flag that stops the chunks it asked to have decrypted
  // ahead (set when the handle closes, the file is written or its base changes).
  struct Stream {
    std::uint64_t next = 0;
    std::uint32_t run = 0;
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  };
  std::map<std::uint64_t, Stream> streams;
};

using SharedOpenFile = std::shared_ptr<vz::AsyncGuarded<OpenFile>>;

// One open file handle.
struct HandleInfo {
  Key key;
  bool write = false;
  // The open file the handle counts on; none for a junk file.
  SharedOpenFile open;
};

// (container, parent directory, name).
using NameRef = std::tuple<Id16, Parent, std::string>;

// A file the FUSE layer parked under a hidden name while open: its key and the open file the
// record holds one hold on, given back when the hidden name goes.
struct HiddenFile {
  Key key;
  SharedOpenFile open;
};

// Everything the session remembers of the drive, behind the "tables" lock. Nothing is persisted.
struct Tables {
  // Inode numbers and keys, each the inverse of the other; never removed, never reused.
  std::unordered_map<std::uint64_t, Key> keys;
  std::unordered_map<Key, std::uint64_t, KeyHash> inos;
  std::uint64_t next_ino = 2;
  std::unordered_map<std::uint64_t, HandleInfo> handles;
  std::uint64_t next_handle = 1;  // 0 is never a handle
  std::unordered_map<Key, SharedOpenFile, KeyHash> open;
  // Names the FUSE layer gave to open files it removed.
  std::map<NameRef, HiddenFile> hidden;
  JunkStore local;

  Tables();
};

}  // namespace vz_vfs
