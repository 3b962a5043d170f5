/*
 * Checks the helpers shared by the control methods against expected codes, texts and values, so a
 * change in what a client sees fails here. Larger sets of cases are tables whose rows one loop
 * compares. The JSON tests build identifier-like arrays with `bytes`, and a small record type is
 * followed through `out` and the message writer. The tests share no mutable state, so their order
 * does not matter.
 */
#include "vz_daemon/util.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "vz_ipc/json_text.hpp"
#include "vz_ipc/message.hpp"

namespace vz_daemon {
namespace {

using vz_crypto::CryptoError;
using vz_meta::MetaError;
using vz_net::NetError;
using vz_store::StoreError;
using vz_sync::SyncError;
using vz_vfs::VfsError;

// A bad passphrase appears in several rows: alone it gives 3 and the short text, but wrapped in a
// StoreError, MetaError or SyncError it gives -32603 and the wrapper's text. A MetaError inside a
// SyncError differs, as its own code is passed on, such as 2 for not_found.
TEST(RpcFail, Conversions) {
  // The system supplies this error's text, so the expected messages are built from
  // enoent.message() instead of being spelled out.
  const std::error_code enoent = std::make_error_code(std::errc::no_such_file_or_directory);
  struct Case {
    // Declared as RpcFail, so a row that starts with a component error runs the implicit
    // conversion under test.
    RpcFail got;
    std::int64_t code;
    std::string message;
  };
  const Case cases[] = {
      {RpcFail::state("s"), 1, "s"},
      {RpcFail::invalid("i"), -32602, "i"},
      {CryptoError::bad_passphrase(), 3, "wrong passphrase"},
      {CryptoError::weak_passphrase("recovery passphrase needs at least 12 characters"), -32602,
       "recovery passphrase needs at least 12 characters"},
      {CryptoError::decrypt(), -32603, "decryption failed"},
      {CryptoError::bad_key(), -32603, "invalid key material"},
      {CryptoError::malformed("keystore file"), -32603, "malformed input: keystore file"},
      {CryptoError::chunk_hash(), -32603, "chunk hash mismatch"},
      {CryptoError::io(enoent), -32603, "io: " + enoent.message()},
      {CryptoError::kdf("memory cost is too small"), -32603, "kdf: memory cost is too small"},
      {StoreError::io(enoent), -32603, "io: " + enoent.message()},
      {StoreError::database(1, "no such table: x"), -32603, "database: no such table: x"},
      {StoreError::crypto(CryptoError::bad_passphrase()), -32603, "crypto: wrong passphrase or corrupt keystore"},
      {StoreError::corrupt(vz_store::kWrongKeyText), -32603,
       "corrupt: database key is wrong or the file is damaged"},
      {enoent, -32603, enoent.message()},
      {MetaError::not_found("device"), 2, "not found: device"},
      {MetaError::not_allowed("not an admin"), 3, "not allowed: not an admin"},
      {MetaError::forked(), -32603, "this device's log has forked; it can no longer write"},
      {MetaError::catching_up(), -32603, "this device is still fetching its own earlier ops from peers"},
      {MetaError::invalid_name(), -32603, "invalid file name"},
      {MetaError(CryptoError::bad_passphrase()), -32603, "crypto: wrong passphrase or corrupt keystore"},
      {MetaError(StoreError::corrupt("x")), -32603, "storage: corrupt: x"},
      {NetError::unreachable(), -32603, NetError::unreachable().to_string()},
      {NetError::invalid_ticket(), -32603, "invalid ticket"},
      {NetError::transport("bind failed"), -32603, NetError::transport("bind failed").to_string()},
      {SyncError(MetaError::not_found("device")), 2, "not found: device"},
      {SyncError(MetaError::not_allowed("not an admin")), 3, "not allowed: not an admin"},
      {SyncError(MetaError::forked()), -32603, "this device's log has forked; it can no longer write"},
      {SyncError(StoreError::corrupt("x")), -32603, "corrupt: x"},
      {SyncError(NetError::unreachable()), -32603, NetError::unreachable().to_string()},
      {SyncError(CryptoError::bad_passphrase()), -32603, "wrong passphrase or corrupt keystore"},
      {SyncError(enoent), -32603, "io: " + enoent.message()},
      {SyncError::unavailable(), 4, "content is not available from any connected device"},
      {SyncError::expired(), 4, "the content of this version has expired everywhere"},
      {SyncError::not_found("version"), 2, "not found: version"},
      {SyncError::not_allowed("only an admin device can invite"), 3, "not allowed: only an admin device can invite"},
      {SyncError::invalid("x already exists"), -32602, "invalid: x already exists"},
      {SyncError::join_denied("timed out waiting for approval"), 3, "join denied: timed out waiting for approval"},
      {SyncError::low_space(), -32603, "free space on this volume is below the reserve"},
      {VfsError(VfsError::Kind::NotFound), 2, "no such file or directory"},
      {VfsError(VfsError::Kind::ReadOnly), 3, "read-only"},
      {VfsError(VfsError::Kind::PermissionDenied), 3, "permission denied"},
      {VfsError(VfsError::Kind::Unavailable), 4, "content unavailable"},
      {VfsError(VfsError::Kind::Exists), -32603, "file exists"},
      {VfsError(VfsError::Kind::NotDir), -32603, "not a directory"},
      {VfsError(VfsError::Kind::IsDir), -32603, "is a directory"},
      {VfsError(VfsError::Kind::NotEmpty), -32603, "directory not empty"},
      {VfsError(VfsError::Kind::NoSpace), -32603, "no space left on device"},
      {VfsError(VfsError::Kind::NotSupported), -32603, "not supported"},
      {VfsError(VfsError::Kind::Invalid), -32603, "invalid argument"},
      {VfsError(VfsError::Kind::BadHandle), -32603, "bad file handle"},
      {VfsError(VfsError::Kind::NameTooLong), -32603, "name too long"},
      {VfsError::other("disk on fire"), -32603, "disk on fire"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.code, c.code) << c.message;
    EXPECT_EQ(c.got.message, c.message);
  }
}

TEST(RpcFail, VzTryConvertsComponentErrors) {
  auto fails = []() -> vz::Result<int, CryptoError> { return vz::unexpected(CryptoError::bad_passphrase()); };
  auto method = [&]() -> RpcResult<int> {
    // `fails` carries a CryptoError and this lambda returns an RpcFail, so the macro has to
    // convert the error on its way out.
    VZ_TRY_ASSIGN(int v, fails());
    return v;
  };
  EXPECT_EQ(method().error(), RpcFail("wrong passphrase", 3));
}

TEST(Params, Readers) {
  // The parser stores 10 as unsigned, 10.0 as float and -1 as signed, so opt_u64 meets one number
  // it accepts and two it refuses. "10" and "true" are strings, which the readers do not convert.
  const Json obj = Json::parse(R"({"s":"text","n":10,"f":10.0,"neg":-1,"ns":"10","b":true,"bs":"true","null":null})");
  // On values that are not objects the lookup finds nothing instead of throwing, so the required
  // reader reports a missing parameter and the optional ones come back empty.
  for (const Json& not_obj : {Json(nullptr), Json::array(), Json("s")}) {
    EXPECT_EQ(str_param(not_obj, "s").error(), RpcFail::invalid("missing parameter `s`"));
    EXPECT_FALSE(opt_str(not_obj, "s"));
    EXPECT_FALSE(opt_u64(not_obj, "n"));
    EXPECT_FALSE(opt_bool(not_obj, "b"));
  }
  EXPECT_EQ(*str_param(obj, "s"), "text");
  // The member exists, but null is not a string, so it counts as missing.
  EXPECT_EQ(str_param(obj, "null").error(), RpcFail::invalid("missing parameter `null`"));
  EXPECT_EQ(str_param(obj, "n").error().code, -32602);
  EXPECT_EQ(str_param(obj, "absent").error().message, "missing parameter `absent`");
  EXPECT_EQ(opt_str(obj, "s"), "text");
  EXPECT_FALSE(opt_str(obj, "null"));
  EXPECT_FALSE(opt_str(obj, "n"));
  EXPECT_EQ(opt_u64(obj, "n"), 10u);
  EXPECT_FALSE(opt_u64(obj, "f"));
  EXPECT_FALSE(opt_u64(obj, "neg"));
  EXPECT_FALSE(opt_u64(obj, "ns"));
  EXPECT_FALSE(opt_u64(obj, "b"));
  // Building from a signed C++ integer keeps the value signed, unlike parsing, so this reaches the
  // second branch of opt_u64.
  EXPECT_EQ(opt_u64(Json{{"n", static_cast<std::int64_t>(7)}}, "n"), 7u);
  EXPECT_EQ(opt_bool(obj, "b"), true);
  EXPECT_FALSE(opt_bool(obj, "bs"));
  EXPECT_FALSE(opt_bool(obj, "null"));
}

TEST(Params, ParseHex) {
  const std::string lower(64, 'a'), upper = "00FF" + std::string(60, 'E');
  auto a = parse_hex<32>(lower);
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)[0], 0xaa);
  auto b = parse_hex<32>(upper);
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)[0], 0x00);
  EXPECT_EQ((*b)[1], 0xff);
  EXPECT_EQ((*b)[2], 0xee);
  // Two lengths are one off on either side of 64. The next two are exactly 64 but hold a character
  // that is no hex digit, so "0x" is not accepted as a prefix.
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), "0x" + std::string(62, 'a'),
                                 std::string(63, 'a') + "g", std::string()})
    EXPECT_EQ(parse_hex<32>(bad).error(), RpcFail::invalid("expected 64 hex characters")) << bad;
  EXPECT_EQ(parse_hex<16>("zz").error().message, "expected 32 hex characters");
}

TEST(Params, ParseSize) {
  // Two rows sit at the upper limit: 16777216 TiB is 2^64 and is clamped, while 16777215 TiB is
  // 2^64 - 2^40, which a double holds exactly. The literal with the no-break space is split in two
  // because the \x escape would otherwise take in the digit 7.
  const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
      {"10 GiB", 10737418240u},
      {"1.5k", 1536u},
      {"2 KB", 2048u},
      {"0.5", 0u},
      {" 7 ", 7u},
      {"\xC2\xA0" "7\t", 7u},
      {"512b", 512u},
      {"1.", 1u},
      {".5m", 524288u},
      {"3 tib", 3298534883328u},
      {"16777216 TiB", std::numeric_limits<std::uint64_t>::max()},
      {"16777215 TiB", 18446742974197923840u},
      {"99999999999 TiB", std::numeric_limits<std::uint64_t>::max()},
      {"1e3", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {".", std::nullopt},
      {"1.2.3", std::nullopt},
      {"10 gigabytes", std::nullopt},
      {"5 pb", std::nullopt},
      {"k", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_size(text), want) << text;
}

// Counts up from `first` for n - 1 elements and ends with `last`: bytes(0, 16, 255) is 0 to 14,
// then 255. A caller can thus spoil an otherwise valid identifier with its last element alone.
Json bytes(std::uint64_t first, std::size_t n, std::uint64_t last) {
  Json a = Json::array();
  for (std::size_t i = 0; i + 1 < n; ++i) a.push_back(first + i);
  a.push_back(last);
  return a;
}

TEST(Hexify, Shapes) {
  EXPECT_EQ(hexify(bytes(0, 16, 255)), Json("000102030405060708090a0b0c0d0eff"));
  // One element above 255 keeps the whole array as numbers. The three arrays after it hold valid
  // bytes but have a length other than 16 or 32.
  EXPECT_EQ(hexify(bytes(0, 16, 256)), bytes(0, 16, 256));
  EXPECT_EQ(hexify(bytes(0, 15, 255)), bytes(0, 15, 255));
  EXPECT_EQ(hexify(bytes(0, 17, 1)), bytes(0, 17, 1));
  EXPECT_EQ(hexify(bytes(0, 24, 1)), bytes(0, 24, 1));
  Json floats = Json::array();
  for (int i = 0; i < 16; ++i) floats.push_back(1.0);
  EXPECT_EQ(hexify(floats), floats);
  Json negative = bytes(0, 16, 1);
  negative[3] = -1;
  EXPECT_EQ(hexify(negative), negative);
  // The outer array has two elements and so is no identifier itself; the recursion turns each
  // inner one into 64 characters. The second starts with 2 and 3, hence "0203".
  Json two = Json::array({bytes(1, 32, 1), bytes(2, 32, 2)});
  Json hexed = hexify(two);
  ASSERT_TRUE(hexed.is_array());
  EXPECT_EQ(hexed[0].get<std::string>().size(), 64u);
  EXPECT_EQ(hexed[1].get<std::string>().substr(0, 4), "0203");
  Json nested = {{"device", bytes(0, 32, 7)}, {"n", 3}, {"list", Json::array({Json{{"id", bytes(0, 16, 9)}}})}};
  Json h = hexify(nested);
  EXPECT_EQ(h["device"].get<std::string>().substr(62), "07");
  EXPECT_EQ(h["list"][0]["id"], Json("000102030405060708090a0b0c0d0e09"));
  EXPECT_EQ(h["n"], 3);
  // Bytes stored as signed integers must be recognised too, as in a value built in memory instead
  // of parsed.
  Json signed_bytes = Json::array();
  for (int i = 0; i < 16; ++i) signed_bytes.push_back(static_cast<std::int64_t>(i));
  EXPECT_TRUE(hexify(signed_bytes).is_string());
}

struct Record {
  std::array<std::uint8_t, 32> id{};
  std::string name;
};
// The JSON library finds this by argument-dependent lookup when `out` converts a Record, so it
// must stay in Record's namespace. `name` is listed first, yet the reply has `id` first, because
// Json keeps members sorted by name.
void to_json(Json& j, const Record& r) { j = Json{{"name", r.name}, {"id", r.id}}; }

TEST(Out, JsonFormWrittenWithHexIdsAndSortedMembers) {
  Record r;
  r.id[31] = 1;
  r.name = "n";
  auto v = out(std::vector<Record>{r});
  ASSERT_TRUE(v);
  // `out` leaves the id as an array of 32 numbers; the hex text appears when the message is
  // written. With only byte 31 set to 1, that is 62 zeros and then "01".
  EXPECT_EQ(vz_ipc::write_message(vz_ipc::Message::reply(1, *v)),
            R"({"jsonrpc":"2.0","id":1,"result":[{"id":")" + std::string(62, '0') + R"(01","name":"n"}]})");
  EXPECT_EQ(*out(std::optional<Record>()), Json(nullptr));
  EXPECT_TRUE((*out(std::optional<Record>(r))).is_object());
}

// The writer's hex rule and hexify agree byte for byte, also where nlohmann escapes or formats.
TEST(Hexify, WrittenFormEqualsDumpOfHexifiedValue) {
  // These names and texts need escaping or are not valid UTF-8, and one such name holds an
  // identifier.
  Json odd_key;
  odd_key["tab\tkey"] = 1;
  odd_key["\xff"] = bytes(0, 16, 1);
  odd_key["q\"uote"] = "caf\xc3\xa9 \x01 \xfe";
  const Json values[] = {
      nullptr,
      Json::parse(R"({"b":[1.5,-2,3e300,true,null],"a":{"z":"\u2028","y":[]},"c":{}})"),
      Json::array({bytes(0, 32, 255), bytes(0, 32, 256), bytes(0, 16, 15), Json::array()}),
      odd_key,
      Json(std::string("\xff\xfe")),
      Json(-0.0),
      Json(18446744073709551615u),
  };
  for (const Json& v : values) {
    // By default dump() throws on invalid UTF-8; the replace handler writes U+FFFD instead, and
    // the direct writer has to match that.
    EXPECT_EQ(vz_ipc::hexified_text(v), hexify(v).dump(-1, ' ', false, Json::error_handler_t::replace));
  }
}

TEST(TrimWhite, UnicodeWhiteSpace) {
  // The tail is U+00A0, U+2028 and U+3000 in UTF-8; the space between x and y stays.
  EXPECT_EQ(trim_white(" \t\r\n\v\f x y \xC2\xA0\xE2\x80\xA8\xE3\x80\x80"), "x y");
  EXPECT_EQ(trim_white("\xC2\xA0\xE2\x80\xA9"), "");
  // The byte 0xFF is not valid UTF-8, so trimming removes the space and stops there.
  EXPECT_EQ(trim_white("\xff "), "\xff");
  EXPECT_EQ(trim_white(""), "");
}

}  // namespace
}  // namespace vz_daemon
