/*
 * Keeps a file's changed blocks in an encrypted journal: a fixed header that is rewritten in
 * place, then appended records that each hold one sealed block. create starts a journal; open
 * decrypts the header and has scan rebuild the map from block index to record. write_block appends
 * a record and points the map at it, and read_block decrypts through the map, so the newest record
 * of an index wins. set_length forgets blocks past a shorter end by appending empty records. The
 * methods share one descriptor, owned by the object, and end_, the offset of the next append.
 */
#include "vz_store/staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "vz/platform/flush.hpp"
#include "vz_crypto/aead.hpp"
#include "vz_crypto/contexts.hpp"
#include "vz_crypto/hash.hpp"
#include "vz_crypto/util.hpp"

namespace vz_store {
namespace {

namespace fs = std::filesystem;

// Stored unencrypted at the start, so open can tell a foreign file from a wrong key before it
// decrypts anything.
constexpr std::array<std::uint8_t, 8> kMagic{'V', 'Z', 'S', 'T', 'A', 'G', 'E', '1'};
// 16 container id + 16 file id + 1 base flag + 32 base + 8 length + 1 discarded flag + 8 mtime =
// 82. encode_header and decode_header must agree on these offsets.
constexpr std::size_t kHeaderRecordBytes = 82;
constexpr std::size_t kTagBytes = vz_crypto::kTagBytes;

[[nodiscard]] std::error_code last_error() { return std::error_code(errno, std::generic_category()); }
StoreError io_error() { return StoreError::io(last_error()); }

// Most significant byte first: 0x0102 in 4 bytes becomes 00 00 01 02. Bits that do not fit in
// `bytes` are dropped.
void put_be(std::uint8_t* out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i, v >>= 8) out[i] = static_cast<std::uint8_t>(v);
}
std::uint64_t get_be(const std::uint8_t* in, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | in[i];
  return v;
}
// The index is bound to the sealed block as associated data, so a record sealed for block 3 does
// not open as block 4.
std::array<std::uint8_t, 8> index_ad(std::uint64_t index) {
  std::array<std::uint8_t, 8> ad;
  put_be(ad.data(), index, 8);
  return ad;
}

// Repeats `step(done)`, a pread or pwrite of the rest after `done` bytes, until `size` bytes are
// through, retrying interrupted calls; a call that moves nothing (for a read: the file ended
// first) is EIO.
template <class Step>
[[nodiscard]] std::error_code positional_io(std::size_t size, Step step) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = step(done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return std::make_error_code(std::errc::io_error);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Writes all of `bytes` at `offset`.
[[nodiscard]] std::error_code pwrite_all(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  return positional_io(bytes.size(), [&](std::size_t done) {
    return ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
  });
}

// Reads exactly out.size() bytes at `offset`.
[[nodiscard]] std::error_code pread_exact(int fd, std::span<std::uint8_t> out, std::uint64_t offset) {
  return positional_io(out.size(), [&](std::size_t done) {
    return ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
  });
}

std::array<std::uint8_t, kHeaderRecordBytes> encode_header(const StagingHeader& h) {
  std::array<std::uint8_t, kHeaderRecordBytes> r{};
  std::copy(h.container_id.begin(), h.container_id.end(), r.begin());
  std::copy(h.file_id.begin(), h.file_id.end(), r.begin() + 16);
  r[32] = h.base ? 1 : 0;
  // Without a base, bytes 33 to 64 stay zero, and the flag at 32 tells that apart from a base made
  // of zeros.
  if (h.base) std::copy(h.base->begin(), h.base->end(), r.begin() + 33);
  put_be(r.data() + 65, h.length, 8);
  r[73] = h.discarded ? 1 : 0;
  put_be(r.data() + 74, h.mtime_ns, 8);
  return r;
}

StagingHeader decode_header(std::span<const std::uint8_t, kHeaderRecordBytes> r) {
  StagingHeader h;
  std::copy(r.begin(), r.begin() + 16, h.container_id.begin());
  std::copy(r.begin() + 16, r.begin() + 32, h.file_id.begin());
  if (r[32] == 1) {
    Id32 base;
    std::copy(r.begin() + 33, r.begin() + 65, base.begin());
    h.base = base;
  }
  h.length = get_be(r.data() + 65, 8);
  h.discarded = r[73] == 1;
  h.mtime_ns = get_be(r.data() + 74, 8);
  return h;
}

}  // namespace

vz::Secret<32> staging_key(const vz::Secret<32>& storage_secret) {
  return vz_crypto::derive_key(vz_crypto::kStagingKeyContext.view(), storage_secret.span());
}

// Takes over `fd`, which the destructor closes, but clones the key, so the caller keeps its own.
StagingFile::StagingFile(fs::path path, int fd, const vz::Secret<32>& key, StagingHeader header)
    : path_(std::move(path)), header_(std::move(header)), key_(key.clone()), fd_(fd) {}

StagingFile::StagingFile(StagingFile&& o) noexcept
    : path_(std::move(o.path_)),
      header_(o.header_),
      blocks_(std::move(o.blocks_)),
      key_(std::move(o.key_)),
      end_(o.end_),
      written_back_(o.written_back_),
      fd_(o.fd_) {
  // The moved-from object must give up the descriptor, or its destructor would close the one now
  // in use here.
  o.fd_ = -1;
}

StagingFile& StagingFile::operator=(StagingFile&& o) noexcept {
  if (this != &o) {
    close();
    path_ = std::move(o.path_);
    header_ = o.header_;
    blocks_ = std::move(o.blocks_);
    key_ = std::move(o.key_);
    end_ = o.end_;
    written_back_ = o.written_back_;
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

StagingFile::~StagingFile() { close(); }

void StagingFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

StoreResult<StagingFile> StagingFile::create(const fs::path& path, const vz::Secret<32>& key,
                                             const StagingHeader& header) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return vz::unexpected(StoreError::io(ec));
  }
  // O_EXCL makes an existing file an error instead of overwriting it, and O_NOFOLLOW refuses a
  // symlink as the last path component.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return vz::unexpected(io_error());
  // From here on the object owns the descriptor, so an early return closes it.
  StagingFile journal(path, fd, key, header);
  VZ_TRY(journal.write_header());
  return journal;
}

StoreResult<StagingFile> StagingFile::open(const fs::path& path, const vz::Secret<32>& key) {
  int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return vz::unexpected(io_error());
  StagingFile journal(path, fd, key, StagingHeader{});

  std::array<std::uint8_t, kStagingHeaderBytes> head;
  if (pread_exact(fd, head, 0)) return vz::unexpected(StoreError::corrupt("staging header missing"));
  if (!std::equal(kMagic.begin(), kMagic.end(), head.begin()))
    return vz::unexpected(StoreError::corrupt("not a staging file"));
  auto nonce = std::span<const std::uint8_t, 24>(head.data() + 8, 24);
  // The sealed header starts at 32, after 8 magic bytes and the 24-byte nonce, and takes 98 bytes:
  // the 82-byte record and a 16-byte tag.
  auto record = vz_crypto::aead_open(journal.key_, nonce, vz_crypto::kStagingHeaderLabel.bytes(),
                                     std::span<const std::uint8_t>(head.data() + 32, 98));
  if (!record) return vz::unexpected(StoreError::crypto(std::move(record).error()));
  if (record->size() != kHeaderRecordBytes) return vz::unexpected(StoreError::corrupt("staging header length"));
  journal.header_ =
      decode_header(std::span<const std::uint8_t, kHeaderRecordBytes>(record->data(), kHeaderRecordBytes));

  struct stat st;
  if (::fstat(fd, &st) != 0) return vz::unexpected(io_error());
  VZ_TRY(journal.scan(static_cast<std::uint64_t>(st.st_size)));
  return journal;
}

// Walks the record heads without decrypting the blocks, so a damaged block shows up only in
// read_block. A head is 8 bytes of index, 4 of sealed length and 24 of nonce. A block of 100 bytes
// is sealed to 116, so the next record starts 36 + 116 = 152 bytes further on. Later records
// replace earlier ones of the same index.
StoreResult<void> StagingFile::scan(std::uint64_t size) {
  std::uint64_t p = kStagingHeaderBytes;
  std::array<std::uint8_t, kStagingRecordHeadBytes> head;
  while (size >= p + kStagingRecordHeadBytes) {
    if (auto ec = pread_exact(fd_, head, p)) return vz::unexpected(StoreError::io(ec));
    const std::uint64_t index = get_be(head.data(), 8);
    const auto n = static_cast<std::uint32_t>(get_be(head.data() + 8, 4));
    if (n > kStagingMaxSealedBytes) break;
    // The body would run past the end of the file, so this record was not fully written. p stays
    // at its start, which becomes end_.
    if (p + kStagingRecordHeadBytes + n > size) break;
    if (n == kTagBytes) {
      blocks_.erase(index);  // an empty record forgets the block
    } else {
      BlockLoc loc{p + kStagingRecordHeadBytes, n, {}};
      std::copy(head.begin() + 12, head.end(), loc.nonce.begin());
      blocks_[index] = loc;
    }
    p += kStagingRecordHeadBytes + n;
  }
  end_ = p;
  written_back_ = p;
  // Cut off a torn last record now: if a shorter record later overwrote only its start, the rest
  // could be read on a later open as a record of some block and hide that block's real content.
  if (end_ < size && ::ftruncate(fd_, static_cast<off_t>(end_)) != 0) return vz::unexpected(io_error());
  return {};
}

StoreResult<void> StagingFile::append_record(std::uint64_t index, std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size() + kTagBytes;
  std::vector<std::uint8_t> record(kStagingRecordHeadBytes + n);
  put_be(record.data(), index, 8);
  put_be(record.data() + 8, n, 4);
  // All records share one key and a block can be written many times, so each record needs a new
  // nonce.
  const auto nonce = vz_crypto::random<24>();
  std::copy(nonce.begin(), nonce.end(), record.begin() + 12);
  const auto ad = index_ad(index);
  vz_crypto::aead_seal_into(key_, nonce, ad, bytes,
                            std::span<std::uint8_t>(record.data() + kStagingRecordHeadBytes, n));
  // The map and end_ change only after the write succeeds. On failure the block's previous record
  // therefore stays readable, and the next append starts at the same offset.
  if (auto ec = pwrite_all(fd_, record, end_)) {
    vz::ignore_error(::ftruncate(fd_, static_cast<off_t>(end_)),
                     "best effort: the next append overwrites the partial record anyway");
    return vz::unexpected(StoreError::io(ec));
  }
  // Mirrors scan, so the map in memory matches the one a later open would build.
  if (bytes.empty()) {
    blocks_.erase(index);
  } else {
    blocks_[index] = BlockLoc{end_ + kStagingRecordHeadBytes, static_cast<std::uint32_t>(n), nonce};
  }
  end_ += record.size();
  if (end_ - written_back_ >= kStagingWriteBackBytes) {
    vz::start_write_back(fd_, written_back_, end_ - written_back_);
    written_back_ = end_;
  }
  return {};
}

// Blocks may be shorter than kStagingBlockBytes and are stored unpadded. Empty `bytes` forget the
// block, after which read_block gives nullopt.
StoreResult<void> StagingFile::write_block(std::uint64_t index, std::span<const std::uint8_t> bytes) {
  // A longer record would be taken for damage on the next open, which stops reading there and
  // drops it with every record after it.
  if (bytes.size() > kStagingBlockBytes) {
    return vz::unexpected(StoreError::io(std::make_error_code(std::errc::invalid_argument)));
  }
  return append_record(index, bytes);
}

StoreResult<std::optional<std::vector<std::uint8_t>>> StagingFile::read_block(std::uint64_t index) const {
  auto it = blocks_.find(index);
  // nullopt means that the journal holds nothing for this block, which is different from a block
  // of zeros.
  if (it == blocks_.end()) return std::optional<std::vector<std::uint8_t>>();
  const BlockLoc& loc = it->second;
  std::vector<std::uint8_t> sealed(loc.len);
  if (auto ec = pread_exact(fd_, sealed, loc.offset)) return vz::unexpected(StoreError::io(ec));
  const auto ad = index_ad(index);
  auto plain = vz_crypto::aead_open(key_, loc.nonce, ad, sealed);
  if (!plain) return vz::unexpected(StoreError::crypto(std::move(plain).error()));
  return std::optional<std::vector<std::uint8_t>>(std::move(plain).value());
}

StoreResult<void> StagingFile::set_length(std::uint64_t length, std::uint64_t mtime_ns) {
  std::vector<std::uint64_t> forgotten;
  if (length < header_.length) {
    // Rounds up to the first block wholly past the new end. With block size B, length 2B + 1 gives
    // 3, so block 2 stays for its one byte; length 2B gives 2, so block 2 goes. Adding B - 1
    // before dividing could overflow for a huge length.
    const std::uint64_t first_gone = length / kStagingBlockBytes + (length % kStagingBlockBytes != 0 ? 1 : 0);
    for (const auto& [index, loc] : blocks_)
      if (index >= first_gone) forgotten.push_back(index);
    std::sort(forgotten.begin(), forgotten.end());
    // Erased in a second pass, because erasing inside the loop over blocks_ would invalidate its
    // iterator.
    for (auto index : forgotten) blocks_.erase(index);
  }
  header_.length = length;
  header_.mtime_ns = mtime_ns;
  // Without these empty records the next open would map the old blocks again, and a file that had
  // grown since would show their old content.
  for (auto index : forgotten) VZ_TRY(append_record(index, {}));
  return write_header();
}

StoreResult<void> StagingFile::write_header() {
  std::array<std::uint8_t, kStagingHeaderBytes> out;
  std::copy(kMagic.begin(), kMagic.end(), out.begin());
  // The header is sealed again at each rewrite, so it needs a new nonce each time, just as the
  // records do.
  const auto nonce = vz_crypto::random<24>();
  std::copy(nonce.begin(), nonce.end(), out.begin() + 8);
  const auto record = encode_header(header_);
  vz_crypto::aead_seal_into(key_, nonce, vz_crypto::kStagingHeaderLabel.bytes(), record,
                            std::span<std::uint8_t>(out.data() + 32, kHeaderRecordBytes + kTagBytes));
  if (auto ec = pwrite_all(fd_, out, 0)) return vz::unexpected(StoreError::io(ec));
  return {};
}

// The writing methods return without this flush, so a caller that needs its changes to last must
// call it after them.
StoreResult<void> StagingFile::sync() {
  if (auto ec = vz::full_flush(fd_)) return vz::unexpected(StoreError::io(ec));
  return {};
}

StoreResult<void> StagingFile::remove() && {
  close();
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return vz::unexpected(io_error());
  return {};
}

// The name is removed first, then the open descriptor passes to `close_later`, which must close
// it. If the unlink fails, `close_later` is not called and the descriptor is closed here. A file
// that is already gone counts as removed.
StoreResult<void> StagingFile::remove(const std::function<void(int fd)>& close_later) && {
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    // Taken before close(), which may change errno.
    auto failed = io_error();
    close();
    return vz::unexpected(failed);
  }
  close_later(std::exchange(fd_, -1));
  return {};
}

}  // namespace vz_store
