#pragma once
// The records of the control socket: newline-delimited JSON-RPC 2.0, one request per line from
// the client, one message per line from the daemon.
//
// A request line holds exactly one JSON value, optionally surrounded by JSON white space:
//   {"jsonrpc": <string>, "id": <u64>, "method": <string>, "params": <any, optional>}
// or the same as an array in that member order, [jsonrpc, id, method] or
// [jsonrpc, id, method, params]. Other members are ignored; "jsonrpc" is never compared. A member
// given twice (at any depth), an id that is not an unsigned integer written without fraction or
// exponent, nesting deeper than 128 levels (the request itself is level 1), a batch or two values
// make the line unreadable as a whole.
//
// A message line is compact JSON with its envelope members in the order
//   "jsonrpc" (always "2.0"), "id", "result", "error" {"code", "message"}, "method", "params"
// where absent members are left out (so "id": null is never written):
//   reply:         {"jsonrpc":"2.0","id":7,"result":{"subscribed":true}}
//   failed reply:  {"jsonrpc":"2.0","id":0,"error":{"code":-32700,"message":"not a JSON-RPC request"}}
//   notification:  {"jsonrpc":"2.0","method":"event","params":{"event":"state_changed"}}
// Objects inside "result" and "params" are written with their members in ascending byte order of
// their names (nlohmann::json keeps them so), and identifiers inside them (arrays of exactly 16 or
// 32 integers from 0 to 255, json_text.hpp) as lower-case hex text, so that every result and event
// reaches clients with hex ids whatever built it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vz_ipc/line_buffer.hpp"

namespace vz_ipc {

inline constexpr std::size_t kMaxRequestDepth = 128;

struct Request {
  std::string jsonrpc;
  std::uint64_t id = 0;
  std::string method;
  nlohmann::json params;  // null when the request has none
};

struct ErrorObject {
  std::int64_t code = 0;
  std::string message;
};

struct Message {
  std::string jsonrpc = "2.0";
  std::optional<std::uint64_t> id;
  std::optional<nlohmann::json> result;
  std::optional<ErrorObject> error;
  std::optional<std::string> method;
  std::optional<nlohmann::json> params;

  static Message reply(std::uint64_t id, nlohmann::json result);
  static Message failure(std::uint64_t id, std::int64_t code, std::string message);
  // The notification "event" carrying `value` unchanged.
  static Message event(nlohmann::json value);
};

// The request of one line (without its line feed), or nullopt when the line is unreadable.
std::optional<Request> read_request(std::string_view line);

// Appends one line of compact JSON, without the line feed. Text that is not UTF-8 is written with
// U+FFFD in its place.
void write_message(const Message& m, LineBuffer& out);
// The same as one string.
std::string write_message(const Message& m);

}  // namespace vz_ipc
