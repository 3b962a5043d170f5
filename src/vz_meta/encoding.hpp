#pragma once
// The compact binary encoding: one byte form for every value this system signs, hashes, stores as a
// blob or sends to a peer. No field names, no type tags, no version: a reader must know the type.
//
//   u8              one byte
//   bool            one byte, 00 or 01
//   u16 / u32 / u64 little-endian base-128 varint: 7 bits per byte, lowest group first, 0x80 set on
//                   every byte but the last. At most 3 / 5 / 10 bytes, and the byte in the last allowed
//                   position is at most 03 / 0F / 01 (so it also has no continuation bit).
//   i64             zigzag, (n << 1) ^ (n >> 63), then as u64
//   count           (of a text, byte string or sequence) as u64
//   [u8; N]         the N bytes as they are, no length
//   text            count of bytes, then the UTF-8 bytes (validated when read)
//   byte string     count, then the bytes
//   sequence        count, then each element
//   record, tuple   the fields in declaration order, nothing around them
//   option          00 when absent; 01 followed by the value when present
//   enumeration     the variant index as a u32 varint, then that variant's fields
//   map             the sequence of its (key, value) pairs in ascending key order
//   boxed value     the value itself
//
// Memory: a count is checked against the bytes left before anything is allocated, and what one
// decoder builds is bounded as a whole: the elements of every sequence, map and box times their
// in-memory size, and the bytes of every text and byte string, count against kMaxDecodedBytes. A
// well-formed value past that bound (an 8 MiB frame of empty elements, each taking tens of bytes in
// memory) is refused as TooLarge; one decoder reads one message or one stored value.
//
// The encoder writes shortest varints; the decoder also accepts longer ones within the limits, so
// anything that identifies a value (hash, signature, associated data) is computed over a fresh
// encoding of the decoded value, never over bytes as received. Bytes after a complete value are left
// unread and are no error.
//
// Composing: a type with `void encode(Encoder&) const` and `static DecodeResult<T> decode(Decoder&)`
// works with `Encoder::put`, `Decoder::get` / `Decoder::read`, and inside options, sequences, maps,
// pairs and boxes. A type that cannot have members specialises `Codec<T>` instead; a fieldless
// enumeration declares its number of variants in `kVariantCount<E>`.
#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vz/result.hpp"

namespace vz_meta {

// Why bytes could not be read as the expected type. Callers turn any of these into their own error;
// the kinds serve diagnostics.
enum class [[nodiscard]] DecodeError {
  EndOfInput,      // the input ended before the value was complete
  BadVarint,       // longer than its width allows, or its last allowed byte above the limit
  BadBool,         // a bool byte other than 00 or 01
  BadOption,       // an option's leading byte other than 00 or 01
  BadUtf8,         // a text whose bytes are not valid UTF-8
  UnknownVariant,  // an enumeration index that names no variant
  TooLarge,        // what the value decodes to in memory exceeds Decoder::kMaxDecodedBytes
};

// The fixed display text of a decoding error ("end of input").
std::string_view to_string(DecodeError e);

template <class T>
using DecodeResult = vz::Result<T, DecodeError>;

// Strict UTF-8: no overlong forms, no surrogates (U+D800..U+DFFF), nothing above U+10FFFF, no
// truncated or stray continuation bytes.
bool valid_utf8(std::string_view text);

// How a type is written and read. Defined below for the primitive and standard types and for every
// type with member `encode` / static `decode`; specialise it for a type that cannot have members.
template <class T>
struct Codec;

// The number of variants of a fieldless enumeration whose enumerators are 0, 1, ... in declaration
// order. Declaring it makes the enumeration encodable:
//   template <> inline constexpr std::uint32_t vz_meta::kVariantCount<Role> = 2;
template <class E>
inline constexpr std::uint32_t kVariantCount = 0;

// Appends encodings to a growable buffer it owns. Encoding cannot fail for a well-formed in-memory
// value; a text that is not UTF-8 is a program error and stops the process.
class Encoder {
 public:
  Encoder() = default;
  // Continues `buffer`: encodings are appended after the bytes it already holds.
  explicit Encoder(std::vector<std::uint8_t> buffer) : buf_(std::move(buffer)) {}

  void u8(std::uint8_t v) { buf_.push_back(v); }
  void boolean(bool v) { buf_.push_back(v ? 1 : 0); }
  void u16(std::uint16_t v) { varint(v); }
  void u32(std::uint32_t v) { varint(v); }
  void u64(std::uint64_t v) { varint(v); }
  void i64(std::int64_t v);
  // The count before a text, byte string or sequence.
  void count(std::uint64_t n) { varint(n); }
  // The index that starts an enumeration value; the variant's fields follow.
  void variant(std::uint32_t index) { varint(index); }
  // The leading byte of an optional value; the value follows when `present`.
  void option_tag(bool present) { buf_.push_back(present ? 1 : 0); }
  // A fixed-size byte array: the bytes only, no count.
  void raw(std::span<const std::uint8_t> bytes) { buf_.insert(buf_.end(), bytes.begin(), bytes.end()); }
  // A byte string: count, then the bytes.
  void bytes(std::span<const std::uint8_t> bytes);
  // A text: count, then the UTF-8 bytes. Calls vz::fatal when `text` is not valid UTF-8.
  void text(std::string_view text);

  // Any encodable value.
  template <class T>
  void put(const T& value) {
    Codec<T>::encode(*this, value);
  }

  const std::vector<std::uint8_t>& buffer() const { return buf_; }
  std::size_t size() const { return buf_.size(); }
  std::vector<std::uint8_t> take() && { return std::move(buf_); }

 private:
  void varint(std::uint64_t v);

  std::vector<std::uint8_t> buf_;
};

// Reads values from the front of a borrowed byte slice, moving a cursor past each. After an error
// the cursor's position is unspecified: drop the decoder. Nothing is allocated from a count before
// the input is known to hold that many bytes.
class Decoder {
 public:
  // Sequences reserve room for at most this many bytes of elements ahead of reading them.
  static constexpr std::size_t kMaxReserveBytes = 1 << 20;
  // The most one decoder builds in memory, counted as the top of this file says.
  static constexpr std::size_t kMaxDecodedBytes = std::size_t{64} << 20;
  // What one node of a map costs beyond its (key, value) pair: links and allocation overhead.
  static constexpr std::size_t kMapNodeBytes = 48;

  // `max_decoded_bytes` replaces kMaxDecodedBytes for this decoder.
  explicit Decoder(std::span<const std::uint8_t> input, std::size_t max_decoded_bytes = kMaxDecodedBytes)
      : in_(input), budget_(max_decoded_bytes) {}
  // A decoder borrows its input; a temporary would be gone before the first read.
  explicit Decoder(std::vector<std::uint8_t>&&, std::size_t = kMaxDecodedBytes) = delete;

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return in_.size() - pos_; }
  bool at_end() const { return pos_ == in_.size(); }
  // The bytes not read yet.
  std::span<const std::uint8_t> rest() const { return in_.subspan(pos_); }

  DecodeResult<std::uint8_t> u8();
  DecodeResult<bool> boolean();
  DecodeResult<std::uint16_t> u16();
  DecodeResult<std::uint32_t> u32();
  DecodeResult<std::uint64_t> u64();
  DecodeResult<std::int64_t> i64();
  // A count of elements, each of which takes at least one byte: a count beyond the remaining input
  // is end of input right away.
  DecodeResult<std::size_t> count();
  // An enumeration index; UnknownVariant unless it is below `variant_count`.
  DecodeResult<std::uint32_t> variant(std::uint32_t variant_count);
  // The leading byte of an optional value: true when a value follows.
  DecodeResult<bool> option_tag();
  // `n` bytes with no count before them, borrowed from the input.
  DecodeResult<std::span<const std::uint8_t>> raw(std::size_t n);
  template <std::size_t N>
  DecodeResult<std::array<std::uint8_t, N>> fixed();
  // A byte string.
  DecodeResult<std::vector<std::uint8_t>> bytes();
  // A text, validated as strict UTF-8.
  DecodeResult<std::string> text();

  // A sequence whose elements `element(Decoder&) -> DecodeResult<T>` reads.
  template <class T, class F>
  DecodeResult<std::vector<T>> seq(F&& element);

  // Counts `n` things of `each` bytes against what this decoder may still build; TooLarge past
  // kMaxDecodedBytes. Codecs that build containers of their own call it before they fill them.
  DecodeResult<void> charge(std::size_t n, std::size_t each);

  // Any decodable value.
  template <class T>
  DecodeResult<T> get() {
    return Codec<T>::decode(*this);
  }
  // Reads into `out`, the type taken from it: `VZ_TRY(d.read(rec.field));`. `out` is unchanged on
  // error.
  template <class T>
  DecodeResult<void> read(T& out) {
    VZ_TRY_ASSIGN(out, get<T>());
    return {};
  }

 private:
  DecodeResult<std::uint64_t> varint(int max_bytes, std::uint8_t last_max);

  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  std::size_t budget_;
};

// The encoding of one value in a new buffer.
template <class T>
std::vector<std::uint8_t> encode_to_vec(const T& value) {
  Encoder e;
  e.put(value);
  return std::move(e).take();
}

// One value of type T from the front of `bytes`; bytes after it are ignored.
template <class T>
DecodeResult<T> decode_from(std::span<const std::uint8_t> bytes) {
  Decoder d(bytes);
  return d.get<T>();
}

// ---- Decoder templates ----

template <std::size_t N>
DecodeResult<std::array<std::uint8_t, N>> Decoder::fixed() {
  VZ_TRY_ASSIGN(auto view, raw(N));
  std::array<std::uint8_t, N> out;
  std::copy(view.begin(), view.end(), out.begin());
  return out;
}

template <class T, class F>
DecodeResult<std::vector<T>> Decoder::seq(F&& element) {
  VZ_TRY_ASSIGN(std::size_t n, count());
  VZ_TRY(charge(n, sizeof(T)));
  std::vector<T> out;
  // `count` has already checked n against the input; the cap keeps one sequence of large elements
  // from reserving much more memory than its bytes justify.
  out.reserve(std::min(n, kMaxReserveBytes / sizeof(T)));
  for (std::size_t i = 0; i < n; ++i) {
    VZ_TRY_ASSIGN(T item, element(*this));
    out.push_back(std::move(item));
  }
  return out;
}

// ---- Codecs ----

template <class T>
concept HasMemberCodec = requires(const T& v, Encoder& e, Decoder& d) {
  v.encode(e);
  { T::decode(d) } -> std::same_as<DecodeResult<T>>;
};

// Types that carry their own `encode` / `decode`.
template <class T>
struct Codec {
  static_assert(HasMemberCodec<T>,
                "no encoding for this type: give it `void encode(Encoder&) const` and "
                "`static DecodeResult<T> decode(Decoder&)`, or specialise vz_meta::Codec");
  static void encode(Encoder& e, const T& v) { v.encode(e); }
  static DecodeResult<T> decode(Decoder& d) { return T::decode(d); }
};

#define VZ_META_PRIMITIVE_CODEC(Type, method)                                  \
  template <>                                                                  \
  struct Codec<Type> {                                                         \
    static void encode(Encoder& e, Type v) { e.method(v); }                    \
    static DecodeResult<Type> decode(Decoder& d) { return d.method(); }        \
  };

VZ_META_PRIMITIVE_CODEC(std::uint8_t, u8)
VZ_META_PRIMITIVE_CODEC(bool, boolean)
VZ_META_PRIMITIVE_CODEC(std::uint16_t, u16)
VZ_META_PRIMITIVE_CODEC(std::uint32_t, u32)
VZ_META_PRIMITIVE_CODEC(std::uint64_t, u64)
VZ_META_PRIMITIVE_CODEC(std::int64_t, i64)
#undef VZ_META_PRIMITIVE_CODEC

template <>
struct Codec<std::string> {
  static void encode(Encoder& e, const std::string& v) { e.text(v); }
  static DecodeResult<std::string> decode(Decoder& d) { return d.text(); }
};

template <>
struct Codec<std::vector<std::uint8_t>> {
  static void encode(Encoder& e, const std::vector<std::uint8_t>& v) { e.bytes(v); }
  static DecodeResult<std::vector<std::uint8_t>> decode(Decoder& d) { return d.bytes(); }
};

template <std::size_t N>
struct Codec<std::array<std::uint8_t, N>> {
  static void encode(Encoder& e, const std::array<std::uint8_t, N>& v) { e.raw(v); }
  static DecodeResult<std::array<std::uint8_t, N>> decode(Decoder& d) { return d.fixed<N>(); }
};

template <class E>
  requires(std::is_enum_v<E> && (kVariantCount<E> > 0))
struct Codec<E> {
  static void encode(Encoder& e, E v) { e.variant(static_cast<std::uint32_t>(v)); }
  static DecodeResult<E> decode(Decoder& d) {
    VZ_TRY_ASSIGN(std::uint32_t index, d.variant(kVariantCount<E>));
    return static_cast<E>(index);
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static void encode(Encoder& e, const std::optional<T>& v) {
    e.option_tag(v.has_value());
    if (v) e.put<T>(*v);
  }
  static DecodeResult<std::optional<T>> decode(Decoder& d) {
    VZ_TRY_ASSIGN(bool present, d.option_tag());
    if (!present) return std::optional<T>();
    VZ_TRY_ASSIGN(T value, d.get<T>());
    return std::optional<T>(std::move(value));
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static void encode(Encoder& e, const std::vector<T>& v) {
    e.count(v.size());
    for (const T& item : v) e.put<T>(item);
  }
  static DecodeResult<std::vector<T>> decode(Decoder& d) {
    return d.seq<T>([](Decoder& inner) { return inner.get<T>(); });
  }
};

template <class A, class B>
struct Codec<std::pair<A, B>> {
  static void encode(Encoder& e, const std::pair<A, B>& v) {
    e.put<A>(v.first);
    e.put<B>(v.second);
  }
  static DecodeResult<std::pair<A, B>> decode(Decoder& d) {
    VZ_TRY_ASSIGN(A first, d.get<A>());
    VZ_TRY_ASSIGN(B second, d.get<B>());
    return std::pair<A, B>(std::move(first), std::move(second));
  }
};

// A map is its (key, value) pairs in ascending key order. Read back, pairs are taken in the order
// given and a repeated key keeps its last value, so every reader builds the same map from the same
// bytes; a fresh encoding of it is canonical again.
template <class K, class V>
struct Codec<std::map<K, V>> {
  static void encode(Encoder& e, const std::map<K, V>& m) {
    e.count(m.size());
    for (const auto& [k, v] : m) {
      e.put<K>(k);
      e.put<V>(v);
    }
  }
  static DecodeResult<std::map<K, V>> decode(Decoder& d) {
    VZ_TRY_ASSIGN(std::size_t n, d.count());
    VZ_TRY(d.charge(n, sizeof(typename std::map<K, V>::value_type) + Decoder::kMapNodeBytes));
    std::map<K, V> out;
    for (std::size_t i = 0; i < n; ++i) {
      VZ_TRY_ASSIGN(K key, d.get<K>());
      VZ_TRY_ASSIGN(V value, d.get<V>());
      out.insert_or_assign(std::move(key), std::move(value));
    }
    return out;
  }
};

// Boxed values are written as the value itself; an empty box is a program error.
template <class T>
struct Codec<std::unique_ptr<T>> {
  static void encode(Encoder& e, const std::unique_ptr<T>& v) {
    if (!v) vz::fatal("encoding an empty box");
    e.put<T>(*v);
  }
  static DecodeResult<std::unique_ptr<T>> decode(Decoder& d) {
    VZ_TRY(d.charge(1, sizeof(T)));
    VZ_TRY_ASSIGN(T value, d.get<T>());
    return std::make_unique<T>(std::move(value));
  }
};

template <class T>
struct Codec<std::shared_ptr<const T>> {
  static void encode(Encoder& e, const std::shared_ptr<const T>& v) {
    if (!v) vz::fatal("encoding an empty box");
    e.put<T>(*v);
  }
  static DecodeResult<std::shared_ptr<const T>> decode(Decoder& d) {
    VZ_TRY(d.charge(1, sizeof(T)));
    VZ_TRY_ASSIGN(T value, d.get<T>());
    return std::shared_ptr<const T>(std::make_shared<T>(std::move(value)));
  }
};

}  // namespace vz_meta
