/*
 * Pins the binary encoding of operations and their option types with exact expected bytes, round
 * trips and rejected input, and checks the JSON forms of the options. Small builders make fixed
 * ids, join byte pieces and supply sample operations; the tests encode these, decode the bytes and
 * compare the result with the starting value. A round trip alone would still pass if encoder and
 * decoder changed together, so the hand-written byte sequences are what hold the format still.
 * Long reference lists are tested separately, by cutting them into pieces and joining them again.
 */
#include "vz_meta/ops.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vz/hex.hpp"
#include "vz_crypto/hash.hpp"

namespace {

using namespace vz_meta;

// Spaces are dropped before parsing so that expected bytes can be written in groups. Text that
// does not parse yields an empty result, which then appears as a mismatch in the comparison rather
// than as an error here.
Bytes hex_bytes(std::string_view text) {
  std::string compact;
  for (char c : text) {
    if (c != ' ') compact.push_back(c);
  }
  return vz::from_hex(compact).value_or(Bytes{});
}

// Joins the pieces without adding separators or lengths, so an expected encoding has to spell out
// each count and option byte itself.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

template <std::size_t N>
Bytes raw(const std::array<std::uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}

template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t b) {
  std::array<std::uint8_t, N> a;
  a.fill(b);
  return a;
}

Id32 empty_hash() { return vz_crypto::blake3({}); }

TEST(FileOp, PutOfANewEmptyFileEncodesExactly) {
  const Id16 file = filled<16>(0x11);
  FileOp op{FileOp::Put{file, {}, Entry{std::nullopt, "a", EntryKind{EntryKind::File{}}, 0, 1700000000000000000,
                                        420, empty_hash(), Content{Content::Refs{}}},
                        true}};
  // In order: variant index 0, the file id, an empty list, an absent option, the name as length 1
  // and 0x61, kind File, and a zero. The nine-byte group is the signed time in zigzag form:
  // 1700000000000000000 doubled, then split into 7-bit groups, lowest first. 420 is 0x24 + 3 *
  // 128, hence A4 03. After the hash come the index of Refs, its empty list and the final true.
  const Bytes expected = cat({{0x00}, raw(file), {0x00}, {0x00}, {0x01, 0x61}, {0x00}, {0x00},
                              hex_bytes("80 80 D0 E2 C6 BF CE 97 2F"), hex_bytes("A4 03"), raw(empty_hash()),
                              {0x00, 0x00}, {0x01}});
  EXPECT_EQ(encode(op), expected);
  EXPECT_EQ(decode_from<FileOp>(expected).value(), op);
}

// A nested option has three states on the wire: 00 leaves the field unchanged, 01 00 clears it,
// and 01 01 followed by the value sets it. Collapsing the two levels would make "unchanged" and
// "cleared" indistinguishable.
TEST(ZarnOp, OptionalAndOptionalOfOptionalFields) {
  const Id16 id = filled<16>(0x22);
  const Id16 loc = filled<16>(0x33);
  struct Case {
    ZarnOp op;
    Bytes bytes;
  };
  // The first byte is the variant index, so UpdateStore starts with 0x0E, which is 14. Bytes(6,
  // 0x00) uses parentheses on purpose: it means six zero bytes, whereas braces would give the two
  // bytes 6 and 0.
  const Case cases[] = {
      // Only the name present: then six absent options.
      {ZarnOp{ZarnOp::UpdateContainer{.id = id, .name = "b"}},
       cat({{0x06}, raw(id), {0x01, 0x01, 0x62}, Bytes(6, 0x00)})},
      // location unchanged / cleared / set.
      {ZarnOp{ZarnOp::UpdateStore{.id = id, .location = std::nullopt}},
       cat({{0x0E}, raw(id), {0x00, 0x00, 0x00, 0x00}})},
      {ZarnOp{ZarnOp::UpdateStore{.id = id, .location = std::optional<Id16>()}},
       cat({{0x0E}, raw(id), {0x00, 0x01, 0x00, 0x00, 0x00}})},
      {ZarnOp{ZarnOp::UpdateStore{.id = id, .location = std::optional<Id16>(loc)}},
       cat({{0x0E}, raw(id), {0x00, 0x01, 0x01}, raw(loc), {0x00, 0x00}})},
      // storage_path and max_behind_days cleared.
      {ZarnOp{ZarnOp::SetStoreSettings{id, loc, std::nullopt, std::nullopt, std::nullopt,
                                       std::optional<std::string>(), std::nullopt, std::optional<std::uint32_t>()}},
       cat({{0x10}, raw(id), raw(loc), {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00}})},
      // max_behind_days set to 30.
      {ZarnOp{ZarnOp::SetStoreSettings{id, loc, Mode::Pinned, std::nullopt, true, std::nullopt, std::nullopt,
                                       std::optional<std::uint32_t>(30)}},
       cat({{0x10}, raw(id), raw(loc), {0x01, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x01, 0x1E}})},
      // RequestGrant carries the container id alone.
      {ZarnOp{ZarnOp::RequestGrant{id}}, cat({{0x0B}, raw(id)})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode(c.op), c.bytes) << vz::to_hex(c.bytes);
    const auto back = decode_from<ZarnOp>(c.bytes);
    // ASSERT leaves the test on failure, so the dereference below is reached only with a decoded
    // value.
    ASSERT_TRUE(back.has_value()) << vz::to_hex(c.bytes);
    EXPECT_EQ(*back, c.op);
  }
}

// The two 32-byte fields get different fill bytes, b and b + 1, so exchanging them in the encoding
// would change the bytes.
DeviceInfo device(std::uint8_t b, DeviceKind kind) {
  return DeviceInfo{filled<32>(b), filled<32>(b + 1), "laptop", "macOS", kind};
}

// One sample of each ZarnOp alternative, in variant order: the position in this list must equal
// the variant index, so a new alternative needs its sample at the matching place. The values reach
// past the simplest encodings, for example 300 needs a two-byte varint, 1ull << 40 does not fit 32
// bits, and one sealed key is empty.
std::vector<ZarnOp> every_zarn_op() {
  const Id16 c = filled<16>(0x40);
  const Id32 d = filled<32>(0x50);
  const FinalSeqs seqs{{LogId::zarn(), 7}, {LogId::container(c), 300}};
  const SealedKeys sealed{{d, Bytes(80, 0x0A)}, {filled<32>(0x51), Bytes{}}};
  return {
      ZarnOp{ZarnOp::AddDevice{device(1, DeviceKind{DeviceKind::Recovery{c}}), Role::Admin}},
      ZarnOp{ZarnOp::RemoveDevice{d, seqs}},
      ZarnOp{ZarnOp::RenameDevice{d, "caf\xC3\xA9"}},
      ZarnOp{ZarnOp::SetRole{d, Role::Member}},
      ZarnOp{ZarnOp::ReportFork{Bytes{1, 2, 3}, Bytes{4}, seqs}},
      ZarnOp{ZarnOp::CreateContainer{c, "Docs"}},
      ZarnOp{ZarnOp::UpdateContainer{c, "x", 3, 2, HistoryPolicy{10, std::nullopt}, 1,
                                     CommitMode{CommitMode::Auto{15}}, Mode::None}},
      ZarnOp{ZarnOp::DeleteContainer{c}},
      ZarnOp{ZarnOp::RestoreContainer{c}},
      ZarnOp{ZarnOp::Grant{c, d, 4, Bytes(80, 0x0B)}},
      ZarnOp{ZarnOp::RevokeGrant{c, d}},
      ZarnOp{ZarnOp::RequestGrant{c}},
      ZarnOp{ZarnOp::RotateContainerKey{c, 5, sealed, Bytes(72, 0x0C)}},
      ZarnOp{ZarnOp::AddStore{c, "usb"}},
      ZarnOp{ZarnOp::UpdateStore{c, "usb2", std::optional<Id16>(c), 7, 90}},
      ZarnOp{ZarnOp::RemoveStore{c}},
      ZarnOp{ZarnOp::SetStoreSettings{c, c, Mode::Online, 1ull << 40, false, std::optional<std::string>("/x"),
                                      StoreHistory{StoreHistory::Custom{HistoryPolicy{std::nullopt, 30}}},
                                      std::nullopt}},
      ZarnOp{ZarnOp::AddLocation{c, "home"}},
      ZarnOp{ZarnOp::RemoveLocation{c}},
  };
}

TEST(ZarnOp, EveryVariantRoundTripsUnderItsIndex) {
  const auto ops = every_zarn_op();
  // Adding an alternative means changing this count, the list above and the first unknown ZarnOp
  // index tested further down.
  ASSERT_EQ(ops.size(), 19u);
  for (std::size_t i = 0; i < ops.size(); ++i) {
    EXPECT_EQ(ops[i].index(), i);
    const Bytes bytes = encode(ops[i]);
    // The index is a varint, which takes a single byte below 128, so the first byte can be
    // compared with i directly.
    EXPECT_EQ(bytes[0], i);
    const auto back = decode_from<ZarnOp>(bytes);
    ASSERT_TRUE(back.has_value()) << i;
    EXPECT_EQ(*back, ops[i]) << i;
    // Every strict prefix is incomplete.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      // No field may be silently defaulted when the input stops early. The loop starts at n = 0,
      // where even the variant index is absent, and ends one byte short of the full encoding.
      ASSERT_FALSE(decode_from<ZarnOp>(std::span(bytes.data(), n)).has_value()) << i << " at " << n;
    }
  }
}

TEST(FileOpAndPlainOp, EveryVariantRoundTrips) {
  const Id16 f = filled<16>(0x60);
  const std::vector<ChunkRef> refs{{filled<32>(1), 65536, 0}, {filled<32>(2), 10, 3}};
  // The samples cover a negative time, which needs the signed encoding, both values of the flag,
  // an indirect reference list, and a commit with and without its text.
  const FileOp file_ops[] = {
      FileOp{FileOp::Put{f, {filled<32>(7), filled<32>(8)},
                         Entry{filled<16>(0x61), "link", EntryKind{EntryKind::Symlink{"../target"}}, 9,
                               -1234567890123, 0777, filled<32>(9), Content{Content::Indirect{refs}}},
                         false}},
      FileOp{FileOp::Delete{f, {filled<32>(7)}, true}},
      FileOp{FileOp::Commit{"release 1", {filled<32>(7)}}},
      FileOp{FileOp::Commit{std::nullopt, {}}},
  };
  for (const FileOp& op : file_ops) {
    const auto back = decode_from<FileOp>(encode(op));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, op);
  }
  // The link target lives in the kind, the content stays a reference list.
  const auto* put = file_ops[0].get_if<FileOp::Put>();
  ASSERT_NE(put, nullptr);
  EXPECT_EQ(put->entry.mtime_ns, -1234567890123);

  const PlainOp plain_ops[] = {
      PlainOp{PlainOp::Genesis{device(3, DeviceKind{}), 1700000000000}},
      PlainOp{PlainOp::RotateZarnKey{2, {{filled<32>(4), Bytes(80, 1)}}, Bytes(72, 2)}},
  };
  for (const PlainOp& op : plain_ops) {
    const auto back = decode_from<PlainOp>(encode_to_vec(op));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, op);
  }
}

// Drops the decoded value and keeps only the error, which gives each instantiation the same
// signature. The table below can then hold decoders of different types as plain function pointers.
template <class T>
DecodeResult<void> decodes(const Bytes& bytes) {
  auto r = decode_from<T>(bytes);
  if (!r) return vz::unexpected(r.error());
  return {};
}

TEST(OpBodies, IndexesPastTheLastVariantAreUnknown) {
  struct Case {
    const char* what;
    DecodeResult<void> (*decode)(const Bytes&);
    Bytes bytes;
  };
  // Each first byte equals the number of alternatives of its type, the smallest index that is out
  // of range: ZarnOp has indexes 0 to 18, so 19 is the first unknown one.
  const Case cases[] = {
      {"ZarnOp 19", &decodes<ZarnOp>, {19}},
      {"FileOp 3", &decodes<FileOp>, {3}},
      {"PlainOp 2", &decodes<PlainOp>, {2}},
      {"EntryKind 3", &decodes<EntryKind>, {3}},
      {"Content 2", &decodes<Content>, {2, 0}},
      {"DeviceKind 2", &decodes<DeviceKind>, {2}},
      {"Role 2", &decodes<Role>, {2}},
      {"Mode 3", &decodes<Mode>, {3}},
      {"StoreHistory 2", &decodes<StoreHistory>, {2}},
      {"CommitMode 3", &decodes<CommitMode>, {3, 0}},
  };
  for (const Case& c : cases) {
    const auto r = c.decode(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.what;
    // The index is checked before any field is read, so the error is UnknownVariant even where no
    // bytes follow the index.
    EXPECT_EQ(r.error(), DecodeError::UnknownVariant) << c.what;
  }
}

TEST(Content, MoreThan4096ReferencesGoIndirectInMebibytePieces) {
  // The limit is inclusive: 4096 references still fit directly, and the 4097th makes the list
  // indirect.
  EXPECT_FALSE(needs_indirect(4096));
  EXPECT_TRUE(needs_indirect(4097));

  std::vector<ChunkRef> refs;
  for (std::uint32_t i = 0; i < 4097; ++i) {
    ChunkRef r;
    r.id.fill(static_cast<std::uint8_t>(i));
    // Lengths from 4,000,000 up take four varint bytes. With a 32-byte id and a one-byte epoch a
    // reference is 37 bytes, so 4097 of them come to about 151,600 bytes, inside the bounds
    // checked below.
    r.len = 4'000'000 + i;
    r.epoch = i % 3;
    refs.push_back(r);
  }
  const auto pieces = ref_list_pieces(refs);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_GT(pieces[0].size(), 140'000u);
  EXPECT_LT(pieces[0].size(), 160'000u);
  Bytes joined = pieces[0];
  joined.push_back(0xEE);  // whatever follows the list is ignored
  EXPECT_EQ(decode_ref_list(joined).value(), refs);

  // Past one MiB the list is cut at exact piece boundaries and reassembles.
  refs.resize(30'000, refs.back());
  const auto many = ref_list_pieces(refs);
  ASSERT_EQ(many.size(), 2u);
  EXPECT_EQ(many[0].size(), kRefPieceBytes);
  Bytes all = many[0];
  all.insert(all.end(), many[1].begin(), many[1].end());
  EXPECT_EQ(decode_ref_list(all).value(), refs);
  // The cut falls at a byte count and not between references, so the first piece alone must fail
  // as incomplete and not return a shorter list.
  EXPECT_EQ(decode_ref_list(many[0]).error(), DecodeError::EndOfInput);
}

TEST(Options, JsonForms) {
  EXPECT_EQ(nlohmann::json(Mode::Online).dump(), "\"Online\"");
  EXPECT_EQ(mode_from_name("None"), Mode::None);
  EXPECT_EQ(mode_from_name("none"), std::nullopt);

  const HistoryPolicy p{std::nullopt, 30};
  const nlohmann::json j = p;
  EXPECT_EQ(j.dump(), R"({"max_age_days":30,"max_versions":null})");
  EXPECT_EQ(history_policy_from_json(j), p);
  // In turn: a negative number, a fraction, 2^32 (one past the u32 maximum), a missing member, and
  // an array. The array has two elements, so a check of the size alone would let it through.
  for (const char* bad : {R"({"max_age_days":-1,"max_versions":null})", R"({"max_age_days":1.5,"max_versions":null})",
                          R"({"max_age_days":4294967296,"max_versions":null})", R"({"max_age_days":1})",
                          R"([1,2])"}) {
    EXPECT_EQ(history_policy_from_json(nlohmann::json::parse(bad)), std::nullopt) << bad;
  }
}

}  // namespace
