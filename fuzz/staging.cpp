// A staging journal opened from arbitrary bytes, as a crash or a damaged disk may leave it.
//
// Input: the journal file's bytes. The seeds are journals written by StagingFile under a fixed key,
// with blocks, overwritten blocks, forgetting records and a torn last record, so that inputs near
// them get past the sealed header.
//
// Expectations: an opened journal ends where its last whole record ends, and the file is cut there;
// every block of a record read back from the bytes either opens or is refused as damaged; a block
// written after opening reads back, also after reopening, and the blocks before it are unchanged.
#include <map>

#include "fuzz.hpp"
#include "vz_store/staging.hpp"

namespace {

using namespace vz_store;
using vz_fuzz::Bytes;
using vz_fuzz::Input;
namespace fs = std::filesystem;

const vz::Secret<32>& key() {
  static const vz::Secret<32> k = vz_fuzz::fixed_key(4);
  return k;
}

std::uint64_t be(Input in, std::size_t at, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | in[at + static_cast<std::size_t>(i)];
  return v;
}

// The block indexes of the whole records after the header, read straight from the bytes.
std::vector<std::uint64_t> record_indexes(Input in) {
  std::vector<std::uint64_t> out;
  std::size_t p = kStagingHeaderBytes;
  while (in.size() >= p + kStagingRecordHeadBytes) {
    const std::uint64_t n = be(in, p + 8, 4);
    if (n > kStagingMaxSealedBytes || p + kStagingRecordHeadBytes + n > in.size()) break;
    out.push_back(be(in, p, 8));
    p += kStagingRecordHeadBytes + n;
  }
  return out;
}

using Blocks = std::map<std::uint64_t, std::optional<Bytes>>;

// Every listed block's content (nullopt: none, or damaged).
Blocks read_blocks(const StagingFile& journal, const std::vector<std::uint64_t>& indexes) {
  Blocks out;
  for (std::uint64_t index : indexes) {
    auto block = journal.read_block(index);
    if (block) {
      VZ_FUZZ_CHECK(!*block || (*block)->size() <= kStagingBlockBytes);
      out[index] = block->has_value() ? std::move(**block) : std::optional<Bytes>();
    } else {
      VZ_FUZZ_CHECK(block.error().kind() == StoreError::Kind::Crypto);
      out[index] = std::nullopt;
    }
  }
  return out;
}

void check_append(const fs::path& path, const std::vector<std::uint64_t>& indexes, const Blocks& before) {
  // A block no record names yet.
  std::uint64_t index = 0;
  while (before.count(index) != 0) ++index;
  const Bytes content(100, 0x42);
  {
    auto journal = StagingFile::open(path, key());
    VZ_FUZZ_CHECK(journal.has_value());
    VZ_FUZZ_CHECK(journal->write_block(index, content).has_value());
  }
  auto reopened = StagingFile::open(path, key());
  VZ_FUZZ_CHECK(reopened.has_value());
  auto block = reopened->read_block(index);
  VZ_FUZZ_CHECK(block.has_value() && block->has_value() && **block == content);
  VZ_FUZZ_CHECK(read_blocks(*reopened, indexes) == before);
}

}  // namespace

std::vector<Bytes> vz_fuzz::seeds() {
  std::vector<Bytes> out;
  const fs::path path = scratch_dir() / "seed.stage";
  std::error_code ec;
  fs::remove(path, ec);
  StagingHeader header{{1, 2}, {3, 4}, std::optional<std::array<std::uint8_t, 32>>({9}), 200'000, false, 77};
  auto journal = StagingFile::create(path, key(), header);
  VZ_FUZZ_CHECK(journal.has_value());
  out.push_back(read_file(path));
  VZ_FUZZ_CHECK(journal->write_block(0, Bytes(10, 1)).has_value());
  VZ_FUZZ_CHECK(journal->write_block(2, Bytes(3, 2)).has_value());
  VZ_FUZZ_CHECK(journal->write_block(0, Bytes(5, 3)).has_value());
  out.push_back(read_file(path));
  VZ_FUZZ_CHECK(journal->set_length(10, 78).has_value());  // forgets block 2
  out.push_back(read_file(path));
  Bytes torn = read_file(path);
  torn.resize(torn.size() - 7);
  out.push_back(torn);
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Input in(data, size);
  const fs::path path = vz_fuzz::scratch_dir() / "journal.stage";
  vz_fuzz::write_file(path, in);
  std::vector<std::uint64_t> indexes;
  Blocks blocks;
  {
    auto journal = StagingFile::open(path, key());
    if (!journal) return 0;
    indexes = record_indexes(in);
    std::error_code ec;
    VZ_FUZZ_CHECK(fs::file_size(path, ec) == journal->end());
    VZ_FUZZ_CHECK(journal->block_count() <= indexes.size());
    blocks = read_blocks(*journal, indexes);
  }
  check_append(path, indexes, blocks);
  return 0;
}
