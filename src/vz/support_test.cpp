/*
 * Checks early return of errors through Result, hex conversion, the wiping of moved-from secrets,
 * and replacing and reading whole files. The file functions return a std::error_code, so a value
 * that tests false means success. The file tests work in a temporary folder named after the
 * process id, cleared before use and removed at the end. The durability tests set up a
 * FlushRecorder before they call replace_file; its static hook logs the folders it is given and
 * can report a failure for one of them.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vz/hex.hpp"
#include "vz/platform/flush.hpp"
#include "vz/result.hpp"
#include "vz/secret.hpp"

namespace {

enum class Err { Bad, Worse };

// Doubles a number and answers Bad for a negative one, so the input decides at which step a chain
// of calls fails.
vz::Result<int, Err> parse(int x) {
  if (x < 0) return vz::unexpected(Err::Bad);
  return x * 2;
}

// Two chained steps: 3 becomes 6, then 12. For -1 the first macro returns parse's error from here,
// and the second call never runs.
vz::Result<int, Err> twice(int x) {
  VZ_TRY_ASSIGN(int a, parse(x));
  VZ_TRY_ASSIGN(int b, parse(a));
  return b;
}

// Drops parse's value and passes on its error alone, which exercises VZ_TRY in a function whose
// Result carries no value.
vz::Result<void, Err> check(int x) {
  VZ_TRY(parse(x));
  return {};
}

TEST(Result, PropagatesFirstError) {
  EXPECT_EQ(*twice(3), 12);
  auto r = twice(-1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Err::Bad);
  EXPECT_TRUE(check(1).has_value());
  EXPECT_EQ(check(-1).error(), Err::Bad);
}

TEST(ResultDeathTest, ValueOfErrorIsFatal) {
  // The pattern is a regular expression, so the parentheses are escaped to match literally in what
  // the dying process writes to stderr.
  EXPECT_DEATH((void)twice(-1).value(), "value\\(\\) of an error");
}

TEST(Hex, RoundTripAndRejects) {
  std::vector<std::uint8_t> b = {0x00, 0xab, 0xff, 0x10};
  // The leading zero byte must keep both its digits. Encoding gives lower case, while decoding
  // takes either case.
  EXPECT_EQ(vz::to_hex(b), "00abff10");
  EXPECT_EQ(*vz::from_hex("00ABff10"), b);
  // An odd number of digits is refused, and so are characters outside the hex alphabet.
  EXPECT_FALSE(vz::from_hex("abc").has_value());
  EXPECT_FALSE(vz::from_hex("zz").has_value());
}

TEST(Secret, MoveWipesSource) {
  std::array<std::uint8_t, 4> raw = {1, 2, 3, 4};
  vz::Secret<4> a(std::move(raw));
  // Reading the moved-from array is intended: the constructor zeroes it, which a plain move of a
  // std::array would not do.
  EXPECT_EQ(raw, (std::array<std::uint8_t, 4>{}));
  vz::Secret<4> b(std::move(a));
  EXPECT_EQ(a.array(), (std::array<std::uint8_t, 4>{}));
  EXPECT_EQ(b.array(), (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
  EXPECT_TRUE(b == b.clone());
  vz::SecretBytes s(std::vector<std::uint8_t>{9, 9});
  vz::SecretBytes t(std::move(s));
  // SecretBytes hands over its buffer, so its source ends up empty, not filled with zeros as a
  // Secret is.
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(t.size(), 2u);
}

TEST(ReplaceFile, WritesAndReplacesLeavingNoTemporary) {
  auto dir = std::filesystem::temp_directory_path() / ("vz-replace-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto target = dir / "f";
  std::vector<std::uint8_t> one = {'a', 'b'}, two = {'c'};
  ASSERT_FALSE(vz::replace_file(target, one));
  ASSERT_FALSE(vz::replace_file(target, two));
  std::ifstream in(target);
  // The extra parentheses keep this line from being parsed as a function declaration.
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, "c");
  // The one entry is the target itself; a temporary left by either call would raise the count.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
  EXPECT_EQ(std::filesystem::status(target).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // A folder that does not exist: an error, nothing created.
  EXPECT_TRUE(vz::replace_file(dir / "missing" / "f", one));
  std::filesystem::remove_all(dir);
}

TEST(ReadWholeFile, LimitsAndEmptyFiles) {
  auto dir = std::filesystem::temp_directory_path() / ("vz-readwhole-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // The limit is inclusive: 10 bytes fit a limit of 10, 11 do not, and an empty file fits a limit
  // of 0.
  struct Row {
    std::size_t length, max;
    bool fits;
  } rows[] = {{0, 0, true}, {0, 10, true}, {10, 10, true}, {11, 10, false}, {100'000, 100'000, true},
              {100'001, 100'000, false},
              // Around the size of the pieces the bytes come in.
              {131'072, 131'072, true}, {131'073, 131'072, false}, {300'001, 1 << 20, true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.length) + " bytes, limit " + std::to_string(r.max));
    std::vector<std::uint8_t> bytes(r.length);
    // The values run 0, 7, 14 and on, modulo 256. As 7 is odd, they repeat only after 256 bytes,
    // which helps to show a piece put in the wrong place.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
    ASSERT_FALSE(vz::replace_file(dir / "f", bytes));
    // Old content goes in first, to show that a successful read replaces it and a refused one
    // empties it.
    std::vector<std::uint8_t> out{1, 2, 3};
    const std::error_code ec = vz::read_whole_file(dir / "f", r.max, out);
    if (r.fits) {
      EXPECT_FALSE(ec);
      EXPECT_EQ(out, bytes);
    } else {
      EXPECT_EQ(ec, std::errc::file_too_large);
      EXPECT_TRUE(out.empty());
    }
  }
  std::vector<std::uint8_t> out;
  EXPECT_EQ(vz::read_whole_file(dir / "missing", 10, out), std::errc::no_such_file_or_directory);
#if defined(__linux__)
  // A file whose stated length is 0 but which holds bytes is read all the same.
  ASSERT_FALSE(vz::read_whole_file("/proc/self/status", 1 << 20, out));
  EXPECT_EQ(std::string(out.begin(), out.begin() + 5), "Name:");
#endif
  std::filesystem::remove_all(dir);
}

// Records the folders a durable replace flushes and fails the flush of one chosen folder.
class FlushRecorder {
 public:
  // The hook is a plain function without an object, so its state is static and outlives a test. It
  // is therefore cleared here, before the hook is set, and two recorders alive at once would share
  // it.
  FlushRecorder() {
    flushed().clear();
    failing().clear();
    vz::testing::set_folder_flush_hook(&record);
  }
  // Runs on a failed ASSERT too, so the hook does not stay set for later tests.
  ~FlushRecorder() { vz::testing::set_folder_flush_hook(nullptr); }
  static std::vector<std::filesystem::path>& flushed() {
    static std::vector<std::filesystem::path> v;
    return v;
  }
  static std::filesystem::path& failing() {
    static std::filesystem::path p;
    return p;
  }

 private:
  static std::error_code record(const std::filesystem::path& dir) {
    // Logged before the failure is decided, so the failing folder is counted as well.
    flushed().push_back(dir);
    if (dir == failing()) return std::make_error_code(std::errc::io_error);
    return {};
  }
};

class DurableReplace : public ::testing::Test {
 protected:
  // Tests in one process get the same folder name, hence the removal of leftovers before it is
  // created.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("vz-durable-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
  std::vector<std::uint8_t> bytes_{'x', 'y'};
};

TEST_F(DurableReplace, FlushesEveryFolderItMadeIntoTheFolderAbove) {
  FlushRecorder rec;
  const auto target = dir_ / "a" / "b" / "f";
  const vz::ReplaceOptions create{.mode = 0600, .folders = vz::MissingFolders::Create, .folder_mode = 0700};
  ASSERT_FALSE(vz::replace_file(target, bytes_, create));
  // The file's own folder, then each made folder's entry in the one above it, innermost first.
  EXPECT_EQ(rec.flushed(), (std::vector<std::filesystem::path>{dir_ / "a" / "b", dir_ / "a", dir_}));
  EXPECT_EQ(std::filesystem::status(dir_ / "a").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  // Folders that exist cost one flush, of the file's own folder.
  rec.flushed().clear();
  ASSERT_FALSE(vz::replace_file(target, bytes_, create));
  EXPECT_EQ(rec.flushed(), (std::vector<std::filesystem::path>{dir_ / "a" / "b"}));
  // Without Create, a missing folder fails and nothing is made.
  EXPECT_EQ(vz::replace_file(dir_ / "c" / "f", bytes_), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "c"));
  // A file where a folder should be.
  std::ofstream(dir_ / "plain") << "x";
  EXPECT_EQ(vz::replace_file(dir_ / "plain" / "d" / "f", bytes_, create), std::errc::not_a_directory);
}

TEST_F(DurableReplace, AFailedFolderFlushIsReturnedAndTheOthersStillRun) {
  FlushRecorder rec;
  const auto target = dir_ / "a" / "b" / "f";
  // The middle one of the three folders fails, so the flush of dir_ is still to come when the
  // error arises.
  rec.failing() = dir_ / "a";
  const vz::ReplaceOptions create{.mode = 0600, .folders = vz::MissingFolders::Create, .folder_mode = 0700};
  EXPECT_EQ(vz::replace_file(target, bytes_, create), std::errc::io_error);
  EXPECT_EQ(rec.flushed().size(), 3u);
  // The new file is complete and in place; only its durability is in doubt.
  std::ifstream in(target);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "xy");
  // Now the file's own folder fails, and replace_file_via must report that in the same way.
  rec.failing() = dir_ / "a" / "b";
  EXPECT_EQ(vz::replace_file_via(target, dir_ / "a" / "b" / "t", bytes_, 0600), std::errc::io_error);
}

}  // namespace
