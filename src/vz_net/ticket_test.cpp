// Invite tickets (text form, strict reading, damaged texts), the join proof and the verification code.
#include "vz_net/ticket.hpp"

#include <gtest/gtest.h>

#include <random>

#include "vz/hex.hpp"
#include "vz_crypto/hash.hpp"

namespace vz_net {
namespace {

using vz_meta::Id32;

// Fills each field with one repeated byte. Callers give different fields different values, so a
// field written in the wrong place changes the result.
template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t v) {
  std::array<std::uint8_t, N> a;
  a.fill(v);
  return a;
}

// Gives the same field values as text_of_record, which lets the tests compare the two. A value
// changed here must be changed there too.
Ticket make_ticket(std::vector<std::string> hints = {}) {
  Ticket t;
  t.zarn_id = filled<32>(0xA1);
  t.inviter = filled<32>(0xB2);
  std::array<std::uint8_t, 16> s;
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(0xC0 + i);
  t.secret = InviteSecret(std::move(s));
  t.hints = std::move(hints);
  return t;
}

// The base32 text of a record written field by field, for texts the encoder would never make.
std::string text_of_record(std::uint8_t version, std::size_t drop_tail = 0, std::vector<std::uint8_t> extra = {}) {
  // The full record is 1 + 32 + 32 + 16 + 1 = 82 bytes.
  std::vector<std::uint8_t> rec{version};
  rec.insert(rec.end(), 32, 0xA1);
  rec.insert(rec.end(), 32, 0xB2);
  for (std::uint8_t i = 0; i < 16; ++i) rec.push_back(static_cast<std::uint8_t>(0xC0 + i));
  rec.push_back(0);  // no hints
  // The tail is cut before `extra` goes on, so a drop of 1 removes the zero hints count and
  // `extra` can supply another. `drop_tail` must not exceed the 82 bytes, or the subtraction wraps
  // round.
  rec.resize(rec.size() - drop_tail);
  rec.insert(rec.end(), extra.begin(), extra.end());
  return base32_encode(rec);
}

// The encoder writes lower case and the decoder takes only upper case, so each text is upper-cased
// before it is read back.
TEST(Base32, Rfc4648Vectors) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},           {"f", "my"},           {"fo", "mzxq"},           {"foo", "mzxw6"},
      {"foob", "mzxw6yq"}, {"fooba", "mzxw6ytb"}, {"foobar", "mzxw6ytboi"},
  };
  for (const auto& [plain, text] : vectors) {
    SCOPED_TRACE(plain);
    const std::vector<std::uint8_t> bytes(plain.begin(), plain.end());
    EXPECT_EQ(base32_encode(bytes), text);
    std::string upper = text;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(base32_decode(upper), bytes);
    if (!text.empty()) {
      // "MY=" already fails on its length of 3, while "MZXQ=" has a permitted length of 5 and
      // fails on the character itself.
      EXPECT_FALSE(base32_decode(upper + "="));
    }
  }
  // Strictness: lower case is the caller's business, padding, bad lengths and stray bits are not.
  for (const char* bad : {"my======", "m", "mzx", "mzxw6y", "MZ", "MB", "MZXR", "MZXW7", "MZXW6YR", "M1", "M8", "M="}) {
    SCOPED_TRACE(bad);
    // "MZ" is 01100 11001: eight bits make the byte 0x66 and the 01 left over is refused. "MY"
    // ends in 11000, leaves 00 and is the valid text of "f".
    EXPECT_FALSE(base32_decode(bad));
  }
}

TEST(Ticket, TextFormAndRoundTrip) {
  const Ticket t = make_ticket();
  const std::string text = t.encode();
  EXPECT_EQ(vz_meta::encode_to_vec(t).size(), 82u);
  // 82 bytes are 656 bits, and 132 digits of 5 bits hold 660.
  EXPECT_EQ(text.size(), 132u);
  EXPECT_EQ(text.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos);
  // Checks field order and widths against bytes laid out by hand; a round trip alone would not
  // notice an encoder and decoder that changed together.
  EXPECT_EQ(text, text_of_record(1));

  auto back = Ticket::decode(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);

  const Ticket with_hints = make_ticket({"192.0.2.7:4000", "[2001:db8::1]:4001"});
  auto back_hints = Ticket::decode(with_hints.encode());
  ASSERT_TRUE(back_hints);
  EXPECT_EQ(*back_hints, with_hints);
  EXPECT_EQ(back_hints->hints[1], "[2001:db8::1]:4001");
}

// Decoding drops white space before it looks at the length, so the added characters don't count
// towards the base32 length rule.
TEST(Ticket, PastedFormsDecodeToTheSameTicket) {
  const Ticket t = make_ticket({"10.0.0.2:7000"});
  const std::string text = t.encode();
  std::string upper = text;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string grouped = "  \t";
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Puts a space after every fourth digit and a line break after every 32nd, with nothing before
    // the first digit.
    if (i && i % 4 == 0) grouped += (i % 32 == 0) ? "\r\n" : " ";
    grouped += text[i];
  }
  grouped += "\n\n";
  std::string unicode_spaces = text;
  // Inserts from the highest offset down, so that each offset still counts characters of the
  // unchanged text.
  unicode_spaces.insert(40, "\xE3\x80\x80");  // U+3000 ideographic space
  unicode_spaces.insert(10, "\xC2\xA0");      // U+00A0 no-break space
  unicode_spaces.insert(0, "\xE2\x80\xA8");   // U+2028 line separator
  std::string mixed_case = text;
  for (std::size_t i = 0; i < mixed_case.size(); i += 3)
    mixed_case[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed_case[i])));

  // Upper-casing is Unicode's: U+017F (long s) and U+0131 (dotless i) become S and I.
  std::string unicode_letters = text;
  const auto s_at = unicode_letters.find('s');
  const auto i_at = unicode_letters.find('i');
  ASSERT_NE(s_at, std::string::npos);
  ASSERT_NE(i_at, std::string::npos);
  // Each replacement puts two bytes in place of one. The later letter goes first, because
  // replacing the earlier one would shift the other's position.
  unicode_letters.replace(std::max(s_at, i_at), 1, s_at > i_at ? "\xC5\xBF" : "\xC4\xB1");
  unicode_letters.replace(std::min(s_at, i_at), 1, s_at < i_at ? "\xC5\xBF" : "\xC4\xB1");

  for (const std::string& form : {upper, grouped, unicode_spaces, mixed_case, unicode_letters}) {
    SCOPED_TRACE(form);
    auto back = Ticket::decode(form);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, t);
  }
}

TEST(Ticket, ExtraBytesAfterTheRecordAreAccepted) {
  // The three extra bytes make 85, which is 136 digits and a valid base32 length, so the text
  // reaches the record decoder. That stops after the hints count.
  auto back = Ticket::decode(text_of_record(1, 0, {0x01, 0x02, 0x03}));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, make_ticket());
}

// The rows fail at different stages: reading the characters, base32, the record's fields or the
// version. The caller sees the same error for all of them. Empty text is valid base32 for zero
// bytes and fails only when the record's version is read.
TEST(Ticket, DefectiveTextsAreInvalidTickets) {
  const std::string good = make_ticket().encode();
  // 82 bytes leave 4 unused bits in the last digit: 'q' (16) sets one of them.
  std::string stray_bits = good;
  stray_bits.back() = 'q';
  struct Case {
    const char* name;
    std::string text;
  };
  // The good text has 132 digits. Cutting it to 129, 131 or 126 leaves 1, 3 or 6 modulo 8, while
  // one added "=" gives 133, a permitted length, so that row tests the character. The rows that
  // drop one record byte replace the hints count with their own bytes.
  const Case cases[] = {
      {"empty", ""},
      {"only white space", " \n\t "},
      {"padding", good + "===="},
      {"one padding character", good + "="},
      {"length 1 mod 8", good.substr(0, 129)},
      {"length 3 mod 8", good.substr(0, 131)},
      {"length 6 mod 8", good.substr(0, 126)},
      {"stray bits", stray_bits},
      {"digit 1", "1" + good.substr(1)},
      {"digit 8", good.substr(0, 131) + "8"},
      {"punctuation", good.substr(0, 60) + "-" + good.substr(61)},
      {"non-ASCII letter", good.substr(0, 131) + "\xC3\xA9"},
      {"invalid UTF-8", good.substr(0, 131) + "\xFF"},
      {"embedded NUL", good.substr(0, 60) + std::string(1, '\0') + good.substr(61)},
      {"version 2", text_of_record(2)},
      {"version 0", text_of_record(0)},
      {"short record", text_of_record(1, 1)},
      {"hints count beyond the input", text_of_record(1, 1, {0x05, 0x01, 'x'})},
      {"hint not UTF-8", text_of_record(1, 1, {0x01, 0x01, 0xFF})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Ticket::decode(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), NetError::invalid_ticket());
    EXPECT_EQ(r.error().to_string(), "invalid ticket");
  }
}

TEST(Ticket, RandomAndMutatedTextsFailCleanly) {
  // A fixed seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  const std::string good = make_ticket({"127.0.0.1:4000"}).encode();
  // Characters are picked byte by byte, so the two bytes of the accented letter usually land apart
  // and make invalid UTF-8.
  const std::string chars = "abcdefghijklmnopqrstuvwxyz234567ABCXYZ=01 \n\t-\xC3\xA9\xFF";
  int accepted = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    // One text in three is random, with up to 199 characters; the others are the good text with
    // one to three edits, which get further into the decoder.
    if (i % 3 == 0) {
      text.resize(rng() % 200);
      for (auto& c : text) c = chars[rng() % chars.size()];
    } else {
      text = good;
      const int edits = 1 + static_cast<int>(rng() % 3);
      for (int e = 0; e < edits && !text.empty(); ++e) {
        const std::size_t at = rng() % text.size();
        switch (rng() % 3) {
          case 0: text[at] = chars[rng() % chars.size()]; break;
          case 1: text.erase(at, 1); break;
          default: text.insert(at, 1, chars[rng() % chars.size()]);
        }
      }
    }
    auto r = Ticket::decode(text);
    if (!r) {
      EXPECT_EQ(r.error(), NetError::invalid_ticket());
      continue;
    }
    ++accepted;
    // Whatever is accepted is a well-formed ticket that survives its own text form.
    EXPECT_EQ(r->version, kTicketVersion);
    // Encoding calls vz::fatal on a hint that is not valid UTF-8, so this also checks that
    // decoding lets no such hint through. Tickets are compared rather than texts, since an
    // accepted text may hold white space or trailing bytes that encoding does not reproduce.
    auto again = Ticket::decode(r->encode());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *r);
  }
  EXPECT_GT(accepted, 0);  // white-space insertions and same-value edits still decode
}

// ---- join proof ----

struct ProofInputs {
  // Every input has its own fill value, so exchanging any two of them changes the hashed bytes or
  // the key.
  std::array<std::uint8_t, 16> secret = filled<16>(0x01);
  Id32 zarn = filled<32>(0x02);
  Id32 inviter = filled<32>(0x03);
  Id32 joiner = filled<32>(0x04);
  Id32 joiner_kx = filled<32>(0x05);
  Id32 proof() const { return join_proof(secret, zarn, inviter, joiner, joiner_kx); }
};

TEST(JoinProof, KnownValueAndEveryInputCounts) {
  const ProofInputs base;
  // The value pins the construction (key = secret then 16 zero bytes; label, zarn, inviter,
  // joiner, joiner key as the hashed input); both sides of a join must compute it alike.
  EXPECT_EQ(vz::to_hex(base.proof()), "f29873fcdcf8dad7e332b94232876be0afe011a0055b372c234057ae9137b50d");

  // One copy per input, each with a single bit changed, at the first, last or an inner byte.
  std::vector<ProofInputs> changed(5, base);
  changed[0].secret[15] ^= 1;
  changed[1].zarn[0] ^= 1;
  changed[2].inviter[31] ^= 1;
  changed[3].joiner[7] ^= 1;
  changed[4].joiner_kx[0] ^= 0x80;
  // Swapping the two device ids must not give the same proof either.
  ProofInputs swapped = base;
  std::swap(swapped.inviter, swapped.joiner);
  changed.push_back(swapped);
  for (std::size_t i = 0; i < changed.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(changed[i].proof(), base.proof());
  }
}

// Tries a difference in the first, an inner and the last byte.
TEST(JoinProof, ComparisonNeedsEveryByte) {
  const Id32 expected = ProofInputs{}.proof();
  EXPECT_TRUE(join_proof_matches(expected, expected));
  for (std::size_t i : {0u, 13u, 31u}) {
    Id32 other = expected;
    other[i] ^= 0x40;
    EXPECT_FALSE(join_proof_matches(expected, other));
  }
  // The first 31 bytes are equal here, so only the length can make the comparison fail.
  EXPECT_FALSE(join_proof_matches(expected, std::span<const std::uint8_t>(expected.data(), 31)));
  EXPECT_FALSE(join_proof_matches(expected, {}));
}

// ---- verification code ----

TEST(VerificationCode, KnownValueAndSixDigits) {
  const Id32 inviter = filled<32>(0x03), joiner = filled<32>(0x04), kx = filled<32>(0x05);
  EXPECT_EQ(verification_code(inviter, joiner, kx), "244683");
  // Both devices compute it from the same three values.
  EXPECT_EQ(verification_code(inviter, joiner, kx), verification_code(inviter, joiner, kx));
  // The order of the ids counts: a device that put itself first regardless of its role would show
  // another code.
  EXPECT_NE(verification_code(joiner, inviter, kx), verification_code(inviter, joiner, kx));

  // Small values keep their leading zeros: search a fixed sequence of inputs for codes below 100.
  std::mt19937 rng(99);
  // About one code in 10,000 is below 100, so 200,000 tries should bring some 20, and two are
  // enough.
  int small = 0;
  for (int i = 0; i < 200000 && small < 2; ++i) {
    Id32 j;
    for (auto& b : j) b = static_cast<std::uint8_t>(rng());
    const std::string code = verification_code(inviter, j, kx);
    ASSERT_EQ(code.size(), 6u);
    ASSERT_EQ(code.find_first_not_of("0123456789"), std::string::npos);
    if (code.compare(0, 4, "0000") == 0) {
      // Rebuilds the hashed input by hand: inviter at 0, joiner at 32, key at 64.
      std::array<std::uint8_t, 96> in;
      std::copy(inviter.begin(), inviter.end(), in.begin());
      std::copy(j.begin(), j.end(), in.begin() + 32);
      std::copy(kx.begin(), kx.end(), in.begin() + 64);
      const auto h = vz_crypto::blake3(in);
      std::uint64_t v = 0;
      for (int k = 0; k < 8; ++k) v = (v << 8) | h[static_cast<std::size_t>(k)];
      // std::stoul reads base 10 by default, so leading zeros do not make the code octal: "000042"
      // is 42.
      EXPECT_EQ(std::stoul(code), v % 1000000);
      EXPECT_LT(v % 1000000, 100u);
      ++small;
    }
  }
  // Fails if the search ran out, as the checks inside the loop would then not have run often
  // enough.
  EXPECT_EQ(small, 2);
}

}  // namespace
}  // namespace vz_net
