// Journals across the end of a session: those a previous run left are committed at the next
// start, and every open file with pending changes is committed when the daemon locks.
#include <algorithm>
#include <system_error>

#include "vz/log.hpp"
#include "vz_vfs/vfs.hpp"

namespace vz_vfs {

namespace fs = std::filesystem;

asio::awaitable<VfsResult<std::uint64_t>> Vfs::recover(const vz::Secret<32>& key) {
  std::vector<fs::path> journals;
  std::error_code ec;
  for (fs::directory_iterator it(staging_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // A journal is only ever a regular file; anything else is not ours to judge.
    if (it->symlink_status(type_ec).type() == fs::file_type::regular && !type_ec) journals.push_back(it->path());
  }
  std::sort(journals.begin(), journals.end());

  std::uint64_t committed = 0;
  std::optional<VfsError> first_failure;
  for (const fs::path& path : journals) {
    auto done = co_await recover_one(path, key);
    if (!done) {
      if (!first_failure) first_failure = done.error();
    } else if (*done) {
      ++committed;
    }
  }
  if (first_failure) co_return vz::unexpected(*first_failure);
  co_return committed;
}

// Deletes only what is provably not a journal of this device (it does not open as one) or has
// nothing left to commit; whatever cannot be judged now stays for the next start.
asio::awaitable<VfsResult<bool>> Vfs::recover_one(const fs::path& path, const vz::Secret<32>& key) {
  auto opened = vz_store::StagingFile::open(path, key);
  if (!opened) {
    const auto kind = opened.error().kind();
    if (kind == vz_store::StoreError::Kind::Corrupt || kind == vz_store::StoreError::Kind::Crypto) {
      std::error_code ec;
      fs::remove(path, ec);
    }
    co_return false;
  }
  const vz_store::StagingHeader header = opened->header();
  if (header.discarded) {
    (void)std::move(*opened).remove();
    co_return false;
  }
  const Current now = current(header.container_id, header.file_id);
  if (now.loaded && !now.entry) {
    (void)std::move(*opened).remove();
    co_return false;
  }

  OpenFile f;
  f.container = header.container_id;
  f.file = header.file_id;
  f.base_hash = blake3_empty();
  std::uint64_t base_size = 0;
  set_base_refs(f, std::make_shared<const std::vector<vz_meta::ChunkRef>>());
  if (header.base && now.loaded) {
    if (auto base = entry_of(f.container, f.file, header.base)) {
      vz_sync::SharedRefs refs = node_->data_refs_local(f.container, base->first, base->second.content);
      if (!refs) co_return false;
      set_base_refs(f, std::move(refs));
      f.base = base->first;
      f.base_hash = base->second.content_hash;
      base_size = base->second.size;
    }
  }
  if (registered(Key{KeyNode{f.container, f.file}})) co_return false;
  f.len = header.length;
  f.base_len = std::min(f.len, base_size);
  f.mtime = static_cast<std::int64_t>(header.mtime_ns);
  if (now.entry) f.mode = now.entry->second.mode;
  f.staging.emplace(std::move(*opened));
  f.dirty = true;
  // A run killed after its commit recorded the version but before it deleted the journal left
  // a journal whose bytes the file shows already: committing it again would put a second
  // version beside that one, in conflict with it. Only a journal the file moved on from, at
  // the same length, can be one; its bytes decide.
  if (now.entry && now.entry->second.size == f.len && (!f.base || now.entry->first != *f.base)) {
    auto written = co_await write_content(f);
    if (!written) co_return vz::unexpected(written.error());
    if (written->hash == now.entry->second.content_hash) {
      (void)drop_journal(f);
      co_return false;
    }
  }
  auto done = co_await commit(f);
  if (!done) co_return vz::unexpected(done.error());
  co_return true;
}

asio::awaitable<VfsResult<void>> Vfs::sync_all() {
  std::vector<SharedOpenFile> all = tables_.with([](Tables& t) {
    std::vector<SharedOpenFile> out;
    out.reserve(t.open.size());
    for (const auto& [key, open] : t.open) out.push_back(open);
    return out;
  });
  for (const SharedOpenFile& open : all) {
    auto locked = co_await open->lock();
    if (!locked) co_return vz::unexpected(VfsError::other(locked.error().to_string()));
    if ((*locked)->retired || !(*locked)->dirty) continue;
    if (auto done = co_await commit(**locked); !done) co_return done;
  }
  co_return VfsResult<void>{};
}

}  // namespace vz_vfs
