#pragma once
// Real engines for the administration and log-copy tests: a zarn founded on one engine, devices
// added by an admin and joined with the zarn key sealed to them, and engines brought level by
// importing each other's meta.db.
#include <memory>
#include <string>
#include <vector>

#include "vz_meta/meta_test_util.hpp"

namespace vz_meta::meta_test {

inline Meta take(vz::Result<Meta, MetaError> r) {
  if (!r) {
    ADD_FAILURE() << r.error().to_string();
    vz::fatal("test engine");
  }
  return std::move(r).value();
}

class EngineFixture : public MetaTest {
 protected:
  void SetUp() override {
    MetaTest::SetUp();
    clock_.set(1'700'000'000'000);
  }

  // Founds a zarn on `d` with a fresh meta.db.
  std::unique_ptr<Meta> found(const TestDevice& d, const std::string& db_name) {
    return std::make_unique<Meta>(
        take(Meta::create(open_db(db_name), clock_.clock(), d.identity.clone(), "founder", "linux")));
  }

  // `admin` adds `d` with `role`; `d` joins with the zarn key sealed to it and imports the log.
  std::unique_ptr<Meta> add(Meta& admin, const TestDevice& d, Role role, const std::string& db_name) {
    auto added = admin.author_zarn(ZarnOp{ZarnOp::AddDevice{d.info, role}});
    EXPECT_TRUE(added.has_value()) << added.error().to_string();
    auto sealed = admin.seal_zarn_key_for(d.identity.kx_pk());
    EXPECT_TRUE(sealed.has_value());
    auto key = Meta::open_sealed_zarn_key(admin.zarn_id(), d.identity.kx_secret, sealed->first, sealed->second);
    EXPECT_TRUE(key.has_value()) << key.error().to_string();
    const Bytes genesis = admin.zarn_ops().at(admin.zarn_id()).to_bytes();
    auto m = std::make_unique<Meta>(take(Meta::join(open_db(db_name), clock_.clock(), d.identity.clone(),
                                                    admin.zarn_id(), genesis, sealed->first,
                                                    std::move(key).value())));
    sync(*m, admin);
    return m;
  }

  // `to` ingests everything `from` stores that it lacks.
  static void sync(Meta& to, const Meta& from) {
    auto r = to.import_ops_from(*from.db());
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  }

  // Brings every engine level with every other (two rounds so that what one learnt reaches all).
  static void sync_all(const std::vector<Meta*>& engines) {
    for (int round = 0; round < 2; ++round) {
      for (Meta* to : engines) {
        for (const Meta* from : engines) {
          if (to != from) sync(*to, *from);
        }
      }
    }
  }

  // The zarn log's highest seq of `author` in `m`'s database.
  static std::uint64_t zarn_seq(const Meta& m, const Id32& author) {
    return *m.db()->op_max_seq(LogId::zarn().to_bytes(), author);
  }

  static const OpEnvelope& last_zarn_op_of(const Meta& m, const Id32& author) {
    const std::uint64_t seq = zarn_seq(m, author);
    for (const auto& [id, env] : m.zarn_ops()) {
      if (env.author == author && env.seq == seq) return env;
    }
    vz::fatal("no zarn op");
  }

  template <class Op>
  static const Op& zarn_op_body(const Meta& m, const OpEnvelope& env) {
    const ZarnItem* item = m.zarn_item(env.id());
    if (item == nullptr) vz::fatal("no item");
    return std::get<Op>(std::get<ZarnItem::Op>(item->value).op.value);
  }
};

}  // namespace vz_meta::meta_test
