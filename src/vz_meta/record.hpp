#pragma once
// Declaring the encoding of records and of enumerations with fields, so that each type states its
// fields once, in their encoded order.
//
//   struct Grant {
//     Id16 container; Id32 device;
//     VZ_META_RECORD(Grant, container, device)
//   };
//   struct Content {
//     struct Refs {...}; struct Indirect {...};
//     std::variant<Refs, Indirect> value;   // variant index = encoded index
//     VZ_META_VARIANT(Content)
//   };
//
// A record is its fields in order; an enumeration is the index of its alternative as a u32 varint,
// then that alternative's fields. Both get equality and the member encode/decode that Encoder::put
// and Decoder::get use.
#include <cstddef>
#include <cstdint>
#include <tuple>
#include <utility>
#include <variant>

#include "vz/result.hpp"
#include "vz_meta/encoding.hpp"

namespace vz_meta::detail {

template <class Tuple>
void encode_fields(Encoder& e, const Tuple& fields) {
  std::apply([&e](const auto&... f) { (e.put(f), ...); }, fields);
}

// Reads every field of a default-constructed T in order; stops at the first error.
template <class T>
DecodeResult<T> decode_record(Decoder& d) {
  T out{};
  DecodeResult<void> status;
  std::apply([&](auto&... f) { static_cast<void>(((status = d.read(f), status.has_value()) && ...)); },
             out.fields());
  if (!status.has_value()) return vz::unexpected(status.error());
  return out;
}

template <class V>
void encode_variant(Encoder& e, const V& v) {
  e.variant(static_cast<std::uint32_t>(v.index()));
  std::visit([&e](const auto& alt) { e.put(alt); }, v);
}

template <class V, std::size_t I>
DecodeResult<V> decode_alternative(Decoder& d) {
  using Alt = std::variant_alternative_t<I, V>;
  VZ_TRY_ASSIGN(Alt alt, d.get<Alt>());
  return V(std::in_place_index<I>, std::move(alt));
}

template <class V, std::size_t... I>
DecodeResult<V> decode_variant_at(Decoder& d, std::uint32_t index, std::index_sequence<I...>) {
  using Fn = DecodeResult<V> (*)(Decoder&);
  static constexpr Fn kTable[] = {&decode_alternative<V, I>...};
  return kTable[index](d);
}

template <class V>
DecodeResult<V> decode_variant(Decoder& d) {
  constexpr std::size_t n = std::variant_size_v<V>;
  VZ_TRY_ASSIGN(std::uint32_t index, d.variant(static_cast<std::uint32_t>(n)));
  return decode_variant_at<V>(d, index, std::make_index_sequence<n>{});
}

}  // namespace vz_meta::detail

// Inside a record type: the list of its fields in encoded order, equality, encode and decode.
// An alternative without fields is `VZ_META_RECORD(Type)`.
#define VZ_META_RECORD(Type, ...)                                                                       \
  auto fields() { return std::tie(__VA_ARGS__); }                                                       \
  auto fields() const { return std::tie(__VA_ARGS__); }                                                 \
  friend bool operator==(const Type&, const Type&) = default;                                           \
  void encode(::vz_meta::Encoder& e) const { ::vz_meta::detail::encode_fields(e, fields()); }          \
  static ::vz_meta::DecodeResult<Type> decode(::vz_meta::Decoder& d) {                                  \
    return ::vz_meta::detail::decode_record<Type>(d);                                                   \
  }

// Inside an enumeration type holding `std::variant<...> value`: equality, encode and decode.
#define VZ_META_VARIANT(Type)                                                                           \
  friend bool operator==(const Type&, const Type&) = default;                                           \
  std::size_t index() const { return value.index(); }                                                   \
  template <class Alt>                                                                                  \
  const Alt* get_if() const {                                                                           \
    return std::get_if<Alt>(&value);                                                                    \
  }                                                                                                     \
  template <class Alt>                                                                                  \
  Alt* get_if() {                                                                                       \
    return std::get_if<Alt>(&value);                                                                    \
  }                                                                                                     \
  void encode(::vz_meta::Encoder& e) const { ::vz_meta::detail::encode_variant(e, value); }            \
  static ::vz_meta::DecodeResult<Type> decode(::vz_meta::Decoder& d) {                                  \
    VZ_TRY_ASSIGN(auto v, ::vz_meta::detail::decode_variant<decltype(value)>(d));                       \
    return Type{std::move(v)};                                                                          \
  }
