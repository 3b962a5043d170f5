#pragma once
// A log another device has to take in, for the benchmarks of replication: device 1 founds a zarn,
// adds device 2, creates one container granted to both and writes file operations into it (each of
// kFiles files rewritten in turn, every put superseding the previous one). What a joining device 2
// needs (zarn id, genesis, zarn key) and the stored envelopes of both logs are kept.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "vz/fatal.hpp"
#include "vz_crypto/contexts.hpp"
#include "vz_crypto/hpke.hpp"
#include "vz_meta/meta.hpp"

namespace vz_bench {

using vz_meta::Bytes;
using vz_meta::Id16;
using vz_meta::Id32;
using vz_meta::Meta;

// How many file operations to write: 100,000, or VZ_BENCH_OPS (at least 10,000) for a quick look.
inline std::size_t bench_ops() {
  const char* env = std::getenv("VZ_BENCH_OPS");
  return env != nullptr ? std::max<std::size_t>(std::strtoull(env, nullptr, 10), 10'000) : 100'000;
}

inline constexpr std::size_t kFiles = 10'000;
inline const Id16 kContainer{0xC1};

template <class T, class E>
T must(vz::Result<T, E> r, const char* what) {
  if (!r) vz::fatal(std::string(what) + ": " + r.error().to_string());
  return std::move(r).value();
}

inline std::shared_ptr<vz_store::Db> open_db(const std::filesystem::path& path) {
  std::array<std::uint8_t, 32> key{};
  key.fill(0x5a);
  return must(vz_store::Db::open(path, key, false), "open db");
}

// Removes a database with its -wal and -shm files.
inline void remove_db(const std::filesystem::path& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
}

inline vz_meta::Identity identity_of(std::uint8_t n) {
  std::array<std::uint8_t, 32> s{};
  std::array<std::uint8_t, 32> x{};
  s.fill(n);
  x.fill(static_cast<std::uint8_t>(n ^ 0x5A));
  return vz_meta::Identity::from_secrets(vz_crypto::SigningSeed(std::move(s)), vz_crypto::KxSecret(std::move(x)));
}

inline Bytes seal_container_key(const Id32& zarn_id, const vz_meta::Identity& to, const vz_crypto::Key& key) {
  const Bytes info = vz_crypto::container_key_info(zarn_id, kContainer, 0);
  return must(vz_crypto::hpke_seal(to.kx_pk(), info, key.span()), "seal container key");
}

inline vz_meta::FileOp put(std::size_t i, std::vector<Id32> supersedes) {
  vz_meta::Entry e;
  e.name = "file-" + std::to_string(i % kFiles) + ".txt";
  e.size = i;
  e.mtime_ns = static_cast<std::int64_t>(i) * 1000;
  e.mode = 0644;
  Id16 file{};
  file[0] = static_cast<std::uint8_t>(i % kFiles);
  file[1] = static_cast<std::uint8_t>((i % kFiles) >> 8);
  return vz_meta::FileOp{vz_meta::FileOp::Put{file, std::move(supersedes), std::move(e), false}};
}

struct AuthoredLog {
  // Holds the author's database, "author.db".
  std::filesystem::path dir;
  Id32 zarn_id{};
  Bytes genesis;
  vz_crypto::Key zarn_key;
  // Device 1's stored envelopes, in seq order.
  std::vector<Bytes> zarn_ops;
  std::vector<Bytes> file_ops;
};

// Writes `ops` file operations as device 1 into a fresh "author.db" in a new folder named after
// `name` and this process.
inline AuthoredLog author_log(const std::string& name, std::size_t ops) {
  AuthoredLog out;
  out.dir = std::filesystem::temp_directory_path() / (name + "_" + std::to_string(::getpid()));
  std::filesystem::remove_all(out.dir);
  auto db = open_db(out.dir / "author.db");
  vz_meta::Identity a = identity_of(1);
  const vz_meta::Identity b = identity_of(2);
  const Id32 a_id = a.device_id;
  const vz_crypto::Key ck(std::array<std::uint8_t, 32>{7});
  Meta m = must(Meta::create(db, vz_meta::Clock::system(), std::move(a), "Author", "linux"), "create");
  const auto kind = vz_meta::DeviceKind{vz_meta::DeviceKind::Physical{}};
  using vz_meta::ZarnOp;
  for (const ZarnOp& op : {ZarnOp{ZarnOp::AddDevice{b.info("Reader", "linux", kind), vz_meta::Role::Member}},
                           ZarnOp{ZarnOp::CreateContainer{kContainer, "docs"}},
                           ZarnOp{ZarnOp::Grant{kContainer, a_id, 0, seal_container_key(m.zarn_id(), m.identity(), ck)}},
                           ZarnOp{ZarnOp::Grant{kContainer, b.device_id, 0, seal_container_key(m.zarn_id(), b, ck)}}}) {
    must(m.author_zarn(op), "author zarn op");
  }
  std::vector<Id32> last(kFiles);
  for (std::size_t i = 0; i < ops; ++i) {
    std::vector<Id32> supersedes;
    if (i >= kFiles) supersedes.push_back(last[i % kFiles]);
    last[i % kFiles] = must(m.author_file(kContainer, put(i, std::move(supersedes))), "author file op").envelope.id();
  }
  out.zarn_id = m.zarn_id();
  out.zarn_key = m.keyring().zarn_key(0)->clone();
  out.zarn_ops = must(db->ops_range(vz_meta::LogId::zarn().to_bytes(), a_id, 1, ~0ull), "read ops");
  out.genesis = out.zarn_ops.at(0);
  out.file_ops = must(db->ops_range(vz_meta::LogId::container(kContainer).to_bytes(), a_id, 1, ~0ull), "read ops");
  return out;
}

// Device 2 joined with nothing but the genesis and the zarn key, over a fresh database at `path`.
inline Meta joined_reader(const AuthoredLog& log, const std::filesystem::path& path) {
  return must(Meta::join(open_db(path), vz_meta::Clock::system(), identity_of(2), log.zarn_id, log.genesis, 0,
                         log.zarn_key.clone()),
              "join");
}

}  // namespace vz_bench
