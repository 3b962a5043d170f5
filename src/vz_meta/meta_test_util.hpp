#pragma once
// Building stored logs for the engine's tests by hand: devices with real signing and key-exchange
// keys, envelopes sealed and signed exactly as authoring will make them, keys sealed to devices
// and wrapped under later epochs, and a scratch meta.db per test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "vz_crypto/aead.hpp"
#include "vz_crypto/contexts.hpp"
#include "vz_crypto/hash.hpp"
#include "vz_crypto/hpke.hpp"
#include "vz_meta/meta.hpp"

namespace vz_meta {

// Reaches into an engine where a test sets up what open or join would have loaded.
struct MetaTestAccess {
  static KeyRing& keyring(Meta& m) { return m.keyring_; }
};

namespace meta_test {

inline vz_crypto::Key key_of(std::uint8_t n) {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(n * 13 + i);
  return vz_crypto::Key(std::move(k));
}

inline Id16 cid(std::uint8_t n) {
  Id16 id{};
  id.fill(n);
  return id;
}

inline Id16 file_id(std::uint8_t n) {
  Id16 id{};
  id[0] = 0xF0;
  id[15] = n;
  return id;
}

// A device with fixed secrets derived from `n`.
struct TestDevice {
  explicit TestDevice(std::uint8_t n, std::string name = "device") {
    std::array<std::uint8_t, 32> s{};
    std::array<std::uint8_t, 32> x{};
    s.fill(n);
    x.fill(static_cast<std::uint8_t>(n ^ 0x5A));
    identity = Identity::from_secrets(vz_crypto::SigningSeed(std::move(s)), vz_crypto::KxSecret(std::move(x)));
    info = identity.info(std::move(name), "linux", DeviceKind{DeviceKind::Physical{}});
  }
  const Id32& id() const { return identity.device_id; }

  Identity identity;
  DeviceInfo info;
};

// The zarn key of `epoch` sealed to `to`.
inline Bytes seal_zarn_key(const Id32& zarn_id, const TestDevice& to, std::uint32_t epoch, const vz_crypto::Key& key) {
  const Bytes info = vz_crypto::zarn_key_info(zarn_id, epoch);
  const Id32 pk = to.identity.kx_pk();
  return *vz_crypto::hpke_seal(pk, info, key.span());
}

// The container key of (container, epoch) sealed to `to`.
inline Bytes seal_container_key(const Id32& zarn_id, const TestDevice& to, const Id16& container,
                                std::uint32_t epoch, const vz_crypto::Key& key) {
  const Bytes info = vz_crypto::container_key_info(zarn_id, container, epoch);
  const Id32 pk = to.identity.kx_pk();
  return *vz_crypto::hpke_seal(pk, info, key.span());
}

// The previous epoch's key wrapped under the key of `epoch`.
inline Bytes wrap_prev(const Id32& zarn_id, const std::optional<Id16>& container, std::uint32_t epoch,
                       const vz_crypto::Key& new_key, const vz_crypto::Key& prev) {
  return vz_crypto::aead_seal_random(new_key, keyring::wrap_aad(zarn_id, container, epoch), prev.span());
}

// A file put with a short entry; the content hash is made from the name and size.
inline FileOp put_op(const Id16& file, std::optional<Id16> parent, std::string name, std::vector<Id32> supersedes = {},
                     bool dir = false, std::uint64_t size = 0) {
  Entry e;
  e.parent = parent;
  e.name = std::move(name);
  if (dir) e.kind.value = EntryKind::Directory{};
  e.size = size;
  e.mtime_ns = static_cast<std::int64_t>(size) * 1000 + 7;
  e.mode = dir ? 0755 : 0644;
  Bytes seed(e.name.begin(), e.name.end());
  seed.push_back(static_cast<std::uint8_t>(size));
  e.content_hash = vz_crypto::blake3(seed);
  return FileOp{FileOp::Put{file, std::move(supersedes), std::move(e), false}};
}

inline FileOp delete_op(const Id16& file, std::vector<Id32> supersedes, bool to_trash = false) {
  return FileOp{FileOp::Delete{file, std::move(supersedes), to_trash}};
}

// Writes the logs of one zarn: per (log, author) chains with seq and prev, and clock values that
// go up by one millisecond per operation.
class LogWriter {
 public:
  explicit LogWriter(std::uint64_t start_ms = 1'000'000) : ms_(start_ms) {}

  const Id32& zarn_id() const { return zarn_id_; }
  const std::vector<OpEnvelope>& written() const { return written_; }
  void skip_ms(std::uint64_t ms) { ms_ += ms; }

  OpEnvelope genesis(const TestDevice& founder) {
    Header h = next_header(founder, LogId::zarn());
    h.zarn_id = Id32{};
    OpEnvelope env = OpEnvelope::finish(h, OpBody{OpBody::Plain{PlainOp{PlainOp::Genesis{founder.info, ms_}}}},
                                        founder.identity.seed);
    zarn_id_ = env.id();
    return record(std::move(env));
  }

  OpEnvelope zarn(const TestDevice& author, const ZarnOp& op, std::uint32_t epoch, const vz_crypto::Key& zarn_key) {
    const Header h = next_header(author, LogId::zarn());
    return record(OpEnvelope::new_encrypted(h, epoch, log_key(LogId::zarn(), zarn_key), encode(op),
                                            author.identity.seed));
  }

  // A zarn key rotation to `epoch`, the new key sealed to `to`, the previous key wrapped under it.
  OpEnvelope rotate_zarn(const TestDevice& author, std::uint32_t epoch, const vz_crypto::Key& new_key,
                         const std::vector<const TestDevice*>& to, const vz_crypto::Key& prev) {
    SealedKeys sealed;
    for (const TestDevice* d : to) sealed.emplace_back(d->id(), seal_zarn_key(zarn_id_, *d, epoch, new_key));
    std::sort(sealed.begin(), sealed.end());
    return plain(author, PlainOp{PlainOp::RotateZarnKey{epoch, std::move(sealed),
                                                        wrap_prev(zarn_id_, std::nullopt, epoch, new_key, prev)}});
  }

  OpEnvelope plain(const TestDevice& author, PlainOp op) {
    const Header h = next_header(author, LogId::zarn());
    return record(OpEnvelope::finish(h, OpBody{OpBody::Plain{std::move(op)}}, author.identity.seed));
  }

  OpEnvelope file(const TestDevice& author, const Id16& container, const FileOp& op, std::uint32_t epoch,
                  const vz_crypto::Key& key) {
    const LogId log = LogId::container(container);
    const Header h = next_header(author, log);
    return record(OpEnvelope::new_encrypted(h, epoch, log_key(log, key), encode(op), author.identity.seed));
  }

  ZarnOp grant(const Id16& container, const TestDevice& to, std::uint32_t epoch, const vz_crypto::Key& key) const {
    return ZarnOp{ZarnOp::Grant{container, to.id(), epoch, seal_container_key(zarn_id_, to, container, epoch, key)}};
  }

  ZarnOp rotate_container(const Id16& container, std::uint32_t epoch, const vz_crypto::Key& new_key,
                          const std::vector<const TestDevice*>& to, const vz_crypto::Key& prev) const {
    SealedKeys sealed;
    for (const TestDevice* d : to) {
      sealed.emplace_back(d->id(), seal_container_key(zarn_id_, *d, container, epoch, new_key));
    }
    std::sort(sealed.begin(), sealed.end());
    return ZarnOp{ZarnOp::RotateContainerKey{container, epoch, std::move(sealed),
                                             wrap_prev(zarn_id_, container, epoch, new_key, prev)}};
  }

 private:
  Header next_header(const TestDevice& author, const LogId& log) {
    auto& [seq, prev] = chains_[{log, author.id()}];
    Header h;
    h.zarn_id = zarn_id_;
    h.log = log;
    h.author = author.id();
    h.seq = ++seq;
    h.prev = prev;
    h.hlc = Hlc::from_ms(++ms_);
    return h;
  }

  OpEnvelope record(OpEnvelope env) {
    chains_[{env.log, env.author}].second = env.id();
    written_.push_back(env);
    return env;
  }

  Id32 zarn_id_{};
  std::uint64_t ms_;
  std::map<std::pair<LogId, Id32>, std::pair<std::uint64_t, Id32>> chains_;
  std::vector<OpEnvelope> written_;
};

// Stores envelopes in a database's ops table as ingest stores them.
inline void store(const vz_store::Db& db, const std::vector<OpEnvelope>& envs) {
  for (const OpEnvelope& env : envs) {
    auto r = Meta::mirror_op(&db, env);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  }
}

// A clock the test moves by hand.
struct TestClock {
  std::shared_ptr<std::atomic<std::uint64_t>> now = std::make_shared<std::atomic<std::uint64_t>>(0);
  Clock clock() const {
    return Clock([n = now] { return n->load(); });
  }
  void set(std::uint64_t ms) { now->store(ms); }
};

// A scratch folder per test with meta.db files in it.
class MetaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::mt19937_64 rng(std::random_device{}());
    dir_ = std::filesystem::temp_directory_path() /
           ("vz_meta_test_" + std::to_string(::getpid()) + "_" + std::to_string(rng()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::shared_ptr<vz_store::Db> open_db(const std::string& name) {
    std::array<std::uint8_t, 32> key{};
    key.fill(7);
    auto db = vz_store::Db::open(dir_ / name, key, false);
    if (!db) ADD_FAILURE() << "open " << name << ": " << db.error().to_string();
    return db ? *db : nullptr;
  }

  // The engine `me` would have after join with (epoch, key) and the given stored logs: the stored
  // zarn log loaded, nothing refreshed yet.
  Meta engine(std::shared_ptr<vz_store::Db> db, const TestDevice& me, const Id32& zarn_id) {
    Meta m = Meta::empty(std::move(db), clock_.clock(), me.identity.clone(), zarn_id);
    auto loaded = m.load_zarn_log();
    EXPECT_TRUE(loaded.has_value()) << loaded.error().to_string();
    return m;
  }

  static void give_zarn_key(Meta& m, std::uint32_t epoch, const vz_crypto::Key& key) {
    keyring::insert(MetaTestAccess::keyring(m).zarn_keys[epoch], key.clone(), true);
  }

  static void refresh_ok(Meta& m) {
    auto r = m.refresh_zarn();
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  }

  std::filesystem::path dir_;
  TestClock clock_;
};

}  // namespace meta_test
}  // namespace vz_meta
