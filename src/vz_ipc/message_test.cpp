/*
 * Tests the request readers, the message writer and the pieces beneath them by comparing exact
 * values and bytes. The readers are checked against tables of lines and against one another:
 * scanner, full parser, and full parser on a widened line. The writers are checked against literal
 * lines, nlohmann's dump() or one another. Some block tests also compare data pointers, since
 * equal text alone would not show whether a block was copied, moved or referred to.
 */
#include "vz_ipc/message.hpp"

#include <gtest/gtest.h>

#include <string>

#include "vz_ipc/json_strict.hpp"
#include "vz_ipc/json_text.hpp"

namespace vz_ipc {
namespace {

using Json = nlohmann::json;

// nested(2) is [[]]; the result has exactly depth levels, and depth 0 gives an empty text.
std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(ReadRequest, ReadableLines) {
  struct Case {
    std::string line;
    std::uint64_t id;
    std::string method;
    Json params;
  };
  // The limits are met exactly here: 18446744073709551615 is the largest 64-bit id, and 127 levels
  // of params inside the request object make the 128 that kMaxRequestDepth allows. A jsonrpc of
  // 1.0 and an unknown member are accepted, and absent params read as null.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"status"})", 1, "status", nullptr},
      {R"({"jsonrpc":"2.0","id":2,"method":"status","params":null})", 2, "status", nullptr},
      {R"({"jsonrpc":"2.0","id":3,"method":"m","params":[]})", 3, "m", Json::array()},
      {R"({"jsonrpc":"1.0","id":4,"method":"m","extra":{"x":[1,2]}})", 4, "m", nullptr},
      {R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"m"})", 18446744073709551615u, "m", nullptr},
      {" \t{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"m\"}\r\n ", 5, "m", nullptr},
      {R"(["2.0",5,"status"])", 5, "status", nullptr},
      {R"(["2.0",6,"m",{"a":"b"}])", 6, "m", Json{{"a", "b"}}},
      {R"({"jsonrpc":"2.0","id":7,"method":"m","params":)" + nested(127) + "}", 7, "m",
       Json::parse(nested(127))},
      {R"({"jsonrpc":"2.0","id":0,"method":"Status"})", 0, "Status", nullptr},
  };
  for (const Case& c : cases) {
    auto r = read_request(c.line);
    ASSERT_TRUE(r) << c.line;
    EXPECT_EQ(r->id, c.id) << c.line;
    EXPECT_EQ(r->method, c.method) << c.line;
    EXPECT_EQ(r->params, c.params) << c.line;
  }
}

TEST(ReadRequest, UnreadableLines) {
  // Several of these lie just past a limit or outside the shape: an id one above the 64-bit
  // maximum, 128 levels of params that make 129 with the request, arrays of one, two and five
  // elements, and a vertical tab, which JSON does not count as white space. The batch is an array
  // of one element, so from_array refuses it by size.
  const std::string cases[] = {
      "",
      "not json",
      R"({"jsonrpc":"2.0","method":"m"})",
      R"({"jsonrpc":"2.0","id":null,"method":"m"})",
      R"({"jsonrpc":"2.0","id":"7","method":"m"})",
      R"({"jsonrpc":"2.0","id":-1,"method":"m"})",
      R"({"jsonrpc":"2.0","id":1.0,"method":"m"})",
      R"({"jsonrpc":"2.0","id":1e2,"method":"m"})",
      R"({"jsonrpc":"2.0","id":18446744073709551616,"method":"m"})",
      R"({"jsonrpc":2,"id":1,"method":"m"})",
      R"({"jsonrpc":"2.0","id":1,"method":7})",
      R"({"id":1,"method":"m"})",
      R"({"jsonrpc":"2.0","id":1,"id":2,"method":"m"})",
      R"({"jsonrpc":"2.0","id":1,"method":"m","params":{"a":1,"a":2}})",
      R"({"jsonrpc":"2.0","id":1,"method":"m"}{"jsonrpc":"2.0","id":2,"method":"m"})",
      R"({"jsonrpc":"2.0","id":1,"method":"m"} x)",
      R"([{"jsonrpc":"2.0","id":1,"method":"m"}])",
      R"(["2.0",1])",
      R"(["2.0",1,"m",null,5])",
      R"(["2.0","1","m"])",
      "\v{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"m\"}",
      R"({"jsonrpc":"2.0","id":7,"method":"m","params":)" + nested(128) + "}",
      nested(100000),
      R"("status")",
  };
  for (const std::string& line : cases) EXPECT_FALSE(read_request(line)) << line.substr(0, 80);
}

// Every line is read by the scanner's path (read_request), by the full parser, and by the full
// parser again with an ignored member added, which the scanner never takes: the three agree,
// refusals included. `scanned` says whether the scanner reads the line itself.
TEST(ReadRequest, ScannerAndParserAgree) {
  struct Case {
    std::string line;
    bool scanned;
  };
  // False covers two outcomes: lines the parser goes on to read, such as those with an escape or
  // non-null params, and lines it refuses as well. The last column states only what scan_request
  // does.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"status"})", true},
      {R"({"method":"status","id":0,"jsonrpc":"2.0"})", true},
      {R"({"id":42,"jsonrpc":"x","method":"lock","params":null})", true},
      {R"({"params":null,"jsonrpc":"","id":7,"method":""})", true},
      {" \t{ \"jsonrpc\" : \"2.0\" ,\r\"id\"\n: 5 , \"method\": \"m\" } \n", true},
      {R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"status"})", true},
      {R"({"jsonrpc":"2.0","id":1,"method":"a b~!#$%&'()*+,-./:;<=>?@[]^_`{|}"})", true},
      // The compact form's near misses, read by the general scanner.
      {R"({"jsonrpc":"2.0","id":0,"method":""})", true},
      {R"({"jsonrpc":"2.0","id":3,"method":"status"} )", true},
      {R"({"jsonrpc":"2.0","id":3,"method":"status","params":null})", true},
      {R"({"jsonrpc":"2.0","id":3 ,"method":"status"})", true},
      {R"({"jsonrpc":"2.0","id":3,"method":"status" })", true},
      {R"({"jsonrpc":"2.0","id":3,"method":"}"})", true},
      // Left to the parser, which reads them.
      {R"({"jsonrpc":"2.0","id":1,"method":"status","params":{}})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"st\u0061tus"})", false},
      {R"({"jsonrpc":"2.0","\u0069d":1,"method":"status"})", false},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"caf\xc3\xa9\"}", false},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"\x7f\"}", false},
      {R"(["2.0",1,"status"])", false},
      // Unreadable: the parser refuses them too.
      {R"({"jsonrpc":"2.0","id":01,"method":"status"})", false},
      {R"({"jsonrpc":"2.0","id":-1,"method":"status"})", false},
      {R"({"jsonrpc":"2.0","id":1.0,"method":"status"})", false},
      {R"({"jsonrpc":"2.0","id":1e2,"method":"status"})", false},
      {R"({"jsonrpc":"2.0","id":18446744073709551616,"method":"status"})", false},
      {R"({"jsonrpc":"2.0","id":99999999999999999999,"method":"status"})", false},
      {R"({"jsonrpc":"2.0","id":"1","method":"status"})", false},
      {R"({"jsonrpc":"2.0","id":1,"id":1,"method":"status"})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"status","params":null,"params":null})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"status",})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"status"},)", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"status"}})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"status")", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"status)", false},
      {R"({"jsonrpc":"2.0","id":1})", false},
      {R"({"id":1,"method":"status"})", false},
      {R"({"jsonrpc":"2.0","method":"status"})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":nul})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"status","params":nullx})", false},
      {R"({"jsonrpc":"2.0","id":1 2,"method":"status"})", false},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"a\tb\"}", false},
      {"\v{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"m\"}", false},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"m\"}\f", false},
      {"{}", false},
      {"{", false},
      {"", false},
  };
  auto same = [](const std::optional<Request>& a, const std::optional<Request>& b) {
    // Two refusals count as the same; a refusal and a request do not. Without this test the
    // dereferences below would reach an empty optional.
    if (!a || !b) return a.has_value() == b.has_value();
    return a->jsonrpc == b->jsonrpc && a->id == b->id && a->method == b->method && a->params == b->params;
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scan_request(c.line).has_value(), c.scanned) << c.line;
    const auto read = read_request(c.line);
    EXPECT_TRUE(same(read, read_parsed(c.line))) << c.line;
    const std::size_t brace = c.line.find('{');
    if (brace == std::string::npos) continue;
    std::string widened = c.line;
    // Inserting just after the first brace turns {"id":1} into {"ignored":[1],"id":1}. The unknown
    // name makes the scanner give up, while the parser's path ignores the member, so the outcome
    // must match that of the unwidened line. For {} this leaves a trailing comma, which is
    // unreadable too.
    widened.insert(brace + 1, R"("ignored":[1],)");
    EXPECT_FALSE(scan_request(widened)) << widened;
    EXPECT_TRUE(same(read, read_request(widened))) << widened;
  }
}

TEST(AppendReplyLine, SameBytesAsTheMessageWriter) {
  // The quotes in data_dir need escaping, null is a result of its own, and the inner array of two
  // elements is too short to be an identifier, so it must stay an array.
  const Json results[] = {Json{{"state", "locked"}, {"data_dir", "/d \"x\""}, {"version", "0.1.0"}}, Json(nullptr),
                          Json::array({Json::array({1, 2})})};
  // The last id has 20 digits and fills the digit buffer of append_reply_line to its end.
  for (const std::uint64_t id : {std::uint64_t{0}, std::uint64_t{7}, std::uint64_t{18446744073709551615u}}) {
    for (const Json& r : results) {
      std::string line = "before\n";
      append_reply_line(line, id, hexified_text(r));
      EXPECT_EQ(line, "before\n" + write_message(Message::reply(id, r)) + "\n");
    }
  }
}

TEST(ParseStrict, DepthLimitCountsTheOutermostValue) {
  EXPECT_TRUE(parse_strict(nested(3), 3));
  EXPECT_FALSE(parse_strict(nested(4), 3));
  // Arrays and objects count alike: the levels are the outer array, its object, the inner array
  // and the empty object, four in all.
  EXPECT_TRUE(parse_strict("[{\"a\":[{}]}]", 4));
  EXPECT_FALSE(parse_strict("[{\"a\":[{}]}]", 3));
}

TEST(ParseStrict, BuildsTheSameValueAsTheLibrary) {
  const std::string text = R"({"b":[1,-2,3.5,"x",true,null,{"z":[],"a":{}}],"a":"\u00e9\n","c":[[[]]]})";
  auto v = parse_strict(text, 128);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, Json::parse(text));
}

TEST(WipeStrings, EmptiesEveryString) {
  Json v = Json::parse(R"({"passphrase":"secret words","list":["a",{"k":"v"}],"n":1})");
  wipe_strings(v);
  EXPECT_EQ(v, Json::parse(R"({"passphrase":"","list":["",{"k":""}],"n":1})"));
}

TEST(WriteMessage, Shapes) {
  struct Case {
    Message m;
    std::string line;
  };
  Json result;
  result["name"] = "x";
  result["id"] = 1;
  // The lowest 64-bit code is spelt as a subtraction because 9223372036854775808 alone does not
  // fit a signed 64-bit literal. The byte 0xff is never valid UTF-8 and comes out as the three
  // bytes of U+FFFD.
  const Case cases[] = {
      {Message::reply(7, Json{{"subscribed", true}}), R"({"jsonrpc":"2.0","id":7,"result":{"subscribed":true}})"},
      {Message::reply(18446744073709551615u, nullptr), R"({"jsonrpc":"2.0","id":18446744073709551615,"result":null})"},
      {Message::reply(1, result), R"({"jsonrpc":"2.0","id":1,"result":{"id":1,"name":"x"}})"},
      {Message::failure(0, -32700, "not a JSON-RPC request"),
       R"({"jsonrpc":"2.0","id":0,"error":{"code":-32700,"message":"not a JSON-RPC request"}})"},
      {Message::failure(3, -9223372036854775807 - 1, "a \"q\"\n"),
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-9223372036854775808,"message":"a \"q\"\n"}})"},
      {Message::event(Json{{"event", "state_changed"}}),
       R"({"jsonrpc":"2.0","method":"event","params":{"event":"state_changed"}})"},
      {Message::event(Json{{"b", 1}, {"a", Json{{"d", 1}, {"c", 2}}}}),
       R"({"jsonrpc":"2.0","method":"event","params":{"a":{"c":2,"d":1},"b":1}})"},
      {Message::reply(2, Json(std::string("bad \xff byte"))), "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":\"bad \xEF\xBF\xBD byte\"}"},
  };
  for (const Case& c : cases) EXPECT_EQ(write_message(c.m), c.line);
}

TEST(WriteMessage, LinesLongerThanOneBlock) {
  Json big = Json::array();
  // This string is 196625 characters, so append has to split it over several blocks; the records
  // after it hold non-ASCII text and a quote, which sends those strings through the serializer.
  // With 20001 elements the array is no identifier, so plain dump() gives the expected text.
  big.push_back(std::string(3 * LineBuffer::kBlockBytes + 17, 'x'));
  for (int i = 0; i < 20000; ++i) big.push_back(Json{{"n", i}, {"s", "caf\xc3\xa9 \"" + std::to_string(i)}});
  const std::string line = write_message(Message::reply(9, big));
  EXPECT_EQ(line, R"({"jsonrpc":"2.0","id":9,"result":)" + big.dump() + "}");
  LineBuffer b;
  // The message is a temporary, gone before b is read. That works only because it holds no ready
  // text, so b owns the bytes of its whole line.
  write_message(Message::reply(9, big), b);
  std::size_t total = 0;
  for (const auto& buf : b.buffers()) {
    EXPECT_LE(buf.size(), LineBuffer::kBlockBytes);
    total += buf.size();
  }
  EXPECT_EQ(total, line.size());
}

TEST(LineBuffer, AdoptedBlocksKeepTheirPlaceAndAreNotWrittenInto) {
  LineBuffer b;
  b.append("ab");
  b.adopt("ready\n");
  b.push_back('c');
  b.adopt(std::string(LineBuffer::kBlockBytes + 5, 'x'));
  b.adopt("");
  b.append("de");
  const std::string want = "abready\nc" + std::string(LineBuffer::kBlockBytes + 5, 'x') + "de";
  EXPECT_EQ(b.str(), want);
  EXPECT_EQ(b.size(), want.size());
  const auto blocks = b.take_blocks();
  // The six blocks are ab, ready with its line feed, c, the long run of x, the empty one and de.
  // The adopted empty block counts as well, and c and de had to open blocks of their own.
  ASSERT_EQ(blocks.size(), 6u);
  EXPECT_EQ(blocks[1], "ready\n");
  EXPECT_EQ(b.size(), 0u);
  EXPECT_TRUE(b.buffers().empty());
  b.append("f");
  EXPECT_EQ(b.str(), "f");
}

// Spliced blocks keep their order and their kind (owned or referred to); what follows goes into a
// block of its own, and the spliced-from buffer is left empty and usable.
TEST(LineBuffer, SpliceMovesBlocksWithoutCopying) {
  const std::string ready(LineBuffer::kBlockBytes + 3, 'r');
  LineBuffer a, b;
  a.append("a1");
  b.append("b1");
  b.append_view(ready);
  b.push_back('\n');
  // Even this two-character block is on the heap, because grow reserved 64 KiB for it; moving the
  // string therefore keeps the data pointer, which is compared below.
  const void* b1 = b.buffers()[0].data();
  a.splice(std::move(b));
  a.append("a2");
  EXPECT_EQ(a.str(), "a1b1" + ready + "\na2");
  EXPECT_EQ(a.size(), 4 + ready.size() + 3);
  const auto bufs = a.buffers();
  ASSERT_EQ(bufs.size(), 5u);
  EXPECT_EQ(bufs[1].data(), b1);
  EXPECT_EQ(bufs[2].data(), ready.data());
  EXPECT_EQ(a.take_blocks().size(), 4u);  // the referred text is not the buffer's
  EXPECT_EQ(b.size(), 0u);
  EXPECT_TRUE(b.buffers().empty());
  b.append("again");
  EXPECT_EQ(b.str(), "again");
  LineBuffer empty;
  // An empty buffer splices as nothing, so the last block stays open and the ! joins it.
  b.splice(std::move(empty));
  b.append("!");
  EXPECT_EQ(b.str(), "again!");
}

// A ready text of a block or more is referred to by the line, a shorter one copied into it; the
// line reads the same either way.
TEST(WriteMessage, LargeReadyTextsAreReferredTo) {
  // Ready lengths of 10, 65533 and 65541 lie on both sides of the 65536 threshold. The middle one
  // starts after 47 bytes of the line, so its copy is split over two blocks.
  for (const std::size_t length : {std::size_t{10}, LineBuffer::kBlockBytes - 3, LineBuffer::kBlockBytes + 5}) {
    JsonText t;
    t.string(std::string(length - 2, 'y'));
    Message m = Message::reply(4, Json{{"a", 1}, {"text", t.take()}});
    const auto& ready = m.result->at("text").get_binary();
    LineBuffer b;
    write_message(m, b);
    const std::string expected = R"({"jsonrpc":"2.0","id":4,"result":{"a":1,"text":")" + std::string(length - 2, 'y') + "\"}}";
    EXPECT_EQ(b.str(), expected);
    std::size_t referred = 0, total = 0;
    for (const auto& buf : b.buffers()) {
      if (buf.data() == ready.data()) ++referred;
      total += buf.size();
    }
    EXPECT_EQ(referred, length >= LineBuffer::kBlockBytes ? 1u : 0u) << length;
    EXPECT_EQ(total, expected.size());
    // Only the blocks the buffer owns are taken out for reuse.
    std::size_t owned = 0;
    for (const std::string& block : b.take_blocks()) owned += block.size();
    EXPECT_EQ(owned, expected.size() - (referred ? ready.size() : 0)) << length;
  }
}

// A recycled buffer is written into afresh: nothing of the text it held before shows.
TEST(JsonText, RecycledBuffersStartEmpty) {
  for (int round = 0; round < 3; ++round) {
    JsonText big;
    big.begin_array();
    // Twenty thousand nine-digit numbers with commas and brackets make 200001 bytes, past the
    // least capacity worth keeping, so recycle_text does not turn this buffer away as too small.
    for (int i = 0; i < 20000; ++i) big.number(std::uint64_t{123456789});
    big.end_array();
    recycle_text(big.take());
    recycle_text(Json("not a ready text"));
    JsonText small;
    small.begin_object().key("n").number(std::int64_t{-1}).end_object();
    EXPECT_EQ(hexified_text(small.take()), R"({"n":-1})");
  }
}

TEST(WriteMessage, EnvelopeOrderWhenEveryMemberIsSet) {
  // The functions reply, failure and event never fill all of these at once; the message is put
  // together by hand so that one expected line fixes the order of the whole envelope.
  Message m;
  m.id = 1;
  m.result = 2;
  m.error = ErrorObject{3, "e"};
  m.method = "x";
  m.params = 4;
  EXPECT_EQ(write_message(m),
            R"({"jsonrpc":"2.0","id":1,"result":2,"error":{"code":3,"message":"e"},"method":"x","params":4})");
}

}  // namespace
}  // namespace vz_ipc
