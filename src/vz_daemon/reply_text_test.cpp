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
  std::vector<std::vector<vz_sync::VersionInfo>> cases = {{}};
  std::vector<vz_sync::VersionInfo> many;
  for (std::size_t i = 0; i < kTexts.size(); ++i) {
    vz_sync::VersionInfo v;
    v.version = id_of<32>(static_cast<std::uint8_t>(i));
    v.file = id_of<16>(static_cast<std::uint8_t>(i + 1));
    v.content_hash = id_of<32>(static_cast<std::uint8_t>(i + 2));
    v.path = kTexts[i];
    v.author = kTexts[(i + 1) % kTexts.size()];
    v.time_ms = i == 0 ? std::numeric_limits<std::uint64_t>::max() : i;
    v.size = i * 1000;
    v.head = i % 2 == 0;
    v.committed = i % 3 == 0;
    v.earlier_file = i % 2 == 1;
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
    h.size = i << 40;
    h.mtime_ns = i == 1 ? std::numeric_limits<std::int64_t>::min() : static_cast<std::int64_t>(i) * 1'000'000'007;
    if (i != 2) h.content_hash = id_of<32>(static_cast<std::uint8_t>(i + 9));
    h.deleted = i % 2 == 1;
    h.durable_copies = i;
    h.locations = i + 1;
    h.availability.local = i % 2 == 0;
    if (i > 0) h.availability.available_on = {kTexts[i], "Stick"};
    if (i > 1) h.availability.offline_on = {{kTexts[i], 17}, {"Desk", 0}};
    full.hits.push_back(h);
  }
  for (const auto& page : {empty, full}) {
    EXPECT_EQ(vz_ipc::write_message(vz_ipc::Message::reply(9, search_text(page))),
              vz_ipc::write_message(vz_ipc::Message::reply(9, Json(page))));
  }
}

}  // namespace
}  // namespace vz_daemon
