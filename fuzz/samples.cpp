/*
 * Builds the fixed sample values that seed inputs such as the frames in wire.cpp are encoded from.
 * Each list of operations or messages starts with its alternatives default-constructed, then gains
 * hand-filled values made from the small id, device, entry and replica helpers. The envelope
 * builder walks the three operation lists in turn and signs one envelope per operation, sealing
 * the first two lists and leaving the last plain.
 */
#include "samples.hpp"

#include "vz_crypto/sign.hpp"

namespace vz_fuzz::samples {

using namespace vz_meta;

Id16 id16(std::uint8_t tag) {
  Id16 out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(tag + i);
  return out;
}

// Counts up from three times the tag, modulo 256: id32(1) begins 3, 4, 5 and id32(2) begins 6, 7,
// 8. As 3 is odd, no two tags share a first byte.
Id32 id32(std::uint8_t tag) {
  Id32 out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(tag * 3 + i);
  return out;
}

DeviceInfo device(std::uint8_t tag) {
  DeviceInfo info{id32(tag), id32(tag + 1), "Laptop \xc3\xa9t\xc3\xa9", "macos", {}};
  // Odd tags take the Recovery kind: device(3) in zarn_ops has it, while device(2) and device(4)
  // keep the default.
  if (tag % 2 == 1) info.kind = DeviceKind{DeviceKind::Recovery{id16(tag)}};
  return info;
}

Entry entry() {
  Entry e;
  e.parent = id16(9);
  // Each accent is a combining mark after a plain e, unlike the precomposed letters in device(),
  // so the samples hold both Unicode forms.
  e.name = "Re\xcc\x81sume\xcc\x81.txt";
  e.kind = EntryKind{EntryKind::Symlink{"../target"}};
  e.size = 70'000;
  e.mtime_ns = -1'234'567;
  e.mode = 0644;
  e.content_hash = id32(4);
  // The two lengths must add up to e.size: 65'536 + 4'464 = 70'000.
  e.content = Content{Content::Refs{{ChunkRef{id32(5), 65'536, 2}, ChunkRef{id32(6), 4'464, 2}}}};
  return e;
}

std::vector<ZarnOp> zarn_ops() {
  std::vector<ZarnOp> out = each_alternative<ZarnOp>();
  const FinalSeqs finals{{LogId::zarn(), 4}, {LogId::container(id16(2)), 17}};
  out.push_back(ZarnOp{ZarnOp::AddDevice{device(3), Role::Admin}});
  out.push_back(ZarnOp{ZarnOp::RemoveDevice{id32(8), finals}});
  out.push_back(ZarnOp{ZarnOp::ReportFork{{1, 2, 3}, {4, 5}, finals}});
  out.push_back(ZarnOp{ZarnOp::UpdateContainer{id16(1), "Photos", 3, 2, HistoryPolicy{10, 365}, 2,
                                               CommitMode{CommitMode::Auto{15}}, Mode::Pinned}});
  out.push_back(ZarnOp{ZarnOp::Grant{id16(1), id32(2), 5, Bytes(80, 0xAB)}});
  out.push_back(ZarnOp{ZarnOp::RotateContainerKey{id16(1), 6, {{id32(1), Bytes(80, 1)}, {id32(2), Bytes(80, 2)}},
                                                  Bytes(48, 3)}});
  out.push_back(ZarnOp{ZarnOp::UpdateStore{id16(3), "USB stick", std::optional<Id16>(id16(4)), 14, 60}});
  // The empty std::optional<Id16>() is not interchangeable with std::nullopt if the field is an
  // optional of an optional: the first gives a present outer value holding nothing, the second no
  // outer value.
  out.push_back(ZarnOp{ZarnOp::UpdateStore{id16(3), std::nullopt, std::optional<Id16>(), std::nullopt, 0}});
  out.push_back(ZarnOp{ZarnOp::SetStoreSettings{id16(3), id16(1), Mode::Online, 1ull << 40, true,
                                                std::optional<std::string>("/Volumes/x"),
                                                StoreHistory{StoreHistory::Custom{HistoryPolicy{std::nullopt, 7}}},
                                                std::optional<std::uint32_t>(30)}});
  out.push_back(ZarnOp{ZarnOp::SetStoreSettings{id16(3), id16(1), std::nullopt, std::nullopt, std::nullopt,
                                                std::optional<std::string>(), std::nullopt,
                                                std::optional<std::uint32_t>()}});
  return out;
}

std::vector<FileOp> file_ops() {
  std::vector<FileOp> out = each_alternative<FileOp>();
  out.push_back(FileOp{FileOp::Put{id16(1), {id32(1), id32(2)}, entry(), true}});
  out.push_back(FileOp{FileOp::Delete{id16(1), {id32(3)}, true}});
  out.push_back(FileOp{FileOp::Commit{"weekly \xe2\x9c\x93", {id32(1), id32(7)}}});
  return out;
}

std::vector<PlainOp> plain_ops() {
  std::vector<PlainOp> out = each_alternative<PlainOp>();
  out.push_back(PlainOp{PlainOp::Genesis{device(2), 1'700'000'000'000}});
  out.push_back(PlainOp{PlainOp::RotateZarnKey{2, {{id32(1), Bytes(80, 9)}}, Bytes(48, 8)}});
  return out;
}

ReplicaState replica() {
  ReplicaState s;
  s.store = id16(1);
  s.host = id32(2);
  s.container = id16(3);
  s.hlc = Hlc::from_ms(1'700'000'000'000);
  s.mode = Mode::Pinned;
  s.attached = true;
  s.log_seqs = {{id32(1), 5}, {id32(2), 9}};
  s.complete = true;
  s.history = HistoryPolicy{5, std::nullopt};
  // Differs from log_seqs (4 against 5 for id32(1), no entry for id32(2)), so swapping the two
  // maps would show in a round trip.
  s.synced_seqs = {{id32(1), 4}};
  s.extra_files = {{id16(5), id32(6)}};
  s.live_bytes = 1 << 30;
  s.free_bytes = 77;
  s.last_scrub_ms = 1'699'000'000'000;
  s.scrub_unrepaired = 2;
  s.error = "disk \xc3\xa9jected";
  return s;
}

std::vector<vz_net::SyncMsg> sync_msgs() {
  using vz_net::SyncMsg;
  std::vector<SyncMsg> out = each_alternative<SyncMsg>();
  out.push_back(SyncMsg{SyncMsg::Hello{id32(1), vz_net::kSyncProtocolVersion, "Desk", 1'700'000'000'000}});
  out.push_back(SyncMsg{SyncMsg::Heads{{vz_net::LogHeads{LogId::zarn(), {{id32(1), 3}}},
                                        vz_net::LogHeads{LogId::container(id16(2)), {{id32(1), 1}, {id32(2), 8}}}}}});
  out.push_back(SyncMsg{SyncMsg::Want{LogId::container(id16(2)), id32(2), 4}});
  out.push_back(SyncMsg{SyncMsg::Ops{LogId::zarn(), {Bytes(40, 1), Bytes(3, 2)}}});
  // Nothing is signed here: the second member is value-initialised, and wire.cpp discards the
  // result of verify().
  out.push_back(SyncMsg{SyncMsg::Replica{SignedReplicaState{replica(), {}}}});
  return out;
}

std::vector<vz_net::PairMsg> pair_msgs() {
  using vz_net::PairMsg;
  std::vector<PairMsg> out = each_alternative<PairMsg>();
  out.push_back(PairMsg{PairMsg::Join{device(4), id32(5)}});
  out.push_back(PairMsg{PairMsg::Welcome{2, Bytes(80, 4), Bytes(200, 5)}});
  out.push_back(PairMsg{PairMsg::Reject{"not approved"}});
  return out;
}

std::vector<OpEnvelope> envelopes(const vz_crypto::SigningSeed& seed, const vz_crypto::Key& epoch_key) {
  std::vector<OpEnvelope> out;
  const Id32 author = vz_crypto::signing_public(seed);
  std::uint64_t seq = 0;
  // Call once per envelope: each call takes the next number, and the count runs on across both
  // logs.
  const auto header = [&](const LogId& log) {
    ++seq;
    // The first header gets a zero Id32, later ones the constant id32(31), which is not computed
    // from the preceding envelope. The clock rises with seq: 1 gives 1'048'576, 2 gives 2'097'152.
    return Header{kEnvelopeVersion, id32(30), log, author, seq, seq == 1 ? Id32{} : id32(31), Hlc(seq << 20)};
  };
  const LogId zarn = LogId::zarn();
  const LogId container = LogId::container(id16(kContainerTag));
  const vz_crypto::Key zarn_key = log_key(zarn, epoch_key);
  const vz_crypto::Key container_key = log_key(container, epoch_key);
  // The header's log and the key must match. wire.cpp keeps only the first three envelopes, so
  // reordering these loops changes its seeds.
  for (const ZarnOp& op : zarn_ops())
    out.push_back(OpEnvelope::new_encrypted(header(zarn), kEpoch, zarn_key, encode(op), seed));
  for (const FileOp& op : file_ops())
    out.push_back(OpEnvelope::new_encrypted(header(container), kEpoch, container_key, encode(op), seed));
  for (const PlainOp& op : plain_ops())
    out.push_back(OpEnvelope::finish(header(zarn), OpBody{OpBody::Plain{op}}, seed));
  return out;
}

}  // namespace vz_fuzz::samples
