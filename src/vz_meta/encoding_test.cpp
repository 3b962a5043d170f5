/*
 * Pins the compact binary encoding to exact bytes and checks what the decoder accepts, refuses and
 * leaves unread. Most cases are rows of tables: one table pairs typed values with hex and checks
 * both directions, the other feeds hex to small reader functions and compares the outcome with an
 * expected number or error. Small stand-alone types supply a record, an enumeration with fields
 * and a fieldless enumeration, so composition through put and read is covered as well as the
 * primitives. The remaining tests look at cursor position, re-encoding of padded input, the memory
 * budget, fatal program errors and random varints.
 */
#include "vz_meta/encoding.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "vz/hex.hpp"

namespace vz_meta {

// A fieldless enumeration made encodable by declaring its variants.
enum class TestRole { Admin, Member };
// Without this specialisation the enum Codec's constraint (a count above 0) fails and TestRole has
// no encoding. It has to stand before the first use of Codec<TestRole>. The 2 is also the decoding
// bound: indices 0 and 1 are read, 2 is UnknownVariant.
template <>
inline constexpr std::uint32_t kVariantCount<TestRole> = 2;

}  // namespace vz_meta

namespace {

using vz_meta::DecodeError;
using vz_meta::DecodeResult;
using vz_meta::Decoder;
using vz_meta::Encoder;
using Bytes = std::vector<std::uint8_t>;

// Hex with optional spaces: "80 80 40".
Bytes h(std::string_view text) {
  std::string compact;
  for (char c : text) {
    if (c != ' ') compact.push_back(c);
  }
  // ADD_FAILURE marks the test failed but lets it go on, and unlike FAIL it may be used in a
  // function that returns a value. A mistyped row therefore yields empty bytes plus a message
  // naming the text.
  auto out = vz::from_hex(compact);
  if (!out) ADD_FAILURE() << "bad hex in test: " << text;
  return out.value_or(Bytes{});
}

std::string hex_of(const Bytes& b) { return vz::to_hex(b); }

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.append(s);
  return out;
}

// A record the way later value types are written: fields in order, composed through put/read.
struct ChunkRefLike {
  std::array<std::uint8_t, 32> id{};
  std::uint32_t len = 0;
  std::uint32_t epoch = 0;

  // The id is a fixed array, so it goes out raw with no count before it; the two numbers are
  // varints. The record's length thus depends on its values.
  void encode(Encoder& e) const {
    e.put(id);
    e.put(len);
    e.put(epoch);
  }
  // Fields must be read in exactly the order encode writes them, since nothing in the bytes names
  // them. VZ_TRY returns the first error, so a partly filled record never leaves this function.
  static DecodeResult<ChunkRefLike> decode(Decoder& d) {
    ChunkRefLike r;
    VZ_TRY(d.read(r.id));
    VZ_TRY(d.read(r.len));
    VZ_TRY(d.read(r.epoch));
    return r;
  }
  friend bool operator==(const ChunkRefLike&, const ChunkRefLike&) = default;
  friend bool operator<(const ChunkRefLike& a, const ChunkRefLike& b) { return a.id < b.id; }
};

// An enumeration with fields: the zarn log (0) or a container's log (1) with its 16-byte id.
struct LogIdLike {
  // Empty stands for variant 0, present for variant 1.
  std::optional<std::array<std::uint8_t, 16>> container;

  // The container id follows its index with no count, giving 1 + 16 = 17 bytes; the other variant
  // is the single byte 00.
  void encode(Encoder& e) const {
    e.variant(container ? 1 : 0);
    if (container) e.put(*container);
  }
  static DecodeResult<LogIdLike> decode(Decoder& d) {
    // The argument is the number of variants, not the highest index: 2 admits 0 and 1. Adding a
    // variant means raising it together with encode.
    VZ_TRY_ASSIGN(std::uint32_t index, d.variant(2));
    if (index == 0) return LogIdLike{};
    VZ_TRY_ASSIGN(auto id, d.fixed<16>());
    return LogIdLike{id};
  }
  friend bool operator==(const LogIdLike&, const LogIdLike&) = default;
};

ChunkRefLike chunk_ref(std::uint8_t fill, std::uint32_t len, std::uint32_t epoch) {
  ChunkRefLike r;
  r.id.fill(fill);
  r.len = len;
  r.epoch = epoch;
  return r;
}

// One row of the worked-example table: a value, its exact bytes, and whether those bytes decode
// back to the value.
struct Example {
  std::string name;
  Bytes bytes;
  // The two functions hide the value's type, so rows of different types can share one vector.
  std::function<Bytes()> encode;
  std::function<bool(const Bytes&)> decodes_back;
};

// T is deduced from the argument and selects the codec, which is why the rows spell out types such
// as std::uint64_t{0}: a plain int has no codec and would not compile. Both lambdas keep their own
// copy of the value, as they run after this call has returned.
template <class T>
Example example(std::string name, T value, std::string_view hex) {
  return {std::move(name), h(hex), [value] { return vz_meta::encode_to_vec(value); },
          [value](const Bytes& b) {
            // decode_from ignores bytes after the value, so this check alone would accept a row
            // with surplus hex. The exact comparison of the encoding in the table loop is what
            // catches that.
            auto r = vz_meta::decode_from<T>(b);
            return r.has_value() && *r == value;
          }};
}

// Bytes 01 to 10 in hex, all different, so a swapped or shifted byte would show.
std::array<std::uint8_t, 16> container_id() {
  std::array<std::uint8_t, 16> id;
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i + 1);
  return id;
}

TEST(Encoding, WorkedExamplesEncodeExactlyAndDecodeBack) {
  using OptU32 = std::optional<std::uint32_t>;
  using OptOptU32 = std::optional<OptU32>;
  const std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();
  const std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();
  // Worked varint: 300 is 2 * 128 + 44, so the first byte is 44 (2c) with 80 set, ac, and the
  // second is 02. Worked zigzag: -1000000000 becomes 2 * 1000000000 - 1 = 1999999999, which as a
  // varint is ff a7 d6 b9 07. The smallest i64 maps to the largest u64, so those two rows share
  // their bytes.
  const std::vector<Example> table = {
      // Varints, shortest form.
      example("u64 0", std::uint64_t{0}, "00"),
      example("u64 1", std::uint64_t{1}, "01"),
      example("u64 127", std::uint64_t{127}, "7f"),
      example("u64 128", std::uint64_t{128}, "80 01"),
      example("u64 300", std::uint64_t{300}, "ac 02"),
      example("u64 16383", std::uint64_t{16383}, "ff 7f"),
      example("u64 16384", std::uint64_t{16384}, "80 80 01"),
      example("u32 1048576", std::uint32_t{1048576}, "80 80 40"),
      example("u16 65535", std::uint16_t{65535}, "ff ff 03"),
      example("u32 max", std::uint32_t{4294967295u}, "ff ff ff ff 0f"),
      example("u64 max", std::numeric_limits<std::uint64_t>::max(), "ff ff ff ff ff ff ff ff ff 01"),
      // Zigzag.
      example("i64 0", std::int64_t{0}, "00"),
      example("i64 -1", std::int64_t{-1}, "01"),
      example("i64 1", std::int64_t{1}, "02"),
      example("i64 -2", std::int64_t{-2}, "03"),
      example("i64 2", std::int64_t{2}, "04"),
      example("i64 -1000000000", std::int64_t{-1000000000}, "ff a7 d6 b9 07"),
      example("i64 min", i64_min, "ff ff ff ff ff ff ff ff ff 01"),
      example("i64 max", i64_max, "fe ff ff ff ff ff ff ff ff 01"),
      // One-byte values and strings.
      example("u8 255", std::uint8_t{255}, "ff"),
      example("bool true", true, "01"),
      example("bool false", false, "00"),
      example("text abc", std::string("abc"), "03 61 62 63"),
      example("text empty", std::string(), "00"),
      example("byte string", Bytes{0x01, 0xff}, "02 01 ff"),
      example("empty sequence", std::vector<std::uint32_t>{}, "00"),
      example("sequence", std::vector<std::uint32_t>{1, 300}, "02 01 ac 02"),
      // Records and enumerations.
      example("chunk ref", chunk_ref(0xab, 1048576, 3), repeat("ab", 32) + " 80 80 40 03"),
      example("zarn log id", LogIdLike{}, "00"),
      example("container log id", LogIdLike{container_id()}, "01 0102030405060708090a0b0c0d0e0f10"),
      example("fieldless enum", vz_meta::TestRole::Member, "01"),
      // Options, including the unchanged / cleared / set form.
      example("absent u32", OptU32{}, "00"),
      example("u32 30", OptU32{30}, "01 1e"),
      example("unchanged", OptOptU32{}, "00"),
      example("cleared", OptOptU32{OptU32{}}, "01 00"),
      example("set", OptOptU32{OptU32{5}}, "01 01 05"),
      // A map is its pairs in ascending key order, whatever order they were inserted in.
      example("map", std::map<std::uint32_t, std::string>{{300, "c"}, {1, "a"}}, "02 01 01 61 ac 02 01 63"),
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and comparing hex
  // strings makes the failure message readable.
  for (const auto& row : table) {
    EXPECT_EQ(hex_of(row.encode()), hex_of(row.bytes)) << row.name;
    EXPECT_TRUE(row.decodes_back(row.bytes)) << row.name;
  }
}

TEST(Encoding, ChunkRefIsThirtySixBytes) {
  // Spelled out once without helpers: 32 bytes AB, 80 80 40, 03.
  Bytes expected(32, 0xab);
  // 1048576 is 2^20. Its 7-bit groups, lowest first, are 0, 0 and 64, hence 80 80 40; the epoch 3
  // fits in one byte.
  expected.insert(expected.end(), {0x80, 0x80, 0x40, 0x03});
  EXPECT_EQ(vz_meta::encode_to_vec(chunk_ref(0xab, 1048576, 3)), expected);
}

// What a decoding row expects: a value (as a number) or an error.
using Expect = std::variant<std::uint64_t, DecodeError>;
using Reader = std::function<DecodeResult<std::uint64_t>(Decoder&)>;

// Widens whatever T decodes to into one number, so integers, bools and enums can share the table's
// Reader type. A decoding error is passed on unchanged.
template <class T>
Reader number() {
  return [](Decoder& d) -> DecodeResult<std::uint64_t> {
    VZ_TRY_ASSIGN(T v, d.get<T>());
    return static_cast<std::uint64_t>(v);
  };
}

// For types that do not convert to a number. The table uses it only in rows that expect an error,
// so there the size matters only if decoding wrongly succeeds.
template <class T>
Reader size_of() {
  return [](Decoder& d) -> DecodeResult<std::uint64_t> {
    VZ_TRY_ASSIGN(T v, d.get<T>());
    return v.size();
  };
}

// Absent reads as 1000.
const Reader kOptionalU8 = [](Decoder& d) -> DecodeResult<std::uint64_t> {
  VZ_TRY_ASSIGN(auto v, d.get<std::optional<std::uint8_t>>());
  // 1000 is outside the range of a u8, so absent cannot be mistaken for a value that was read.
  return v ? std::uint64_t{*v} : 1000;
};

const Reader kThreeVariants = [](Decoder& d) -> DecodeResult<std::uint64_t> {
  VZ_TRY_ASSIGN(std::uint32_t index, d.variant(3));
  return index;
};

// Result and expectation are both turned into text so that one EXPECT_EQ covers values and errors.
// Numbers print as digits and errors as words, so the two cannot be confused.
std::string show(const DecodeResult<std::uint64_t>& r) {
  return r ? std::to_string(*r) : std::string(vz_meta::to_string(r.error()));
}

std::string show(const Expect& e) {
  if (auto* v = std::get_if<std::uint64_t>(&e)) return std::to_string(*v);
  return std::string(vz_meta::to_string(std::get<DecodeError>(e)));
}

TEST(Encoding, DecodingLimitsAndErrors) {
  // Nine bytes with the continuation bit set carry 63 bits. Only bit 63 is left for the tenth
  // byte, so 01 is the highest it may be.
  const std::string ff9 = "ff ff ff ff ff ff ff ff ff";
  // A count far beyond the few bytes that follow it. Getting EndOfInput rather than TooLarge shows
  // that the count is held against the input before the memory budget is charged.
  const std::string count_2_40 = "80 80 80 80 80 80 40";
  struct Row {
    std::string name;
    std::string hex;
    Reader read;
    Expect expect;
  };
  // The fifth byte of a u32 starts at bit 28 and has room for four bits: 0f fits, 10 would set bit
  // 32, and 8f is refused for its continuation bit. Input that stops earlier is EndOfInput
  // instead. Padding is accepted within the width: ff 80 00 is 127 + 0 + 0. The 62 hex digits of
  // the short array make 31 bytes, one too few.
  const std::vector<Row> table = {
      {"u32 non-minimal zero", "80 00", number<std::uint32_t>(), 0u},
      {"u32 non-minimal 127", "ff 80 00", number<std::uint32_t>(), 127u},
      {"u32 five-byte zero", "80 80 80 80 00", number<std::uint32_t>(), 0u},
      {"u32 max", "ff ff ff ff 0f", number<std::uint32_t>(), 4294967295u},
      {"u32 fifth byte 10", "ff ff ff ff 10", number<std::uint32_t>(), DecodeError::BadVarint},
      {"u32 fifth byte 8f", "ff ff ff ff 8f", number<std::uint32_t>(), DecodeError::BadVarint},
      {"u32 continuation on fifth", "ff ff ff ff ff", number<std::uint32_t>(), DecodeError::BadVarint},
      {"u32 cut inside", "ff ff ff ff", number<std::uint32_t>(), DecodeError::EndOfInput},
      {"u32 empty input", "", number<std::uint32_t>(), DecodeError::EndOfInput},
      {"u64 max", ff9 + " 01", number<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max()},
      {"u64 tenth byte 02", ff9 + " 02", number<std::uint64_t>(), DecodeError::BadVarint},
      {"u64 ten-byte zero", "80 80 80 80 80 80 80 80 80 00", number<std::uint64_t>(), 0u},
      {"u64 eleven bytes", ff9 + " ff 01", number<std::uint64_t>(), DecodeError::BadVarint},
      {"u64 cut inside", ff9, number<std::uint64_t>(), DecodeError::EndOfInput},
      {"u16 max", "ff ff 03", number<std::uint16_t>(), 65535u},
      {"u16 third byte 04", "ff ff 04", number<std::uint16_t>(), DecodeError::BadVarint},
      {"u16 three-byte zero", "80 80 00", number<std::uint16_t>(), 0u},
      {"u16 continuation on third", "ff ff 83", number<std::uint16_t>(), DecodeError::BadVarint},
      {"i64 is a u64 varint", ff9 + " 02", number<std::int64_t>(), DecodeError::BadVarint},
      {"bool 01", "01", number<bool>(), 1u},
      {"bool 02", "02", number<bool>(), DecodeError::BadBool},
      {"bool empty", "", number<bool>(), DecodeError::EndOfInput},
      {"option absent", "00", kOptionalU8, 1000u},
      {"option 02", "02 05", kOptionalU8, DecodeError::BadOption},
      {"option without value", "01", kOptionalU8, DecodeError::EndOfInput},
      {"text C3 28", "02 c3 28", size_of<std::string>(), DecodeError::BadUtf8},
      {"text short", "05 61 62", size_of<std::string>(), DecodeError::EndOfInput},
      {"byte string short", "03 01 02", size_of<Bytes>(), DecodeError::EndOfInput},
      {"fixed array short", std::string(62, 'a'), size_of<std::array<std::uint8_t, 32>>(),
       DecodeError::EndOfInput},
      {"sequence count 5, three elements", "05 01 02 03", size_of<std::vector<std::uint32_t>>(),
       DecodeError::EndOfInput},
      {"sequence element bad", "02 01 ff ff ff ff ff", size_of<std::vector<std::uint32_t>>(),
       DecodeError::BadVarint},
      {"variant last", "02", kThreeVariants, 2u},
      {"variant one past last", "03", kThreeVariants, DecodeError::UnknownVariant},
      {"variant index is u32", "ff ff ff ff 1f", kThreeVariants, DecodeError::BadVarint},
      {"fieldless enum unknown", "02", number<vz_meta::TestRole>(), DecodeError::UnknownVariant},
      {"enum with fields unknown", "01 02", size_of<std::vector<LogIdLike>>(), DecodeError::UnknownVariant},
      // 2^40 elements of every sized kind: end of input, never a 2^40-element allocation.
      {"2^40 u64s", count_2_40 + " 01 02 03", size_of<std::vector<std::uint64_t>>(), DecodeError::EndOfInput},
      {"2^40 ids", count_2_40 + " 01 02 03", size_of<std::vector<std::array<std::uint8_t, 32>>>(),
       DecodeError::EndOfInput},
      {"2^40 byte strings", count_2_40 + " 01 02 03", size_of<std::vector<Bytes>>(), DecodeError::EndOfInput},
      {"2^40 text bytes", count_2_40 + " 61 62 63", size_of<std::string>(), DecodeError::EndOfInput},
      {"2^40 bytes", count_2_40 + " 61 62 63", size_of<Bytes>(), DecodeError::EndOfInput},
      {"2^40 pairs", count_2_40 + " 01 02 03", size_of<std::map<std::uint64_t, std::uint64_t>>(),
       DecodeError::EndOfInput},
      {"max count", ff9 + " 01 00 00", size_of<std::vector<ChunkRefLike>>(), DecodeError::EndOfInput},
  };
  for (const auto& row : table) {
    // The bytes need a name because the decoder only borrows them; its constructor from a
    // temporary vector is deleted.
    const Bytes input = h(row.hex);
    Decoder d(input);
    EXPECT_EQ(show(row.read(d)), show(row.expect)) << row.name;
  }
}

TEST(Encoding, TrailingBytesAreLeftUnread) {
  const Bytes input = h("05 ff ee");
  EXPECT_EQ(*vz_meta::decode_from<std::uint32_t>(input), 5u);

  Decoder d(input);
  // A failed read leaves the cursor unspecified, so the position checks below make sense only
  // after success.
  ASSERT_TRUE(d.get<std::uint32_t>().has_value());
  EXPECT_EQ(d.position(), 1u);
  // rest() is a view that does not move the cursor, so both calls give the same range.
  EXPECT_EQ(hex_of(Bytes(d.rest().begin(), d.rest().end())), "ffee");
  EXPECT_FALSE(d.at_end());
}

TEST(Encoding, ReencodingALongerVarintGivesTheShortestForm) {
  struct Row {
    std::string received;
    std::string reencoded;
  };
  for (const Row& row : std::vector<Row>{{"80 00", "00"}, {"ff 80 00", "7f"}, {"80 80 80 80 00", "00"}}) {
    // The temporary bytes last until the end of this statement, by which time the number has been
    // decoded into v.
    auto v = vz_meta::decode_from<std::uint32_t>(h(row.received));
    ASSERT_TRUE(v.has_value()) << row.received;
    EXPECT_EQ(hex_of(vz_meta::encode_to_vec(*v)), hex_of(h(row.reencoded))) << row.received;
  }
  // The same inside a record: a chunk ref received with padded varints re-encodes to 36 bytes.
  Bytes padded(32, 0x11);
  // The third byte, c0, contributes 64 << 14 = 1048576, and the 80 00 after it adds nothing. 83 80
  // 00 is 3 in the same way. Forty bytes come in and 36 go out, which is why hashes and signatures
  // must be taken over a fresh encoding.
  padded.insert(padded.end(), {0x80, 0x80, 0xc0, 0x80, 0x00, 0x83, 0x80, 0x00});
  auto r = vz_meta::decode_from<ChunkRefLike>(padded);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, chunk_ref(0x11, 1048576, 3));
  EXPECT_EQ(vz_meta::encode_to_vec(*r).size(), 36u);
}

TEST(Encoding, ComposedValuesRoundTrip) {
  using Nested = std::map<std::array<std::uint8_t, 32>, std::vector<std::optional<ChunkRefLike>>>;
  Nested m;
  // The larger key is inserted first, so the order checks below depend on the map's sorting and
  // not on insertion. The vector holds one present and one absent element.
  m[chunk_ref(0x02, 0, 0).id] = {chunk_ref(0x05, 7, 1), std::nullopt};
  m[chunk_ref(0x01, 0, 0).id] = {};
  const Bytes b = vz_meta::encode_to_vec(m);
  auto back = vz_meta::decode_from<Nested>(b);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, m);
  EXPECT_EQ(vz_meta::encode_to_vec(*back), b);
  // Ascending key order: the 01.. key comes first, with an empty sequence.
  EXPECT_EQ(b[0], 2);
  EXPECT_EQ(b[1], 0x01);
  // Byte 0 is the map's count and bytes 1 to 32 are the first key, so byte 33 is the count of that
  // key's sequence.
  EXPECT_EQ(b[33], 0);

  // A boxed value is the value itself.
  auto boxed = std::make_unique<ChunkRefLike>(chunk_ref(0xab, 1048576, 3));
  EXPECT_EQ(vz_meta::encode_to_vec(boxed), vz_meta::encode_to_vec(*boxed));
  auto unboxed = vz_meta::decode_from<std::unique_ptr<ChunkRefLike>>(vz_meta::encode_to_vec(boxed));
  ASSERT_TRUE(unboxed.has_value());
  EXPECT_EQ(**unboxed, *boxed);
  // Bytes written from a unique_ptr read back into a shared_ptr, because neither kind of box
  // leaves a mark in the encoding.
  auto shared = vz_meta::decode_from<std::shared_ptr<const ChunkRefLike>>(vz_meta::encode_to_vec(boxed));
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ(**shared, *boxed);
}

TEST(Encoding, MapReadBackKeepsLastOfARepeatedKey) {
  // Pairs out of order and a repeated key: every reader builds the same map, whose fresh encoding
  // is canonical.
  auto m = vz_meta::decode_from<std::map<std::uint32_t, std::uint32_t>>(h("03 05 01 02 02 05 03"));
  ASSERT_TRUE(m.has_value());
  // The pairs arrive as (5, 1), (2, 2), (5, 3). The last one overwrites the first, leaving two
  // entries, and the new encoding starts with count 2 and puts key 2 first.
  EXPECT_EQ(*m, (std::map<std::uint32_t, std::uint32_t>{{2, 2}, {5, 3}}));
  EXPECT_EQ(hex_of(vz_meta::encode_to_vec(*m)), "0202020503");
}

TEST(Encoding, EncoderAppendsToAnExistingBuffer) {
  Encoder e(h("aa"));
  // The count is in bytes, not characters: this one letter is c3 a9 in UTF-8, so its count is 02.
  e.put(std::string("é"));
  // The first 01 says a value is present, the second is -1 in zigzag form.
  e.put(std::optional<std::int64_t>(-1));
  EXPECT_EQ(hex_of(e.buffer()), "aa02c3a90101");
}

TEST(Encoding, ReadLeavesTheTargetUntouchedOnError) {
  std::uint32_t target = 77;
  // The fifth byte is over the limit, so the read fails only after four bytes have been consumed,
  // and even then nothing may reach the target.
  const Bytes input = h("ff ff ff ff 10");
  Decoder d(input);
  auto r = d.read(target);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), DecodeError::BadVarint);
  EXPECT_EQ(target, 77u);
}

TEST(Encoding, LongHonestSequencePastTheReserveCap) {
  // More elements than the 1 MiB reserve covers still decode: the rest grow as they are read.
  std::vector<std::uint64_t> v(300000);
  // The reserve covers 2^20 / 8 = 131072 elements, so 300000 forces the vector to grow while
  // reading. The multiplier spreads the values over varints of different lengths, starting with
  // one byte for 0.
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = i * 2654435761u;
  auto back = vz_meta::decode_from<std::vector<std::uint64_t>>(vz_meta::encode_to_vec(v));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, v);
}

TEST(Encoding, WhatOneDecoderBuildsIsBoundedAsAWhole) {
  // An absent option takes one byte on the wire and its full size in memory.
  using Fat = std::optional<std::array<std::uint8_t, 1024>>;
  auto absent = [](std::size_t n) {
    Encoder e;
    e.count(n);
    Bytes b = std::move(e).take();
    // Each appended zero byte is the tag of an absent option, so n elements cost n bytes of input.
    b.resize(b.size() + n, 0);
    return b;
  };
  auto decode = [](const Bytes& b, std::size_t budget) {
    Decoder d(b, budget);
    return d.get<std::vector<Fat>>();
  };
  constexpr std::size_t kBudget = 1 << 20;
  // The largest count the budget admits. Where Fat takes 1025 bytes this is 1048576 / 1025 = 1023,
  // and one more must be refused.
  const std::size_t fits = kBudget / sizeof(Fat);
  EXPECT_TRUE(decode(absent(fits), kBudget).has_value());
  EXPECT_EQ(decode(absent(fits + 1), kBudget).error(), DecodeError::TooLarge);
  // Two sequences that each fit alone do not fit together in one value.
  Encoder two;
  two.count(2);
  Bytes pair = std::move(two).take();
  for (int i = 0; i < 2; ++i) {
    // With fits at 1023 each half has 512 elements, or 524800 bytes. One is within the budget of
    // 1048576, but two come to 1049600. This fails only if the nested sequences draw on the same
    // budget.
    const Bytes half = absent(fits / 2 + 1);
    pair.insert(pair.end(), half.begin(), half.end());
  }
  Decoder nested(pair, kBudget);
  EXPECT_EQ(nested.get<std::vector<std::vector<Fat>>>().error(), DecodeError::TooLarge);
  // Texts and byte strings count their bytes, map entries their nodes.
  const Bytes ab{0x02, 'a', 'b'};
  // The count of 2 agrees with the two bytes left, so the input check passes and the budget of 1
  // is what refuses it.
  Decoder text(ab, 1);
  EXPECT_EQ(text.text().error(), DecodeError::TooLarge);
  Encoder map;
  // The pair has to match the map's own value_type, const key included, for its size to equal what
  // the codec charges per entry. The final + 1 takes the count just past the budget.
  const std::size_t entries = kBudget / (sizeof(std::pair<const std::uint8_t, Fat>) + Decoder::kMapNodeBytes) + 1;
  map.count(entries);
  Bytes m = std::move(map).take();
  // An entry is two zero bytes, key 0 and an absent value, so the input is long enough for the
  // count. The keys all repeat, yet the charge goes by the count read and not by how many entries
  // the map would end up with.
  m.resize(m.size() + 2 * entries, 0);
  Decoder md(m, kBudget);
  // The extra parentheses keep the comma in the template arguments from splitting the macro's
  // arguments.
  EXPECT_EQ((md.get<std::map<std::uint8_t, Fat>>().error()), DecodeError::TooLarge);
  // The default bound: 64 MiB of elements are refused before any is read.
  const std::size_t past_default = Decoder::kMaxDecodedBytes / sizeof(Fat) + 1;
  EXPECT_EQ(vz_meta::decode_from<std::vector<Fat>>(absent(past_default)).error(), DecodeError::TooLarge);
}

// The table of decoding errors compares these texts through show(), so they must stay distinct for
// it to tell one error from another.
TEST(Encoding, DisplayTexts) {
  EXPECT_EQ(vz_meta::to_string(DecodeError::EndOfInput), "end of input");
  EXPECT_EQ(vz_meta::to_string(DecodeError::BadVarint), "bad varint");
  EXPECT_EQ(vz_meta::to_string(DecodeError::BadBool), "bad bool");
  EXPECT_EQ(vz_meta::to_string(DecodeError::BadOption), "bad option");
  EXPECT_EQ(vz_meta::to_string(DecodeError::BadUtf8), "bad UTF-8");
  EXPECT_EQ(vz_meta::to_string(DecodeError::UnknownVariant), "unknown variant");
  EXPECT_EQ(vz_meta::to_string(DecodeError::TooLarge), "value too large");
}

TEST(EncodingDeathTest, EncodingAnInvalidTextIsAProgramError) {
  // ed a0 80 would be the surrogate U+D800; after ed the second byte may be at most 9f.
  // EXPECT_DEATH runs the statement in a child process and looks for the given words in its error
  // output.
  EXPECT_DEATH(vz_meta::encode_to_vec(std::string("\xed\xa0\x80")), "not UTF-8");
  EXPECT_DEATH(vz_meta::encode_to_vec(std::unique_ptr<std::uint32_t>()), "empty box");
}

TEST(Encoding, VarintWidthsAgreeWithValueRanges) {
  // Random values of every bit length: shortest length, round trip through u64, and a narrower
  // width accepts exactly the values that fit it.
  std::mt19937_64 rng(20240601);
  for (int i = 0; i < 4000; ++i) {
    const int bits = static_cast<int>(rng() % 65);
    // Shifting down a 64-bit draw gives a value of at most `bits` bits, so short varints come up
    // as often as long ones. Zero bits is handled apart because shifting a 64-bit value by 64 is
    // undefined.
    const std::uint64_t v = bits == 0 ? 0 : rng() >> (64 - bits);
    const Bytes b = vz_meta::encode_to_vec(v);
    int used = 1;
    while (used < 64 && (v >> used) != 0) ++used;
    // `used` is the bit length, at least 1 so that 0 still takes a byte, and this is used / 7
    // rounded up: 7 bits need 1 byte, 8 need 2, and 64 need 10.
    EXPECT_EQ(b.size(), static_cast<std::size_t>((used + 6) / 7)) << v;
    EXPECT_EQ(*vz_meta::decode_from<std::uint64_t>(b), v);
    auto as16 = vz_meta::decode_from<std::uint16_t>(b);
    auto as32 = vz_meta::decode_from<std::uint32_t>(b);
    // The value's own shortest bytes are read at a narrower width. 65535 is ff ff 03 and passes;
    // 65536 is 80 80 04, whose third byte exceeds the u16 limit of 03.
    EXPECT_EQ(as16.has_value(), v <= 0xffff) << v;
    EXPECT_EQ(as32.has_value(), v <= 0xffffffffu) << v;
    if (as32) {
      EXPECT_EQ(*as32, v);
    }
    // Values with the top bit set become negative here, so the zigzag form is tried on both signs.
    const auto s = static_cast<std::int64_t>(v);
    EXPECT_EQ(*vz_meta::decode_from<std::int64_t>(vz_meta::encode_to_vec(s)), s);
  }
}

}  // namespace
