/*
 * Checks the directly written reply text in two ways. The equality tests build records with varied
 * texts, numbers and lists, then compare whole reply lines made from the text with lines made from
 * the records' tree form. VersionsWrittenOneByOne compares with spelled-out JSON instead, so an
 * error shared by both forms would still show, and it also checks the line when gathered from a
 * LineBuffer.
 */
#include "vz_daemon/reply_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "vz_ipc/json_text.hpp"
#include "vz_ipc/message.hpp"
#include "vz_sync/node.hpp"

namespace vz_daemon {
namespace {

using Json = nlohmann::json;

// Gives identifiers whose neighbouring bytes differ, so swapped or dropped bytes change the hex
// text. Values wrap at 256: seed 1 starts 37, 48, 59, and its byte 20 is 257, stored as 1.
template <std::size_t N>
std::array<std::uint8_t, N> id_of(std::uint8_t seed) {
  std::array<std::uint8_t, N> id{};
  for (std::size_t i = 0; i < N; ++i) id[i] = static_cast<std::uint8_t>(seed * 37 + i * 11);
  return id;
}

// Texts that JSON writes unchanged, that it escapes, and bytes that are not UTF-8.
const std::vector<std::string> kTexts = {
    "", "docs/report.txt", "caf\xc3\xa9 \"q\" \\ \t\x01", "\xff\xfe bad", "\xe2\x80\xa8 line sep",
};

// The reply's text equals that of the records' own JSON forms: same members, order, escapes,
// numbers and identifiers.
TEST(ReplyText, VersionsEqualTheirJsonForm) {
  // Starts with one case, the empty list, which has to come out as an empty array.
  std::vector<std::vector<vz_sync::VersionInfo>> cases = {{}};
  std::vector<vz_sync::VersionInfo> many;
  for (std::size_t i = 0; i < kTexts.size(); ++i) {
    vz_sync::VersionInfo v;
    v.version = id_of<32>(static_cast<std::uint8_t>(i));
    v.file = id_of<16>(static_cast<std::uint8_t>(i + 1));
    v.content_hash = id_of<32>(static_cast<std::uint8_t>(i + 2));
    v.path = kTexts[i];
    // Author takes the text after the path's, wrapping at the end, so every text is tried in both
    // members and a mix-up of the two shows.
    v.author = kTexts[(i + 1) % kTexts.size()];
    // The largest value does not fit a signed 64-bit number, so it shows whether the time is
    // written as unsigned.
    v.time_ms = i == 0 ? std::numeric_limits<std::uint64_t>::max() : i;
    v.size = i * 1000;
    v.head = i % 2 == 0;
    v.committed = i % 3 == 0;
    v.earlier_file = i % 2 == 1;
    // Records 0 and 1 leave both lists empty, record 2 has messages only, and later ones fill
    // both.
    if (i > 1) v.messages = {kTexts[i], "second"};
    if (i > 2) v.held_by = {"Primary", kTexts[i]};
    many.push_back(v);
  }
  cases.push_back(many);
  for (const auto& versions : cases) {
    EXPECT_EQ(vz_ipc::write_message(vz_ipc::Message::reply(3, versions_text(versions))),
              vz_ipc::write_message(vz_ipc::Message::reply(3, Json(versions))));
  }
}

// Repeats one byte so that the expected hex is easy to build: 0xab in 32 bytes reads as "ab" 32
// times, 64 characters.
template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t byte) {
  std::array<std::uint8_t, N> id{};
  id.fill(byte);
  return id;
}

// The exact reply lines of "history.list", written version by version: members, their order,
// escapes, numbers, identifiers and separators. The first case is long enough that its text is
// referred to by the line instead of copied into it; each text's buffer is then recycled, so the
// later ones are written into a used buffer.
TEST(ReplyText, VersionsWrittenOneByOne) {
  vz_sync::VersionInfo plain;
  plain.version = filled<32>(0xab);
  plain.file = filled<16>(0x01);
  plain.content_hash = filled<32>(0xf0);
  plain.path = "Docs/a.txt";
  plain.author = "Laptop";
  plain.time_ms = 1'700'000'000'000;
  plain.size = 5;
  plain.head = true;
  plain.committed = true;
  plain.messages = {"first"};
  plain.held_by = {"Primary", "Stick"};
  std::string ab_hex, f0_hex, one_hex;
  for (int i = 0; i < 32; ++i) ab_hex += "ab", f0_hex += "f0";
  for (int i = 0; i < 16; ++i) one_hex += "01";
  const std::string plain_json = R"({"author":"Laptop","committed":true,"content_hash":")" + f0_hex +
                                 R"(","earlier_file":false,"file":")" + one_hex +
                                 R"(","head":true,"held_by":["Primary","Stick"],"messages":["first"],)"
                                 R"("path":"Docs/a.txt","size":5,"time_ms":1700000000000,"version":")" +
                                 ab_hex + R"("})";

  vz_sync::VersionInfo odd;  // escapes, bytes that are not UTF-8, the largest numbers, no lists
  odd.path = "caf\xc3\xa9 \"q\" \\ \t\x01\xff";
  odd.author = "\xe2\x80\xa8";
  odd.time_ms = std::numeric_limits<std::uint64_t>::max();
  odd.size = 0;
  odd.earlier_file = true;
  const std::string zeros32(64, '0'), zeros16(32, '0');
  const std::string odd_json = "{\"author\":\"\xe2\x80\xa8\",\"committed\":false,\"content_hash\":\"" + zeros32 +
                               "\",\"earlier_file\":true,\"file\":\"" + zeros16 +
                               "\",\"head\":false,\"held_by\":[],\"messages\":[],"
                               "\"path\":\"caf\xc3\xa9 \\\"q\\\" \\\\ \\t\\u0001\xef\xbf\xbd\",\"size\":0,"
                               "\"time_ms\":18446744073709551615,\"version\":\"" + zeros32 + "\"}";

  std::vector<vz_sync::VersionInfo> many(400, plain);
  std::string many_json = "[";
  for (std::size_t i = 0; i < many.size(); ++i) many_json += (i == 0 ? "" : ",") + plain_json;
  many_json += "]";
  // Guards the premise of the first case: should the block size grow past this text, the case
  // would no longer exceed a block, and the count of 400 would have to rise.
  ASSERT_GT(many_json.size(), vz_ipc::LineBuffer::kBlockBytes);

  struct Case {
    std::vector<vz_sync::VersionInfo> versions;
    std::string result;
  };
  // The long case has to stay first, since the later ones are meant to write into the buffer it
  // gives back. The last case puts the escaped record between two plain ones, so separators are
  // checked on both sides of it.
  const Case cases[] = {
      {many, many_json},
      {{}, "[]"},
      {{plain}, "[" + plain_json + "]"},
      {{plain, odd, plain}, "[" + plain_json + "," + odd_json + "," + plain_json + "]"},
  };
  for (const Case& c : cases) {
    VersionsText text;
    for (const vz_sync::VersionInfo& v : c.versions) text.add(v);
    vz_ipc::Message reply = vz_ipc::Message::reply(3, text.take());
    const std::string expected = R"({"jsonrpc":"2.0","id":3,"result":)" + c.result + "}";
    EXPECT_EQ(vz_ipc::write_message(reply), expected);
    vz_ipc::LineBuffer line;
    vz_ipc::write_message(reply, line);
    // The line may be split over several buffers, some pointing into the reply's own text, so the
    // pieces are joined while the reply still holds it. Recycling comes last because it moves that
    // text away.
    std::string gathered;
    for (const auto& b : line.buffers()) gathered.append(static_cast<const char*>(b.data()), b.size());
    EXPECT_EQ(gathered, expected);
    vz_ipc::recycle_text(std::move(*reply.result));
  }
}

TEST(ReplyText, SearchPageEqualsItsJsonForm) {
  vz_sync::SearchResult empty;
  vz_sync::SearchResult full;
  full.next_cursor = std::numeric_limits<std::uint64_t>::max();
  full.skipped_containers = 2;
  for (std::size_t i = 0; i < kTexts.size(); ++i) {
    vz_sync::SearchHit h;
    h.container = id_of<16>(static_cast<std::uint8_t>(i));
    h.container_name = kTexts[(i + 2) % kTexts.size()];
    h.file = id_of<16>(static_cast<std::uint8_t>(i + 5));
    h.path = kTexts[i];
    h.kind = static_cast<std::uint8_t>(i % 3);
    // Shifting by 40 bits takes sizes beyond 32 bits: hit 4 has 4398046511104. Hit 1 gets the
    // smallest signed time below, which covers the minus sign and the full negative range.
    h.size = i << 40;
    h.mtime_ns = i == 1 ? std::numeric_limits<std::int64_t>::min() : static_cast<std::int64_t>(i) * 1'000'000'007;
    // Hit 2 keeps its default content hash, so that form is compared too.
    if (i != 2) h.content_hash = id_of<32>(static_cast<std::uint8_t>(i + 9));
    h.deleted = i % 2 == 1;
    h.durable_copies = i;
    h.locations = i + 1;
    h.availability.local = i % 2 == 0;
    // Hit 0 has neither device list, hit 1 only the first, and the others both, with two offline
    // pairs to check nesting and separators.
    if (i > 0) h.availability.available_on = {kTexts[i], "Stick"};
    if (i > 1) h.availability.offline_on = {{kTexts[i], 17}, {"Desk", 0}};
    full.hits.push_back(h);
  }
  // The empty page keeps its default cursor and count, while the full one carries the largest
  // cursor and two skipped containers.
  for (const auto& page : {empty, full}) {
    EXPECT_EQ(vz_ipc::write_message(vz_ipc::Message::reply(9, search_text(page))),
              vz_ipc::write_message(vz_ipc::Message::reply(9, Json(page))));
  }
}

}  // namespace
}  // namespace vz_daemon
