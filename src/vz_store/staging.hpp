#pragma once
// StagingFile: the encrypted journal of one file being written through the mounted drive.
// Journals live in <data dir>/staging, one per open file, named by 32 random hex digits.
//
// Layout, integers big-endian:
//   0    8   magic "VZSTAGE1"
//   8   24   header nonce, fresh at every header write
//   32  98   XChaCha20-Poly1305 of the 82-byte header record + tag; associated data kStagingHeaderLabel
//   130 ...  block records, back to back:
//              0   8   block index i
//              8   4   n, length of the sealed bytes (at most 65,552)
//              12 24   record nonce, fresh for every record
//              36  n   XChaCha20-Poly1305 of the block's bytes + tag; associated data: i as 8 bytes
//
// Header record (82 bytes): container_id 16 | file_id 16 | base present 1 | base 32 (zeros when
// absent) | length 8 | discarded 1 | mtime_ns 8. A presence or discarded byte other than 1 reads
// as absent / false.
//
// Block i holds the file's bytes [i * 65,536, (i + 1) * 65,536). The record nearest the end of the
// file is the block's current content. A record with empty content marks its block as forgotten:
// set_length writes one for every block a truncation drops, so that after a crash the dropped
// bytes do not come back from the block's older records.
//
// The journal only grows, apart from the header, which is rewritten in place. A torn last record
// (a crash during an append) is cut off when the journal is opened.
//
// All key material is the staging key, derived from the device's storage secret (staging_key).
// Nothing here is flushed except by `sync`; every kStagingWriteBackBytes the journal grows, the
// device write-back of the new records is started (not waited for), so that `sync` has little
// left to write. One user at a time; no locks.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "vz/secret.hpp"
#include "vz_store/conn.hpp"
#include "vz_store/queries.hpp"

namespace vz_store {

inline constexpr std::uint64_t kStagingBlockBytes = 65'536;
inline constexpr std::uint64_t kStagingHeaderBytes = 130;
inline constexpr std::uint64_t kStagingRecordHeadBytes = 36;
inline constexpr std::uint32_t kStagingMaxSealedBytes = 65'552;
inline constexpr std::uint64_t kStagingWriteBackBytes = 8ull << 20;

// The key of every staging journal of a device, derived from its 32-byte storage secret.
vz::Secret<32> staging_key(const vz::Secret<32>& storage_secret);

struct StagingHeader {
  Id16 container_id{};
  Id16 file_id{};
  std::optional<Id32> base;
  std::uint64_t length = 0;
  bool discarded = false;
  std::uint64_t mtime_ns = 0;

  friend bool operator==(const StagingHeader&, const StagingHeader&) = default;
};

// Where a block's current record lies.
struct BlockLoc {
  std::uint64_t offset = 0;  // file offset of the sealed bytes (record start + 36)
  std::uint32_t len = 0;     // n
  std::array<std::uint8_t, 24> nonce{};
};

class StagingFile {
 public:
  // Creates the journal (and its folder); it must not exist yet. Writes the header, unflushed.
  // Io on any failure; a file whose header write failed stays on disk.
  static StoreResult<StagingFile> create(const std::filesystem::path& path, const vz::Secret<32>& key,
                                         const StagingHeader& header);
  // Opens an existing journal and indexes its blocks. Io when it cannot be opened; Corrupt
  // "staging header missing" (under 130 bytes), "not a staging file" (magic), "staging header
  // length"; Crypto when the header does not open under `key`.
  static StoreResult<StagingFile> open(const std::filesystem::path& path, const vz::Secret<32>& key);

  StagingFile(StagingFile&& other) noexcept;
  StagingFile& operator=(StagingFile&& other) noexcept;
  StagingFile(const StagingFile&) = delete;
  StagingFile& operator=(const StagingFile&) = delete;
  // Closes the file and leaves it on disk.
  ~StagingFile();

  const std::filesystem::path& path() const { return path_; }
  const StagingHeader& header() const { return header_; }
  std::uint64_t end() const { return end_; }
  std::size_t block_count() const { return blocks_.size(); }

  // Appends a record for block `index` of at most 65,536 bytes; empty bytes forget the block. More
  // bytes are refused with Io (EINVAL) and nothing is written. On failure nothing in memory
  // changes and the next write overwrites the partial record.
  StoreResult<void> write_block(std::uint64_t index, std::span<const std::uint8_t> bytes);
  // The block's bytes; nullopt when it has no record. Io, or Crypto when the record does not open.
  StoreResult<std::optional<std::vector<std::uint8_t>>> read_block(std::uint64_t index) const;
  bool has_block(std::uint64_t index) const { return blocks_.count(index) != 0; }
  // Sets the length and modification time. A shorter length forgets every block wholly past the
  // new end (the block holding the new end stays) and appends a forgetting record for each, then
  // rewrites the header. Errors are returned after the in-memory changes are made.
  StoreResult<void> set_length(std::uint64_t length, std::uint64_t mtime_ns);
  // Seals the current header under a fresh nonce and writes it at offset 0, unflushed.
  StoreResult<void> write_header();
  // Flushes the journal to the device.
  StoreResult<void> sync();
  // Closes and removes the journal, consuming it: `std::move(journal).remove()`. A file already
  // gone is success.
  StoreResult<void> remove() &&;
  // Removes the journal's name at once and hands its still-open descriptor to `close_later`, which
  // owns it from then on. The last close of a large file frees its cached pages, which takes about
  // half a second for a journal of a GiB; the name is gone before that, so nothing is left for the
  // next start whenever the close happens. A failed unlink closes here and returns the error.
  StoreResult<void> remove(const std::function<void(int fd)>& close_later) &&;

 private:
  StagingFile(std::filesystem::path path, int fd, const vz::Secret<32>& key, StagingHeader header);
  StoreResult<void> scan(std::uint64_t size);
  StoreResult<void> append_record(std::uint64_t index, std::span<const std::uint8_t> bytes);
  void close();

  std::filesystem::path path_;
  StagingHeader header_;
  std::unordered_map<std::uint64_t, BlockLoc> blocks_;
  vz::Secret<32> key_;
  std::uint64_t end_ = kStagingHeaderBytes;
  // The end of the records whose write-back has been started.
  std::uint64_t written_back_ = kStagingHeaderBytes;
  int fd_ = -1;
};

}  // namespace vz_store
