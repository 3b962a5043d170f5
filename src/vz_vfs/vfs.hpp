#pragma once
// Vfs: the inode-numbered view of the mounted containers, one per unlocked session, shared by the
// FUSE adapter (by path) and the file control methods (by inode number and file handle). It holds
// no metadata of its own: every question about containers, files and versions goes to the node
// under its metadata lock, one query at a time, so an answer may combine queries that saw
// different states (a name found, then its entry gone: NotFound). What it owns is the identity
// layer: inode numbers, file handles, open files, hidden names and the junk-file store.
//
// Root (inode 1)
//   one directory per mounted container: live, held on this device's built-in store (mode
//   Pinned or Online) and with its keys here. Sorted by name then id; the n-th container of one
//   exact name shows as "{name} ({n})"; a shown name that cannot be a directory entry shows as
//   the container id in 32 lower-case hex digits.
// Container directories
//   the fold's listing with presented names (ViewRules), then the directory's junk files by
//   name. Conflict copies are read-only files of their own.
//
// Content
//   an open file shows its staged blocks (64 KiB each, in an encrypted journal under
//   <data dir>/staging) over its base, the committed version it was opened from, read through a
//   cache of decrypted chunks. Versions are made by a commit: at the last release of a file's
//   handles, at an fsync once the file has rested, before a rename, at lock (sync_all) and for
//   journals a previous run left (recover).
//
// Locks: an open file's asynchronous lock may be held while "tables", "cache" or the metadata
// lock is taken; "tables" and "cache" are held for one map operation only, never across a wait,
// never with the metadata lock, never while an open file's lock is awaited.
#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vz/checked_mutex.hpp"
#include "vz/secret.hpp"
#include "vz_vfs/cache.hpp"
#include "vz_vfs/content_ahead.hpp"
#include "vz_meta/entry.hpp"
#include "vz_sync/node.hpp"
#include "vz_vfs/error.hpp"
#include "vz_vfs/junk.hpp"
#include "vz_vfs/key.hpp"
#include "vz_vfs/view.hpp"

namespace vz_vfs {

// The attributes of one inode.
struct Attr {
  std::uint64_t ino = 0;
  // For a symbolic link: the byte length of its target.
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::uint32_t perm = 0;
  std::uint8_t kind = 0;  // 0 file, 1 directory, 2 symbolic link
  // Writes to this node are refused.
  bool read_only = false;
  // All content of the shown version is on this device, or the open file holds unsaved changes.
  bool local = false;
  friend bool operator==(const Attr&, const Attr&) = default;
};

// One entry of a listing.
struct DirEntry {
  std::string name;  // presented name
  std::uint64_t ino = 0;
  std::uint8_t kind = 0;
  friend bool operator==(const DirEntry&, const DirEntry&) = default;
};

// The drive's figures.
struct StatFs {
  // Free bytes of the primary store's volume less the free-space reserve; 0 below the reserve.
  std::uint64_t free = 0;
  // Bytes of that volume, raised to `free` when the volume reports less.
  std::uint64_t total = 0;
  std::uint32_t bsize = 4096;
  friend bool operator==(const StatFs&, const StatFs&) = default;
};

// The figures of a volume with `free_bytes` free of `total_bytes`, less `reserve`.
StatFs statfs_of(std::uint64_t free_bytes, std::uint64_t total_bytes, std::uint64_t reserve);

// BLAKE3 of the empty input: the content hash of every empty file.
const Id32& blake3_empty();

// The unit of staging and of read-modify-write.
inline constexpr std::uint64_t kBlockBytes = 65'536;
inline constexpr unsigned kBlockShift = 16;

// How far a read decrypts ahead of itself: up to `chunks` chunks past the last one it read,
// those fetches dropped unstarted once `stop` is set (none: never dropped).
struct ReadAhead {
  std::size_t chunks = 0;
  std::shared_ptr<const std::atomic<bool>> stop;
};

class Vfs : public std::enable_shared_from_this<Vfs> {
 public:
  // The daemon's rules: names compared ignoring case, no character mapped; 256 MiB of cache.
  static constexpr std::uint64_t kDefaultCacheBytes = 256ull << 20;
  // An fsync commits a dirty file whose last write or size change lies this far back.
  static constexpr std::chrono::seconds kFlushRest{5};
  // Writes may not end beyond this offset.
  static constexpr std::uint64_t kMaxFileBytes = (1ull << 63) - 1;
  using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

  // A view over `node`: root at inode 1, inode numbers from 2, handles from 1, nothing open, no
  // junk files, and a chunk cache of `cache_bytes`.
  static std::shared_ptr<Vfs> with_cache(std::shared_ptr<vz_sync::Node> node, bool case_insensitive, bool map_chars,
                                         std::uint64_t cache_bytes);

  Vfs(const Vfs&) = delete;
  Vfs& operator=(const Vfs&) = delete;

  const std::shared_ptr<vz_sync::Node>& node() const { return node_; }
  const ViewRules& rules() const { return rules_; }
  std::uint64_t cache_bytes() const { return cache_bytes_; }
  // The "tables" lock; held for one map operation at a time.
  vz::CheckedGuarded<Tables>& tables() { return tables_; }
  // The "cache" lock over the decrypted chunks; held for one lookup or insertion at a time.
  vz::CheckedGuarded<ChunkCache>& cache() { return cache_; }
  // The folder of the staging journals: <data dir>/staging.
  std::filesystem::path staging_dir() const;
  // Replaces the monotonic clock of the fsync rest time (tests).
  void set_steady_clock(SteadyClock clock) { steady_ = std::move(clock); }
  // Sets how many in-order bytes a file is written before its content is cut while it is
  // written, and how many may wait for that (tests; ContentAhead's constants otherwise). Not
  // while a file is written.
  void set_ahead_sizes(ContentAhead::Sizes sizes) { ahead_sizes_ = sizes; }
  // The commits whose content was cut while the file was written.
  std::uint64_t commits_ahead() const { return commits_ahead_.load(); }

  // ---- inodes and handles ----

  // The key's inode number; a key seen first gets the next number. Never fails.
  std::uint64_t ino(const Key& key);
  // The key of an inode number; none when it was never given out this session.
  std::optional<Key> key(std::uint64_t ino);
  // Records a handle and returns its number (from 1, never reused).
  std::uint64_t new_handle(Key key, bool write, SharedOpenFile open);
  // A copy of the handle's record; BadHandle for a number never given out or released.
  VfsResult<HandleInfo> handle(std::uint64_t fh);

  // ---- containers and entries ----

  // The containers shown in the root as (shown name, id), in root order.
  std::vector<std::pair<std::string, Id16>> mounted();
  // NotFound unless the container is in mounted().
  VfsResult<void> check_mounted(const Id16& container);
  // Whether this device may change the container now, the first failure in this order: NotFound
  // (not mounted); ReadOnly while this device's own log is catching up or has forked; ReadOnly
  // when the container is read-only on this device's built-in store; PermissionDenied without a
  // grant. Other when the engine cannot tell whether it is catching up.
  VfsResult<void> check_writable(const Id16& container);
  // The entry a node shows (none given), or that of the given version: (version id, entry).
  // None when the fold is not loaded, the version is unknown, the file is not visible, or the
  // chosen version is a deletion.
  std::optional<std::pair<Id32, vz_meta::Entry>> entry_of(const Id16& container, const Id16& file,
                                                          const std::optional<Id32>& version);
  // Whether the file is visible and the version it shows is a directory.
  bool dir_of(const Id16& container, const Id16& file);
  // The (container, parent) an inode names as a directory of stored names: NotFound for an
  // unknown inode; ReadOnly for the root; NotDir for a file, link, conflict version or junk file.
  VfsResult<std::pair<Id16, Parent>> dir_target(std::uint64_t ino);

  // ---- names and junk files ----

  // The stored form of a name a create, mkdir, symlink or rename is to store: NameTooLong at 256
  // bytes or more after decoding, Invalid for what normalisation refuses.
  VfsResult<std::string> check_name(std::string_view presented);
  // (byte length, mtime) of a junk file; none when there is none.
  std::optional<std::pair<std::uint64_t, std::int64_t>> local_get(const Id16& container, const Parent& parent,
                                                                  const std::string& name);

  // ---- lookup, attributes and listing ----

  // NotFound for an unknown inode; else attr_of its key.
  asio::awaitable<VfsResult<Attr>> getattr(std::uint64_t ino);
  // The attributes of a key (its inode allocated). NotFound for a container not mounted, a junk
  // file not in the store, a node without a shown entry and not open.
  asio::awaitable<VfsResult<Attr>> attr_of(Key key);
  // The child a presented name denotes. In the root: a container by exact shown name, else the
  // first whose shown name matches ignoring case. Below: a junk name only in the junk store, a
  // hidden name in the hidden names (else as any name), then find(). NotFound, or NotDir when the
  // parent is not a directory.
  asio::awaitable<VfsResult<Attr>> lookup(std::uint64_t parent, std::string name);
  // The stored child a presented name denotes: the exact stored or listed name, else (ignoring
  // case) the one child whose name matches, else the first match in listing order.
  std::optional<vz_meta::DirItem> find(const Id16& container, const Parent& parent, std::string_view presented);
  // The directory's listing as (presented name, item), in the fold's order.
  std::vector<std::pair<std::string, vz_meta::DirItem>> listing(const Id16& container, const Parent& parent);
  // The entries of a directory: mounted containers for the root; else the stored entries, then
  // the junk files by name. No "." or ".."; hidden names and names that cannot be directory
  // entries are left out.
  asio::awaitable<VfsResult<std::vector<DirEntry>>> readdir(std::uint64_t ino);
  // The target of a stored symbolic link: NotFound for an unknown inode or a node without an
  // entry, Invalid for anything that is not a link.
  asio::awaitable<VfsResult<std::string>> readlink(std::uint64_t ino);
  // The primary store's volume less the node's free-space reserve. Never fails.
  asio::awaitable<VfsResult<StatFs>> statfs();

  // ---- reads (vfs_read.cpp) ----
  // The *_open functions and block expect the caller to hold the open file's lock.

  // A chunk's plaintext: from the cache, else from the node (a local store, or a connected peer
  // for a chunk none holds), then cached. Unavailable when neither has it in time; the node's
  // error otherwise.
  asio::awaitable<VfsResult<Plain>> chunk(Id16 container, vz_meta::ChunkRef ref, std::optional<Id32> version);
  using Ahead = ReadAhead;
  // A reader without a handle of its own (a commit's reader, the control methods' exports).
  static constexpr std::size_t kDecryptAhead = 4;
  // A handle whose reads follow one another; and one that jumps about.
  static constexpr std::size_t kSequentialAhead = 8;
  static constexpr std::size_t kRandomAhead = 1;
  // Up to `size` bytes of the base content from `offset`, never at or past `base_len`.
  asio::awaitable<VfsResult<std::vector<std::uint8_t>>> read_base(OpenFile& open, std::uint64_t offset,
                                                                  std::uint64_t size, Ahead ahead = {});
  // Block `index` as the current length shows it: its staged record, else the visible base,
  // zero-padded or cut to the length.
  asio::awaitable<VfsResult<std::vector<std::uint8_t>>> block(OpenFile& open, std::uint64_t index,
                                                              Ahead ahead = {});
  // Up to `size` bytes of the file from `offset`: staged blocks over the base, zeros in holes.
  asio::awaitable<VfsResult<std::vector<std::uint8_t>>> read_open(OpenFile& open, std::uint64_t offset,
                                                                  std::uint64_t size,
                                                                  Ahead ahead = {kDecryptAhead, nullptr});
  // A read through a handle (read or write). BadHandle for an unknown handle; NotFound for a
  // junk file gone from the store; Unavailable when base content cannot be had.
  asio::awaitable<VfsResult<std::vector<std::uint8_t>>> read(std::uint64_t fh, std::uint64_t offset,
                                                             std::uint64_t size);

  // ---- open files and writes (vfs_write.cpp) ----

  // A new handle on a file, a conflict version (read only) or a junk file. NotFound for an
  // unknown inode, a container not mounted, a missing file; IsDir for directories;
  // PermissionDenied for writing a conflict version; the writability check's refusal for a
  // write open; Unavailable when the base's chunk list cannot be had.
  asio::awaitable<VfsResult<std::uint64_t>> open(std::uint64_t ino, bool write);
  // The key's open file with one more handle counted, made from the shown (or the conflict's)
  // version when the key has none. Never returns an open file its last release has retired.
  asio::awaitable<VfsResult<SharedOpenFile>> acquire(Key key);
  // Gives the open file a journal when it has none. Other with the storage error's text.
  VfsResult<void> ensure_staging(OpenFile& open);
  // Writes `bytes` at `offset`; their count. BadHandle for an unknown or read-only handle;
  // PermissionDenied on a conflict version; NoSpace below the free-space reserve (nothing
  // staged) or beyond a junk file's limit; Invalid for an end past kMaxFileBytes; Unavailable
  // when a partly written block's old bytes cannot be had (the length stays).
  asio::awaitable<VfsResult<std::uint64_t>> write(std::uint64_t fh, std::uint64_t offset,
                                                  std::span<const std::uint8_t> bytes);

  // ---- size and attributes (vfs_size.cpp) ----

  // Sets a file's length through a temporary write handle; its release commits when it was the
  // file's last. Junk files stop at 16 MiB without an error.
  asio::awaitable<VfsResult<void>> truncate(std::uint64_t ino, std::uint64_t length);
  // Sets the modification time and/or permission bits of a stored node: recorded on its open
  // file (the mode makes it dirty, the time alone does not), or as a new version at once when it
  // is not open and something changes. Other keys are left as they are. The attributes after.
  asio::awaitable<VfsResult<Attr>> setattr(std::uint64_t ino, std::optional<std::int64_t> mtime_ns,
                                           std::optional<std::uint32_t> mode);

  // ---- commits and release (vfs_commit.cpp) ----

  // Turns the open file's pending changes into a new version (the caller holds its lock). No
  // version when nothing changed but the time, or the file is gone or unlinked (the journal is
  // deleted). On a failure the journal and `dirty` stay.
  asio::awaitable<VfsResult<void>> commit(OpenFile& open);
  // fsync: makes the journal durable; commits a dirty file rested kFlushRest since its last change.
  asio::awaitable<VfsResult<void>> flush(std::uint64_t fh);
  // Closes a handle; the last handle of a file commits it. BadHandle for an unknown handle.
  asio::awaitable<VfsResult<void>> release(std::uint64_t fh);
  // Gives back one hold on `open` (for handle `fh`, whose decrypting ahead stops); the last one
  // commits, retires and unregisters it. After a failed last commit the journal stays on disk
  // for recover().
  asio::awaitable<VfsResult<void>> release_open(Key key, SharedOpenFile open,
                                                std::optional<std::uint64_t> fh = std::nullopt);
  // Commits the key's open file if it has pending changes.
  asio::awaitable<VfsResult<void>> commit_if_open(Key key);
  // Its open file's later commits discard instead of writing a version.
  asio::awaitable<void> mark_unlinked(Key key);
  // Its open file's next commit supersedes `version`.
  asio::awaitable<void> rebase_open(Key key, Id32 version);

  // ---- creating and removing (vfs_names.cpp) ----
  // Parents are directory inodes, names as the drive presented them.

  // Where a new stored name goes: (container, parent, stored name). In this order: the parent's
  // dir_target failure; the writability check; check_name's failure; PermissionDenied for a
  // refused or a junk name; Exists when find() knows the name; NameTooLong when the parent's
  // path, "/" and the name exceed 4,096 bytes.
  struct NewName {
    Id16 container{};
    Parent parent;
    std::string name;
  };
  VfsResult<NewName> prepare_new(std::uint64_t parent, std::string_view presented);
  // The entry of a new empty node (no content, the empty hash, the current time); authors nothing.
  vz_meta::Entry new_entry(const Parent& parent, std::string name, vz_meta::EntryKind kind, std::uint32_t mode) const;
  // A new empty file (uncommitted, mode & 0o7777) opened for writing: its attributes and the
  // handle. A junk name becomes (or stays, with its bytes) a junk file; nothing is authored.
  asio::awaitable<VfsResult<std::pair<Attr, std::uint64_t>>> create(std::uint64_t parent, std::string name,
                                                                    std::uint32_t mode);
  // A new directory (mode & 0o7777) or symbolic link (0o777) as one put.
  asio::awaitable<VfsResult<Attr>> mkdir(std::uint64_t parent, std::string name, std::uint32_t mode);
  asio::awaitable<VfsResult<Attr>> symlink(std::uint64_t parent, std::string name, std::string target);
  // Removes a file: a junk file from memory; a hidden name gives back its record's hold; a
  // conflict copy resolves its file's conflict; any other file is deleted, into the trash unless
  // it never had content, and its open file commits nothing more. IsDir for a directory.
  asio::awaitable<VfsResult<void>> unlink(std::uint64_t parent, std::string name);
  // Removes a directory without visible children (junk files do not count and go with it):
  // NotDir for anything else, NotEmpty with a visible child (its junk files kept).
  asio::awaitable<VfsResult<void>> rmdir(std::uint64_t parent, std::string name);

  // ---- renaming (vfs_rename.cpp) ----

  // Moves or renames a name within its container. Replacing a file keeps the replaced file's id,
  // name and history (the moved content becomes its new version, the moved-away file is deleted
  // without trash) unless the moved file is open, which is moved instead (the replaced file going
  // to the trash) so its handles keep writing into it. A hidden new name parks the open file
  // (deleted, still open through the name); a conflict copy is detached as a file of its own;
  // junk files move in memory. Other "cannot rename across containers"; Invalid for a directory
  // into itself; the failure table of the namespace operations otherwise.
  static constexpr std::string_view kAcrossContainers = "cannot rename across containers";
  asio::awaitable<VfsResult<void>> rename(std::uint64_t old_parent, std::string old_name, std::uint64_t new_parent,
                                          std::string new_name);

  // ---- recovery and lock (vfs_recover.cpp) ----

  // Commits the journals a previous run left in the staging folder; the number of files
  // committed. Unreadable journals (Corrupt, Crypto) and journals of deleted files are deleted;
  // what cannot be read now (Io, not a regular file, a container not loaded here, a base whose
  // chunk list cannot be had, a file open in this Vfs) stays for the next start. A failed commit
  // does not stop the others: the first failure is returned after all were tried.
  asio::awaitable<VfsResult<std::uint64_t>> recover(const vz::Secret<32>& key);
  // Commits every open file with pending changes, stopping at the first failure. Handles stay.
  asio::awaitable<VfsResult<void>> sync_all();

 private:
  Vfs(std::shared_ptr<vz_sync::Node> node, ViewRules rules, std::uint64_t cache_bytes);

  static std::uint64_t ino_locked(Tables& t, const Key& key);
  // The parent's stored-name path length in its container (0 at the top level).
  std::uint64_t parent_path_bytes(const Id16& container, const Parent& parent);
  // Whether an unlinked open file of the key no longer stands for it: the file shows a version
  // again (replaced by a rename or restored).
  bool stands_replaced(const Key& key);
  // Whether the key has an open file that stands for it (not unlinked or retired).
  asio::awaitable<bool> is_open(const Key& key);
  // Step of rename: a file renamed to a hidden name while open.
  asio::awaitable<VfsResult<void>> park(std::uint64_t old_parent, std::string old_name, Id16 container,
                                        Parent new_parent, std::string hidden, vz_meta::DirItem source);
  std::chrono::steady_clock::time_point steady_now() const { return steady_(); }
  // The staging key of this device (wiped when dropped).
  vz::Secret<32> staging_key() const;
  // Builds the open file of a key with no open file yet, from its shown or conflict version.
  VfsResult<std::shared_ptr<vz::AsyncGuarded<OpenFile>>> build_open(const Key& key);
  // Whether the container's fold is loaded, and the entry the file shows (as entry_of), under one
  // metadata lock.
  struct Current {
    bool loaded = false;
    std::optional<std::pair<Id32, vz_meta::Entry>> entry;
  };
  Current current(const Id16& container, const Id16& file);
  // One chunk being read and decrypted on the decryption pool; every reader of it waits for it.
  struct Fetch {
    std::optional<VfsResult<Plain>> result;  // under "fetches"
    bool wanted = false;                     // under "fetches": a reader waits for it
    vz::detail::Changes done;                // bumped once the result is set
  };
  // The fetch of a chunk not in the cache, started unless one is under way: decrypted from a
  // local store on the decryption pool or, when none holds it, brought from a peer by the node
  // (for `version`, when known). Its result is handed over on `ex` (kept busy until then), so
  // waiters are only ever woken from the runtime.
  // A fetch for reading ahead (`stop` given) that nobody waits for is dropped unstarted once
  // `stop` is set.
  std::shared_ptr<Fetch> start_fetch(const Id16& container, const vz_meta::ChunkRef& ref,
                                     std::optional<Id32> version, const asio::any_io_executor& ex,
                                     std::shared_ptr<const std::atomic<bool>> stop = nullptr);
  // The network half of a fetch; it ends quietly when the view is gone.
  static asio::awaitable<void> fetch_from_peers(std::weak_ptr<Vfs> vfs, std::shared_ptr<vz_sync::Node> node,
                                                Id16 container, vz_meta::ChunkRef ref, std::optional<Id32> version,
                                                std::shared_ptr<Fetch> fetch);
  // Caches a chunk's plaintext; the shared copy.
  Plain cache_plain(const Id32& id, std::vector<std::uint8_t> plain);
  // Hands a fetch's result to its waiters and forgets the fetch.
  void finish_fetch(Fetch& fetch, const Id32& id, VfsResult<Plain> result);
  // Starts fetches of the chunks from `index` on that the cache lacks and a local store holds,
  // `ahead.chunks` at most.
  void decrypt_ahead(const OpenFile& f, std::size_t index, const Ahead& ahead, const asio::any_io_executor& ex);
  // Stops every handle's decrypting ahead of the open file (its content or base changes).
  static void stop_reading_ahead(OpenFile& f);
  // Sets the base's chunk references and their start offsets.
  static void set_base_refs(OpenFile& f, vz_sync::SharedRefs refs);
  // Expands a base reference list left pending by a commit.
  VfsResult<void> expand_pending(OpenFile& open);
  asio::awaitable<VfsResult<std::uint64_t>> write_junk(const KeyLocal& key, std::uint64_t offset,
                                                       std::span<const std::uint8_t> bytes);
  asio::awaitable<VfsResult<void>> write_locked(OpenFile& f, std::uint64_t offset, std::span<const std::uint8_t> bytes);
  asio::awaitable<VfsResult<void>> truncate_locked(OpenFile& f, std::uint64_t length);
  // The content step of a commit: the open file's stream when it still holds, else the whole
  // file cut, sealed and stored on the blocking pool.
  asio::awaitable<VfsResult<vz_sync::WrittenContent>> write_content(OpenFile& open);
  // The stream's content, fed the rest of the file; none when it cannot stand for the content
  // step run now; the failure of reading the rest.
  asio::awaitable<std::optional<VfsResult<vz_sync::WrittenContent>>> finish_ahead(OpenFile& open,
                                                                                  ContentAhead& ahead);
  // The content of the file from `from` on, as the content writer pulls it (see write_content).
  // A failed read keeps its VfsError in `failed`.
  vz_store::chunker::ReadFn content_reader(OpenFile& open, const asio::any_io_executor& ex, std::uint64_t from,
                                           std::shared_ptr<std::optional<VfsError>> failed);
  // Hands the bytes of a write at `offset` to the open file's stream, starting one for a write at
  // offset 0; a write below what the stream has seen drops it (ahead_changed).
  asio::awaitable<void> feed_ahead(OpenFile& open, std::uint64_t offset, std::span<const std::uint8_t> bytes);
  // Drops the open file's stream when the bytes it has seen change from `offset` on.
  asio::awaitable<void> ahead_changed(OpenFile& open, std::uint64_t offset);
  // Gives a stream up, its thread joined on the blocking pool.
  asio::awaitable<void> drop_ahead(std::shared_ptr<ContentAhead> ahead);
  // Moves the open file's base to a version just written; deletes the journal.
  VfsResult<void> move_base(OpenFile& f, const Id32& version, const vz_sync::WrittenContent& w);
  // Removes the journal of the open file, if any.
  VfsResult<void> drop_journal(OpenFile& f);
  // The open file registered under the key, if any.
  SharedOpenFile registered(const Key& key);
  // Commits one journal of the staging folder; whether a version was committed.
  asio::awaitable<VfsResult<bool>> recover_one(const std::filesystem::path& path, const vz::Secret<32>& key);
  // The node clock's wall-clock time in nanoseconds.
  std::int64_t now_ns() const;
  VfsResult<Attr> container_attr(std::uint64_t ino, const Id16& container);
  VfsResult<Attr> local_attr(std::uint64_t ino, const KeyLocal& key);
  asio::awaitable<VfsResult<Attr>> node_attr(std::uint64_t ino, const Key& key, const Id16& container,
                                             const Id16& file, std::optional<Id32> version);
  VfsResult<Attr> root_lookup(std::string_view name);
  std::optional<Key> dir_child(const Id16& container, const Parent& parent, std::string_view presented);
  Key key_of(const Id16& container, const vz_meta::DirItem& item) const;

  const std::shared_ptr<vz_sync::Node> node_;
  const ViewRules rules_;
  const std::uint64_t cache_bytes_;
  vz::CheckedGuarded<Tables> tables_;
  vz::CheckedGuarded<ChunkCache> cache_;
  vz::CheckedGuarded<std::unordered_map<Id32, std::shared_ptr<Fetch>, vz_meta::IdHash>> fetches_;
  SteadyClock steady_ = [] { return std::chrono::steady_clock::now(); };
  // Streams of this view whose thread runs (ContentAhead::kMaxRunning at most).
  const ContentAhead::Running ahead_running_ = std::make_shared<std::atomic<unsigned>>(0);
  ContentAhead::Sizes ahead_sizes_;
  std::atomic<std::uint64_t> commits_ahead_ = 0;
  // Chunk reads and decryption, the reader's and ahead of it. Its jobs use the fields above; the
  // pools go first when the Vfs does, each finishing the job it runs.
  asio::thread_pool decrypt_{4};
  // The content steps of commits; their reads use the decryption pool, never this one.
  asio::thread_pool blocking_{2};
  // Closes removed journals, whose last close frees their pages (see StagingFile::remove). Goes
  // first, closing what it still holds.
  asio::thread_pool closing_{1};
};

}  // namespace vz_vfs
