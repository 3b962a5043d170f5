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

// A request read in place: its texts are views into the line it was read from.
struct RequestView {
  std::string_view jsonrpc;
  std::uint64_t id = 0;
  std::string_view method;
};

// The request of a line of the plain shape clients write, read without building a JSON value:
//   {"jsonrpc":"<text>","id":<digits>,"method":"<text>"}  optionally with "params":null,
// its members in any order, JSON white space between tokens, every text printable ASCII without
// escapes and the id digits without a leading zero that fit 64 bits. nullopt for any other line,
// which says nothing about its readability: read_parsed decides it. A line this reads is read
// alike by read_parsed (with null params).
std::optional<RequestView> scan_request(std::string_view line);

// The request of one line (without its line feed) read through the full JSON parser, or nullopt
// when the line is unreadable.
std::optional<Request> read_parsed(std::string_view line);

// The request of one line (without its line feed), or nullopt when the line is unreadable: the
// plain shape through scan_request, every other line through read_parsed.
std::optional<Request> read_request(std::string_view line);

// Appends the reply line with `id` and the result whose compact text (hexified_text) is
// `result_text`, with its line feed: the bytes write_message writes for that reply, plus '\n'.
void append_reply_line(std::string& out, std::uint64_t id, std::string_view result_text);

// Appends one line of compact JSON, without the line feed. Text that is not UTF-8 is written with
// U+FFFD in its place. The line refers to the large ready texts (JsonText) inside `m` instead of
// copying them: `m` must stay as it is until the line has been written.
void write_message(const Message& m, LineBuffer& out);
// The same as one string.
std::string write_message(const Message& m);

}  // namespace vz_ipc
