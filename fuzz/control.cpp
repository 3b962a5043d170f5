// Requests on the control socket, one line each, as any local process may send them.
//
// Input: one request line (without its line feed).
//
// Expectations: a line the plain scanner reads is read alike by the full parser; a request that
// reads back is answered with lines that hold no line feed (the socket is newline-delimited) and
// that read back as strict JSON with the request's id, its params as the result, and the method's
// name in a failure message and an event.
#include "fuzz.hpp"
#include "vz_ipc/json_strict.hpp"
#include "vz_ipc/message.hpp"

namespace {

using namespace vz_ipc;
using vz_fuzz::Bytes;

// A written line: one line, strict JSON one level deeper than what it carries.
nlohmann::json read_back(const Message& m) {
  const std::string line = write_message(m);
  VZ_FUZZ_CHECK(line.find('\n') == std::string::npos);
  auto v = parse_strict(line, kMaxRequestDepth + 2);
  VZ_FUZZ_CHECK(v.has_value() && v->is_object() && v->value("jsonrpc", "") == "2.0");
  return std::move(*v);
}

}  // namespace

std::vector<Bytes> vz_fuzz::seeds() {
  const std::vector<std::string> lines = {
      R"({"jsonrpc":"2.0","id":1,"method":"status"})",
      R"({"jsonrpc":"2.0","id":7,"method":"unlock","params":{"passphrase":"correct horse battery"}})",
      R"(["2.0",3,"container.create",{"name":"Photos","ids":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]}])",
      R"( {"id":18446744073709551615,"method":"m\u00e9thode","jsonrpc":"2.0","params":[[[null,true,1.5e3]]]} )",
  };
  std::vector<Bytes> out;
  for (const std::string& l : lines) {
    VZ_FUZZ_CHECK(read_request(l).has_value());
    out.emplace_back(l.begin(), l.end());
  }
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line = vz_fuzz::as_text(vz_fuzz::Input(data, size));
  auto request = read_request(line);
  // A line the plain scanner takes reads alike through the full parser.
  if (auto plain = scan_request(line)) {
    auto parsed = read_parsed(line);
    VZ_FUZZ_CHECK(parsed.has_value() && parsed->id == plain->id && parsed->method == plain->method &&
                  parsed->jsonrpc == plain->jsonrpc && parsed->params.is_null());
  }
  if (!request) return 0;
  nlohmann::json reply = read_back(Message::reply(request->id, request->params));
  VZ_FUZZ_CHECK(reply.at("id") == request->id && reply.contains("result"));
  nlohmann::json failure = read_back(Message::failure(request->id, -32601, request->method));
  VZ_FUZZ_CHECK(failure.at("error").at("message") == request->method);
  nlohmann::json event = read_back(Message::event(request->params));
  VZ_FUZZ_CHECK(event.at("method") == "event" && event.contains("params"));
  return 0;
}
