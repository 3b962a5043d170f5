// The local stores in order, and the storage paths of the primary store's containers: the folder
// each container keeps its chunk files in, and the move of those files when the setting changes.
//
// A move places every chunk file of the container in the new folder first (a hard link, or across
// volumes a copy written as a chunk write is: temporary file, full flush, rename), flushes the
// touched folders, records the new folder, switches the container to it, and only then deletes
// the old files. Readers therefore find every chunk at whichever folder is current, and a move cut
// short anywhere leaves every chunk readable from the old or the new folder.
//
// The folder a container was last switched to is kept in the primary store's database (table
// `local`, key "storage_root:" and the container id in 32 hex digits), with the old folder while
// its files still wait for deletion; every application starts from it. So a setting removed or
// changed while no session ran, and a move a crash cut short, are finished by the next application.
//
// Only files named <2 hex digits>/<64 hex digits> of chunks that the store holds for the container
// are ever placed or deleted, and a folder a user chose is never removed (at most its emptied
// fan-out folders).
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "vz/hex.hpp"
#include "vz/platform/flush.hpp"
#include "vz_crypto/hash.hpp"
#include "vz_meta/encoding.hpp"
#include "vz_meta/record.hpp"
#include "vz_sync/node.hpp"

namespace vz_sync {
namespace {

namespace fs = std::filesystem;

// A chunk file is never larger (a 4 MiB chunk and its nonce and tag).
constexpr std::size_t kMaxChunkFileBytes = std::size_t{64} << 20;

// What a problem with one container's storage path is; shown after "storage_path: ".
using Problem = std::string;

// The folder a container was last switched to (none: its default folder), and the folder whose
// placed files still wait for deletion.
struct AppliedRoot {
  std::optional<std::string> root;
  std::optional<std::string> leftover;
  VZ_META_RECORD(AppliedRoot, root, leftover)
};

std::string applied_key(const Id16& container) { return "storage_root:" + vz::to_hex(container); }

SyncResult<AppliedRoot> load_applied(const StoreCtx& store, const Id16& container) {
  VZ_TRY_ASSIGN(std::optional<Bytes> stored, store.db()->local_get(applied_key(container)));
  if (!stored) return AppliedRoot{};
  auto decoded = vz_meta::decode_from<AppliedRoot>(*stored);
  return decoded ? std::move(decoded).value() : AppliedRoot{};
}

std::optional<Problem> save_applied(const StoreCtx& store, const Id16& container, const AppliedRoot& applied) {
  auto saved = store.db()->local_set(applied_key(container), vz_meta::encode_to_vec(applied));
  if (!saved) return SyncError(saved.error()).to_string();
  return std::nullopt;
}

// The folder as its components say it: "." components and a trailing separator do not count.
fs::path folder_form(const fs::path& p) {
  fs::path n = p.lexically_normal();
  if (n.has_relative_path() && n.filename().empty()) n = n.parent_path();
  return n;
}

bool same_folder(const fs::path& a, const fs::path& b) {
  return a.native() == b.native() || folder_form(a) == folder_form(b);
}

// Another admin device may have set the path: only an absolute one without ".." is taken.
bool acceptable(const std::string& configured) {
  const fs::path p(configured);
  if (!p.is_absolute()) return false;
  for (const auto& part : p) {
    if (part == "..") return false;
  }
  return true;
}

bool examinable(const fs::path& p) {
  vz::FileStat st;
  return !vz::file_stat(p, true, st);
}

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// The same directory, whatever the names (a folder reached through a link is not moved onto
// itself).
bool same_directory(const fs::path& a, const fs::path& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

std::string hex_path(const Id32& chunk, std::string* fan) {
  std::string hex = vz::to_hex(chunk);
  *fan = hex.substr(0, 2);
  return hex;
}

// The chunk files of one container placed from one folder into another, then the old ones deleted.
class ChunkMove {
 public:
  ChunkMove(StoreCtx& store, const Id16& container, fs::path from, fs::path to)
      : store_(store), container_(container), from_(std::move(from)), to_(std::move(to)) {}

  // Places every chunk file of the container in `from` not placed yet, then flushes the folders
  // that received files.
  std::optional<Problem> place_all() {
    auto listed = vz_store::list_chunk_folder(from_);
    if (!listed) return listed.error().message();
    for (const vz_store::ListedChunk& f : *listed) {
      if (placed_.contains(f.chunk_id) || !store_.has(container_, f.chunk_id)) continue;
      if (auto problem = place(f.chunk_id)) return problem;
    }
    return flush_targets();
  }

  // Takes as placed every chunk file of the container in `from` whose counterpart is in `to`.
  std::optional<Problem> adopt_placed() {
    auto listed = vz_store::list_chunk_folder(from_);
    if (!listed) return listed.error().message();
    for (const vz_store::ListedChunk& f : *listed) {
      std::string fan;
      const std::string hex = hex_path(f.chunk_id, &fan);
      if (store_.has(container_, f.chunk_id) && examinable(to_ / fan / hex)) placed_.insert(f.chunk_id);
    }
    return std::nullopt;
  }

  // Deletes the placed files from `from`, then its emptied fan-out folders, and `from` itself when
  // it is the store's own default folder (`remove_folder`).
  std::optional<Problem> remove_sources(bool remove_folder) {
    std::optional<Problem> first;
    std::set<std::string> fans;
    for (const Id32& id : placed_) {
      std::string fan;
      const std::string hex = hex_path(id, &fan);
      if (same_directory(from_ / fan, to_ / fan)) continue;  // one folder under two names
      if (::unlink((from_ / fan / hex).c_str()) != 0 && errno != ENOENT && !first) first = last_error().message();
      fans.insert(fan);
    }
    for (const auto& fan : fans) ::rmdir((from_ / fan).c_str());  // only when emptied
    if (remove_folder) ::rmdir(from_.c_str());
    return first;
  }

 private:
  std::optional<Problem> place(const Id32& id) {
    std::string fan;
    const std::string hex = hex_path(id, &fan);
    const fs::path from = from_ / fan / hex;
    const fs::path to = to_ / fan / hex;
    vz::FileStat st;
    if (vz::file_stat(from, false, st) || !st.is_regular) return std::nullopt;  // not a chunk file
    std::error_code ec;
    fs::create_directories(to.parent_path(), ec);
    if (ec) return ec.message();
    if (::link(from.c_str(), to.c_str()) != 0) {
      const int why = errno;
      if (!(why == EEXIST && holds(to, id))) {
        if (auto problem = copy(from, to)) return problem;
      }
    }
    placed_.insert(id);
    touched_.insert(to.parent_path());
    return std::nullopt;
  }

  // Whether the file holds the chunk `id` (an earlier, cut-short move placed it).
  static bool holds(const fs::path& file, const Id32& id) {
    std::vector<std::uint8_t> bytes;
    return !vz::read_whole_file(file, kMaxChunkFileBytes, bytes) && vz_crypto::blake3(bytes) == id;
  }

  // A copy as a chunk write makes it: temporary file, full flush, rename over the target.
  static std::optional<Problem> copy(const fs::path& from, const fs::path& to) {
    std::vector<std::uint8_t> bytes;
    if (std::error_code ec = vz::read_whole_file(from, kMaxChunkFileBytes, bytes)) return ec.message();
    auto staged = vz_store::stage_chunk_file(to, bytes);
    if (!staged) return staged.error().message();
    if (std::error_code ec = staged->flush()) return ec.message();
    if (std::error_code ec = staged->publish()) return ec.message();
    return std::nullopt;
  }

  // The new names are durable before any old file goes.
  std::optional<Problem> flush_targets() {
    touched_.insert(to_);
    if (to_.has_parent_path()) touched_.insert(to_.parent_path());
    for (const fs::path& folder : touched_) {
      if (std::error_code ec = vz::flush_dir(folder)) return ec.message();
    }
    touched_.clear();
    return std::nullopt;
  }

  StoreCtx& store_;
  const Id16 container_;
  const fs::path from_;
  const fs::path to_;
  std::set<Id32> placed_;
  std::set<fs::path> touched_;
};

// Finishes the deletions of a move that a crash cut short after its switch.
std::optional<Problem> finish_leftover(StoreCtx& store, const Id16& container, AppliedRoot& applied,
                                       const fs::path& current, const fs::path& default_folder) {
  const fs::path leftover(*applied.leftover);
  if (!same_folder(leftover, current)) {
    ChunkMove move(store, container, leftover, current);
    if (auto problem = move.adopt_placed()) return problem;
    if (auto problem = move.remove_sources(same_folder(leftover, default_folder))) return problem;
  }
  applied.leftover.reset();
  return save_applied(store, container, applied);
}

// Brings one container's chunk folder in the primary store to its setting.
std::optional<Problem> apply_storage_path(StoreCtx& store, const Id16& container,
                                          const std::optional<std::string>& configured) {
  vz_store::ChunkDir& dir = *store.chunk_dir();
  const fs::path default_folder = dir.chunks_root() / vz::to_hex(container);
  auto loaded = load_applied(store, container);
  if (!loaded) return loaded.error().to_string();
  AppliedRoot applied = std::move(loaded).value();
  const fs::path current = applied.root ? fs::path(*applied.root) : default_folder;
  dir.set_container_root(container, applied.root ? std::optional(current) : std::nullopt);
  if (applied.leftover) {
    if (auto problem = finish_leftover(store, container, applied, current, default_folder)) return problem;
  }

  if (configured && !acceptable(*configured)) return Problem("storage path must be absolute and without \"..\"");
  const fs::path target = configured ? folder_form(*configured) : default_folder;
  if (same_folder(current, target)) return std::nullopt;
  if (target.has_parent_path() && !examinable(target.parent_path())) return Problem("storage path does not exist");
  const AppliedRoot switched{configured ? std::optional(target.string()) : std::nullopt, current.string()};
  const std::optional<fs::path> new_root = configured ? std::optional(target) : std::nullopt;
  if (!examinable(current) || same_directory(current, target)) {  // nothing to move
    if (auto problem = save_applied(store, container, AppliedRoot{switched.root, std::nullopt})) return problem;
    dir.set_container_root(container, new_root);
    return std::nullopt;
  }
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return ec.message();

  ChunkMove move(store, container, current, target);
  if (auto problem = move.place_all()) return problem;
  if (auto problem = save_applied(store, container, switched)) return problem;
  dir.set_container_root(container, new_root);
  // Chunks stored into the old folder while the others were placed follow them.
  if (auto problem = move.place_all()) return problem;
  if (auto problem = move.remove_sources(same_folder(current, default_folder))) return problem;
  return save_applied(store, container, AppliedRoot{switched.root, std::nullopt});
}

}  // namespace

std::vector<std::shared_ptr<StoreCtx>> Node::local_stores() {
  std::vector<std::shared_ptr<StoreCtx>> out{primary_};
  auto attached = attached_.lock();
  for (const auto& [id, store] : *attached) out.push_back(store);
  return out;
}

std::shared_ptr<StoreCtx> Node::local_store(const Id16& store_id) {
  for (auto& store : local_stores()) {
    if (store->store_id() == store_id) return store;
  }
  return nullptr;
}

void Node::apply_storage_paths() {
  // The whole pass, file moves included, holds the metadata lock: no metadata work proceeds
  // while a container's chunk files change folders.
  auto meta = lock_meta();
  const vz_meta::ZarnState& state = meta->state();
  const Id16& store = primary_->store_id();
  for (const auto& [container, info] : state.containers) {
    const auto problem = apply_storage_path(*primary_, container, state.settings(store, container).storage_path);
    if (!problem) continue;
    // The container keeps the folder it had; an earlier error text stays until replaced.
    const std::string text = "storage_path: " + *problem;
    {
      auto statuses = status_.lock();
      (*statuses)[StoreContainer{store, container}].error = text;
    }
    emit(Event{Event::SettingsError{store, text}});
  }
}

}  // namespace vz_sync
