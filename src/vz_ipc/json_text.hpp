#pragma once
// Writing JSON values into control-socket lines, with identifiers as hex text.
//
// The identifier rule looks at shape alone: an array of exactly 16 or 32 elements that are all
// integers from 0 to 255 (held as integers, not as numbers with a fraction) is an identifier and
// is written as the lower-case hex text of those bytes (32 or 64 characters); every other array
// keeps its length and order, and the rule applies inside it and inside objects.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vz_ipc/line_buffer.hpp"

namespace vz_ipc {

// Reads `v` as an identifier into `bytes`: the number of bytes (16 or 32), or 0 when `v` is not
// one.
std::size_t id_bytes(const nlohmann::json& v, std::uint8_t (&bytes)[32]);

// Appends `v` as compact JSON (members in the value's order, which for nlohmann::json is ascending
// byte order of their names) with every identifier written as hex text. Text that is not UTF-8 is
// written with U+FFFD in its place. The bytes equal those of dump() of the value with its
// identifiers replaced by their hex texts.
void append_hexified(LineBuffer& out, const nlohmann::json& v);
// The same as one string.
std::string hexified_text(const nlohmann::json& v);

// Ready JSON text carried inside a value: a binary value of this subtype is written into a line
// verbatim. Only JsonText makes such values, so their text is what the writer above would make.
constexpr std::uint8_t kJsonTextSubtype = 0x6a;

// Gives the buffer of a ready text (a value JsonText::take made) back after the text has been
// written, for a later JsonText to write into: a large reply then reuses memory that has been
// touched already instead of faulting in fresh pages. A few such buffers are kept; other values,
// and buffers too small or too large to be worth keeping, are simply let go.
void recycle_text(nlohmann::json&& v);

// Compact JSON text written directly from values, without building a nlohmann::json first: for
// replies of many thousand records, whose trees would cost more than the text. The caller writes
// an object's members in ascending byte order of their names (the order the writer above uses),
// so the bytes equal those of append_hexified of the same value built as a tree.
class JsonText {
 public:
  // Writes into a buffer recycle_text kept, if there is one.
  JsonText();
  ~JsonText();
  JsonText(const JsonText&) = delete;
  JsonText& operator=(const JsonText&) = delete;

  JsonText& begin_object();
  JsonText& end_object();
  JsonText& begin_array();
  JsonText& end_array();
  // The next member's name: text JSON writes unchanged (ASCII letters, digits and '_').
  JsonText& key(std::string_view name);

  JsonText& string(std::string_view s);
  JsonText& number(std::uint64_t n);
  JsonText& number(std::int64_t n);
  JsonText& boolean(bool b);
  JsonText& null();
  template <std::size_t N>
  JsonText& id(const std::array<std::uint8_t, N>& bytes) {
    return id_bytes(bytes.data(), N);
  }
  JsonText& strings(const std::vector<std::string>& texts);

  // Room for `bytes` of text in all, so a long text grows without copies.
  void reserve(std::size_t bytes) { out_.reserve(bytes); }
  // The text as a value that append_hexified writes verbatim; the writer is left empty.
  nlohmann::json take();

 private:
  void put(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }
  void put(char c) { out_.push_back(static_cast<std::uint8_t>(c)); }
  void separate();
  JsonText& id_bytes(const std::uint8_t* bytes, std::size_t n);

  std::vector<std::uint8_t> out_;
  // Whether the innermost open object or array has no element yet.
  std::vector<bool> first_;
  // A member's name was just written: its value needs no separator.
  bool after_key_ = false;
  struct Escaper;
  std::unique_ptr<Escaper> escaper_;
};

}  // namespace vz_ipc
