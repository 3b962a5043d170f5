// The replica record: its bytes, its signature, its JSON form and whose records are accepted.
#include "vz_meta/replica.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vz/hex.hpp"
#include "vz_meta/zarn_test_util.hpp"

namespace vz_meta {
namespace {

using namespace zarn_test;

// A record with a few telling values; fields not set here keep their defaults, so error is absent
// and the other lists are empty. The host is also the only author in log_seqs. Callers sign the
// result themselves and may change it first.
ReplicaState record(const Id16& store, const Id32& host) {
  ReplicaState r;
  r.store = store;
  r.host = host;
  r.container = id16(1);
  r.hlc = Hlc::from_ms(1'700'000'000'000);
  r.mode = Mode::Pinned;
  r.attached = true;
  r.log_seqs = {{host, 12}};
  r.history = HistoryPolicy{std::nullopt, 30};
  r.free_bytes = 1 << 30;
  return r;
}

TEST(ReplicaRecord, EncodingEndsAsDocumented) {
  ReplicaState r = record(id16(5), Id32{});
  r.log_seqs.clear();
  Bytes plain = encode_to_vec(r);
  EXPECT_EQ(plain.back(), 0x00);  // no error text
  // Store, host, container, hlc (9 bytes), mode, attached, then the empty log_seqs.
  EXPECT_EQ(plain.at(16 + 32 + 16 + 9 + 2), 0x00);

  Device a(1);
  r.error = std::string(29, 'e');
  SignedReplicaState s = SignedReplicaState::sign(r, a.seed);
  Bytes signed_bytes = encode_to_vec(s);
  ASSERT_EQ(signed_bytes.size(), encode_to_vec(r).size() + 64);
  // The signature is the last 64 bytes, without a length. Before it the error takes 31 bytes: 0x01
  // for present, 0x1d for the length 29, then the 29 letters.
  const std::size_t tail = signed_bytes.size() - 64 - 31;
  EXPECT_EQ(signed_bytes[tail], 0x01);
  EXPECT_EQ(signed_bytes[tail + 1], 0x1d);

  auto back = decode_from<SignedReplicaState>(signed_bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

TEST(ReplicaRecord, AnyChangeAfterSigningBreaksTheSignature) {
  Device a(1), b(2);
  SignedReplicaState s = SignedReplicaState::sign(record(a.store(), a.id()), a.seed);
  EXPECT_TRUE(s.verify());
  // Each change starts again from a copy of the signed record, so a failure can come only from the
  // one field altered.
  SignedReplicaState changed = s;
  changed.state.free_bytes += 1;
  EXPECT_FALSE(changed.verify());
  changed = s;
  changed.state.error = "late";
  EXPECT_FALSE(changed.verify());
  // Signed by another key than the host's.
  EXPECT_FALSE(SignedReplicaState::sign(record(a.store(), a.id()), b.seed).verify());
  // A host id that is no valid public key.
  changed = s;
  changed.state.host.fill(0xFF);
  EXPECT_FALSE(changed.verify());
}

TEST(ReplicaRecord, AcceptableOnlyFromAnActivePhysicalHostAboutAStoreItMayReport) {
  Device a(1), b(2), gone(3), rec(4), stranger(5);
  const Id16 usb = id16(0x55), old_usb = id16(0x56);
  // The kind has to be set before admit(rec) below, since the logged operation carries the
  // device's info.
  rec.info.kind = DeviceKind{DeviceKind::Recovery{usb}};
  Log log(a);
  log.op(a, admit(b));
  log.op(a, admit(gone));
  log.op(a, admit(rec));
  log.op(a, add_store(usb));
  log.op(a, add_store(old_usb));
  log.op(a, ZarnOp{ZarnOp::RemoveStore{old_usb}});
  // The device is admitted first and removed later, which makes it known but no longer active.
  // That is a different case from stranger, which never enters the log.
  log.op(a, remove_device(gone));
  ZarnState z = log.fold();

  const struct {
    const char* what;
    const Device& host;
    Id16 store;
    bool accepted;
  } cases[] = {
      {"own built-in store", b, b.store(), true},
      {"another device's built-in store", b, a.store(), false},
      {"a removable store", b, usb, true},
      {"a removed removable store", b, old_usb, false},
      {"an unknown store", b, id16(0x77), false},
      {"a removed host", gone, usb, false},
      {"a removed host's own store", gone, gone.store(), false},
      {"an unknown host", stranger, usb, false},
      {"a recovery identity", rec, usb, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every record carries a valid signature of its claimed host.
    SignedReplicaState s = SignedReplicaState::sign(record(c.store, c.host.id()), c.host.seed);
    // Establishes that the signature holds, so a rejection in the next line must come from the
    // host or store checks.
    ASSERT_TRUE(s.verify());
    EXPECT_EQ(s.acceptable(z), c.accepted);
  }
  // The first case of the table with the wrong key: b may report on its own store, so only the
  // signature made with the seed of a can cause the refusal.
  SignedReplicaState forged = SignedReplicaState::sign(record(b.store(), b.id()), a.seed);
  EXPECT_FALSE(forged.acceptable(z));
}

TEST(ReplicaRecord, JsonHasSortedMembersAndNoSignature) {
  Device a(1);
  ReplicaState r = record(id16(5), a.id());
  r.extra_files = {{id16(7), Id32{}}};
  nlohmann::json j = r;
  const std::string text = j.dump();
  // Position 1 is directly after the opening brace, so "attached" is the first member although the
  // record's first field is store.
  EXPECT_EQ(text.find("\"attached\""), 1u);
  EXPECT_LT(text.find("\"cache_bytes\""), text.find("\"complete\""));
  // One member for each of the 19 fields of ReplicaState; a signature member would make it 20.
  EXPECT_EQ(j.size(), 19u);
  EXPECT_EQ(j["mode"], "Pinned");
  EXPECT_EQ(j["store"], vz::to_hex(id16(5)));
  EXPECT_EQ(j["error"], nullptr);
  EXPECT_EQ(j["history"]["max_versions"], nullptr);
  EXPECT_EQ(j["history"]["max_age_days"], 30);
  EXPECT_EQ(j["log_seqs"][0][1], 12);
  EXPECT_EQ(j["extra_files"][0][0], vz::to_hex(id16(7)));
  EXPECT_EQ(j["hlc"].get<std::uint64_t>(), r.hlc.value());
}

}  // namespace
}  // namespace vz_meta
