/*
 * Turns JSON values into compact text by two routes meant to give the same bytes. One walks a
 * finished nlohmann value recursively into a LineBuffer, writing plain strings and identifiers
 * itself and handing other leaves to nlohmann's serializer. The other, JsonText, appends text
 * straight to a byte vector, which take() wraps as a binary value that the first route puts into a
 * line verbatim. Vectors of written texts pass through a small process-wide store: recycle_text
 * puts them in, the JsonText constructor takes them out.
 */
#include "vz_ipc/json_text.hpp"

#include <charconv>
#include <memory>
#include <string_view>
#include <utility>

#include "vz/guarded.hpp"

namespace vz_ipc {
namespace {

using Json = nlohmann::json;
using Serializer = nlohmann::detail::serializer<Json>;

// Lets nlohmann's serializer write into a LineBuffer.
class LineOutput : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  explicit LineOutput(LineBuffer& out) : out_(out) {}
  void write_character(char c) override { out_.push_back(c); }
  void write_characters(const char* s, std::size_t n) override { out_.append(std::string_view(s, n)); }

 private:
  LineBuffer& out_;
};

constexpr char kHexDigits[] = "0123456789abcdef";

// True for text that JSON writes unchanged: printable ASCII other than the quote and backslash.
bool plain(std::string_view s) {
  // Bytes from 0x80 up fail on either kind of char: where it is signed they are negative and so
  // below 0x20, where it is unsigned they are above 0x7e. Non-ASCII text therefore goes to the
  // serializer, which checks its UTF-8.
  for (char c : s)
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  return true;
}

// Walks a value and writes it; leaves that need escaping or number formatting go to nlohmann's own
// serializer, so the bytes match dump().
class Writer {
 public:
  explicit Writer(LineBuffer& out)
      : out_(out), ser_(std::make_shared<LineOutput>(out), ' ', Json::error_handler_t::replace) {}

  void value(const Json& v) {
    switch (v.type()) {
      case Json::value_t::object:
        object(v.get_ref<const Json::object_t&>());
        return;
      case Json::value_t::array:
        array(v);
        return;
      case Json::value_t::string:
        string(v, v.get_ref<const std::string&>());
        return;
      case Json::value_t::binary:
        if (const auto& b = v.get_binary(); b.has_subtype() && b.subtype() == kJsonTextSubtype) {
          const std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
          // A text of 65536 bytes or more is only referred to, so v must outlive the use of out_;
          // a shorter one is copied in and leaves no such tie.
          if (text.size() >= LineBuffer::kBlockBytes) {
            out_.append_view(text);
          } else {
            out_.append(text);
          }
          return;
        }
        ser_.dump(v, false, false, 0);
        return;
      case Json::value_t::null:
      case Json::value_t::boolean:
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned:
      case Json::value_t::number_float:
      case Json::value_t::discarded:
        ser_.dump(v, false, false, 0);
        return;
    }
  }

 private:
  void object(const Json::object_t& members) {
    out_.push_back('{');
    bool first = true;
    for (const auto& [name, member] : members) {
      if (!first) out_.push_back(',');
      first = false;
      if (plain(name)) {
        quoted(name);
      } else {
        ser_.dump(Json(name), false, false, 0);
      }
      out_.push_back(':');
      value(member);
    }
    out_.push_back('}');
  }

  void array(const Json& v) {
    std::uint8_t bytes[32];
    // id_bytes gives 0 for an array that is no identifier, an empty one included, which then falls
    // through to the bracketed form. The byte 171 (0xab) gives index 10, then 11, and so the
    // characters ab.
    if (std::size_t n = id_bytes(v, bytes)) {
      out_.push_back('"');
      for (std::size_t i = 0; i < n; ++i) {
        out_.push_back(kHexDigits[bytes[i] >> 4]);
        out_.push_back(kHexDigits[bytes[i] & 0x0f]);
      }
      out_.push_back('"');
      return;
    }
    out_.push_back('[');
    bool first = true;
    for (const Json& e : v.get_ref<const Json::array_t&>()) {
      if (!first) out_.push_back(',');
      first = false;
      value(e);
    }
    out_.push_back(']');
  }

  void string(const Json& v, const std::string& s) {
    if (plain(s)) {
      quoted(s);
    } else {
      ser_.dump(v, false, false, 0);
    }
  }

  void quoted(std::string_view s) {
    out_.push_back('"');
    out_.append(s);
    out_.push_back('"');
  }

  LineBuffer& out_;
  Serializer ser_;
};

// Buffers of ready texts already written, kept for later ones: at most kKeptTexts, each of a
// capacity from kMinKeptBytes to kMaxKeptBytes.
constexpr std::size_t kKeptTexts = 4;
constexpr std::size_t kMinKeptBytes = LineBuffer::kBlockBytes;
constexpr std::size_t kMaxKeptBytes = std::size_t{64} << 20;
using KeptTexts = std::vector<std::vector<std::uint8_t>>;

vz::Guarded<KeptTexts>& kept_texts() {
  static vz::Guarded<KeptTexts> kept("kept texts");
  return kept;
}

// An empty buffer, with the capacity of a kept one when there is one.
std::vector<std::uint8_t> reused_text() {
  return kept_texts().with([](KeptTexts& kept) {
    std::vector<std::uint8_t> out;
    if (!kept.empty()) {
      out = std::move(kept.back());
      kept.pop_back();
    }
    return out;
  });
}

}  // namespace

void recycle_text(Json&& v) {
  if (!v.is_binary()) return;
  auto& b = v.get_binary();
  if (!b.has_subtype() || b.subtype() != kJsonTextSubtype) return;
  if (b.capacity() < kMinKeptBytes || b.capacity() > kMaxKeptBytes) return;
  // The cast to the base vector takes the storage without the subtype. The value is then set to
  // null, so the caller is not left with a ready text whose bytes are gone, and clear() drops the
  // length but keeps the capacity.
  std::vector<std::uint8_t> bytes = std::move(static_cast<std::vector<std::uint8_t>&>(b));
  v = nullptr;
  bytes.clear();
  kept_texts().with([&bytes](KeptTexts& kept) {
    if (kept.size() < kKeptTexts) kept.push_back(std::move(bytes));
  });
}

std::size_t id_bytes(const Json& v, std::uint8_t (&bytes)[32]) {
  if (!v.is_array() || (v.size() != 16 && v.size() != 32)) return 0;
  std::size_t n = 0;
  for (const Json& e : v.get_ref<const Json::array_t&>()) {
    std::uint64_t x;
    // The unsigned test comes first because is_number_integer() also holds for unsigned values.
    if (e.is_number_unsigned()) {
      x = e.get_ref<const Json::number_unsigned_t&>();
    } else if (e.is_number_integer() && e.get_ref<const Json::number_integer_t&>() >= 0) {
      // Values built in memory from signed integers are held as signed.
      x = static_cast<std::uint64_t>(e.get_ref<const Json::number_integer_t&>());
    } else {
      return 0;
    }
    // A late misfit leaves earlier elements in bytes: with 256 as the last of 16 elements, 15
    // bytes are filled and the result is still 0, so callers must go by the result alone.
    if (x > 255) return 0;
    bytes[n++] = static_cast<std::uint8_t>(x);
  }
  return n;
}

void append_hexified(LineBuffer& out, const Json& v) { Writer(out).value(v); }

std::string hexified_text(const Json& v) {
  LineBuffer b;
  append_hexified(b, v);
  return b.str();
}

// Strings that need escaping (or hold bytes that are not UTF-8) go through nlohmann's serializer,
// as in the writer above, so the bytes match.
struct JsonText::Escaper {
  // text is declared before ser so that it exists when the adapter takes its reference to it; the
  // object lives behind a unique_ptr, so that reference stays valid.
  Escaper() : ser(nlohmann::detail::output_adapter<char>(text), ' ', Json::error_handler_t::replace) {}
  std::string text;
  Serializer ser;
};

JsonText::JsonText() : out_(reused_text()) {}
// Defined here, where Escaper is complete, because the unique_ptr must be able to delete it.
JsonText::~JsonText() = default;

// Runs before a name, a value or an opening bracket. In {"a":1,"b":2} the name a finds first_ true
// and clears it, the value 1 only clears after_key_, and the name b finds false and writes the
// comma. At the top level first_ is empty and nothing is written.
void JsonText::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;
  if (!first_.back()) put(',');
  first_.back() = false;
}

JsonText& JsonText::begin_object() {
  separate();
  put('{');
  first_.push_back(true);
  return *this;
}

JsonText& JsonText::end_object() {
  put('}');
  // Needs a matching begin call, since first_ must not be empty here. The enclosing level was
  // already marked as non-empty by that call's separate().
  first_.pop_back();
  return *this;
}

JsonText& JsonText::begin_array() {
  separate();
  put('[');
  first_.push_back(true);
  return *this;
}

JsonText& JsonText::end_array() {
  put(']');
  first_.pop_back();
  return *this;
}

JsonText& JsonText::key(std::string_view name) {
  separate();
  put('"');
  put(name);
  put("\":");
  after_key_ = true;
  return *this;
}

JsonText& JsonText::string(std::string_view s) {
  separate();
  if (plain(s)) {
    put('"');
    put(s);
    put('"');
  } else {
    if (!escaper_) escaper_ = std::make_unique<Escaper>();
    escaper_->text.clear();
    escaper_->ser.dump(Json(std::string(s)), false, false, 0);
    put(escaper_->text);
  }
  return *this;
}

JsonText& JsonText::number(std::uint64_t n) {
  separate();
  // Twenty digits is the most a 64-bit number needs; to_chars adds no terminator, so the length
  // comes from the pointer it returns.
  char buf[24];
  put(std::string_view(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, n).ptr - buf)));
  return *this;
}

JsonText& JsonText::number(std::int64_t n) {
  separate();
  char buf[24];
  put(std::string_view(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, n).ptr - buf)));
  return *this;
}

JsonText& JsonText::boolean(bool b) {
  separate();
  put(b ? "true" : "false");
  return *this;
}

JsonText& JsonText::null() {
  separate();
  put("null");
  return *this;
}

JsonText& JsonText::id_bytes(const std::uint8_t* bytes, std::size_t n) {
  separate();
  const std::size_t at = out_.size();
  // Sized once for two digits a byte and two quotes, so 16 bytes add 34 characters. The pointer is
  // taken after the resize because that may move the storage.
  out_.resize(at + 2 * n + 2);
  std::uint8_t* p = out_.data() + at;
  *p++ = '"';
  for (std::size_t i = 0; i < n; ++i) {
    *p++ = static_cast<std::uint8_t>(kHexDigits[bytes[i] >> 4]);
    *p++ = static_cast<std::uint8_t>(kHexDigits[bytes[i] & 0x0f]);
  }
  *p = '"';
  return *this;
}

JsonText& JsonText::strings(const std::vector<std::string>& texts) {
  begin_array();
  for (const std::string& t : texts) string(t);
  return end_array();
}

Json JsonText::take() {
  Json v = Json::binary(std::move(out_), kJsonTextSubtype);
  // A moved-from vector has no specified content, so out_ is reset by hand, as is the nesting
  // state; the writer can then start a new text, though without the old capacity.
  out_ = {};
  first_.clear();
  after_key_ = false;
  return v;
}

}  // namespace vz_ipc
