#include "vz_net/ticket.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "vz/fatal.hpp"
#include "vz/platform/zero.hpp"
#include "vz_crypto/contexts.hpp"
#include "vz_crypto/hash.hpp"
#include "vz_crypto/util.hpp"

namespace vz_net {
namespace {

constexpr char kBase32Alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";

// The value of an upper-case base32 digit; -1 for anything else, "=" included.
int base32_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

// A std::string holding part of a secret, wiped when it goes.
struct WipedText {
  std::string text;
  ~WipedText() { vz::secure_zero(text.data(), text.size()); }
};

// Appends the upper-case form of code point `c` when it is made only of ASCII characters; false
// when it has any other character (no ticket digit can come of it).
bool append_upper_ascii(UChar32 c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
    return true;
  }
  // Full case mapping, language-independent: a few letters such as U+017F (long s) turn into
  // ASCII letters, as they do in any Unicode-aware upper-casing.
  UChar in[2];
  int32_t in_len = 0;
  U16_APPEND_UNSAFE(in, in_len, c);
  UChar upper[8];
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = u_strToUpper(upper, 8, in, in_len, "", &err);
  if (U_FAILURE(err) || n > 8) return false;
  for (int32_t i = 0; i < n; ++i) {
    if (upper[i] >= 0x80) return false;
    out.push_back(static_cast<char>(upper[i]));
  }
  return true;
}

// Writes the text to `out` without any white space (the Unicode White_Space characters), in upper
// case. False for invalid UTF-8 or a character that cannot become a base32 digit.
bool normalise_ticket_text(std::string_view text, std::string& out) {
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto len = static_cast<int32_t>(text.size());
  if (static_cast<std::size_t>(len) != text.size()) return false;
  int32_t i = 0;
  while (i < len) {
    UChar32 c;
    U8_NEXT(s, i, len, c);
    if (c < 0) return false;
    if (u_isUWhiteSpace(c)) continue;
    if (!append_upper_ascii(c, out)) return false;
  }
  return true;
}

}  // namespace

std::string base32_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kBase32Alphabet[(acc >> bits) & 31]);
    }
    acc &= (1u << bits) - 1;
  }
  // The last digit carries the remaining bits at its top, zero below.
  if (bits > 0) out.push_back(kBase32Alphabet[(acc << (5 - bits)) & 31]);
  return out;
}

std::optional<std::vector<std::uint8_t>> base32_decode(std::string_view text) {
  // 8 digits make 5 bytes; a last group of 2, 4, 5 or 7 digits makes 1, 2, 3 or 4 bytes.
  const std::size_t rem = text.size() % 8;
  if (rem == 1 || rem == 3 || rem == 6) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 5 / 8);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = base32_value(c);
    if (v < 0) {
      vz::secure_zero(out.data(), out.size());
      return std::nullopt;
    }
    acc = (acc << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
    acc &= (1u << bits) - 1;
  }
  // What is left (fewer than 8 bits) is padding inside the last digit and must be zero.
  if (acc != 0) {
    vz::secure_zero(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

void Ticket::encode(vz_meta::Encoder& enc) const {
  enc.u8(version);
  enc.raw(zarn_id);
  enc.raw(inviter);
  enc.raw(secret.span());
  enc.put(hints);
}

vz_meta::DecodeResult<Ticket> Ticket::decode(vz_meta::Decoder& dec) {
  Ticket t;
  VZ_TRY_ASSIGN(t.version, dec.u8());
  VZ_TRY_ASSIGN(t.zarn_id, dec.fixed<32>());
  VZ_TRY_ASSIGN(t.inviter, dec.fixed<32>());
  VZ_TRY_ASSIGN(auto secret, dec.raw(kInviteSecretBytes));
  t.secret = InviteSecret(secret.first<kInviteSecretBytes>());
  VZ_TRY(dec.read(t.hints));
  return t;
}

std::string Ticket::encode() const {
  for (const auto& h : hints)
    if (!vz_meta::valid_utf8(h)) vz::fatal("ticket serialises");
  vz::SecretBytes record(vz_meta::encode_to_vec(*this));
  return base32_encode(record.span());
}

vz::Result<Ticket, NetError> Ticket::decode(std::string_view text) {
  const auto invalid = [] { return vz::unexpected(NetError::invalid_ticket()); };
  WipedText digits;
  if (!normalise_ticket_text(text, digits.text)) return invalid();
  auto bytes = base32_decode(digits.text);
  if (!bytes) return invalid();
  vz::SecretBytes record(std::move(*bytes));
  auto ticket = vz_meta::decode_from<Ticket>(record.span());
  if (!ticket || ticket->version != kTicketVersion) return invalid();
  return std::move(ticket).value();
}

vz_meta::Id32 join_proof(std::span<const std::uint8_t, kInviteSecretBytes> secret, const vz_meta::Id32& zarn_id,
                         const vz_meta::Id32& inviter, const vz_meta::Id32& joiner, const vz_meta::Id32& joiner_kx_pk) {
  vz::Secret<32> key;
  for (std::size_t i = 0; i < kInviteSecretBytes; ++i) key.data()[i] = secret[i];
  // The rest of the key stays zero.

  const auto label = vz_crypto::kJoinProofLabel.bytes();
  std::array<std::uint8_t, 17 + 4 * 32> input{};
  static_assert(input.size() == 145);
  auto at = std::copy(label.begin(), label.end(), input.begin());
  at = std::copy(zarn_id.begin(), zarn_id.end(), at);
  at = std::copy(inviter.begin(), inviter.end(), at);
  at = std::copy(joiner.begin(), joiner.end(), at);
  std::copy(joiner_kx_pk.begin(), joiner_kx_pk.end(), at);

  vz_meta::Id32 proof{};
  vz_crypto::blake3_keyed(key, input, proof);
  return proof;
}

bool join_proof_matches(const vz_meta::Id32& expected, std::span<const std::uint8_t> received) {
  return vz_crypto::ct_eq(expected, received);
}

std::string verification_code(const vz_meta::Id32& inviter, const vz_meta::Id32& joiner,
                              const vz_meta::Id32& joiner_kx_pk) {
  std::array<std::uint8_t, 96> input{};
  auto at = std::copy(inviter.begin(), inviter.end(), input.begin());
  at = std::copy(joiner.begin(), joiner.end(), at);
  std::copy(joiner_kx_pk.begin(), joiner_kx_pk.end(), at);
  const vz_crypto::Hash h = vz_crypto::blake3(input);
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | h[static_cast<std::size_t>(i)];
  char out[7];
  std::snprintf(out, sizeof out, "%06u", static_cast<unsigned>(v % 1000000));
  return std::string(out, 6);
}

}  // namespace vz_net
