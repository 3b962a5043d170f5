#pragma once
// Building zarn logs for the tests: devices with real signing keys, and a log that hands out
// per-author seqs, increasing clock values and distinct op ids.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vz_crypto/hash.hpp"
#include "vz_crypto/sign.hpp"
#include "vz_meta/envelope.hpp"
#include "vz_meta/zarn.hpp"

namespace vz_meta::zarn_test {

inline Id16 id16(std::uint8_t n) {
  Id16 id{};
  id.fill(n);
  return id;
}

// A device with a fixed signing seed; its id is the seed's public key.
struct Device {
  explicit Device(std::uint8_t n, std::string name = "device") {
    std::array<std::uint8_t, 32> s{};
    s.fill(n);
    seed = vz_crypto::SigningSeed(std::move(s));
    info.id = vz_crypto::signing_public(seed);
    info.kx_pk.fill(static_cast<std::uint8_t>(n + 1));
    info.name = std::move(name);
    info.platform = "linux";
    info.kind = DeviceKind{DeviceKind::Physical{}};
  }
  const Id32& id() const { return info.id; }
  Id16 store() const { return builtin_store_id(info.id); }

  vz_crypto::SigningSeed seed;
  DeviceInfo info;
};

// A zarn log under construction. Clock values go up by one millisecond per operation unless given.
class Log {
 public:
  // Starts the log with `founder`'s genesis; the zarn id is its op id.
  explicit Log(const Device& founder) {
    zarn_id_ = vz_crypto::blake3(std::span<const std::uint8_t>(founder.id()));
    ZarnEntry g;
    g.item = std::make_shared<ZarnItem>(ZarnItem{ZarnItem::Plain{PlainOp{PlainOp::Genesis{founder.info, 1000}}}});
    g.op_id = zarn_id_;
    g.author = founder.id();
    g.seq = ++seqs_[founder.id()];
    g.hlc = next_hlc();
    entries_.push_back(g);
  }

  const Id32& zarn_id() const { return zarn_id_; }
  const std::vector<ZarnEntry>& entries() const { return entries_; }
  std::vector<ZarnEntry>& entries() { return entries_; }

  // Appends an operation by `author`; returns a copy of its entry.
  ZarnEntry op(const Device& author, ZarnOp op) {
    return push(author.id(), ZarnItem{ZarnItem::Op{std::move(op)}});
  }
  ZarnEntry plain(const Device& author, PlainOp op) {
    return push(author.id(), ZarnItem{ZarnItem::Plain{std::move(op)}});
  }
  ZarnEntry unopened(const Device& author) { return push(author.id(), ZarnItem{ZarnItem::Unopened{}}); }
  ZarnEntry rotate_zarn(const Device& author, std::uint32_t epoch) {
    return plain(author, PlainOp{PlainOp::RotateZarnKey{epoch, {}, {}}});
  }

  // Gives the last operation the clock value of the one before it, so that only the author and
  // then the op id order them.
  void tie_with_previous() { entries_.back().hlc = entries_[entries_.size() - 2].hlc; }

  // Advances the clock without an operation, so the next one is later than a chosen point.
  void skip_ms(std::uint64_t ms) { ms_ += ms; }
  // The clock value the next operation gets.
  Hlc peek_hlc() const { return Hlc::from_ms(ms_ + 1); }

  ZarnState fold() const { return fold_zarn(zarn_id_, entries_); }

  // A signed envelope by `author` in `log` at `seq` whose body differs by `salt`: two of them
  // with different salts are a fork.
  Bytes envelope(const Device& author, const LogId& log, std::uint64_t seq, std::uint8_t salt) const {
    Header h;
    h.zarn_id = zarn_id_;
    h.log = log;
    h.author = author.id();
    h.seq = seq;
    h.hlc = Hlc::from_ms(5000 + salt);
    OpBody body{OpBody::Sealed{0, {}, Bytes{salt}}};
    return OpEnvelope::finish(h, std::move(body), author.seed).to_bytes();
  }

 private:
  Hlc next_hlc() { return Hlc::from_ms(++ms_); }

  ZarnEntry push(const Id32& author, ZarnItem item) {
    ZarnEntry e;
    e.item = std::make_shared<ZarnItem>(std::move(item));
    e.author = author;
    e.seq = ++seqs_[author];
    e.hlc = next_hlc();
    // A distinct op id per operation, as the digest of a real envelope would be.
    std::array<std::uint8_t, 48> seed{};
    std::copy(author.begin(), author.end(), seed.begin());
    for (int i = 0; i < 8; ++i) seed[32 + i] = static_cast<std::uint8_t>(e.seq >> (8 * i));
    for (int i = 0; i < 8; ++i) seed[40 + i] = static_cast<std::uint8_t>(entries_.size() >> (8 * i));
    e.op_id = vz_crypto::blake3(seed);
    entries_.push_back(std::move(e));
    return entries_.back();
  }

  Id32 zarn_id_{};
  std::uint64_t ms_ = 1000;
  std::map<Id32, std::uint64_t> seqs_;
  std::vector<ZarnEntry> entries_;
};

// ---- Operation shorthands ----

inline ZarnOp admit(const Device& d, Role role = Role::Member) { return ZarnOp{ZarnOp::AddDevice{d.info, role}}; }
inline ZarnOp remove_device(const Device& d, FinalSeqs finals = {}) {
  return ZarnOp{ZarnOp::RemoveDevice{d.id(), std::move(finals)}};
}
inline ZarnOp set_role(const Device& d, Role role) { return ZarnOp{ZarnOp::SetRole{d.id(), role}}; }
inline ZarnOp create_container(const Id16& id, std::string name = "docs") {
  return ZarnOp{ZarnOp::CreateContainer{id, std::move(name)}};
}
inline ZarnOp grant(const Id16& c, const Device& d, std::uint32_t epoch = 0) {
  return ZarnOp{ZarnOp::Grant{c, d.id(), epoch, Bytes{1, 2, 3}}};
}
inline ZarnOp revoke(const Id16& c, const Device& d) { return ZarnOp{ZarnOp::RevokeGrant{c, d.id()}}; }
inline ZarnOp rotate_container(const Id16& c, std::uint32_t epoch) {
  return ZarnOp{ZarnOp::RotateContainerKey{c, epoch, {}, {}}};
}
inline ZarnOp add_store(const Id16& id, std::string name = "usb") {
  return ZarnOp{ZarnOp::AddStore{id, std::move(name)}};
}
inline ZarnOp store_settings(const Id16& store, const Id16& c) {
  return ZarnOp{ZarnOp::SetStoreSettings{store, c, {}, {}, {}, {}, {}, {}}};
}
inline ZarnOp store_mode(const Id16& store, const Id16& c, Mode m) {
  ZarnOp op = store_settings(store, c);
  std::get<ZarnOp::SetStoreSettings>(op.value).mode = m;
  return op;
}

}  // namespace vz_meta::zarn_test
