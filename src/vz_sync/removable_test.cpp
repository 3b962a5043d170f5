// Removable stores on real nodes over real databases and real folders: creating a store on a
// volume, attaching it on another device, ejecting, a volume that vanishes, the maintenance tick's
// scan, op copies, recovery-file refresh and safe-to-remove check, removal and the store list.
#include <sys/stat.h>

#include <fstream>

#include "vz/hex.hpp"
#include "vz/platform/volumes.hpp"
#include "vz/rt/rt_test_util.hpp"
#include "vz_meta/encoding.hpp"
#include "vz_store/removable.hpp"
#include "vz_sync/files_test_util.hpp"
#include "vz_sync/retention.hpp"
#include "vz_sync/scrub.hpp"

namespace vz_sync {
namespace {

namespace fs = std::filesystem;
using testing::TestDevice;
using vz_meta::Meta;
using vz_meta::MetaError;
using vz_meta::Mode;
using vz_meta::ZarnOp;

// Cheap stretching: these tests are about the store, not about Argon2id's cost.
NodeConfig removable_config() {
  // Volume scanning is off, so a tick looks for stores only in the search paths a test sets.
  NodeConfig c;
  c.reserve_bytes = 0;
  c.scan_volumes = false;
  c.recovery_argon2 = vz_crypto::KdfParams{64, 1, 1};
  return c;
}

// Reads the file as raw bytes, so two results can be compared to tell whether a file was
// rewritten. A file that cannot be opened gives an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A node, a plain folder that plays the volume, and helpers to create, pin and tick. The node is
// started by each test and not by SetUp, because some need search paths in its settings.
class RemovableTest : public testing::NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    vol_ = dir_ / "vol";
    fs::create_directories(vol_);
  }

  void start_node(NodeConfig config = removable_config()) {
    ASSERT_TRUE(make_node(std::move(config)));
    // The receiver gathers events from here on; tests call `event_names()` right before the step
    // they look at, to drop what came earlier.
    events_.emplace(node_->subscribe());
    c_ = new_container();
  }

  // Another device's node over `meta`, with its own data folder.
  std::shared_ptr<Node> other_node(const TestDevice& d, std::unique_ptr<Meta> meta,
                                   NodeConfig config = removable_config()) {
    auto built = Node::build(Node::Parts{std::move(*meta), dir_ / ("data-" + d.info.name), std::move(config),
                                         net_->add(d.id()), vz::Secret<32>(std::array<std::uint8_t, 32>{7}),
                                         ioc_.get_executor()});
    EXPECT_TRUE(built.has_value()) << built.error().to_string();
    // The fixture holds a reference too, so the node outlives a test's own pointer to it.
    others_.push_back(*built);
    return *built;
  }
  // `d` added to this node's zarn with `role`, as a node of its own.
  std::shared_ptr<Node> added_node(const TestDevice& d, vz_meta::Role role) {
    // The new device's Meta is made inside the write and handed out through `meta`. What it knows
    // is the zarn as of this moment, so a store created later is news to it.
    std::unique_ptr<Meta> meta;
    write_ok([&](Meta& m) -> vz::Result<void, MetaError> {
      meta = add(m, d, role, d.info.name + ".db");
      return {};
    });
    return other_node(d, std::move(meta));
  }

  // An empty `volume` stands for `vol_`. The store is named "stick" each time, and the activity
  // texts checked below rely on that.
  Id16 create(std::optional<std::string_view> passphrase = std::nullopt, const fs::path& volume = {}) {
    auto made = node_->store_create(volume.empty() ? vol_ : volume, "stick", std::nullopt, passphrase);
    EXPECT_TRUE(made.has_value()) << made.error().to_string();
    return made ? *made : Id16{};
  }
  // The cast is there because `read` cannot be called on a const node. The folder is looked for on
  // `vol_` only; a test with another volume works out its own path.
  fs::path folder(const Node& n) const {
    return vz_store::store_dir(vol_, const_cast<Node&>(n).read([](const Meta& m) { return m.zarn_id(); }));
  }
  fs::path folder() const { return folder(*node_); }

  void tick(const std::shared_ptr<Node>& n) {
    // The context stopped when the last run ended and would do nothing without a restart.
    ioc_.restart();
    vz::testing::run(ioc_, maintain(n));
  }
  void tick() { tick(node_); }

  template <class Op>
  void zarn_op(Op op) {
    write_ok([&](Meta& m) { return m.author_zarn(ZarnOp{std::move(op)}); });
  }
  void pin(const Id16& store, const Id16& container) {
    ZarnOp::SetStoreSettings s;
    s.store = store;
    s.container = container;
    s.mode = Mode::Pinned;
    zarn_op(s);
  }
  bool attached(const Node& n, const Id16& id) {
    // Asks the node's map of attached stores, not the disk, so it can differ from what lies on the
    // volume.
    return const_cast<Node&>(n).attached().lock()->contains(id);
  }
  // The names of the events sent since the last call.
  std::vector<std::string> event_names() {
    std::vector<std::string> out;
    for (const Event& e : testing::drain<Event>(*events_)) out.emplace_back(e.name());
    return out;
  }
  std::size_t count_of(const std::vector<std::string>& names, std::string_view name) {
    return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
  }
  // The replica states kept in the store's own database.
  std::vector<vz_meta::SignedReplicaState> kept_states(const vz_store::Db& db) {
    // Reads the table with plain SQL, past the node, to see what the store itself would tell
    // another device. The order by container makes the result repeatable; a row that does not
    // decode is reported and left out.
    std::vector<vz_meta::SignedReplicaState> out;
    auto rows = db.with([&](vz_store::Conn& c) -> vz_store::StoreResult<std::vector<vz_store::Bytes>> {
      VZ_TRY_ASSIGN(vz_store::Stmt s, c.prepare("SELECT state FROM replica_state ORDER BY container_id"));
      std::vector<vz_store::Bytes> bytes;
      for (;;) {
        VZ_TRY_ASSIGN(bool row, s.step());
        if (!row) break;
        VZ_TRY_ASSIGN(vz_store::Bytes b, s.blob(0));
        bytes.push_back(std::move(b));
      }
      return bytes;
    });
    EXPECT_TRUE(rows.has_value());
    for (const auto& b : *rows) {
      auto decoded = vz_meta::decode_from<vz_meta::SignedReplicaState>(b);
      EXPECT_TRUE(decoded.has_value());
      if (decoded) out.push_back(*decoded);
    }
    return out;
  }
  // Opening with the key of one epoch doubles as a check: it succeeds only if the database is
  // written under that key. On failure the result is null.
  std::shared_ptr<vz_store::Db> open_store_db(std::uint32_t epoch) {
    auto key = node_->read([&](const Meta& m) { return m.keyring().zarn_key(epoch)->clone(); });
    auto db = vz_store::open_db(folder(), key.span(), false);
    EXPECT_TRUE(db.has_value()) << db.error().to_string();
    return db ? *db : nullptr;
  }

  fs::path vol_;
  Id16 c_{};
  // Optional because there is nothing to subscribe to until the node has been started.
  std::optional<vz::BroadcastReceiver<Event>> events_;
  // Holds the extra nodes until the fixture goes.
  std::vector<std::shared_ptr<Node>> others_;
};

// ---- creating ----

TEST_F(RemovableTest, CreateWritesTheStoreRegistersItAndAttachesIt) {
  start_node();
  // Both cases run on the same node, each on its own volume, since a volume takes only one store
  // per zarn.
  for (const bool with_recovery : {false, true}) {
    SCOPED_TRACE(with_recovery);
    const fs::path volume = dir_ / (with_recovery ? "vol-r" : "vol-n");
    fs::create_directories(volume);
    const Id16 id = create(with_recovery ? std::optional<std::string_view>("twelve chars") : std::nullopt, volume);
    const fs::path f = vz_store::store_dir(volume, node_->read([](const Meta& m) { return m.zarn_id(); }));
    auto header = vz_store::read_header(f);
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->store_id, id);
    // The zarn key has not been rotated, so its epoch is still 0.
    EXPECT_EQ(header->db_key_epoch, 0u);
    EXPECT_TRUE(fs::exists(f / "store.db"));
    EXPECT_EQ(fs::exists(f / "recovery.json"), with_recovery);
    if (with_recovery) {
      struct stat st {};
      ASSERT_EQ(::stat((f / "recovery.json").c_str(), &st), 0);
      // The mask drops the file type: a regular file with mode 0100600 gives 0600, readable and
      // writable by its owner alone.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    EXPECT_TRUE(attached(*node_, id));
    const bool has_recovery = node_->read([&](const Meta& m) {
      const vz_meta::DeviceState* d = m.state().recovery_device(id);
      // A null device passes here in both rounds; whether there should be one is checked after the
      // read.
      EXPECT_TRUE(d == nullptr || (d->info.name == "stick (recovery)" && d->info.platform == "recovery" &&
                                   d->role == vz_meta::Role::Admin));
      return d != nullptr;
    });
    EXPECT_EQ(has_recovery, with_recovery);
    EXPECT_EQ(node_->read([&](const Meta& m) { return m.state().store_name(id); }), "stick");
    const auto names = event_names();
    // `event_names()` empties the receiver, so the second round does not count the first round's
    // event again.
    EXPECT_EQ(count_of(names, "store_attached"), 1u);
    // The store holds only ops this node wrote to it, so attaching brings none back.
    EXPECT_EQ(node_->activity().back().text, "store stick attached (0 new ops from it)");
  }
  bool created_line = false;
  // Attaching writes its own line after the creation line, so the whole list is searched and not
  // just its end.
  for (const Activity& a : node_->activity()) created_line = created_line || a.text == "created store stick";
  EXPECT_TRUE(created_line);
}

TEST_F(RemovableTest, CreateRefusesBeforeWritingAnything) {
  start_node();
  std::ofstream(dir_ / "a-file") << "x";
  // Eleven characters that take 22 bytes.
  const std::string eleven = "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9";
  struct Case {
    fs::path volume;
    std::optional<std::string> passphrase;
    std::string text;
  };
  // The first case tells characters from bytes: counted as bytes, 22 would pass the minimum of 12;
  // counted as characters, 11 does not.
  const std::vector<Case> cases = {
      {vol_, eleven, "recovery passphrase needs at least 12 characters"},
      {dir_ / "a-file", std::nullopt, "not found: " + (dir_ / "a-file").string() + " is not a directory"},
      {dir_ / "missing", std::nullopt, "not found: " + (dir_ / "missing").string() + " is not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto made = node_->store_create(c.volume, "stick", std::nullopt, c.passphrase);
    ASSERT_FALSE(made.has_value());
    EXPECT_NE(made.error().to_string().find(c.text), std::string::npos) << made.error().to_string();
  }
  // `vol_` was a good volume in the passphrase case, so it being empty shows the passphrase was
  // checked before the store folder was made.
  EXPECT_TRUE(fs::is_empty(vol_));

  create();
  // The new name makes no difference: what counts is the zarn of the store already there.
  auto second = node_->store_create(vol_, "again", std::nullopt, std::nullopt);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().to_string(), "invalid: this volume already holds a store for this zarn");

  // A member is refused before the volume is looked at.
  auto member = added_node(TestDevice(3, "member"), vz_meta::Role::Member);
  auto refused = member->store_create(dir_ / "missing", "m", std::nullopt, std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "not allowed: only an admin device can create a store");
}

TEST_F(RemovableTest, AVolumeHoldsOneStorePerZarn) {
  start_node();
  const Id16 mine = create();
  // Another zarn's node creates its store beside it.
  const TestDevice stranger(4, "stranger");
  // `found` starts a zarn of its own for this device, so the two nodes share the volume but no
  // zarn.
  auto other = other_node(stranger, found(stranger, "stranger.db"));
  auto theirs = other->store_create(vol_, "theirs", std::nullopt, std::nullopt);
  ASSERT_TRUE(theirs.has_value()) << theirs.error().to_string();
  EXPECT_NE(*theirs, mine);
  // Each attaches only its own; the other's folder named directly is another zarn's store.
  auto wrong = node_->store_attach(folder(*other));
  // Given the volume, the node would pick its own store. With the other folder named, the
  // comparison of zarn ids is what refuses.
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().to_string(), "invalid: that store belongs to another zarn");
}

// ---- attaching and ejecting ----

TEST_F(RemovableTest, AnotherDeviceAttachesAnEjectedStoreAndLearnsItsOps) {
  start_node();
  // beta joins before the store is created, so its copy of the zarn cannot know the store.
  auto beta = added_node(TestDevice(3, "beta"), vz_meta::Role::Member);
  const Id16 id = create();
  pin(id, c_);
  ASSERT_TRUE(node_->store_eject(id).has_value());
  EXPECT_FALSE(attached(*node_, id));
  EXPECT_EQ(count_of(event_names(), "store_detached"), 1u);
  EXPECT_EQ(node_->activity().back().text, "store stick ejected");

  // beta has not heard of the store: the ops in it register it.
  EXPECT_EQ(beta->read([&](const Meta& m) { return m.state().store(id); }), nullptr);
  auto beta_events = beta->subscribe();
  auto got = beta->store_attach(vol_);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(*got, id);
  EXPECT_TRUE(attached(*beta, id));
  // The setting was made on the other node after beta joined, so it can only have come through the
  // store's ops.
  EXPECT_EQ(beta->read([&](const Meta& m) { return m.state().settings(id, c_).mode; }), Mode::Pinned);
  std::vector<std::string> names;
  for (const Event& e : testing::drain<Event>(beta_events)) names.emplace_back(e.name());
  // The exact list also fixes the order: the store is attached first, and the change of state
  // brought by its ops is told after that.
  EXPECT_EQ(names, (std::vector<std::string>{"store_attached", "state_changed"}));
  // `rfind` from position 0 tests for a prefix; the number of ops that follows is left open.
  EXPECT_EQ(beta->activity().back().text.rfind("store stick attached (", 0), 0u);

  // Again, through the store folder itself: the id, and nothing else happens.
  auto again = beta->store_attach(folder());
  // Attaching a store that is already attached succeeds, so callers need not ask first.
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, id);
  EXPECT_TRUE(testing::drain<Event>(beta_events).empty());
}

TEST_F(RemovableTest, EjectWritesTheFinalStatesIntoTheStoreAndPublishesThemAsNotAttached) {
  start_node();
  const Id16 id = create();
  pin(id, c_);
  // The tick has to come first: it produces the replica state that ejecting then closes.
  tick();
  // Taken before the ejection, this pointer keeps the store's context and its database usable
  // after the node has let go of it.
  auto store = node_->local_store(id);
  ASSERT_TRUE(store);
  ASSERT_TRUE(node_->store_eject(id).has_value());
  const auto kept = kept_states(*store->db());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_FALSE(kept[0].state.attached);
  EXPECT_EQ(kept[0].state.host, node_->device_id());
  const auto states = node_->replica_states();
  const auto it = states.find({id, c_});
  ASSERT_NE(it, states.end());
  EXPECT_FALSE(it->second.state.attached);
  // Equal clocks show that the store and the node hold the same final state, not two made one
  // after the other.
  EXPECT_EQ(it->second.state.hlc, kept[0].state.hlc);
  EXPECT_TRUE(node_->store_statuses().empty() || !node_->store_statuses().contains({id, c_}));

  auto primary = node_->store_eject(node_->primary()->store_id());
  // The built-in store cannot be ejected and gets the same answer as a store that is not attached.
  ASSERT_FALSE(primary.has_value());
  EXPECT_EQ(primary.error().to_string(), "not found: store is not attached");
  // Detaching what is not attached does nothing.
  const std::size_t lines = node_->activity().size();
  // Drops the events so far, so that the empty list below speaks for `detach` alone.
  event_names();
  node_->detach(id, false);
  EXPECT_EQ(node_->activity().size(), lines);
  EXPECT_TRUE(event_names().empty());
}

TEST_F(RemovableTest, AttachRefusals) {
  start_node();
  auto missing = node_->store_attach(vol_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "not found: no store for this zarn at " + vol_.string());

  const Id16 id = create();
  ASSERT_TRUE(node_->store_eject(id).has_value());
  // The store was ejected before the removal, so its own ops say nothing of it; the refusal comes
  // from what this node knows.
  ASSERT_TRUE(node_->store_remove(id).has_value());
  auto removed = node_->store_attach(vol_);
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().to_string(), "not allowed: this store is not registered in the zarn, or has been removed");
  EXPECT_FALSE(attached(*node_, id));

  // A newer epoch than this device holds.
  auto header = vz_store::read_header(folder());
  ASSERT_TRUE(header.has_value());
  // No rotation takes place in this test, so epoch 7 is beyond the keys the node holds.
  header->db_key_epoch = 7;
  ASSERT_TRUE(vz_store::write_header(folder(), *header).has_value());
  auto newer = node_->store_attach(vol_);
  // The store is also removed from the zarn, yet the answer is about the key: the key is checked
  // before the registration.
  ASSERT_FALSE(newer.has_value());
  EXPECT_EQ(newer.error().to_string(),
            "not allowed: this device does not hold the key this store was last written with");
}

TEST_F(RemovableTest, AttachReKeysAStoreWrittenUnderAnOlderZarnKey) {
  start_node();
  const Id16 id = create();
  ASSERT_TRUE(node_->store_eject(id).has_value());
  // The rotation happens while the store is away, so its header and database stay at epoch 0 and
  // the next attach has to bring both to epoch 1.
  write_ok([](Meta& m) { return m.rotate_zarn_key(); });
  ASSERT_TRUE(node_->store_attach(vol_).has_value());
  EXPECT_EQ(vz_store::read_header(folder())->db_key_epoch, 1u);
  ASSERT_TRUE(node_->store_eject(id).has_value());
  // The header's number alone would not prove the re-key; opening the database under epoch 1 does.
  EXPECT_TRUE(open_store_db(1));

  // A re-key whose header rewrite was cut short: store.db under epoch 2, store.json still 1.
  write_ok([](Meta& m) { return m.rotate_zarn_key(); });
  {
    auto db = open_store_db(1);
    ASSERT_TRUE(db);
    auto key = node_->read([](const Meta& m) { return m.keyring().zarn_key(2)->clone(); });
    ASSERT_TRUE(vz_store::rekey_db(*db, key.span()).has_value());
  }
  EXPECT_EQ(vz_store::read_header(folder())->db_key_epoch, 1u);
  auto got = node_->store_attach(vol_);
  // The header names key 1, which no longer opens the database, so attaching has to try the newer
  // key as well and then put the header right.
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(vz_store::read_header(folder())->db_key_epoch, 2u);
}

TEST_F(RemovableTest, DamagedStoreFilesAndChunkFoldersLeadingOutAreRefused) {
  start_node();
  const Id16 id = create("twelve chars");
  ASSERT_TRUE(node_->store_eject(id).has_value());
  // Kept so that each damaged file can be put back before the next case; otherwise the first
  // damage would hide the later ones.
  const std::string header = slurp(folder() / "store.json");
  const std::string recovery = slurp(folder() / "recovery.json");

  std::ofstream(folder() / "store.json", std::ios::trunc) << "{\"version\": 1";
  auto bad_header = node_->store_attach(vol_);
  ASSERT_FALSE(bad_header.has_value());
  EXPECT_EQ(bad_header.error().kind(), SyncError::Kind::Store);
  std::ofstream(folder() / "store.json", std::ios::trunc) << header;

  // This is well-formed JSON but not an object, so it parses and is refused for its shape.
  std::ofstream(folder() / "recovery.json", std::ios::trunc) << "[]";
  auto bad_recovery = node_->store_attach(vol_);
  ASSERT_FALSE(bad_recovery.has_value());
  EXPECT_EQ(bad_recovery.error().kind(), SyncError::Kind::Store);
  EXPECT_FALSE(attached(*node_, id));
  // The damaged file is left as it was and not replaced by a newly sealed one.
  EXPECT_EQ(slurp(folder() / "recovery.json"), "[]");
  std::ofstream(folder() / "recovery.json", std::ios::trunc) << recovery;

  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  // The chunk folder becomes a link to a folder outside the store, so chunks written through it
  // would land there.
  fs::remove_all(folder() / "chunks");
  fs::create_directory_symlink(outside, folder() / "chunks");
  auto leading_out = node_->store_attach(vol_);
  ASSERT_FALSE(leading_out.has_value());
  // The store is passed over as if the volume held none, and the two checks below show that
  // nothing was written through the link or to the header.
  EXPECT_EQ(leading_out.error().to_string(), "not found: no store for this zarn at " + vol_.string());
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(slurp(folder() / "store.json"), header);
}

// ---- the maintenance tick ----

TEST_F(RemovableTest, TheScanGateOpensFiveSecondsAfterTheLastScan) {
  // The arguments are the last scan and the current time. With no scan yet it is due; at 10,000 a
  // scan at 5,001 is 4,999 ms old and too recent, while one at 5,000 has reached the 5 s.
  EXPECT_TRUE(removable::scan_due(std::nullopt, 10'000));
  EXPECT_TRUE(removable::scan_due(0, 10'000));
  EXPECT_FALSE(removable::scan_due(5'001, 10'000));
  EXPECT_TRUE(removable::scan_due(5'000, 10'000));
  EXPECT_FALSE(removable::scan_due(20'000, 10'000));  // a clock that went back
  // A doubled slash, a "." and a trailing slash make no difference. The scan needs this when two
  // search paths name one folder.
  EXPECT_TRUE(removable::same_folder("/a/b", "/a//b/./"));
  EXPECT_FALSE(removable::same_folder("/a/b", "/a/c"));
}

TEST_F(RemovableTest, TheTickAttachesAStoreFoundThroughTwoSpellingsOnceAndScansAtMostEveryFiveSeconds) {
  NodeConfig config = removable_config();
  // The same volume in two spellings and a folder that does not exist: the first two must give one
  // attach, the last must not stop the scan.
  config.store_search_paths = {vol_, fs::path(vol_.string() + "//./"), dir_ / "nothing-here"};
  start_node(config);
  const Id16 id = create();
  ASSERT_TRUE(node_->store_eject(id).has_value());
  event_names();
  tick();
  EXPECT_TRUE(attached(*node_, id));
  EXPECT_EQ(count_of(event_names(), "store_attached"), 1u);
  // The time of the last scan is kept under this name, which lets the test move it instead of
  // waiting.
  const std::optional<std::uint64_t> scanned = node_->named_values().get("store:scan");
  ASSERT_TRUE(scanned.has_value());
  EXPECT_GT(*scanned, 0u);

  // Ejected again, it waits for the next scan: not within 5 s of the last one.
  ASSERT_TRUE(node_->store_eject(id).has_value());
  tick();
  EXPECT_FALSE(attached(*node_, id));
  // The unchanged time shows that no scan ran at all, not that one ran and missed the store.
  EXPECT_EQ(node_->named_values().get("store:scan"), scanned);
  // Exactly 5,000 ms back is the smallest step that makes the scan due again.
  node_->named_values().set("store:scan", *scanned - 5000);
  tick();
  EXPECT_TRUE(attached(*node_, id));
}

TEST_F(RemovableTest, AVanishedStoreIsDetachedBeforeAnyScanAndNothingIsWrittenToIt) {
  NodeConfig config = removable_config();
  config.store_search_paths = {vol_};
  start_node(config);
  const Id16 id = create();
  pin(id, c_);
  testing::put_text(*node_, c_, vz_meta::meta_test::file_id(1), "a.txt", "some words");
  tick();
  ASSERT_TRUE(node_->replica_states().contains({id, c_}));
  // Kept to show later that the state published for the loss is newer.
  const vz_meta::Hlc before = node_->replica_states().at({id, c_}).state.hlc;
  event_names();

  const fs::path away = dir_ / "away";
  // Renaming the folder stands for pulling the volume out: the node's path to the store leads
  // nowhere, while the files live on and can be looked at.
  fs::rename(vol_, away);
  // The bytes are read after the rename and before the tick, so they are what the store held when
  // it vanished. `folder()` would still point into `vol_`, so the path is spelled out.
  const std::string db_bytes = slurp(away / "Vellozarn" / vz::to_hex(node_->read([](const Meta& m) {
                                                          return m.zarn_id();
                                                        })) / "store.db");
  // Makes a scan due in the same tick, so the test covers the detaching and the scan together.
  node_->named_values().set("store:scan", 0);
  tick();
  EXPECT_FALSE(attached(*node_, id));
  EXPECT_EQ(count_of(event_names(), "store_detached"), 1u);
  bool line = false;
  for (const Activity& a : node_->activity()) line = line || a.text == "store stick removed without ejecting";
  EXPECT_TRUE(line);
  const auto state = node_->replica_states().at({id, c_}).state;
  EXPECT_FALSE(state.attached);
  // The state needs a later clock than the one that said attached, or other devices could not tell
  // which of the two is current.
  EXPECT_GT(state.hlc, before);
  EXPECT_EQ(state.host, node_->device_id());
  fs::rename(away, vol_);
  // Ejecting writes final states into the store; here the database must be the same byte for byte.
  EXPECT_EQ(slurp(folder() / "store.db"), db_bytes);

  // Back in place, the next scan attaches it again.
  node_->named_values().set("store:scan", 0);
  tick();
  EXPECT_TRUE(attached(*node_, id));
}

TEST_F(RemovableTest, TheTickCopiesOpsAndLocalChunksIntoTheStoreThenDeclaresItSafeOnce) {
  start_node();
  const Id16 id = create();
  pin(id, c_);
  const Id32 version = testing::put_text(*node_, c_, vz_meta::meta_test::file_id(1), "a.txt", "words to carry");
  event_names();
  tick();
  auto store = node_->local_store(id);
  ASSERT_TRUE(store);
  // Follows the version to the chunks its content refers to. `std::get` throws if the content is
  // not kept as references, and the check below rules out an empty list, which would make the loop
  // prove nothing.
  const auto refs = node_->read([&](const Meta& m) {
    return std::get<vz_meta::Content::Refs>(m.slot(c_)->fold.version(version)->body.put()->entry.content.value).refs;
  });
  ASSERT_FALSE(refs.empty());
  for (const auto& r : refs) EXPECT_TRUE(store->has(c_, r.id));
  // The store holds every op this device holds.
  auto mine = node_->read([](const Meta& m) { return m.summary(); });
  auto exported = node_->read([&](const Meta& m) { return m.export_ops_to(*store->db()); });
  ASSERT_TRUE(exported.has_value());
  // An export counts the ops the store did not have yet, so 0 means the tick had copied them all.
  EXPECT_EQ(*exported, 0u);

  EXPECT_TRUE(node_->flag(Node::store_key(id)));
  EXPECT_EQ(count_of(event_names(), "store_safe_to_remove"), 1u);
  tick();
  // The event marks the change to safe and not the state itself: a second tick keeps the flag and
  // stays silent.
  EXPECT_EQ(count_of(event_names(), "store_safe_to_remove"), 0u);
  EXPECT_TRUE(node_->flag(Node::store_key(id)));

  // A chunk the store lost makes it incomplete: the flag goes, without an event.
  ASSERT_TRUE(store->delete_chunk(c_, refs[0].id).has_value());
  ioc_.restart();
  // The node, store and container are parameters, not captures: parameters are copied into the
  // coroutine's frame, while captures live in the lambda object.
  vz::testing::run(ioc_, [](std::shared_ptr<Node> n, std::shared_ptr<StoreCtx> s, Id16 c) -> asio::awaitable<void> {
    // Only the retention pass and the closing check are run. A full tick would copy the chunk back
    // from this device, and the flag would not be seen to fall.
    auto missing = retention_pass(*n, s, c);
    EXPECT_TRUE(missing.has_value());
    n->finish_removable_sync();
    co_return;
  }(node_, store, c_));
  EXPECT_FALSE(node_->flag(Node::store_key(id)));
  EXPECT_EQ(count_of(event_names(), "store_safe_to_remove"), 0u);
  tick();
  // The chunk is still in the local store, so an ordinary tick fills the gap and the store is safe
  // again.
  EXPECT_TRUE(node_->flag(Node::store_key(id)));
  // Detaching clears it.
  ASSERT_TRUE(node_->store_eject(id).has_value());
  EXPECT_FALSE(node_->flag(Node::store_key(id)));
}

TEST_F(RemovableTest, ADueScrubRunsBeforeTheStoreIsSafeAndAPausedOneHoldsNothingBack) {
  start_node();
  const Id16 id = create();
  ZarnOp::UpdateStore daily;
  daily.id = id;
  // With an interval of 0 a scrub falls due as soon as the clock has moved on from the last look.
  daily.scrub_interval_days = 0;
  zarn_op(daily);
  tick();  // the first look starts the schedule: nothing is due yet
  EXPECT_TRUE(node_->flag(Node::store_key(id)));

  const auto reattach = [&] {
    // Detaching clears the flag and attaching does not bring it back, so each part below starts
    // from a store that has yet to be found safe.
    ASSERT_TRUE(node_->store_eject(id).has_value());
    ASSERT_TRUE(node_->store_attach(vol_).has_value());
    EXPECT_FALSE(node_->flag(Node::store_key(id)));
  };
  reattach();
  // One millisecond is enough to pass an interval of 0.
  clock_.set(clock_.clock()() + 1);
  event_names();
  tick();
  auto names = event_names();
  // The tick that starts the due scrub does not declare the store safe; the next one does, once
  // the scrub is behind it.
  EXPECT_FALSE(node_->flag(Node::store_key(id)));
  EXPECT_EQ(count_of(names, "store_safe_to_remove"), 0u);
  EXPECT_GE(count_of(names, "scrub_progress"), 1u);
  tick();
  EXPECT_TRUE(node_->flag(Node::store_key(id)));
  EXPECT_EQ(count_of(event_names(), "store_safe_to_remove"), 1u);

  reattach();
  scrub_pause(*node_, id, true);
  // Two days on, the scrub is surely due, so its absence below comes from the pause.
  clock_.set(clock_.clock()() + 2 * kDayMs);
  event_names();
  tick();
  names = event_names();
  EXPECT_TRUE(node_->flag(Node::store_key(id)));
  EXPECT_EQ(count_of(names, "store_safe_to_remove"), 1u);
  EXPECT_EQ(count_of(names, "scrub_progress"), 0u);
}

TEST_F(RemovableTest, TheTickResealsRecoveryJsonAfterARotationOnly) {
  start_node();
  const Id16 id = create("twelve chars");
  tick();
  const std::string sealed_once = slurp(folder() / "recovery.json");
  // A second tick with nothing changed must leave the file the same byte for byte; rewriting it
  // each time would wear the volume for nothing.
  tick();
  EXPECT_EQ(slurp(folder() / "recovery.json"), sealed_once);
  write_ok([](Meta& m) { return m.rotate_zarn_key(); });
  tick();
  auto file = vz_store::read_recovery(folder());
  ASSERT_TRUE(file.has_value() && file->has_value());
  // The rotation took the zarn key from epoch 0 to 1, and the file now carries the new one.
  EXPECT_EQ((*file)->zarn_key_epoch, 1u);
  EXPECT_NE(slurp(folder() / "recovery.json"), sealed_once);
  // The database follows the key recovery.json carries.
  EXPECT_EQ(vz_store::read_header(folder())->db_key_epoch, 1u);
  ASSERT_TRUE(node_->store_eject(id).has_value());
  // Recovery opens store.db with the key found in recovery.json, so the two must be at the same
  // epoch or the passphrase would no longer lead to the data.
  EXPECT_TRUE(open_store_db(1));
}

TEST_F(RemovableTest, ATickWithTheShutdownFlagSetDoesNothing) {
  NodeConfig config = removable_config();
  // With the volume among the search paths an ordinary tick would attach the store, so the flag is
  // the only thing that holds it back.
  config.store_search_paths = {vol_};
  start_node(config);
  const Id16 id = create();
  ASSERT_TRUE(node_->store_eject(id).has_value());
  node_->raise_shutdown_flag();
  tick();
  EXPECT_FALSE(attached(*node_, id));
  // No time was noted, so the tick stopped before its scan and did not merely fail to find the
  // store.
  EXPECT_FALSE(node_->named_values().get("store:scan").has_value());
}

// ---- removal and the store list ----

TEST_F(RemovableTest, RemovingAnAttachedStoreDetachesItRemovesItsRecoveryDeviceAndForgetsItsStates) {
  start_node();
  // beta joins before the store exists, so all it can learn about the store comes from the volume.
  auto beta = added_node(TestDevice(3, "beta"), vz_meta::Role::Member);
  const Id16 id = create("twelve chars");
  pin(id, c_);
  tick();
  ASSERT_TRUE(node_->replica_states().contains({id, c_}));
  // Read before the removal, since the id is looked up through the store that is about to go.
  const Id32 recovery = node_->read([&](const Meta& m) { return m.state().recovery_device(id)->info.id; });
  ASSERT_TRUE(node_->store_remove(id).has_value());
  EXPECT_FALSE(attached(*node_, id));
  node_->read([&](const Meta& m) {
    EXPECT_EQ(m.state().store(id), nullptr);
    // The recovery identity is an admin, so it must lose its place in the zarn together with the
    // store.
    EXPECT_EQ(m.state().active_device(recovery), nullptr);
  });
  for (const auto& [key, state] : node_->replica_states()) EXPECT_NE(key.first, id);
  for (const StoreView& v : node_->store_list()) EXPECT_NE(v.store, id);
  // The store itself holds its removal: a device that has not heard of it is refused there.
  auto refused = beta->store_attach(vol_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "not allowed: this store is not registered in the zarn, or has been removed");
}

TEST_F(RemovableTest, RemovingTheBuiltInStoreChangesNothing) {
  start_node();
  tick();
  const Id16 primary = node_->primary()->store_id();
  ASSERT_TRUE(node_->replica_states().contains({primary, c_}));
  // The call reports success although nothing is removed: the built-in store keeps its entry and
  // its states.
  ASSERT_TRUE(node_->store_remove(primary).has_value());
  EXPECT_TRUE(node_->replica_states().contains({primary, c_}));
  node_->read([&](const Meta& m) { EXPECT_NE(m.state().store(primary), nullptr); });
}

TEST_F(RemovableTest, TheStoreListShowsHostsOrderSafetyAndNeededAccess) {
  start_node();
  auto beta = added_node(TestDevice(3, "Beta"), vz_meta::Role::Admin);
  beta.reset();
  const Id16 here = create("twelve chars");
  pin(here, c_);
  // A store nobody here has seen, with a pinned container: it needs someone to report on it.
  Id16 elsewhere{};
  // A made-up id, registered through an op alone: no folder exists for it and no device has
  // reported on it.
  elsewhere.fill(0xEE);
  zarn_op(ZarnOp::AddStore{elsewhere, "attic"});
  pin(elsewhere, c_);
  tick();

  const std::vector<StoreView> list = node_->store_list();
  std::vector<std::string> names;
  for (const StoreView& v : list) names.push_back(v.name);
  // Built-in stores come first and bear their device's name; "B" sorts before "f" because capitals
  // precede small letters. The removable ones follow by name.
  EXPECT_EQ(names, (std::vector<std::string>{"Beta", "founder", "attic", "stick"}));
  const StoreView& beta_store = list[0];
  EXPECT_FALSE(beta_store.attached_here);
  EXPECT_FALSE(beta_store.host.has_value());  // not connected
  const StoreView& mine = list[1];
  EXPECT_TRUE(mine.attached_here);
  EXPECT_EQ(mine.host, "founder");
  const StoreView& attic = list[2];
  EXPECT_FALSE(attic.attached_here);
  EXPECT_FALSE(attic.host.has_value());
  EXPECT_FALSE(attic.safe_to_remove);
  // With no replica state at all there is no clock to read a time from, and `complete` below is
  // empty for the same reason.
  EXPECT_FALSE(attic.last_seen_ms.has_value());
  ASSERT_EQ(attic.containers.size(), 1u);
  // Pinned, not attached here and never reported on: this is the case that asks for access.
  EXPECT_TRUE(attic.containers[0].needs_access);
  EXPECT_FALSE(attic.containers[0].complete.has_value());
  const StoreView& stick = list[3];
  EXPECT_TRUE(stick.removable && stick.attached_here && stick.has_recovery && stick.safe_to_remove);
  EXPECT_EQ(stick.host, "founder");
  EXPECT_EQ(stick.path, folder().string());
  // Only `c_` is pinned on the stick; a container with mode None and no state is not listed.
  ASSERT_EQ(stick.containers.size(), 1u);
  EXPECT_EQ(stick.containers[0].complete, true);
  EXPECT_FALSE(stick.containers[0].needs_access);
  // Empty and not 0: the store is not behind, so there is no start to count days from.
  EXPECT_EQ(stick.containers[0].days_behind, std::nullopt);
  EXPECT_TRUE(stick.last_seen_ms.has_value());

  const nlohmann::json j = stick;
  // The mode is written as its name, which readers of the JSON depend on.
  EXPECT_EQ(j["containers"][0]["mode"], "Pinned");
  EXPECT_EQ(j.begin().key(), "attached_here");  // members in key order

  ASSERT_TRUE(node_->store_eject(here).has_value());
  for (const StoreView& v : node_->store_list()) {
    if (v.store == here) {
      // The store stays in the list after ejection, but the path goes with the attachment and the
      // flag is cleared.
      EXPECT_FALSE(v.safe_to_remove || v.attached_here || v.path.has_value());
    }
  }
}

TEST(PlatformVolumes, EntriesOfEachRootInOrderMissingRootsGiveNothing) {
  // The process id keeps test runs at the same time out of each other's folder; leftovers of an
  // earlier run are removed first.
  const fs::path base = fs::temp_directory_path() / ("vz-volumes-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "one" / "stick");
  fs::create_directories(base / "two" / "disk");
  const auto got = vz::volume_entries({base / "one", base / "missing", base / "two"});
  // The entries follow the order of the roots given, and the missing root between the two adds
  // nothing and raises no error.
  EXPECT_EQ(got, (std::vector<fs::path>{base / "one" / "stick", base / "two" / "disk"}));
  fs::remove_all(base);
  // /mnt itself is not to be among the roots on the platform the test runs on.
  for (const fs::path& root : vz::volume_roots()) EXPECT_NE(root, fs::path("/mnt"));
}

}  // namespace
}  // namespace vz_sync
