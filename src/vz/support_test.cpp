#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "vz/hex.hpp"
#include "vz/platform/flush.hpp"
#include "vz/result.hpp"
#include "vz/secret.hpp"

namespace {

enum class Err { Bad, Worse };

vz::Result<int, Err> parse(int x) {
  if (x < 0) return vz::unexpected(Err::Bad);
  return x * 2;
}

vz::Result<int, Err> twice(int x) {
  VZ_TRY_ASSIGN(int a, parse(x));
  VZ_TRY_ASSIGN(int b, parse(a));
  return b;
}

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
  EXPECT_DEATH((void)twice(-1).value(), "value\\(\\) of an error");
}

TEST(Hex, RoundTripAndRejects) {
  std::vector<std::uint8_t> b = {0x00, 0xab, 0xff, 0x10};
  EXPECT_EQ(vz::to_hex(b), "00abff10");
  EXPECT_EQ(*vz::from_hex("00ABff10"), b);
  EXPECT_FALSE(vz::from_hex("abc").has_value());
  EXPECT_FALSE(vz::from_hex("zz").has_value());
}

TEST(Secret, MoveWipesSource) {
  std::array<std::uint8_t, 4> raw = {1, 2, 3, 4};
  vz::Secret<4> a(std::move(raw));
  EXPECT_EQ(raw, (std::array<std::uint8_t, 4>{}));
  vz::Secret<4> b(std::move(a));
  EXPECT_EQ(a.array(), (std::array<std::uint8_t, 4>{}));
  EXPECT_EQ(b.array(), (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
  EXPECT_TRUE(b == b.clone());
  vz::SecretBytes s(std::vector<std::uint8_t>{9, 9});
  vz::SecretBytes t(std::move(s));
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
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, "c");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
  EXPECT_EQ(std::filesystem::status(target).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // A folder that does not exist: an error, nothing created.
  EXPECT_TRUE(vz::replace_file(dir / "missing" / "f", one));
  std::filesystem::remove_all(dir);
}

}  // namespace
