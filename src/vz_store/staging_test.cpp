/*
 * Checks StagingFile against real files in a temporary folder. A typical test writes a journal in
 * an inner scope, whose end closes the file, and then opens it again, so that the second half sees
 * only what reached the file, as after a crash. Damage is made in between by cutting or patching
 * the raw bytes at offsets worked out from the layout: a 130-byte header, then for each record 36
 * bytes of head, the block's bytes and a 16-byte tag.
 */
#include "vz_store/staging.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "vz/hex.hpp"
#include "vz_crypto/aead.hpp"
#include "vz_crypto/contexts.hpp"

namespace vz_store {
namespace {

namespace fs = std::filesystem;

vz::Secret<32> key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> k;
  k.fill(fill);
  return vz::Secret<32>(std::move(k));
}

// The step of 7 gives a pattern that repeats only after 256 bytes, and two different seeds differ
// at every index, so the content of an older record or another block cannot pass for the expected
// one. Seed 1 gives 1, 8, 15 and so on, wrapping at 256.
std::vector<std::uint8_t> block_bytes(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

// Each id gets its own fill byte, so fields swapped on the way to disk and back would compare
// unequal. The last three digits of mtime_ns would be lost if the time were rounded to
// microseconds.
StagingHeader sample_header() {
  StagingHeader h;
  h.container_id.fill(0x11);
  h.file_id.fill(0x22);
  Id32 base;
  base.fill(0x33);
  h.base = base;
  h.length = 200'000;
  h.mtime_ns = 1'700'000'000'000'000'123;
  return h;
}

class StagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vz_staging_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    path_ = dir_ / "staging" / "0123456789abcdef0123456789abcdef";
  }
  void TearDown() override { fs::remove_all(dir_); }

  StagingFile create() {
    auto j = StagingFile::create(path_, key_, sample_header());
    if (!j) ADD_FAILURE() << j.error().to_string();
    return std::move(j).value();
  }
  StagingFile reopen() {
    auto j = StagingFile::open(path_, key_);
    if (!j) ADD_FAILURE() << j.error().to_string();
    return std::move(j).value();
  }
  std::vector<std::uint8_t> file_bytes() const {
    std::ifstream in(path_, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  void put_file_bytes(const std::vector<std::uint8_t>& b) const {
    std::ofstream(path_, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(b.data()), b.size());
  }
  static std::vector<std::uint8_t> read(const StagingFile& j, std::uint64_t i) {
    auto r = j.read_block(i);
    if (!r) {
      ADD_FAILURE() << r.error().to_string();
      return {};
    }
    if (!r->has_value()) {
      ADD_FAILURE() << "block " << i << " absent";
      return {};
    }
    return **r;
  }
  // A header sealed by hand, to try field values the writer never produces.
  std::vector<std::uint8_t> handmade_header(const std::vector<std::uint8_t>& record) const {
    // 8 bytes of magic, 24 of nonce and 82 + 16 sealed bytes make the 130-byte header. The nonce
    // may be any value, because open takes it from the file, but the key and the associated data
    // must match or the header does not open.
    std::vector<std::uint8_t> out{'V', 'Z', 'S', 'T', 'A', 'G', 'E', '1'};
    vz_crypto::Nonce nonce{};
    nonce.fill(5);
    out.insert(out.end(), nonce.begin(), nonce.end());
    auto sealed = vz_crypto::aead_seal(key_, nonce, vz_crypto::kStagingHeaderLabel.bytes(), record);
    out.insert(out.end(), sealed.begin(), sealed.end());
    return out;
  }

  fs::path dir_;
  fs::path path_;
  vz::Secret<32> key_ = key_of(0x42);
};

TEST_F(StagingTest, NewJournalIsJustTheHeaderAndReopensFieldForField) {
  { create(); }
  EXPECT_EQ(fs::file_size(path_), 130u);
  auto j = reopen();
  EXPECT_EQ(j.header(), sample_header());
  EXPECT_EQ(j.block_count(), 0u);
  EXPECT_EQ(j.end(), 130u);
  EXPECT_FALSE(j.read_block(0)->has_value());
  // The journal must not exist yet.
  EXPECT_EQ(StagingFile::create(path_, key_, sample_header()).error().kind(), StoreError::Kind::Io);
}

TEST_F(StagingTest, BlocksReadBackAsWrittenAndTheNewestRecordWins) {
  {
    auto j = create();
    ASSERT_TRUE(j.write_block(0, block_bytes(65'536, 1)));
    ASSERT_TRUE(j.write_block(3, block_bytes(100, 2)));
    ASSERT_TRUE(j.write_block(1, block_bytes(7, 3)));
    ASSERT_TRUE(j.write_block(3, block_bytes(5000, 4)));
    EXPECT_EQ(read(j, 3), block_bytes(5000, 4));
    ASSERT_TRUE(j.sync());
  }
  auto j = reopen();
  EXPECT_EQ(j.block_count(), 3u);
  EXPECT_EQ(read(j, 0), block_bytes(65'536, 1));
  EXPECT_EQ(read(j, 1), block_bytes(7, 3));
  EXPECT_EQ(read(j, 3), block_bytes(5000, 4));
  EXPECT_FALSE(j.has_block(2));
  EXPECT_EQ(j.end(), fs::file_size(path_));
}

TEST_F(StagingTest, ABlockOverTheBlockSizeIsRefusedAndWritesNothing) {
  {
    auto j = create();
    ASSERT_TRUE(j.write_block(0, block_bytes(10, 1)));
    const std::uint64_t end = j.end();
    // A record this long would stop every later reader of the journal at it.
    auto big = j.write_block(1, block_bytes(65'537, 2));
    // 65,537 bytes would seal to 65,553 with the tag, one more than kStagingMaxSealedBytes.
    ASSERT_FALSE(big.has_value());
    EXPECT_EQ(big.error().kind(), StoreError::Kind::Io);
    EXPECT_EQ(big.error().io_error(), std::errc::invalid_argument);
    EXPECT_EQ(j.end(), end);
    EXPECT_EQ(fs::file_size(path_), end);
    EXPECT_FALSE(j.has_block(1));
    ASSERT_TRUE(j.write_block(2, block_bytes(20, 3)));
  }
  // The blocks written around the refused one survive a reopen.
  auto j = reopen();
  EXPECT_EQ(j.block_count(), 2u);
  EXPECT_EQ(read(j, 0), block_bytes(10, 1));
  EXPECT_EQ(read(j, 2), block_bytes(20, 3));
}

TEST_F(StagingTest, TornLastRecordIsCutOffAndEarlierBlocksSurvive) {
  const std::uint64_t last_start = 130 + 36 + 1000 + 16;
  // last_start is 1,182 and full is 4,234. The cuts leave part of the head, then exactly the head
  // with no sealed bytes, then one sealed byte, and finally all but the last byte.
  const std::uint64_t full = last_start + 36 + 3000 + 16;
  // Cut points inside the last record's head and inside its sealed bytes.
  for (std::uint64_t cut : {last_start + 1, last_start + 20, last_start + 35, last_start + 36, last_start + 37,
                            full - 1}) {
    fs::remove_all(dir_);
    {
      auto j = create();
      ASSERT_TRUE(j.write_block(0, block_bytes(1000, 1)));
      ASSERT_TRUE(j.write_block(0, block_bytes(3000, 2)));  // the torn one: block 0's newer content
    }
    ASSERT_EQ(fs::file_size(path_), full);
    fs::resize_file(path_, cut);
    {
      auto j = reopen();
      EXPECT_EQ(j.end(), last_start) << cut;
      EXPECT_EQ(fs::file_size(path_), last_start) << cut;
      EXPECT_EQ(read(j, 0), block_bytes(1000, 1)) << cut;
      // This record takes 62 bytes, far less than the 3,051-byte tail of the last cut. Had that
      // tail stayed in the file, its rest would follow the new record and the next open would try
      // to read it as further records.
      ASSERT_TRUE(j.write_block(5, block_bytes(10, 3)));
    }
    auto j = reopen();
    EXPECT_EQ(read(j, 0), block_bytes(1000, 1)) << cut;
    EXPECT_EQ(read(j, 5), block_bytes(10, 3)) << cut;
    EXPECT_EQ(j.block_count(), 2u) << cut;
  }
}

TEST_F(StagingTest, AnOverlongLengthStopsTheScan) {
  {
    auto j = create();
    ASSERT_TRUE(j.write_block(0, block_bytes(10, 1)));
    ASSERT_TRUE(j.write_block(1, block_bytes(10, 2)));
  }
  // Patch block 1's length field to 65,553.
  auto bytes = file_bytes();
  // Block 0 holds 10 bytes and so 26 sealed ones, which puts the second record at 192. Its length
  // field starts 8 bytes in, and 0x00010011 is 65,553.
  const std::size_t second = 130 + 36 + 26;
  bytes[second + 8] = 0x00;
  bytes[second + 9] = 0x01;
  bytes[second + 10] = 0x00;
  bytes[second + 11] = 0x11;
  // The padding makes the file long enough to hold the claimed 65,553 bytes, so the scan has to
  // stop at the length limit and not merely because the record runs past the end of the file.
  bytes.resize(bytes.size() + 70'000, 0);
  put_file_bytes(bytes);
  auto j = reopen();
  EXPECT_EQ(j.end(), second);
  EXPECT_TRUE(j.has_block(0));
  EXPECT_FALSE(j.has_block(1));
}

TEST_F(StagingTest, TruncationForgetsBlocksPastTheEndAlsoAfterReopening) {
  struct Case {
    std::uint64_t new_length;
    std::vector<std::uint64_t> kept;
  };
  // At 70,000 the new end lies inside block 1, which starts at 65,536, so block 1 stays. At
  // exactly 65,536 block 1 starts at the new end and is dropped, while one byte more keeps it.
  // 300,000 is longer than the header's 200,000, so nothing is forgotten.
  const Case cases[] = {{70'000, {0, 1}}, {65'536, {0}}, {65'537, {0, 1}}, {0, {}}, {300'000, {0, 1, 2, 3}}};
  for (const auto& c : cases) {
    fs::remove_all(dir_);
    {
      auto j = create();
      for (std::uint64_t i = 0; i < 4; ++i) ASSERT_TRUE(j.write_block(i, block_bytes(1000, static_cast<std::uint8_t>(i))));
      ASSERT_TRUE(j.set_length(c.new_length, 99));
      EXPECT_EQ(j.header().length, c.new_length);
      EXPECT_EQ(j.header().mtime_ns, 99u);
      for (std::uint64_t i = 0; i < 4; ++i) {
        const bool kept = std::count(c.kept.begin(), c.kept.end(), i) != 0;
        EXPECT_EQ(j.has_block(i), kept) << c.new_length << " block " << i;
      }
    }
    // After a crash the forgotten blocks stay forgotten: their old records must not come back.
    auto j = reopen();
    EXPECT_EQ(j.header().length, c.new_length);
    EXPECT_EQ(j.block_count(), c.kept.size()) << c.new_length;
    for (auto i : c.kept) EXPECT_EQ(read(j, i), block_bytes(1000, static_cast<std::uint8_t>(i)));
  }
}

TEST_F(StagingTest, ABlockWrittenAgainAfterTruncationIsKept) {
  {
    auto j = create();
    ASSERT_TRUE(j.write_block(2, block_bytes(100, 1)));
    ASSERT_TRUE(j.set_length(10, 1));
    ASSERT_TRUE(j.write_block(2, block_bytes(50, 2)));
    // Block 2 now has three records: 100 bytes, an empty one from the truncation to 10, and 50
    // bytes. Growing the file must add no forgetting record, and the scan has to let the last
    // record win over the empty one.
    ASSERT_TRUE(j.set_length(200'000, 2));
  }
  auto j = reopen();
  EXPECT_EQ(read(j, 2), block_bytes(50, 2));
}

TEST_F(StagingTest, HeaderBytesOtherThanOneReadAsAbsentAndFalse) {
  // Offsets in the record: base presence at 32, base at 33 to 64, length at 65 to 72, discarded at
  // 73, mtime_ns at 74 to 81.
  auto record = std::vector<std::uint8_t>(82, 0);
  record[32] = 2;  // base presence
  // The base bytes are not zero, so only the presence byte can make the base read as absent.
  std::fill(record.begin() + 33, record.begin() + 65, 0x5a);
  record[73] = 2;  // discarded
  fs::create_directories(path_.parent_path());
  put_file_bytes(handmade_header(record));
  auto j = reopen();
  EXPECT_FALSE(j.header().base.has_value());
  EXPECT_FALSE(j.header().discarded);

  // The same record with both bytes at 1 shows that the value 2, not a badly built header, gave
  // the results above.
  record[32] = 1;
  record[73] = 1;
  put_file_bytes(handmade_header(record));
  auto k = reopen();
  ASSERT_TRUE(k.header().base.has_value());
  EXPECT_EQ((*k.header().base)[0], 0x5a);
  EXPECT_TRUE(k.header().discarded);
}

TEST_F(StagingTest, DamagedJournalsAreRefusedWithTheirReason) {
  { auto j = create(); ASSERT_TRUE(j.write_block(0, block_bytes(10, 1))); }
  const auto good = file_bytes();
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    StoreError expected;
  };
  auto with = [&](std::size_t at, std::uint8_t v) {
    auto b = good;
    b[at] ^= v;
    return b;
  };
  // The offsets touch the first magic byte, the first nonce byte and the last byte of the header's
  // tag. A changed nonce or tag shows up as a failed decryption, and 129 bytes is one short of a
  // header.
  const Case cases[] = {
      {"129 bytes", std::vector<std::uint8_t>(good.begin(), good.begin() + 129), StoreError::corrupt("staging header missing")},
      {"empty", {}, StoreError::corrupt("staging header missing")},
      {"magic", with(0, 1), StoreError::corrupt("not a staging file")},
      {"header nonce", with(8, 1), StoreError::crypto(vz_crypto::CryptoError::decrypt())},
      {"header tag", with(129, 1), StoreError::crypto(vz_crypto::CryptoError::decrypt())},
  };
  for (const auto& c : cases) {
    put_file_bytes(c.bytes);
    auto r = StagingFile::open(path_, key_);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.expected) << c.name << ": " << r.error().to_string();
  }
  // The undamaged bytes go back first, so the wrong key alone causes the next failure.
  put_file_bytes(good);
  auto other_key = StagingFile::open(path_, key_of(0x43));
  ASSERT_FALSE(other_key);
  EXPECT_EQ(other_key.error().kind(), StoreError::Kind::Crypto);
  EXPECT_EQ(StagingFile::open(dir_ / "missing", key_).error().kind(), StoreError::Kind::Io);
}

TEST_F(StagingTest, ADamagedBlockFailsAloneAndDeleteToleratesAMissingFile) {
  {
    auto j = create();
    ASSERT_TRUE(j.write_block(0, block_bytes(10, 1)));
    ASSERT_TRUE(j.write_block(1, block_bytes(10, 2)));
  }
  auto bytes = file_bytes();
  bytes[130 + 36 + 3] ^= 0x80;  // inside block 0's ciphertext
  put_file_bytes(bytes);
  // Opening still succeeds, because a block's seal is checked when the block is read, not when the
  // journal is indexed.
  auto j = reopen();
  auto damaged = j.read_block(0);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error(), StoreError::crypto(vz_crypto::CryptoError::decrypt()));
  EXPECT_EQ(read(j, 1), block_bytes(10, 2));

  fs::remove(path_);
  EXPECT_TRUE(std::move(j).remove());
  auto k = create();
  EXPECT_TRUE(std::move(k).remove());
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(StagingTest, RemovingWithALaterCloseTakesTheNameFirstAndHandsOverTheDescriptor) {
  auto j = create();
  ASSERT_TRUE(j.write_block(0, block_bytes(100, 3)));
  // Both variables start at values that fail the checks below, so a callback that never runs is
  // noticed.
  int handed = -1;
  bool named_at_hand_over = true;
  ASSERT_TRUE(std::move(j).remove([&](int fd) {
    handed = fd;
    named_at_hand_over = fs::exists(path_);
  }));
  ASSERT_GE(handed, 0);
  EXPECT_FALSE(named_at_hand_over);
  // Still open, and the closer's to close: a new journal at the same name is a separate file.
  struct stat st {};
  ASSERT_EQ(::fstat(handed, &st), 0);
  EXPECT_EQ(st.st_nlink, 0u);
  auto k = create();
  EXPECT_FALSE(k.has_block(0));
  EXPECT_EQ(::close(handed), 0);

  // A name that cannot be removed keeps nothing open and hands nothing over.
  fs::remove(path_);
  // A non-empty directory at the path makes the removal fail, even for a call that could remove an
  // empty one.
  fs::create_directories(path_ / "inside");
  bool called = false;
  auto failed = std::move(k).remove([&](int) { called = true; });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), StoreError::Kind::Io);
  EXPECT_FALSE(called);
}

TEST(StagingKey, IsDerivedFromTheStorageSecretAndFixed) {
  const auto a = staging_key(key_of(1));
  EXPECT_TRUE(a == staging_key(key_of(1)));
  EXPECT_FALSE(a == staging_key(key_of(2)));
  EXPECT_FALSE(a == key_of(1));
  // Journals left by a crash are opened with a key derived again later: the derivation must
  // never change.
  EXPECT_EQ(vz::to_hex(a.span()), "9ee45a4790ab4aa2129d3fc1df9c6983b028d3a8f588f41012bb94613143c55f");
}

}  // namespace
}  // namespace vz_store
