#include "vz_ipc/message.hpp"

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

void append_json(LineBuffer& out, const Json& v) {
  out.append(v.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace

Message Message::reply(std::uint64_t id, Json result) {
  Message m;
  m.id = id;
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

std::optional<Request> read_request(std::string_view line) {
  std::optional<Json> v = parse_strict(line, kMaxRequestDepth);
  if (!v) return std::nullopt;
  std::optional<Request> r;
  if (v->is_object()) r = from_object(*v);
  if (v->is_array()) r = from_array(*v);
  wipe_strings(*v);  // the request holds its own copies
  return r;
}

void write_message(const Message& m, LineBuffer& out) {
  out.append("{\"jsonrpc\":");
  append_json(out, Json(m.jsonrpc));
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
  return b.str();
}

}  // namespace vz_ipc
