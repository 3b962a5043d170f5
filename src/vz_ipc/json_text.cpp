#include "vz_ipc/json_text.hpp"

#include <memory>
#include <string_view>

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
      case Json::value_t::null:
      case Json::value_t::boolean:
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned:
      case Json::value_t::number_float:
      case Json::value_t::binary:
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

}  // namespace

std::size_t id_bytes(const Json& v, std::uint8_t (&bytes)[32]) {
  if (!v.is_array() || (v.size() != 16 && v.size() != 32)) return 0;
  std::size_t n = 0;
  for (const Json& e : v.get_ref<const Json::array_t&>()) {
    std::uint64_t x;
    if (e.is_number_unsigned()) {
      x = e.get_ref<const Json::number_unsigned_t&>();
    } else if (e.is_number_integer() && e.get_ref<const Json::number_integer_t&>() >= 0) {
      // Values built in memory from signed integers are held as signed.
      x = static_cast<std::uint64_t>(e.get_ref<const Json::number_integer_t&>());
    } else {
      return 0;
    }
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

}  // namespace vz_ipc
