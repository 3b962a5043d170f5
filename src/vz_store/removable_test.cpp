/*
 * Checks how store headers, recovery files, store folders and the store database are written, read
 * and found, with real files in a temporary folder. The fixture gives each test its own folder
 * with a volume inside it, and the sample functions supply fixed values whose text is known
 * beforehand. Tests first write through the functions under test, then change the text on disk
 * directly to see which damage is refused and with which error. Two of them compare the whole file
 * text, so a change of member order, indent or final newline fails there.
 */
#include "vz_store/removable.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "vz/hex.hpp"

namespace vz_store {
namespace {

namespace fs = std::filesystem;

template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t v) {
  std::array<std::uint8_t, N> a;
  a.fill(v);
  return a;
}

class RemovableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // folders. A folder left by an earlier process with the same id is cleared before use.
    dir_ = fs::temp_directory_path() / ("vz_removable_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "volume");
    // The volume lies one level below dir_, so a test can put a folder beside it that is off the
    // volume and is still removed by TearDown.
    volume_ = dir_ / "volume";
  }
  // remove_all deletes a symlink itself and does not follow it, so the linked folders some tests
  // make are no trouble here.
  void TearDown() override { fs::remove_all(dir_); }

  static std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void write_text(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  }
  static StoreHeader sample_header() {
    // The fill bytes show formatting mistakes: 0xab reveals swapped hex digits and 0x01 a lost
    // leading zero. The time, 1700000000000, does not fit in 32 bits, so a narrowed field would
    // change the text.
    return StoreHeader{1, filled<32>(0xab), filled<16>(0x01), 1'700'000'000'000, 7};
  }
  // The byte fields are filler, not a real seal, which works because reading the file parses the
  // blob without opening it. Each field has its own fill byte, so two swapped fields would show.
  // 80 bytes give the 160 hex digits the format asks for.
  static RecoveryFile sample_recovery() {
    RecoveryFile f;
    f.device_id = filled<32>(0x0c);
    f.keystore.version = 1;
    f.keystore.argon2 = vz_crypto::KdfHeader{std::vector<std::uint8_t>(16, 0x5a), 262'144, 3, 1};
    f.keystore.nonce = std::vector<std::uint8_t>(24, 0x6b);
    f.keystore.ciphertext = std::vector<std::uint8_t>(80, 0x7c);
    f.zarn_key_epoch = 4;
    f.sealed_zarn_key = std::vector<std::uint8_t>(80, 0x8d);
    return f;
  }

  fs::path dir_;
  fs::path volume_;
};

TEST_F(RemovableTest, StoreDirIsUnderVellozarnByZarnId) {
  std::string abab;
  for (int i = 0; i < 32; ++i) abab += "ab";
  EXPECT_EQ(store_dir(volume_, filled<32>(0xab)), volume_ / "Vellozarn" / abab);
}

TEST_F(RemovableTest, HeaderIsWrittenWithTheExactTextAndReadBack) {
  const fs::path store = store_dir(volume_, filled<32>(0xab));
  ASSERT_TRUE(write_header(store, sample_header()));  // creates the missing folders
  std::string abab, ones;
  for (int i = 0; i < 32; ++i) abab += "ab";
  for (int i = 0; i < 16; ++i) ones += "01";
  // The comparison covers the whole text, including the two-blank indent and the end right after
  // the closing brace.
  EXPECT_EQ(read_text(store / "store.json"), "{\n  \"version\": 1,\n  \"zarn_id\": \"" + abab +
                                                 "\",\n  \"store_id\": \"" + ones +
                                                 "\",\n  \"created_ms\": 1700000000000,\n  \"db_key_epoch\": 7\n}");
  auto back = read_header(store);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, sample_header());
  // Leftover temporary files neither block nor survive a write.
  write_text(store / "store.json.tmp", "stale");
  ASSERT_TRUE(write_header(store, sample_header()));
  EXPECT_FALSE(fs::exists(store / "store.json.tmp"));
}

TEST_F(RemovableTest, HeaderReadingJudgesTheContent) {
  const fs::path store = dir_ / "s";
  ASSERT_TRUE(write_header(store, sample_header()));
  const std::string good = read_text(store / "store.json");
  // Replaces the first match only. The pattern must occur in the good text: if it does not, the
  // check names it, and the replace at npos then throws std::out_of_range.
  auto edit = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  std::string abab;
  for (int i = 0; i < 32; ++i) abab += "ab";
  std::string upper = abab;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  const auto bad = StoreError::corrupt("store.json");
  struct Case {
    const char* name;
    std::string text;
    // nullopt means the text must be read without error.
    std::optional<StoreError> expected;
  };
  // Every case differs from a good header in one point, so a refusal can be traced to it. The id
  // cases are one byte short (62 digits) and one byte long (66). 4294967296 is 2^32, the first
  // value an epoch of 32 bits cannot hold. Version 2 is well-formed and so gets its own message
  // instead of the general one.
  const Case cases[] = {
      {"extra member", edit("\"version\": 1,", "\"version\": 1, \"note\": {\"x\": [1]},"), std::nullopt},
      {"upper-case hex", edit(abab, upper), std::nullopt},
      {"version 2", edit("\"version\": 1", "\"version\": 2"), StoreError::corrupt("unknown store format version")},
      {"62-digit zarn id", edit(abab, abab.substr(2)), bad},
      {"66-digit zarn id", edit(abab, abab + "ab"), bad},
      {"repeated member", edit("\"db_key_epoch\": 7", "\"db_key_epoch\": 7, \"db_key_epoch\": 8"), bad},
      {"missing member", edit(",\n  \"db_key_epoch\": 7", ""), bad},
      {"negative time", edit("1700000000000", "-1"), bad},
      {"epoch beyond 32 bits", edit("\"db_key_epoch\": 7", "\"db_key_epoch\": 4294967296"), bad},
      {"trailing text", good + "\n}", bad},
      {"not json", "store", bad},
  };
  for (const auto& c : cases) {
    write_text(store / "store.json", c.text);
    auto r = read_header(store);
    if (!c.expected) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // good result.
      EXPECT_TRUE(r) << c.name << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.expected) << c.name << ": " << r.error().to_string();
    }
  }
  // A missing header is an error, unlike a missing recovery.json, which is a normal state and
  // reads as nullopt.
  EXPECT_EQ(read_header(dir_ / "nothing").error().kind(), StoreError::Kind::Io);
}

TEST_F(RemovableTest, RecoveryFileRoundTripsWithTheExactText) {
  const fs::path store = dir_ / "s";
  // write_header creates a missing store folder, but write_recovery must not: the folder has to be
  // there first.
  EXPECT_EQ(write_recovery(store, sample_recovery()).error().kind(), StoreError::Kind::Io);  // folder missing
  auto none = read_recovery(store);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  fs::create_directories(store);
  ASSERT_TRUE(write_recovery(store, sample_recovery()));
  const std::string text = read_text(store / "recovery.json");
  const std::string expected = "{\n  \"version\": 1,\n  \"device_id\": \"" + vz::to_hex(filled<32>(0x0c)) +
                               "\",\n  \"keystore\": {\n    \"version\": 1,\n    \"argon2\": {\n      \"salt\": \"" +
                               vz::to_hex(std::vector<std::uint8_t>(16, 0x5a)) +
                               "\",\n      \"m\": 262144,\n      \"t\": 3,\n      \"p\": 1\n    },\n    \"nonce\": \"" +
                               vz::to_hex(std::vector<std::uint8_t>(24, 0x6b)) + "\",\n    \"ciphertext\": \"" +
                               vz::to_hex(std::vector<std::uint8_t>(80, 0x7c)) +
                               "\"\n  },\n  \"zarn_key_epoch\": 4,\n  \"sealed_zarn_key\": \"" +
                               vz::to_hex(std::vector<std::uint8_t>(80, 0x8d)) + "\"\n}";
  EXPECT_EQ(text, expected);
  struct stat st {};
  ASSERT_EQ(::stat((store / "recovery.json").c_str(), &st), 0);
  // 0077 selects the permission bits of group and others. Mode 0600 leaves 0 and passes; 0644
  // would leave 044 and fail.
  EXPECT_EQ(st.st_mode & 0077, 0u);

  auto back = read_recovery(store);
  ASSERT_TRUE(back && back->has_value());
  const RecoveryFile& r = **back;
  EXPECT_EQ(r.device_id, filled<32>(0x0c));
  EXPECT_EQ(r.keystore.argon2.m, 262'144u);
  EXPECT_EQ(r.keystore.nonce, std::vector<std::uint8_t>(24, 0x6b));
  EXPECT_EQ(r.zarn_key_epoch, 4u);
  EXPECT_EQ(r.sealed_zarn_key, std::vector<std::uint8_t>(80, 0x8d));

  // Another version is read (the sealed blob carries its own); damage is refused.
  std::string v2 = text;
  // 12 is the length of the text "version": 1 with its quotes. find returns the first match, the
  // file's own version, so the version inside the keystore stays 1.
  v2.replace(v2.find("\"version\": 1"), 12, "\"version\": 2");
  write_text(store / "recovery.json", v2);
  auto read_v2 = read_recovery(store);
  ASSERT_TRUE(read_v2 && read_v2->has_value());
  EXPECT_EQ((*read_v2)->version, 2u);
  // Cuts from "m" up to "t", which leaves valid JSON whose nested argon2 object lacks one member.
  // This shows that the strict member rules hold inside the keystore too.
  const std::string without_m = text.substr(0, text.find("\"m\"")) + text.substr(text.find("\"t\""));
  for (const std::string& damaged :
       {text.substr(0, text.size() - 1), without_m, std::string("{\"version\": 1, \"version\": 1}")}) {
    write_text(store / "recovery.json", damaged);
    auto r2 = read_recovery(store);
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error(), StoreError::corrupt("recovery.json"));
  }
}

TEST_F(RemovableTest, LocateAndFindOnVolume) {
  const Id32 zarn = filled<32>(0xab);
  EXPECT_FALSE(locate(volume_, zarn));
  EXPECT_TRUE(find_on_volume(volume_).empty());  // no Vellozarn folder

  const fs::path store = store_dir(volume_, zarn);
  ASSERT_TRUE(write_header(store, sample_header()));
  EXPECT_EQ(locate(volume_, zarn), store);
  EXPECT_EQ(locate(store, zarn), store);  // the store folder itself
  // The volume holds a store, but not one in the folder of this zarn, so nothing is located.
  EXPECT_FALSE(locate(volume_, filled<32>(0xcd)));

  // A folder holding store.json directly wins over a Vellozarn subfolder of the same zarn.
  const fs::path outer = dir_ / "outer";
  ASSERT_TRUE(write_header(outer, sample_header()));
  ASSERT_TRUE(write_header(store_dir(outer, zarn), sample_header()));
  EXPECT_EQ(locate(outer, zarn), outer);

  // Stores of several zarns, and a folder of any name holding store.json.
  ASSERT_TRUE(write_header(store_dir(volume_, filled<32>(0xcd)), sample_header()));
  // This header and the one in the 0xcd folder both carry zarn id 0xab. Both folders must still be
  // found, since neither the folder name nor the id in the header is compared.
  ASSERT_TRUE(write_header(volume_ / "Vellozarn" / "my store", sample_header()));
  fs::create_directories(volume_ / "Vellozarn" / "empty folder");
  write_text(volume_ / "Vellozarn" / "a file", "x");
  auto found = find_on_volume(volume_);
  // Directory order is not fixed, so both lists are sorted before they are compared.
  std::sort(found.begin(), found.end());
  std::vector<fs::path> expected{store, store_dir(volume_, filled<32>(0xcd)), volume_ / "Vellozarn" / "my store"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found, expected);
}

TEST_F(RemovableTest, StoreFoldersLinkedOutsideTheVolumeAreRefused) {
  const Id32 zarn = filled<32>(0xab);
  const fs::path outside = dir_ / "outside";
  ASSERT_TRUE(write_header(outside, sample_header()));
  fs::create_directories(volume_ / "Vellozarn");
  // store.json can be reached through this link, so only the check of where the folder really lies
  // can refuse it.
  fs::create_directory_symlink(outside, store_dir(volume_, zarn));
  EXPECT_FALSE(locate(volume_, zarn));
  EXPECT_TRUE(find_on_volume(volume_).empty());

  // A real store folder whose chunk folder leads off the volume.
  const Id32 other = filled<32>(0xcd);
  ASSERT_TRUE(write_header(store_dir(volume_, other), sample_header()));
  fs::create_directory_symlink(outside, store_dir(volume_, other) / "chunks");
  EXPECT_FALSE(locate(volume_, other));
  // Naming the store folder directly does not get round the check: its chunk folder still resolves
  // outside it.
  EXPECT_FALSE(locate(store_dir(volume_, other), other));
  EXPECT_TRUE(find_on_volume(volume_).empty());

  // Links that stay on the volume are fine.
  fs::remove(store_dir(volume_, other) / "chunks");
  fs::create_directories(volume_ / "real chunks");
  fs::create_directory_symlink(volume_ / "real chunks", store_dir(volume_, other) / "chunks");
  EXPECT_EQ(locate(volume_, other), store_dir(volume_, other));
  // The 0xab link to the outside folder is still on the volume and must still be left out, which
  // is why the count is 1 and not 2.
  EXPECT_EQ(find_on_volume(volume_).size(), 1u);
}

TEST_F(RemovableTest, DatabaseOpensOnlyUnderItsKeyAndRekeys) {
  const fs::path store = dir_ / "s";
  fs::create_directories(store);
  const auto epoch_key = filled<32>(0x10);
  const auto next_key = filled<32>(0x11);

  auto missing = open_db(store, epoch_key, /*create=*/false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), StoreError::Kind::Io);
  // The failed open must leave nothing behind, or a later open would find an empty database
  // instead of an error.
  EXPECT_FALSE(fs::exists(store / "store.db"));

  {
    auto db = open_db(store, epoch_key, /*create=*/true);
    ASSERT_TRUE(db) << db.error().to_string();
    // Written under the first key, before the re-key, so reading it back under the second key
    // proves that the content survived.
    ASSERT_TRUE((*db)->local_set("probe", std::vector<std::uint8_t>{1, 2, 3}));
    ASSERT_TRUE(rekey_db(**db, next_key));
  }
  auto old = open_db(store, epoch_key, false);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error(), StoreError::corrupt(kWrongKeyText));
  auto reopened = open_db(store, next_key, false);
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  auto probe = (*reopened)->local_get("probe");
  ASSERT_TRUE(probe && probe->has_value());
  EXPECT_EQ(**probe, (std::vector<std::uint8_t>{1, 2, 3}));

  // The key is derived from the zarn key, never the zarn key itself.
  auto raw = Db::open(store / "store.db", next_key, true);
  // open_db accepted this same next_key just above, so the refusal here shows that it does not
  // pass the key on unchanged.
  EXPECT_FALSE(raw);
}

}  // namespace
}  // namespace vz_store
