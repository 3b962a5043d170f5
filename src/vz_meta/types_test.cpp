/*
 * Pins the byte layouts, orderings and edge values of the small types, comparing encodings with
 * literal bytes so that a change of format fails here even if encode and decode still agree with
 * each other. Most cases then decode the same bytes and expect the original value back.
 */
#include "vz_meta/types.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "vz/hex.hpp"
#include "vz_crypto/contexts.hpp"
#include "vz_crypto/hash.hpp"

namespace {

using namespace vz_meta;
using Bytes = std::vector<std::uint8_t>;

Bytes hex_bytes(std::string_view text) {
  std::string compact;
  for (char c : text) {
    if (c != ' ') compact.push_back(c);
  }
  // Malformed hex becomes an empty vector, which then fails the comparison with a non-empty
  // encoding instead of stopping the test.
  return vz::from_hex(compact).value_or(Bytes{});
}

Id32 id32(std::uint8_t fill) {
  Id32 id;
  id.fill(fill);
  return id;
}

TEST(Hlc, PresentDayValueEncodesInNineBytesAndComparesWithItsMillisecond) {
  const Hlc h = Hlc::from_ms(1700000000000);
  EXPECT_EQ(h.value(), std::uint64_t{1700000000000} << 16);
  EXPECT_EQ(h.ms(), 1700000000000u);
  // 1700000000000 needs 41 bits, and the shift by 16 makes that 57. At 7 bits per varint byte, 8
  // bytes hold only 56, hence the ninth. The zero counter bits show up as the leading 80 bytes,
  // which carry only the continuation bit.
  EXPECT_EQ(encode_to_vec(h), hex_bytes("80 80 80 C0 D6 FC F3 C5 01"));
  EXPECT_EQ(decode_from<Hlc>(hex_bytes("80 80 80 C0 D6 FC F3 C5 01")).value(), h);

  const Hlc point = Hlc::at_ms(1700000000000);
  EXPECT_EQ(point.value(), (std::uint64_t{1700000000000} << 16) | 0xFFFF);
  // The highest counter of the millisecond still falls within the point, and the first value of
  // the next millisecond falls outside it.
  EXPECT_LE(Hlc(h.value() + 0xFFFF), point);
  EXPECT_GT(Hlc::from_ms(1700000000001), point);

  nlohmann::json j = h;
  EXPECT_EQ(j.dump(), std::to_string(h.value()));
}

TEST(Hlc, MillisecondsBeyondTheRangeSaturateInsteadOfWrapping) {
  const std::uint64_t max_ms = UINT64_MAX >> 16;
  // The last millisecond that fits reaches the maximum by plain shifting, with the counter bits
  // filled in. The two values below are past the range: without the clamp, max_ms + 1 shifted by
  // 16 would wrap to 0 and sort before everything.
  EXPECT_EQ(Hlc::at_ms(max_ms).value(), UINT64_MAX);
  EXPECT_EQ(Hlc::at_ms(max_ms + 5).value(), UINT64_MAX);
  EXPECT_EQ(Hlc::from_ms(max_ms + 1).value(), UINT64_MAX);
}

TEST(Stamp, OrdersByClockValueThenAuthorBytes) {
  const Stamp a{Hlc(100), id32(0x02)};
  const Stamp b{Hlc(100), id32(0x03)};
  const Stamp c{Hlc(99), id32(0xFF)};
  EXPECT_LT(a, b);
  EXPECT_LT(c, a);  // smaller clock value wins whatever the author
  EXPECT_NE(a, (Stamp{Hlc(100), id32(0x04)}));
  EXPECT_EQ(a, (Stamp{Hlc(100), id32(0x02)}));

  // 100 is below 128, so the clock value takes a single varint byte and the whole stamp 33 bytes.
  Bytes expected = {100};
  expected.insert(expected.end(), 32, 0x02);
  EXPECT_EQ(encode_to_vec(a), expected);
  EXPECT_EQ(decode_from<Stamp>(expected).value(), a);
}

TEST(LogId, KeyFormIsTheEncodingAndOrdersZarnFirst) {
  Id16 c1;
  c1.fill(0x01);
  Id16 c2 = c1;
  // The ids differ in the last byte alone, so ordering them has to compare all 16 bytes.
  c2[15] = 0x02;
  EXPECT_EQ(LogId::zarn().to_bytes(), Bytes{0x00});
  const Bytes key = LogId::container(c1).to_bytes();
  ASSERT_EQ(key.size(), 17u);
  EXPECT_EQ(key[0], 0x01);
  EXPECT_TRUE(std::equal(c1.begin(), c1.end(), key.begin() + 1));

  EXPECT_LT(LogId::zarn(), LogId::container(c1));
  EXPECT_LT(LogId::container(c1), LogId::container(c2));
  EXPECT_EQ(*LogId::container(c2).container_id(), c2);
  EXPECT_EQ(LogId::zarn().container_id(), nullptr);

  for (const LogId& log : {LogId::zarn(), LogId::container(c1)}) {
    EXPECT_EQ(decode_from<LogId>(log.to_bytes()).value(), log);
  }
  EXPECT_EQ(decode_from<LogId>(Bytes{0x02}).error(), DecodeError::UnknownVariant);
  // The index announces a container, but only one of its 16 id bytes follows.
  EXPECT_EQ(decode_from<LogId>(Bytes{0x01, 0x00}).error(), DecodeError::EndOfInput);

  // Listed out of order on purpose, so the zarn log comes first only through the comparison.
  std::map<LogId, int> ordered{{LogId::container(c2), 2}, {LogId::zarn(), 0}, {LogId::container(c1), 1}};
  EXPECT_EQ(ordered.begin()->second, 0);
  std::unordered_set<LogId> hashed{LogId::zarn(), LogId::container(c1), LogId::container(c1)};
  EXPECT_EQ(hashed.size(), 2u);
}

TEST(BuiltinStoreId, IsTheHashOfTheFixedPrefixAndTheDeviceId) {
  const Id32 device = id32(0xAB);
  Bytes input(vz_crypto::kBuiltinStorePrefix.bytes().begin(), vz_crypto::kBuiltinStorePrefix.bytes().end());
  ASSERT_EQ(input.size(), 25u);
  input.insert(input.end(), device.begin(), device.end());
  const vz_crypto::Hash digest = vz_crypto::blake3(input);
  const Id16 id = builtin_store_id(device);
  // Compares just the 16 bytes of the id, since the digest is longer and its tail is dropped.
  EXPECT_TRUE(std::equal(id.begin(), id.end(), digest.begin()));
  EXPECT_EQ(builtin_store_id(device), id);
  EXPECT_NE(builtin_store_id(id32(0xAC)), id);
}

}  // namespace
