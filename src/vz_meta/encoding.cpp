#include "vz_meta/encoding.hpp"

#include <cstring>

namespace vz_meta {

std::string_view to_string(DecodeError e) {
  switch (e) {
    case DecodeError::EndOfInput: return "end of input";
    case DecodeError::BadVarint: return "bad varint";
    case DecodeError::BadBool: return "bad bool";
    case DecodeError::BadOption: return "bad option";
    case DecodeError::BadUtf8: return "bad UTF-8";
    case DecodeError::UnknownVariant: return "unknown variant";
    case DecodeError::TooLarge: return "value too large";
  }
  return "unknown decoding error";
}

namespace {

// The byte ranges of well-formed UTF-8 sequences after their lead byte: the second byte's range
// depends on the lead (it excludes overlong forms, surrogates and code points above U+10FFFF); any
// further bytes are plain continuation bytes 80..BF.
struct LeadRule {
  std::size_t length;  // 0: not a valid lead byte
  std::uint8_t second_lo;
  std::uint8_t second_hi;
};

LeadRule lead_rule(std::uint8_t c) {
  if (c >= 0xC2 && c <= 0xDF) return {2, 0x80, 0xBF};
  if (c == 0xE0) return {3, 0xA0, 0xBF};  // no overlong 3-byte forms
  if (c == 0xED) return {3, 0x80, 0x9F};  // no surrogates
  if (c >= 0xE1 && c <= 0xEF) return {3, 0x80, 0xBF};
  if (c == 0xF0) return {4, 0x90, 0xBF};  // no overlong 4-byte forms
  if (c >= 0xF1 && c <= 0xF3) return {4, 0x80, 0xBF};
  if (c == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
  return {0, 0, 0};                       // continuation bytes, C0, C1, F5..FF
}

}  // namespace

bool valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // Most names and texts are ASCII: skip it eight bytes at a time.
    if (n - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const LeadRule rule = lead_rule(p[i]);
    if (rule.length == 0 || n - i < rule.length) return false;
    if (p[i + 1] < rule.second_lo || p[i + 1] > rule.second_hi) return false;
    for (std::size_t k = 2; k < rule.length; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
    }
    i += rule.length;
  }
  return true;
}

// ---- Encoder ----

void Encoder::varint(std::uint64_t v) {
  std::uint8_t tmp[10];
  std::size_t n = 0;
  while (v >= 0x80) {
    tmp[n++] = static_cast<std::uint8_t>(v) | 0x80;
    v >>= 7;
  }
  tmp[n++] = static_cast<std::uint8_t>(v);
  buf_.insert(buf_.end(), tmp, tmp + n);
}

void Encoder::i64(std::int64_t v) {
  // The arithmetic shift spreads the sign bit over all 64 bits.
  varint((static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63));
}

void Encoder::bytes(std::span<const std::uint8_t> bytes) {
  count(bytes.size());
  raw(bytes);
}

void Encoder::text(std::string_view text) {
  // A text that no reader could decode must never be signed, stored or sent: whoever built it
  // skipped the validation of outside input.
  if (!valid_utf8(text)) vz::fatal("encoding a text that is not UTF-8");
  count(text.size());
  buf_.insert(buf_.end(), text.begin(), text.end());
}

// ---- Decoder ----

DecodeResult<std::uint64_t> Decoder::varint(int max_bytes, std::uint8_t last_max) {
  std::uint64_t value = 0;
  for (int i = 0; i < max_bytes; ++i) {
    if (pos_ == in_.size()) return vz::unexpected(DecodeError::EndOfInput);
    const std::uint8_t b = in_[pos_++];
    // `last_max` is below 0x80, so this also refuses a continuation bit in the last position.
    if (i == max_bytes - 1 && b > last_max) return vz::unexpected(DecodeError::BadVarint);
    value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return value;
  }
  return vz::unexpected(DecodeError::BadVarint);  // not reached: the last byte ends or fails
}

DecodeResult<std::uint8_t> Decoder::u8() {
  if (pos_ == in_.size()) return vz::unexpected(DecodeError::EndOfInput);
  return in_[pos_++];
}

DecodeResult<bool> Decoder::boolean() {
  VZ_TRY_ASSIGN(std::uint8_t b, u8());
  if (b > 1) return vz::unexpected(DecodeError::BadBool);
  return b == 1;
}

DecodeResult<bool> Decoder::option_tag() {
  VZ_TRY_ASSIGN(std::uint8_t b, u8());
  if (b > 1) return vz::unexpected(DecodeError::BadOption);
  return b == 1;
}

DecodeResult<std::uint16_t> Decoder::u16() {
  VZ_TRY_ASSIGN(std::uint64_t v, varint(3, 0x03));
  return static_cast<std::uint16_t>(v);
}

DecodeResult<std::uint32_t> Decoder::u32() {
  VZ_TRY_ASSIGN(std::uint64_t v, varint(5, 0x0F));
  return static_cast<std::uint32_t>(v);
}

DecodeResult<std::uint64_t> Decoder::u64() { return varint(10, 0x01); }

DecodeResult<std::int64_t> Decoder::i64() {
  VZ_TRY_ASSIGN(std::uint64_t u, u64());
  return static_cast<std::int64_t>((u >> 1) ^ (0 - (u & 1)));
}

DecodeResult<std::size_t> Decoder::count() {
  VZ_TRY_ASSIGN(std::uint64_t n, u64());
  // Every element of a text, byte string or sequence takes at least one byte, so a count beyond
  // the input can only end in end of input. Failing now keeps a forged count from costing memory
  // or time.
  if (n > remaining()) return vz::unexpected(DecodeError::EndOfInput);
  return static_cast<std::size_t>(n);
}

DecodeResult<std::uint32_t> Decoder::variant(std::uint32_t variant_count) {
  VZ_TRY_ASSIGN(std::uint32_t index, u32());
  if (index >= variant_count) return vz::unexpected(DecodeError::UnknownVariant);
  return index;
}

DecodeResult<std::span<const std::uint8_t>> Decoder::raw(std::size_t n) {
  if (n > remaining()) return vz::unexpected(DecodeError::EndOfInput);
  auto view = in_.subspan(pos_, n);
  pos_ += n;
  return view;
}

DecodeResult<void> Decoder::charge(std::size_t n, std::size_t each) {
  if (each != 0 && n > budget_ / each) return vz::unexpected(DecodeError::TooLarge);
  budget_ -= n * each;
  return {};
}

DecodeResult<std::vector<std::uint8_t>> Decoder::bytes() {
  VZ_TRY_ASSIGN(std::size_t n, count());
  VZ_TRY(charge(n, 1));
  VZ_TRY_ASSIGN(auto view, raw(n));
  return std::vector<std::uint8_t>(view.begin(), view.end());
}

DecodeResult<std::string> Decoder::text() {
  VZ_TRY_ASSIGN(std::size_t n, count());
  VZ_TRY(charge(n, 1));
  VZ_TRY_ASSIGN(auto view, raw(n));
  std::string_view s(reinterpret_cast<const char*>(view.data()), view.size());
  if (!valid_utf8(s)) return vz::unexpected(DecodeError::BadUtf8);
  return std::string(s);
}

}  // namespace vz_meta
