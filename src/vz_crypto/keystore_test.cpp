/*
 * Checks passphrase sealing and the keystore file from the outside: exact file layout,
 * permissions, round trips and the error for each kind of bad input. The fixture gives each test
 * its own temporary folder, in which tests create a keystore, edit its JSON text and unlock it
 * again. The sealing and recovery tests work on blobs in memory instead. Many cases depend on the
 * order of the checks, with format first, then cost caps, then stretching, then decryption, and
 * last the plaintext length.
 */
#include "vz_crypto/keystore.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "vz/hex.hpp"
#include "vz_crypto/sealed_json.hpp"

namespace vz_crypto {
namespace {

namespace fs = std::filesystem;

// Cheap Argon2 settings so that the tests stay quick under the sanitizers.
constexpr KdfParams kCheap{8, 1, 1};

// Owns a scratch folder that is emptied before and removed after each test. `path_` lies one level
// deeper, in a folder that SetUp leaves out, so that Keystore::create has to make it.
class KeystoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The two low bytes of the process id keep parallel runs apart, and the counter separates
    // tests within one process.
    dir_ = fs::temp_directory_path() / ("vz_keystore_test_" + vz::to_hex(std::array<std::uint8_t, 6>{
                                                                  static_cast<std::uint8_t>(::getpid()),
                                                                  static_cast<std::uint8_t>(::getpid() >> 8), 1, 2,
                                                                  static_cast<std::uint8_t>(counter_++), 3}));
    // Clears what a run that ended before TearDown may have left under the same name.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = dir_ / "data" / "keystore.json";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Binary mode keeps the bytes exact for comparison with the expected text. A missing file reads
  // as an empty string.
  std::string read_text() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void write_text(const std::string& text) const {
    // Some tests write a file without calling Keystore::create first, so the folder may not exist
    // yet.
    fs::create_directories(path_.parent_path());
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
  }
  // Copies the secrets into a plain vector, which gtest can compare and print.
  static std::vector<std::uint8_t> bytes_of(const DeviceSecrets& s) {
    auto b = s.to_bytes();
    return std::vector<std::uint8_t>(b.span().begin(), b.span().end());
  }

  // Static because gtest builds a new fixture object for each test; a plain member would start at
  // 0 every time.
  static inline int counter_ = 0;
  fs::path dir_;
  fs::path path_;
};

TEST_F(KeystoreTest, FileHasTheExactLayoutAndUnlocks) {
  auto created = Keystore::create(path_, "correct horse", kCheap);
  ASSERT_TRUE(created) << created.error().to_string();
  const std::string text = read_text();
  // The digit counts follow from the sizes: 16 salt bytes give 32 digits, 24 nonce bytes give 48,
  // and 96 secret bytes plus the 16-byte tag give 224. regex_match must cover the whole text, so a
  // trailing newline would fail too.
  static const std::regex layout(
      "\\{\n  \"version\": 1,\n  \"argon2\": \\{\n    \"salt\": \"[0-9a-f]{32}\",\n    \"m\": 8,\n"
      "    \"t\": 1,\n    \"p\": 1\n  \\},\n  \"nonce\": \"[0-9a-f]{48}\",\n"
      "  \"ciphertext\": \"[0-9a-f]{224}\"\n\\}");
  EXPECT_TRUE(std::regex_match(text, layout)) << text;

  auto unlocked = Keystore::unlock(path_, "correct horse");
  ASSERT_TRUE(unlocked) << unlocked.error().to_string();
  EXPECT_EQ(bytes_of(*unlocked), bytes_of(*created));

  // Differs from the right passphrase in the last letter only.
  auto wrong = Keystore::unlock(path_, "correct horsf");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), CryptoError::bad_passphrase());
}

TEST_F(KeystoreTest, CreatesPrivateFolderAndFileAndLeavesNoTemporaryFile) {
  ASSERT_TRUE(Keystore::create(path_, "", kCheap));  // an empty passphrase is allowed
  struct stat st {};
  ASSERT_EQ(::stat(path_.parent_path().c_str(), &st), 0);
  // The mask drops the file-type bits and leaves the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // One entry means that the temporary file was renamed onto the target and not left beside it.
  int entries = 0;
  for (auto& e : fs::directory_iterator(path_.parent_path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
  EXPECT_TRUE(Keystore::unlock(path_, ""));
  EXPECT_TRUE(Keystore::exists(path_));
  EXPECT_TRUE(Keystore::exists(path_.parent_path()));  // any entry counts, a folder too
  EXPECT_FALSE(Keystore::exists(dir_ / "absent"));
}

TEST_F(KeystoreTest, ChangePassphraseKeepsSecretsAndRenewsSaltAndNonce) {
  auto created = Keystore::create(path_, "old", kCheap);
  ASSERT_TRUE(created);
  auto before = parse_json_object(read_text());
  ASSERT_TRUE(before);

  EXPECT_EQ(Keystore::change_passphrase(path_, "wrong", "new", kCheap).error(), CryptoError::bad_passphrase());
  // Dumping the parsed object with indent 2 gives back the file's own text, because member order
  // is kept and json_file_text uses the same indent.
  EXPECT_EQ(read_text(), before->dump(2));  // nothing written

  // Each cost differs from kCheap, so the new file shows which settings were used. Two lanes need
  // at least 16 KiB, 8 for each.
  const KdfParams other{16, 2, 2};
  ASSERT_TRUE(Keystore::change_passphrase(path_, "old", "new", other));
  auto after = parse_json_object(read_text());
  ASSERT_TRUE(after);
  // Sealing again under the old salt or nonce would show up here as equal values.
  EXPECT_NE((*after)["argon2"]["salt"], (*before)["argon2"]["salt"]);
  EXPECT_NE((*after)["nonce"], (*before)["nonce"]);
  EXPECT_EQ((*after)["argon2"]["m"], 16);
  EXPECT_EQ((*after)["argon2"]["t"], 2);
  EXPECT_EQ((*after)["argon2"]["p"], 2);

  EXPECT_EQ(Keystore::unlock(path_, "old").error(), CryptoError::bad_passphrase());
  auto unlocked = Keystore::unlock(path_, "new");
  ASSERT_TRUE(unlocked);
  EXPECT_EQ(bytes_of(*unlocked), bytes_of(*created));
}

// Edits the JSON text of a valid keystore and checks what unlocking says.
TEST_F(KeystoreTest, DamagedOrOddFilesAreJudgedByTheirContent) {
  ASSERT_TRUE(Keystore::create(path_, "pw", kCheap));
  const std::string good = read_text();
  auto json = *parse_json_object(good);
  const std::string nonce = json["nonce"];
  const std::string ct = json["ciphertext"];
  const std::string salt = json["argon2"]["salt"];

  // Returns a copy of the good text with the first match of `from` replaced. A pattern that is not
  // found is reported, since the case would otherwise test nothing.
  auto replace = [&](std::string from, std::string to) {
    std::string s = good;
    auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  auto upper = [](std::string s) {
    // toupper is undefined for negative values, which a plain char can hold; hence the cast.
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  std::string flipped_ct = ct;
  // Digit 10 belongs to byte 5 of the ciphertext. The result is still valid hex of the same
  // length, so only decryption can refuse it.
  flipped_ct[10] = flipped_ct[10] == '0' ? '1' : '0';

  // An empty expectation means that unlocking must succeed.
  const std::optional<CryptoError> ok;
  const CryptoError malformed = CryptoError::malformed("keystore file");
  struct Case {
    const char* name;
    std::string text;
    std::optional<CryptoError> expected;
  };
  // The cases before "one digit of the ciphertext altered" stop in the JSON stage or succeed; the
  // later ones pass it and fail on opening. 4294967297 is 2^32 + 1, which would shrink to the
  // valid cost 1 if it were cut to 32 bits. Dropping two hex digits gives a 23-byte nonce that is
  // still proper hex. The repeated nonce has the same value both times and is refused all the
  // same.
  const Case cases[] = {
      {"extra member", replace("\"version\": 1,", "\"version\": 1, \"extra\": [1, {\"a\": 2}],"), ok},
      {"upper-case hex", replace(ct, upper(ct)), ok},
      {"members reordered, other spacing",
       "{\"ciphertext\":\"" + ct + "\",\"nonce\":\"" + nonce + "\",\"argon2\":{\"p\":1,\"t\":1,\"m\":8,\"salt\":\"" +
           salt + "\"},\"version\":1}\n\t ",
       ok},
      {"repeated member", replace("\"version\": 1,", "\"version\": 1, \"nonce\": \"" + nonce + "\","), malformed},
      {"repeated member inside argon2", replace("\"m\": 8,", "\"m\": 8, \"m\": 8,"), malformed},
      {"missing nonce", replace("\"nonce\": \"" + nonce + "\",", ""), malformed},
      {"missing argon2 member", replace("\"t\": 1,", ""), malformed},
      {"trailing text", good + " x", malformed},
      {"second object", good + "{}", malformed},
      {"not an object", "[" + good + "]", malformed},
      {"negative cost", replace("\"m\": 8", "\"m\": -8"), malformed},
      {"fractional cost", replace("\"t\": 1", "\"t\": 1.5"), malformed},
      {"cost beyond 32 bits", replace("\"p\": 1", "\"p\": 4294967297"), malformed},
      {"version as text", replace("\"version\": 1", "\"version\": \"1\""), malformed},
      {"odd hex", replace(nonce, nonce + "a"), malformed},
      {"non-hex digit", replace(nonce, "g" + nonce.substr(1)), malformed},
      {"empty file", "", malformed},
      {"one digit of the ciphertext altered", replace(ct, flipped_ct), CryptoError::bad_passphrase()},
      {"version 2", replace("\"version\": 1", "\"version\": 2"), CryptoError::malformed("unknown keystore version")},
      {"23-byte nonce", replace(nonce, nonce.substr(2)), CryptoError::malformed("nonce length")},
  };
  for (const auto& c : cases) {
    write_text(c.text);
    auto r = Keystore::unlock(path_, "pw");
    if (!c.expected) {
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().to_string());
    } else {
      // Stops the test here, because the next line reads an error that exists only on failure.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.expected) << c.name << ": " << r.error().to_string();
    }
  }
}

TEST(PassphraseSealing, FormatChecksComeBeforeStretching) {
  // A one-byte salt makes any stretch fail with Kdf: the format errors must win.
  auto blob = seal_with_passphrase("pw", kCheap, std::vector<std::uint8_t>(5, 1));
  ASSERT_TRUE(blob);
  blob->argon2.salt = {1};
  // Version and nonce are still right, so the call gets as far as stretching and the short salt
  // shows.
  EXPECT_EQ(open_with_passphrase("pw", *blob).error().kind(), CryptoError::Kind::Kdf);
  blob->version = 2;
  EXPECT_EQ(open_with_passphrase("pw", *blob).error(), CryptoError::malformed("unknown keystore version"));
  // Put back so that the nonce length is the only format error left.
  blob->version = 1;
  blob->nonce.pop_back();
  EXPECT_EQ(open_with_passphrase("pw", *blob).error(), CryptoError::malformed("nonce length"));
}

TEST(PassphraseSealing, StretchRefusesSettingsOutsideArgon2Limits) {
  const std::vector<std::uint8_t> salt(16, 7);
  // In order: no passes, memory below the minimum of 8 KiB, 8 KiB shared by two lanes that need
  // 16, no lanes, and a 3-byte salt where Argon2 wants at least 8.
  const KdfHeader bad[] = {{salt, 8, 0, 1}, {salt, 7, 1, 1}, {salt, 8, 1, 2}, {salt, 8, 1, 0}, {{1, 2, 3}, 8, 1, 1}};
  for (const auto& h : bad) {
    auto r = stretch("pw", h);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CryptoError::Kind::Kdf);
    EXPECT_FALSE(r.error().to_string().empty());
  }
  // Argon2id v1.3: vectors of the reference implementation (password "password", salt "somesalt").
  const std::vector<std::uint8_t> somesalt{'s', 'o', 'm', 'e', 's', 'a', 'l', 't'};
  auto a = stretch("password", KdfHeader{somesalt, 256, 2, 1});
  ASSERT_TRUE(a);
  EXPECT_EQ(vz::to_hex(a->span()), "9dfeb910e80bad0311fee20f9c0e2b12c17987b4cac90c2ef54d5b3021c68bfe");
  // Only the lane count differs from the call above, yet the key changes: lanes are an input to
  // the hash and not just a matter of speed.
  auto b = stretch("password", KdfHeader{somesalt, 256, 2, 2});
  ASSERT_TRUE(b);
  EXPECT_EQ(vz::to_hex(b->span()), "6d093c501fd5999645e0ea3bf620d7b8be7fd2db59c20d9fff9539da2bf57037");
}

TEST_F(KeystoreTest, CostsInTheFileAreCappedBeforeStretching) {
  ASSERT_TRUE(Keystore::create(path_, "pw", kCheap));
  const std::string good = read_text();
  const std::string cheap_costs = "\"m\": 8,\n    \"t\": 1,\n    \"p\": 1";
  // The replacement below relies on this exact spacing, so a change of layout fails here with a
  // clear cause.
  ASSERT_NE(good.find(cheap_costs), std::string::npos);
  // t = 33 is just past the cap and cheap enough to show the cap is applied at all (first, so an
  // uncapped unlock fails here rather than hang); t = 2^32 - 1 pins an uncapped unlock for hours.
  const std::string hostile[] = {
      "\"m\": 8,\n    \"t\": 33,\n    \"p\": 1",
      "\"m\": 8,\n    \"t\": 4294967295,\n    \"p\": 1",
      "\"m\": 1048577,\n    \"t\": 1,\n    \"p\": 1",
      "\"m\": 1048576,\n    \"t\": 1,\n    \"p\": 17",
  };
  for (const std::string& costs : hostile) {
    std::string text = good;
    text.replace(text.find(cheap_costs), cheap_costs.size(), costs);
    write_text(text);
    auto r = Keystore::unlock(path_, "pw");
    ASSERT_FALSE(r) << costs;
    EXPECT_EQ(r.error().kind(), CryptoError::Kind::Kdf) << costs;
  }
  // Nor is such a file ever written: the good one stays.
  write_text(good);
  auto secrets = Keystore::unlock(path_, "pw");
  ASSERT_TRUE(secrets);
  // 33 passes against a cap of 32; everything else is valid.
  auto refused = Keystore::write(path_, "pw", KdfParams{8, 33, 1}, *secrets);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CryptoError::Kind::Kdf);
  // Equal text proves that nothing was sealed again, since a new seal would carry another salt and
  // nonce.
  EXPECT_EQ(read_text(), good);
}

TEST_F(KeystoreTest, WrongPlaintextSizeIsReported) {
  // One byte short of the 96 expected, and one byte over.
  for (std::size_t n : {95u, 97u}) {
    auto blob = seal_with_passphrase("pw", kCheap, std::vector<std::uint8_t>(n, 9));
    ASSERT_TRUE(blob);
    // The blob is sealed under the right passphrase, so it decrypts and only the length check in
    // DeviceSecrets::from_bytes can refuse it.
    write_text(json_file_text(sealed_blob_to_json(*blob)));
    EXPECT_EQ(Keystore::unlock(path_, "pw").error(), CryptoError::malformed("device secrets length")) << n;
  }
  // A file that cannot be read is Io, unlike an empty one, which is Malformed.
  EXPECT_EQ(Keystore::unlock(dir_ / "missing.json", "pw").error().kind(), CryptoError::Kind::Io);
}

TEST(RecoverySecrets, PassphraseNeedsTwelveCharactersNotBytes) {
  auto secrets = RecoverySecrets::generate();
  std::string e_acute11, e_acute12;
  // Each round adds one character of two bytes: 11 characters take 22 bytes, so a limit counted in
  // bytes would wrongly let them through.
  for (int i = 0; i < 11; ++i) e_acute11 += "\xC3\xA9";
  e_acute12 = e_acute11 + "\xC3\xA9";
  const CryptoError weak = CryptoError::weak_passphrase("recovery passphrase needs at least 12 characters");
  EXPECT_EQ(secrets.seal("abcdefghijk", kCheap).error(), weak);
  EXPECT_EQ(secrets.seal(e_acute11, kCheap).error(), weak);
  EXPECT_EQ(weak.to_string(), "passphrase too weak: recovery passphrase needs at least 12 characters");

  auto blob = secrets.seal(e_acute12, kCheap);
  ASSERT_TRUE(blob);
  auto opened = RecoverySecrets::open(*blob, e_acute12);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->seed == secrets.seed);
  EXPECT_TRUE(opened->kx_secret == secrets.kx_secret);
  // The minimum length is a rule for sealing only; opening just tries the passphrase, and this one
  // is simply wrong.
  EXPECT_EQ(RecoverySecrets::open(*blob, "abcdefghijkl").error(), CryptoError::bad_passphrase());
  // Twelve ASCII letters sit exactly on the limit, which is inclusive.
  EXPECT_TRUE(secrets.seal("abcdefghijkl", kCheap));
}

TEST(RecoverySecrets, ForeignCostsAreCappedBeforeStretching) {
  // The passphrase has 13 characters, enough for the minimum.
  auto blob = RecoverySecrets::generate().seal("twelve chars!", kCheap);
  ASSERT_TRUE(blob);
  struct Case {
    std::uint32_t m, t, p;
  };
  // Far beyond what a test machine could allocate: only the cap keeps these from stretching.
  for (auto c : {Case{1'048'577, 1, 1}, Case{8, 33, 1}, Case{4'000'000'000u, 1, 17}}) {
    // Each round changes its own copy, so the costs and version of one case do not carry over to
    // the next.
    SealedBlob b = *blob;
    b.argon2.m = c.m;
    b.argon2.t = c.t;
    b.argon2.p = c.p;
    auto r = RecoverySecrets::open(b, "twelve chars!");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CryptoError::Kind::Kdf);
    b.version = 2;  // the format check still comes first
    EXPECT_EQ(RecoverySecrets::open(b, "twelve chars!").error(), CryptoError::malformed("unknown keystore version"));
  }
  // Sealed directly, because RecoverySecrets::seal can produce only 64-byte plaintexts.
  auto wrong_size = seal_with_passphrase("twelve chars!", kCheap, std::vector<std::uint8_t>(63, 1));
  ASSERT_TRUE(wrong_size);
  EXPECT_EQ(RecoverySecrets::open(*wrong_size, "twelve chars!").error(),
            CryptoError::malformed("recovery secrets length"));
}

}  // namespace
}  // namespace vz_crypto
