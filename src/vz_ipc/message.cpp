/*
 * Reads control-socket request lines and writes message lines. read_request first tries two
 * scanners that build no JSON value, a byte-exact one and then a more tolerant one; a miss there
 * is no refusal, and the strict parser behind read_parsed then decides. The scanners must accept
 * only lines the parser reads alike. Writing goes through a LineBuffer, with results and params
 * passed to append_hexified and the other strings to dump(), while append_reply_line puts the same
 * envelope around a result that is already text.
 */
#include "vz_ipc/message.hpp"

#include <charconv>
#include <iterator>
#include <limits>
#include <utility>

#include "vz_ipc/json_strict.hpp"
#include "vz_ipc/json_text.hpp"

namespace vz_ipc {
namespace {

using Json = nlohmann::json;

// The request read from its parsed value (its params are moved out), or nullopt when a required
// member is missing or of another type.
std::optional<Request> from_object(Json& v) {
  auto jsonrpc = v.find("jsonrpc");
  auto id = v.find("id");
  auto method = v.find("method");
  if (jsonrpc == v.end() || id == v.end() || method == v.end()) return std::nullopt;
  // is_number_unsigned() turns away -1, which is held as signed, 1.0, held as a float, and
  // 18446744073709551616, which nlohmann also reads as a float because it does not fit 64 bits.
  if (!jsonrpc->is_string() || !id->is_number_unsigned() || !method->is_string()) return std::nullopt;
  auto params = v.find("params");
  return Request{jsonrpc->get<std::string>(), id->get<std::uint64_t>(), method->get<std::string>(),
                 params == v.end() ? Json(nullptr) : std::move(*params)};
}

std::optional<Request> from_array(Json& v) {
  if (v.size() != 3 && v.size() != 4) return std::nullopt;
  if (!v[0].is_string() || !v[1].is_number_unsigned() || !v[2].is_string()) return std::nullopt;
  return Request{v[0].get<std::string>(), v[1].get<std::uint64_t>(), v[2].get<std::string>(),
                 v.size() == 4 ? std::move(v[3]) : Json(nullptr)};
}

// Reads the plain request shape token by token; any surprise gives up (nullopt) and leaves the
// line to the full parser.
class SimpleScan {
 public:
  explicit SimpleScan(std::string_view line) : p_(line.data()), end_(line.data() + line.size()) {}

  std::optional<RequestView> run() {
    RequestView r;
    bool seen_jsonrpc = false, seen_id = false, seen_method = false, seen_params = false;
    if (!token('{')) return std::nullopt;
    // A seen flag turns a repeated name away, since its branch no longer matches and ok stays
    // false, as it does for an unknown name. After a comma another name must follow, so a trailing
    // comma fails at text().
    do {
      auto name = text();
      if (!name || !token(':')) return std::nullopt;
      bool ok = false;
      if (*name == "id" && !seen_id) {
        ok = seen_id = number(r.id);
      } else if (*name == "method" && !seen_method) {
        ok = seen_method = text(r.method);
      } else if (*name == "jsonrpc" && !seen_jsonrpc) {
        ok = seen_jsonrpc = text(r.jsonrpc);
      } else if (*name == "params" && !seen_params) {
        ok = seen_params = null();
      }
      if (!ok) return std::nullopt;
    } while (token(','));
    if (!token('}') || (skip_white(), p_ != end_)) return std::nullopt;
    if (!seen_jsonrpc || !seen_id || !seen_method) return std::nullopt;
    return r;
  }

 private:
  void skip_white() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  // Consumes `c` after white space.
  bool token(char c) {
    skip_white();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  // A string of printable ASCII without escapes.
  std::optional<std::string_view> text() {
    if (!token('"')) return std::nullopt;
    const char* from = p_;
    while (p_ != end_ && *p_ != '"') {
      const auto c = static_cast<unsigned char>(*p_);
      if (c < 0x20 || c > 0x7e || c == '\\') return std::nullopt;
      ++p_;
    }
    if (p_ == end_) return std::nullopt;
    // The length is taken before p_ steps over the closing quote.
    return std::string_view(from, static_cast<std::size_t>(p_++ - from));
  }
  bool text(std::string_view& out) {
    auto t = text();
    if (t) out = *t;
    return t.has_value();
  }
  // Decimal digits without a leading zero (a lone 0 excepted) that fit 64 bits, followed by
  // neither a fraction nor an exponent (the next token then fails to match).
  bool number(std::uint64_t& out) {
    skip_white();
    const char* from = p_;
    std::uint64_t v = 0;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
      if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<unsigned>(*p_ - '0'), &v))
        return false;
      ++p_;
    }
    const std::size_t n = static_cast<std::size_t>(p_ - from);
    // No digit at all covers -1 and a quoted number; 01 fails by its leading zero. For 1.0 this
    // returns true with 1, and the caller then finds neither a comma nor a brace at the point.
    if (n == 0 || (n > 1 && *from == '0')) return false;
    out = v;
    return true;
  }
  bool null() {
    skip_white();
    // nullx passes here and fails at the next token.
    if (end_ - p_ < 4 || std::string_view(p_, 4) != "null") return false;
    p_ += 4;
    return true;
  }

  const char* p_;
  const char* end_;
};

// The compact form of the plain shape that clients nearly always write,
//   {"jsonrpc":"2.0","id":<digits>,"method":"<text>"}
// matched by comparing bytes; anything else (and every refusal) is left to SimpleScan, which
// reads a line this accepts alike.
std::optional<RequestView> scan_compact(std::string_view line) {
  constexpr std::string_view kHead = R"({"jsonrpc":"2.0","id":)";
  constexpr std::string_view kMethod = R"(,"method":")";
  if (!line.starts_with(kHead)) return std::nullopt;
  RequestView r;
  // Offset 12 is the first character after {"jsonrpc":" and the head has matched, so this view is
  // 2.0.
  r.jsonrpc = line.substr(12, 3);
  const char* p = line.data() + kHead.size();
  const char* const end = line.data() + line.size();
  const char* const digits = p;
  while (p != end && *p >= '0' && *p <= '9') {
    if (__builtin_mul_overflow(r.id, 10u, &r.id) ||
        __builtin_add_overflow(r.id, static_cast<unsigned>(*p - '0'), &r.id))
      return std::nullopt;
    ++p;
  }
  if (p == digits || (p - digits > 1 && *digits == '0')) return std::nullopt;
  if (static_cast<std::size_t>(end - p) < kMethod.size() || std::string_view(p, kMethod.size()) != kMethod)
    return std::nullopt;
  p += kMethod.size();
  const char* const method = p;
  while (p != end && *p != '"') {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c > 0x7e || c == '\\') return std::nullopt;
    ++p;
  }
  // The loop stops at the closing quote or at the end; exactly two characters left mean the quote
  // and the brace with nothing after them. A trailing space leaves three, and SimpleScan then
  // takes the line.
  if (end - p != 2 || p[1] != '}') return std::nullopt;
  r.method = std::string_view(method, static_cast<std::size_t>(p - method));
  return r;
}

void append_json(LineBuffer& out, const Json& v) {
  out.append(v.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace

Message Message::reply(std::uint64_t id, Json result) {
  Message m;
  m.id = id;
  // A null result still fills the optional, so write_message writes "result":null instead of
  // leaving the member out.
  m.result = std::move(result);
  return m;
}

Message Message::failure(std::uint64_t id, std::int64_t code, std::string message) {
  Message m;
  m.id = id;
  m.error = ErrorObject{code, std::move(message)};
  return m;
}

Message Message::event(Json value) {
  Message m;
  m.method = "event";
  m.params = std::move(value);
  return m;
}

std::optional<RequestView> scan_request(std::string_view line) {
  if (auto r = scan_compact(line)) return r;
  return SimpleScan(line).run();
}

std::optional<Request> read_request(std::string_view line) {
  // The views point into line, so the texts are copied into the Request here.
  if (auto r = scan_request(line)) return Request{std::string(r->jsonrpc), r->id, std::string(r->method), nullptr};
  return read_parsed(line);
}

void append_reply_line(std::string& out, std::uint64_t id, std::string_view result_text) {
  // digits10 is 19 for this type; one more makes room for the 20 digits of 18446744073709551615,
  // so to_chars cannot run out.
  char digits[std::numeric_limits<std::uint64_t>::digits10 + 1];
  const auto end = std::to_chars(std::begin(digits), std::end(digits), id).ptr;
  out.append(R"({"jsonrpc":"2.0","id":)");
  out.append(digits, end);
  out.append(R"(,"result":)");
  out.append(result_text);
  out.append("}\n");
}

std::optional<Request> read_parsed(std::string_view line) {
  std::optional<Json> v = parse_strict(line, kMaxRequestDepth);
  if (!v) return std::nullopt;
  std::optional<Request> r;
  if (v->is_object()) r = from_object(*v);
  if (v->is_array()) r = from_array(*v);
  // Comes after the reading, as wiping first would empty the texts still to be copied; a value of
  // the wrong shape is wiped too.
  wipe_strings(*v);  // the request holds its own copies
  return r;
}

void write_message(const Message& m, LineBuffer& out) {
  out.append("{\"jsonrpc\":");
  append_json(out, Json(m.jsonrpc));
  // An id of 0 is written as well: the test is whether the optional is set, not its value.
  if (m.id) out.append(",\"id\":" + std::to_string(*m.id));
  if (m.result) {
    out.append(",\"result\":");
    append_hexified(out, *m.result);
  }
  if (m.error) {
    out.append(",\"error\":{\"code\":" + std::to_string(m.error->code) + ",\"message\":");
    append_json(out, Json(m.error->message));
    out.push_back('}');
  }
  if (m.method) {
    out.append(",\"method\":");
    append_json(out, Json(*m.method));
  }
  if (m.params) {
    out.append(",\"params\":");
    append_hexified(out, *m.params);
  }
  out.push_back('}');
}

std::string write_message(const Message& m) {
  LineBuffer b;
  write_message(m, b);
  // str() copies the referred texts while m is still alive, so the result does not depend on it.
  return b.str();
}

}  // namespace vz_ipc
