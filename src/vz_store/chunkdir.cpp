/*
 * Maps container and chunk ids to paths and does the file work on them: durable writes, whole
 * reads, removal, quarantine and listing. path() builds on container_root(), so an override
 * redirects writes, reads, removal and listing alike, while quarantine paths depend on the base
 * alone. A write runs stage, flush, publish and flush_folders in that order, so that the bytes are
 * on disk before the rename makes them visible. The override table is the only state that changes
 * after construction; its lock is held just for the lookup or the change, so an operation under
 * way keeps the path it computed.
 */
#include "vz_store/chunkdir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <string>
#include <utility>

#include "vz/fatal.hpp"
#include "vz/hex.hpp"
#include "vz/platform/flush.hpp"
#include "vz_crypto/util.hpp"

namespace vz_store {
namespace {

namespace fs = std::filesystem;

// Chunk files stay far below this (a 1 MiB chunk plus its nonce and tag); a bigger file is not
// read whole into memory.
constexpr std::size_t kMaxChunkFileBytes = std::size_t{64} << 20;

// Call it directly after the failed system call, before anything else can overwrite errno.
[[nodiscard]] std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// The key is the raw bytes, not hex; std::string keeps zero bytes and has a standard hash.
std::string key_of(const Id16& id) { return std::string(id.begin(), id.end()); }

// Names of the entries of a folder, in directory order, without "." and "..".
// Nullopt when the folder cannot be opened.
std::optional<std::vector<std::string>> entry_names(const fs::path& dir, std::error_code* why = nullptr) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (why) *why = last_error();
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    // Copies the name, because a later readdir or closedir may invalidate the entry.
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

// A chunk file name: exactly 64 hex digits, either case.
std::optional<Id32> chunk_id_of(std::string_view name) {
  // The length check also protects the copy below: 64 digits decode to 32 bytes, exactly what Id32
  // holds.
  if (name.size() != 64) return std::nullopt;
  auto bytes = vz::from_hex(name);
  if (!bytes) return std::nullopt;
  Id32 id;
  std::copy(bytes->begin(), bytes->end(), id.begin());
  return id;
}

// Whether two runs of hex digits are the same digits, either case.
bool same_digits(std::string_view a, std::string_view b) {
  // Sizes are compared first because this form of std::equal would otherwise read past a shorter
  // `b`.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts are needed because tolower is undefined for negative char values other than
           // EOF.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Chunk files and their folders keep the modes the process's umask allows.
const vz::ReplaceOptions kChunkWrite{.mode = 0666, .folders = vz::MissingFolders::Create, .folder_mode = 0777};

}  // namespace

ChunkDir::ChunkDir(const fs::path& base, bool keep_base)
    : chunks_root_(base / "chunks"), quarantine_root_(base / "quarantine"), keep_base_(keep_base) {}

fs::path ChunkDir::container_root(const Id16& container) const {
  {
    vz::ReaderLock guard(lock_);
    auto it = roots_.find(key_of(container));
    // Returned by value, so the path stays valid after the lock is released, even if the override
    // is then replaced.
    if (it != roots_.end()) return it->second;
  }
  return chunks_root_ / vz::to_hex(container);
}

void ChunkDir::set_container_root(const Id16& container, std::optional<fs::path> root) {
  vz::WriterLock guard(lock_);
  // Changes only where later calls look; no file is moved.
  if (root)
    roots_[key_of(container)] = std::move(*root);
  else
    roots_.erase(key_of(container));
}

fs::path ChunkDir::path(const Id16& container, const Id32& chunk) const {
  std::string hex = vz::to_hex(chunk);
  // An id starting with the bytes ab 3f gives ab/ab3f..., the file name repeating the folder's two
  // digits.
  fs::path p = container_root(container) / hex.substr(0, 2);
  return p / hex;
}

fs::path ChunkDir::quarantine_path(const Id16& container, const Id32& chunk) const {
  return quarantine_root_ / vz::to_hex(container) / vz::to_hex(chunk);
}

vz::Result<StagedChunk, std::error_code> stage_chunk_file(const fs::path& target, std::span<const std::uint8_t> bytes) {
  // Being in the target's folder keeps the rename within one filesystem. The random part separates
  // concurrent writers, and the name, 21 characters long, can never pass as a 64-digit chunk name
  // in a listing.
  const fs::path tmp = target.parent_path() / (".tmp-" + vz::to_hex(vz_crypto::random<8>()));
  return vz::stage_replace(target, tmp, bytes, kChunkWrite);
}

vz::Result<StagedChunk, std::error_code> ChunkDir::stage(const Id16& container, const Id32& chunk,
                                                         std::span<const std::uint8_t> bytes) const {
  const fs::path target = path(container, chunk);
  const fs::path own_root = chunks_root_ / vz::to_hex(container);
  // The target's grandparent is the container's root: for base/chunks/C/ab/ab3f... it is
  // base/chunks/C. With an override elsewhere, or without keep_base_, all missing folders may be
  // made.
  if (!keep_base_ || target.parent_path().parent_path() != own_root) return stage_chunk_file(target, bytes);
  // Only chunks/, the container's folder and the fan-out folder are made, each flushed into its
  // parent; the base itself must still be there.
  const fs::path tmp = target.parent_path() / (".tmp-" + vz::to_hex(vz_crypto::random<8>()));
  vz::ReplaceOptions options = kChunkWrite;
  options.folders = vz::MissingFolders::Fail;
  // Usually the folders exist and this attempt is enough; only a missing folder leads on to the
  // mkdir loop.
  auto staged = vz::stage_replace(target, tmp, bytes, options);
  if (staged || staged.error() != std::errc::no_such_file_or_directory) return staged;
  // Parents come first, and mkdir makes a single level. If the base is gone, making chunks/ fails
  // with ENOENT and that is returned, so the base is never recreated.
  for (const fs::path& folder : {chunks_root_, own_root, target.parent_path()}) {
    if (::mkdir(folder.c_str(), kChunkWrite.folder_mode) == 0) {
      // Without this flush the new folder's entry in its parent could be lost in a crash, and the
      // chunk with it.
      if (std::error_code ec = vz::flush_dir(folder.parent_path())) return vz::unexpected(ec);
    } else if (errno != EEXIST) {
      return vz::unexpected(last_error());
    }
  }
  return vz::stage_replace(target, tmp, bytes, options);
}

std::error_code ChunkDir::write(const Id16& container, const Id32& chunk, std::span<const std::uint8_t> bytes) const {
  auto staged_or = stage(container, chunk, bytes);
  if (!staged_or) return staged_or.error();
  StagedChunk staged = std::move(staged_or).value();
  // Must precede publish: a rename that reached the disk before the data could leave an incomplete
  // file at the chunk's path after a crash.
  if (std::error_code ec = staged.flush()) return ec;
  if (std::error_code ec = staged.publish()) return ec;
  return vz::flush_folders(staged.folders());
}

vz::Result<std::optional<std::vector<std::uint8_t>>, std::error_code> ChunkDir::read_raw(const Id16& container,
                                                                                         const Id32& chunk) const {
  std::vector<std::uint8_t> bytes;
  if (auto ec = vz::read_whole_file(path(container, chunk), kMaxChunkFileBytes, bytes)) {
    // Absence is a successful result holding nullopt, so callers can tell a missing chunk from one
    // that cannot be read.
    if (ec == std::errc::no_such_file_or_directory) return std::optional<std::vector<std::uint8_t>>();
    return vz::unexpected(ec);
  }
  return std::optional<std::vector<std::uint8_t>>(std::move(bytes));
}

bool ChunkDir::exists(const Id16& container, const Id32& chunk) const {
  vz::FileStat st;
  // file_stat returns an error that tests false on success, hence the negation; any failure counts
  // as not existing.
  return !vz::file_stat(path(container, chunk), true, st);
}

std::error_code ChunkDir::remove(const Id16& container, const Id32& chunk) const {
  // unlink removes a symbolic link itself, not the file it points to.
  if (::unlink(path(container, chunk).c_str()) != 0 && errno != ENOENT) return last_error();
  return {};
}

std::error_code ChunkDir::quarantine(const Id16& container, const Id32& chunk) const {
  const fs::path to = quarantine_path(container, chunk);
  if (!to.has_parent_path()) vz::fatal("parent");
  std::error_code ec;
  // Runs before it is known whether the chunk file exists, so quarantining a missing chunk can
  // still leave an empty folder.
  fs::create_directories(to.parent_path(), ec);
  if (ec) return ec;
  if (::rename(path(container, chunk).c_str(), to.c_str()) != 0 && errno != ENOENT) return last_error();
  return {};
}

vz::Result<std::vector<ListedChunk>, std::error_code> ChunkDir::list(const Id16& container) const {
  return list_chunk_folder(container_root(container));
}

vz::Result<std::vector<ListedChunk>, std::error_code> list_chunk_folder(const fs::path& root) {
  std::vector<ListedChunk> out;
  auto fanouts = entry_names(root);
  if (!fanouts) return out;
  for (const auto& fan : *fanouts) {
    if (fan.size() != 2 || !vz::from_hex(fan)) continue;
    const fs::path folder = root / fan;
    // A fan-out folder is never reached through a symbolic link: the callers delete what they
    // list, and must not reach outside the store.
    vz::FileStat st;
    if (vz::file_stat(folder, false, st) || !st.is_dir) continue;
    std::error_code why;
    auto names = entry_names(folder, &why);
    if (!names) return vz::unexpected(why);
    for (const auto& name : *names) {
      auto id = chunk_id_of(name);
      // A chunk starting with ab inside folder cd is skipped, since path() would look for it under
      // ab.
      if (!id || !same_digits(std::string_view(name).substr(0, 2), fan)) continue;
      vz::FileStat own;
      if (auto ec = vz::file_stat(folder / name, false, own)) return vz::unexpected(ec);
      out.push_back(ListedChunk{*id, own.size, own.mtime_ms});
    }
  }
  return out;
}

std::vector<Id32> ChunkDir::list_quarantined(const Id16& container) const {
  std::vector<Id32> out;
  // Quarantine has no fan-out level and ignores overrides, so one folder read is enough.
  auto names = entry_names(quarantine_root_ / vz::to_hex(container));
  if (!names) return out;
  for (const auto& name : *names)
    if (auto id = chunk_id_of(name)) out.push_back(*id);
  return out;
}

std::uint64_t dir_size(const fs::path& dir) {
  auto names = entry_names(dir);
  if (!names) return 0;
  std::uint64_t total = 0;
  for (const auto& name : *names) {
    const fs::path p = dir / name;
    vz::FileStat st;
    // Links are not followed, so a link to a parent folder cannot cause endless recursion.
    if (vz::file_stat(p, false, st)) continue;
    // A folder adds its contents but not its own size: a 10-byte file beside a subfolder holding 5
    // bytes gives 15.
    total += st.is_dir ? dir_size(p) : st.size;
  }
  return total;
}

}  // namespace vz_store
