/*
 * Checks the decoder's UTF-8 rules in two ways: a table of chosen sequences with known verdicts,
 * and a sweep that compares vz_meta::valid_utf8 with a second validator written here from the bit
 * patterns. The table goes through a full string decode and also through the second validator, so
 * the reference is itself held to the known verdicts. The sweep has no expected values of its own
 * and only requires that both validators agree.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "vz/hex.hpp"
#include "vz_meta/encoding.hpp"

namespace {

using vz_meta::DecodeError;
using vz_meta::Encoder;
using Bytes = std::vector<std::uint8_t>;

// Malformed hex records a non-fatal failure and yields empty bytes, so the test is marked failed
// but the remaining rows still run.
Bytes h(std::string_view text) {
  std::string compact;
  for (char c : text) {
    if (c != ' ') compact.push_back(c);
  }
  auto out = vz::from_hex(compact);
  if (!out) ADD_FAILURE() << "bad hex in test: " << text;
  return out.value_or(Bytes{});
}

// An independent reading of well-formed UTF-8: decode the code point from the bit pattern, then
// refuse overlong forms, surrogates and anything above U+10FFFF.
bool reference_utf8(const Bytes& b) {
  // Indexed by sequence length: the smallest code point that needs that many bytes. Entries 0 and
  // 1 are placeholders, as the overlong check runs only for lengths above 1.
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  std::size_t i = 0;
  while (i < b.size()) {
    const std::uint8_t c = b[i];
    // Length 0 marks a byte that cannot start a sequence: a continuation byte (80..BF) or F8..FF.
    const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > b.size()) return false;
    // The shift keeps just the payload bits of the lead byte: masks 1F, 0F and 07 for lengths 2, 3
    // and 4.
    std::uint32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      if ((b[i + k] >> 6) != 0x2) return false;
      // Each continuation byte adds six bits: e2 82 ac goes 0x2, 0x82, 0x20AC.
      cp = (cp << 6) | (b[i + k] & 0x3F);
    }
    // For example c1 bf decodes to 0x7F, below the two-byte minimum 0x80, so it is overlong.
    if (len > 1 && cp < kMin[len]) return false;
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
    i += len;
  }
  return true;
}

// Writes the length and bytes by hand so that invalid text reaches the decoder, and expects any
// refusal to be BadUtf8 rather than some other decoding error.
bool decodes_as_text(const Bytes& utf8) {
  Encoder e;
  e.count(utf8.size());
  e.raw(utf8);
  auto r = vz_meta::decode_from<std::string>(e.buffer());
  if (!r.has_value()) {
    EXPECT_EQ(r.error(), DecodeError::BadUtf8);
  }
  return r.has_value();
}

TEST(EncodingUtf8, StrictValidation) {
  struct Row {
    std::string name;
    std::string hex;
    bool valid;
  };
  const std::vector<Row> table = {
      {"ascii", "61 62 63 00 7f", true},
      {"two bytes", "c3 a9", true},
      {"three bytes", "e2 82 ac", true},
      {"last before surrogates", "ed 9f bf", true},
      {"first after surrogates", "ee 80 80", true},
      {"U+FFFF", "ef bf bf", true},
      {"four bytes", "f0 90 80 80", true},
      {"U+10FFFF", "f4 8f bf bf", true},
      {"long ascii then two bytes", "61 61 61 61 61 61 61 61 61 c3 a9", true},
      {"C3 28", "c3 28", false},
      {"overlong NUL", "c0 80", false},
      {"overlong two bytes", "c1 bf", false},
      {"overlong three bytes", "e0 80 80", false},
      {"overlong three bytes, top", "e0 9f bf", false},
      {"overlong four bytes", "f0 8f bf bf", false},
      {"first surrogate", "ed a0 80", false},
      {"last surrogate", "ed bf bf", false},
      {"surrogate pair", "ed a0 bd ed b2 a9", false},
      {"above U+10FFFF", "f4 90 80 80", false},
      {"lead F5", "f5 80 80 80", false},
      {"byte FF", "ff", false},
      {"stray continuation", "61 80", false},
      {"truncated three bytes", "e2 82", false},
      {"truncated four bytes", "f0 90 80", false},
      {"truncated after long ascii", "61 61 61 61 61 61 61 61 e2 82", false},
      {"bad third byte", "e2 82 28", false},
  };
  for (const auto& row : table) {
    const Bytes b = h(row.hex);
    EXPECT_EQ(decodes_as_text(b), row.valid) << row.name;
    EXPECT_EQ(reference_utf8(b), row.valid) << row.name << " (reference)";
  }
}

TEST(EncodingUtf8, AgreesWithReferenceOnEveryShortSequence) {
  // Every one- and two-byte input, then random three- and four-byte inputs drawn mostly from lead
  // and continuation bytes, where the tricky ranges are.
  Bytes b;
  for (int x = 0; x < 256; ++x) {
    b = {static_cast<std::uint8_t>(x)};
    ASSERT_EQ(vz_meta::valid_utf8({reinterpret_cast<const char*>(b.data()), b.size()}), reference_utf8(b)) << x;
    for (int y = 0; y < 256; ++y) {
      b = {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y)};
      ASSERT_EQ(vz_meta::valid_utf8({reinterpret_cast<const char*>(b.data()), 2}), reference_utf8(b)) << x << " " << y;
    }
  }
  // The fixed seed makes a failing input reproducible.
  std::mt19937 rng(7);
  auto byte = [&] {
    const std::uint32_t r = rng();
    // The low two bits pick the case and the top eight supply the value: one draw in four may be
    // any byte, the others fall in 80..FF.
    return static_cast<std::uint8_t>(r % 4 == 0 ? r >> 24 : 0x80 + (r >> 24) % 0x80);
  };
  for (int i = 0; i < 200000; ++i) {
    b.assign(3 + i % 2, 0);
    for (auto& x : b) x = byte();
    if (i % 3 != 0) b[0] = static_cast<std::uint8_t>(0xE0 + rng() % 0x18);  // E0..F7
    ASSERT_EQ(vz_meta::valid_utf8({reinterpret_cast<const char*>(b.data()), b.size()}), reference_utf8(b))
        << vz::to_hex(b);
  }
}

}  // namespace
