// The relational copy of the zarn state and of the loaded container folds in meta.db.
#include "vz_meta/meta_mirror.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include "vz_meta/meta.hpp"
#include "vz_meta/names.hpp"

namespace vz_meta {
namespace {

using vz_store::Conn;
using vz_store::Null;
using vz_store::Stmt;
using vz_store::StoreResult;

// ---- binding row values ----

template <class T>
StoreResult<void> bind_value(Stmt& s, int i, const T& v) {
  // Picks the `Stmt::bind` overload from the value's own type. Hlc, bool and optional values go to
  // the overloads below instead, which overload resolution prefers.
  return s.bind(i, v);
}
inline StoreResult<void> bind_value(Stmt& s, int i, Hlc h) { return s.bind(i, h.value()); }
inline StoreResult<void> bind_value(Stmt& s, int i, bool b) { return s.bind(i, b ? 1 : 0); }
template <class T>
StoreResult<void> bind_value(Stmt& s, int i, const std::optional<T>& v) {
  if (!v) return s.bind(i, Null{});
  // Calls back into the overload set, so an optional Hlc or bool is converted just as a plain one
  // is.
  return bind_value(s, i, *v);
}

// Resets `s`, binds the values to parameters 1, 2, ... and runs it.
template <class... A>
StoreResult<void> run_row(Stmt& s, const A&... values) {
  // The writers run one statement for many rows, so it has to be reset from its previous run
  // before new values are bound.
  s.reset();
  int i = 0;
  StoreResult<void> r;
  // The fold over && binds left to right and stops at the first failure, leaving that error in
  // `r`. `ok` exists only to give the expression a destination.
  [[maybe_unused]] bool ok = ((r = bind_value(s, ++i, values), r.has_value()) && ...);
  if (!r) return r;
  return s.run();
}

// ---- comparing stored values (the same representation the binders above write) ----

template <std::integral T>
bool same(const Stmt& s, int col, T v) {
  const auto stored = s.i64(col);
  // The cast gives an unsigned value the signed form it has in the column: 2^64 - 1 is compared as
  // -1. A bool also lands here and is compared as 0 or 1. A column that can't be read counts as
  // different.
  return stored && *stored == static_cast<std::int64_t>(v);
}
inline bool same(const Stmt& s, int col, Hlc h) { return same(s, col, h.value()); }
template <std::size_t N>
bool same(const Stmt& s, int col, const std::array<std::uint8_t, N>& v) {
  // The exact length is checked before the read, so a blob of another size, or a value that is no
  // blob, is a mismatch.
  if (!s.is_blob(col, N)) return false;
  const auto stored = s.fixed<N>(col);
  return stored && *stored == v;
}
inline bool same(const Stmt& s, int col, std::string_view v) {
  // The type is tested first, so a number or blob in the column is a mismatch rather than being
  // read as text.
  if (s.type(col) != vz_store::ColumnType::Text) return false;
  const auto stored = s.text(col);
  return stored && *stored == v;
}
template <class T>
bool same(const Stmt& s, int col, const std::optional<T>& v) {
  // An absent value matches only NULL, the value `bind_value` stores for it.
  if (!v) return s.is_null(col);
  return same(s, col, *v);
}

// ---- container rows ----

constexpr std::string_view kTreeUpsert =
    "INSERT INTO tree(container_id, file_id, parent_id, name, name_folded, kind, size, mtime_ns, content_hash, "
    "version_id, deleted) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) "
    "ON CONFLICT(container_id, file_id) DO UPDATE SET parent_id = excluded.parent_id, name = excluded.name, "
    "name_folded = excluded.name_folded, kind = excluded.kind, size = excluded.size, "
    "mtime_ns = excluded.mtime_ns, content_hash = excluded.content_hash, version_id = excluded.version_id, "
    "deleted = excluded.deleted";
// The same row values when the stored row keeps its parent and folded name (the common case: a
// new version of a file in place). Neither the name indexes nor the trigram index are touched,
// where the upsert would rewrite all of them. The row ends up exactly as the upsert leaves it.
constexpr std::string_view kTreeUpdateInPlace =
    "UPDATE tree SET name = ?4, kind = ?6, size = ?7, mtime_ns = ?8, content_hash = ?9, version_id = ?10, "
    "deleted = ?11 WHERE container_id = ?1 AND file_id = ?2 AND parent_id IS ?3 AND name_folded = ?5";
constexpr std::string_view kTreeDelete = "DELETE FROM tree WHERE container_id = ?1 AND file_id = ?2";
// A conflict changes only the three columns that can move while the version stays the same.
// COALESCE makes the first stored time win: a stored 500 stays 500 whatever is passed later, while
// a stored NULL takes the new value. Columns not listed keep what they hold.
constexpr std::string_view kVersionUpsert =
    "INSERT INTO versions(version_id, container_id, file_id, author, seq, hlc, superseded, superseded_ms, "
    "committed) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
    "ON CONFLICT(version_id) DO UPDATE SET superseded = excluded.superseded, "
    "superseded_ms = COALESCE(versions.superseded_ms, excluded.superseded_ms), committed = excluded.committed";
// Replaces the whole row on a conflict, so unlike the two upserts it keeps nothing of the old one.
constexpr std::string_view kCommitUpsert =
    "INSERT OR REPLACE INTO commits(commit_id, container_id, author, hlc, message) VALUES (?1, ?2, ?3, ?4, ?5)";

// The statements of the container rows, prepared once per transaction.
struct RowStatements {
  // `prepare` fills these by position and all have the same type, so a change of order here must
  // be made there too; a mix-up would still compile.
  Stmt tree_update;
  Stmt tree_upsert;
  Stmt tree_delete;
  Stmt version_upsert;
  Stmt commit_upsert;

  static StoreResult<RowStatements> prepare(Conn& conn) {
    VZ_TRY_ASSIGN(Stmt tree_update, conn.prepare(kTreeUpdateInPlace));
    VZ_TRY_ASSIGN(Stmt tree_upsert, conn.prepare(kTreeUpsert));
    VZ_TRY_ASSIGN(Stmt tree_delete, conn.prepare(kTreeDelete));
    VZ_TRY_ASSIGN(Stmt version_upsert, conn.prepare(kVersionUpsert));
    VZ_TRY_ASSIGN(Stmt commit_upsert, conn.prepare(kCommitUpsert));
    return RowStatements{std::move(tree_update), std::move(tree_upsert), std::move(tree_delete),
                         std::move(version_upsert), std::move(commit_upsert)};
  }
};

// What a file's tree row holds: its view and displayed version; none when the file has no row.
struct TreeSource {
  // The pointers are borrowed from the fold and hold only while it lives and these entries stay in
  // place. The source is therefore looked up again for each use and not stored.
  const FileView* view;
  const Version* shown;
  const Entry* entry;

  static std::optional<TreeSource> of(const ContainerFold& fold, const FileId& file) {
    const Version* d = fold.display_version(file);
    const FileView* v = fold.view(file);
    const VersionBody::Put* put = d != nullptr ? d->body.put() : nullptr;
    // Both parts are needed: a view, and a displayed version whose body is a put. A file whose
    // only version is a deletion fails here and so gets no row.
    if (put == nullptr || v == nullptr) return std::nullopt;
    return TreeSource{v, d, &put->entry};
  }
  // The column stores the position of the alternative in the variant, so reordering the
  // alternatives would change the meaning of rows already stored.
  std::int64_t kind() const { return static_cast<std::int64_t>(entry->kind.value.index()); }
};

// `update` is null where the row is known to be absent.
StoreResult<void> put_tree_row(Conn& conn, Stmt* update, Stmt& upsert, Stmt& remove, const Id16& container,
                               const ContainerFold& fold, const FileId& file) {
  const std::optional<TreeSource> src = TreeSource::of(fold, file);
  // With nothing to show, the row is removed. Where there is none, the delete simply matches no
  // row.
  if (!src) return run_row(remove, container, file);
  const FileView& v = *src->view;
  const Entry& e = *src->entry;
  const std::string folded = fold_name(e.name);
  if (update != nullptr) {
    // Both statements number their parameters alike, so one list of values serves either. In the
    // update ?3 and ?5 are conditions; IS is used for the parent because "= NULL" would never
    // match a file at the top level.
    VZ_TRY(run_row(*update, container, file, v.parent, e.name, folded, src->kind(), e.size, e.mtime_ns,
                   e.content_hash, src->shown->id, !v.live));
    // The count must be read straight after the update. Renaming "Case.TXT" to "case.txt" keeps
    // the folded name, so one row is changed and the work is done. A move, a new folded name or a
    // missing row gives 0 and falls through to the upsert.
    if (conn.changes() > 0) return {};
  }
  return run_row(upsert, container, file, v.parent, e.name, folded, src->kind(), e.size, e.mtime_ns, e.content_hash,
                 src->shown->id, !v.live);
}

// Columns 1.. of kTreeRows hold exactly what put_tree_row writes for `src`.
bool tree_row_matches(const Stmt& s, const TreeSource& src) {
  const Entry& e = *src.entry;
  // Column numbers follow the order of the SELECT, with the file id at 0. The folded name is
  // compared last, so it is computed only when everything else already matches.
  return same(s, 1, src.view->parent) && same(s, 2, e.name) && same(s, 4, src.kind()) && same(s, 5, e.size) &&
         same(s, 6, e.mtime_ns) && same(s, 7, e.content_hash) && same(s, 8, src.shown->id) &&
         same(s, 9, !src.view->live) && same(s, 3, fold_name(e.name));
}
// `tree_row_matches` reads these columns by position, so the list and the numbers there must
// change together.
constexpr std::string_view kTreeRows =
    "SELECT file_id, parent_id, name, name_folded, kind, size, mtime_ns, content_hash, version_id, deleted "
    "FROM tree WHERE container_id = ?1";

// Columns 1.. of kVersionRows hold what put_version_row leaves (an existing superseded time stays).
bool version_row_matches(const Stmt& s, const ContainerFold& fold, const VersionId& id, const Version& v) {
  // Column 6 differs only when the row has no time and the fold has one. A stored time that isn't
  // the fold's is accepted, because the upsert wouldn't replace it and the row would be rewritten
  // for nothing at every rebuild.
  return same(s, 1, v.file) && same(s, 2, v.author) && same(s, 3, v.seq) && same(s, 4, v.hlc) &&
         same(s, 5, !fold.is_head(id)) && (!s.is_null(6) || !fold.local_superseded_ms(id)) &&
         same(s, 7, fold.is_committed(id));
}
// The order is fixed by `version_row_matches` and by the reads of columns 0 and 6 in
// `rewrite_derived`.
constexpr std::string_view kVersionRows =
    "SELECT version_id, file_id, author, seq, hlc, superseded, superseded_ms, committed FROM versions "
    "WHERE container_id = ?1";

// The ids in column 0 of `sql` (bound to the container), sorted.
template <std::size_t N>
StoreResult<std::vector<std::array<std::uint8_t, N>>> sorted_ids(Conn& conn, std::string_view sql,
                                                                 const Id16& container) {
  VZ_TRY_ASSIGN(Stmt s, conn.query(sql, container));
  std::vector<std::array<std::uint8_t, N>> out;
  for (;;) {
    VZ_TRY_ASSIGN(bool row, s.step());
    if (!row) break;
    // An id that can't be read as exactly N bytes ends the call with an error instead of being
    // skipped.
    VZ_TRY_ASSIGN(auto id, s.fixed<N>(0));
    out.push_back(id);
  }
  // Callers use `std::binary_search`, which needs this same bytewise order.
  std::sort(out.begin(), out.end());
  return out;
}


StoreResult<void> put_version_row(Stmt& upsert, const Id16& container, const ContainerFold& fold,
                                  const VersionId& id) {
  const Version* v = fold.version(id);
  if (v == nullptr) return {};
  // The superseded flag is derived: a version that is a head gets 0, any other gets 1.
  return run_row(upsert, id, container, v->file, v->author, v->seq, v->hlc, !fold.is_head(id),
                 fold.local_superseded_ms(id), fold.is_committed(id));
}

StoreResult<void> put_commit_row(Stmt& upsert, const Id16& container, const CommitInfo& commit) {
  return run_row(upsert, commit.id, container, commit.author, commit.hlc, commit.message);
}

// ---- zarn rows ----

std::string_view device_kind_text(const DeviceState& d) { return d.physical() ? "physical" : "recovery"; }
// Any role other than Admin is written as "member", so a new role needs its own text here.
std::string_view role_text(Role r) { return r == Role::Admin ? "admin" : "member"; }
std::string_view status_text(const DeviceState& d) {
  if (!d.removed) return "active";
  // A fork is recorded inside the removal, so "forked" is a special case of a removed device and
  // is tested only once `removed` is set.
  return d.removed->forked ? "forked" : "removed";
}

std::optional<Bytes> final_seqs_blob(const DeviceState& d) {
  // NULL means the device was not removed. A removed device with no final seqs still gets a blob,
  // the encoding of an empty list, so the two cases stay distinct.
  if (!d.removed) return std::nullopt;
  // The map iterates in LogId order: the zarn log first, then containers by id.
  const FinalSeqs seqs(d.removed->final_seqs.begin(), d.removed->final_seqs.end());
  return encode_to_vec(seqs);
}

// The device a store's row names: the owner of a built-in store, the recovery identity of a
// removable one.
std::optional<Id32> store_device(const ZarnState& state, const StoreInfo& store) {
  if (const Id32* owner = store.builtin_device()) return *owner;
  if (const DeviceState* rec = state.recovery_device(store.id)) return rec->info.id;
  // A removable store without a recovery identity has no device, and the column becomes NULL.
  return std::nullopt;
}

Bytes store_settings_blob(const StoreInfo& store) {
  Encoder e;
  // The blob is just these two values in this order, without names, so a reader must take them in
  // the same order.
  e.u32(store.scrub_interval_days);
  e.u32(store.presumed_lost_after_days);
  return std::move(e).take();
}

// The zarn writers use plain INSERTs and count on `mirror_zarn` having emptied the tables earlier
// in the same transaction.
StoreResult<void> write_devices(Conn& conn, const ZarnState& state) {
  VZ_TRY_ASSIGN(Stmt s, conn.prepare("INSERT INTO devices(device_id, name, kx_pk, kind, role, status, added_hlc, "
                                     "removed_hlc, final_seqs) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"));
  for (const auto& [id, d] : state.devices) {
    std::optional<Hlc> removed_hlc;
    if (d.removed) removed_hlc = d.removed->at.hlc;
    VZ_TRY(run_row(s, id, d.info.name, d.info.kx_pk, device_kind_text(d), role_text(d.role), status_text(d),
                   d.added.hlc, removed_hlc, final_seqs_blob(d)));
  }
  return {};
}

StoreResult<void> write_stores(Conn& conn, const ZarnState& state) {
  VZ_TRY_ASSIGN(Stmt s, conn.prepare("INSERT INTO stores(store_id, kind, name, device_id, location_id, settings, "
                                     "removed) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
  for (const auto& [id, st] : state.stores) {
    const std::string_view kind = st.builtin_device() != nullptr ? "builtin" : "removable";
    // The name is asked of the state, not of the store: a built-in store appears under its
    // device's name. Removed stores keep a row, with `removed` set to 1.
    VZ_TRY(run_row(s, id, kind, state.store_name(id), store_device(state, st), st.location, store_settings_blob(st),
                   st.removed));
  }
  return {};
}

StoreResult<void> write_locations(Conn& conn, const ZarnState& state) {
  VZ_TRY_ASSIGN(Stmt s, conn.prepare("INSERT INTO locations(location_id, name, deleted) VALUES (?1, ?2, 0)"));
  for (const auto& [id, name] : state.locations) VZ_TRY(run_row(s, id, name));
  return {};
}

StoreResult<void> write_containers(Conn& conn, const ZarnState& state) {
  VZ_TRY_ASSIGN(Stmt c, conn.prepare("INSERT INTO containers(container_id, name, options, deleted_hlc) "
                                     "VALUES (?1, ?2, ?3, ?4)"));
  VZ_TRY_ASSIGN(Stmt sc, conn.prepare("INSERT INTO store_container(store_id, container_id, settings) "
                                      "VALUES (?1, ?2, ?3)"));
  // Only live stores are paired with containers, so a removed store has a row in `stores` but none
  // in `store_container`.
  const std::vector<const StoreInfo*> stores = state.live_stores();
  for (const auto& [id, info] : state.containers) {
    std::optional<Hlc> deleted_hlc;
    // A deleted container keeps its row; a non-NULL `deleted_hlc` is what marks it.
    if (info.deleted) deleted_hlc = info.deleted->hlc;
    VZ_TRY(run_row(c, id, info.options.name, info.options.serialize(), deleted_hlc));
    for (const StoreInfo* store : stores) {
      const StoreContainerSettings settings = state.settings(store->id, id);
      // A missing row stands for mode None with nothing assigned. Either a mode or an assignment
      // is enough to have one written.
      if (settings.mode == Mode::None && !settings.assigned) continue;
      VZ_TRY(run_row(sc, store->id, id, settings.serialize()));
    }
  }
  return {};
}

StoreResult<void> write_grants(Conn& conn, const ZarnState& state) {
  VZ_TRY_ASSIGN(Stmt s, conn.prepare("INSERT INTO grants(container_id, device_id, epoch) VALUES (?1, ?2, ?3)"));
  for (const auto& [key, g] : state.grants) {
    // Grants that are no longer open, such as revoked ones, leave no row. The key is the pair of
    // container and device, in that order.
    if (g.open()) VZ_TRY(run_row(s, key.first, key.second, g.epoch));
  }
  return {};
}

}  // namespace

// Prepares its statements on each call, which suits single rows. `rewrite_derived` prepares them
// once and calls `put_tree_row` directly.
StoreResult<void> write_tree_row(Conn& conn, const Id16& container, const ContainerFold& fold, const FileId& file) {
  VZ_TRY_ASSIGN(Stmt update, conn.prepare(kTreeUpdateInPlace));
  VZ_TRY_ASSIGN(Stmt upsert, conn.prepare(kTreeUpsert));
  VZ_TRY_ASSIGN(Stmt remove, conn.prepare(kTreeDelete));
  return put_tree_row(conn, &update, upsert, remove, container, fold, file);
}

StoreResult<void> write_version_row(Conn& conn, const Id16& container, const ContainerFold& fold,
                                    const VersionId& version) {
  VZ_TRY_ASSIGN(Stmt upsert, conn.prepare(kVersionUpsert));
  return put_version_row(upsert, container, fold, version);
}

StoreResult<void> write_commit_row(Conn& conn, const Id16& container, const CommitInfo& commit) {
  VZ_TRY_ASSIGN(Stmt upsert, conn.prepare(kCommitUpsert));
  return put_commit_row(upsert, container, commit);
}

StoreResult<void> Meta::mirror_zarn() {
  const ZarnState& state = state_;
  return db_->tx([&state](Conn& conn) -> StoreResult<void> {
    // Unlike the container rows, these tables are emptied and refilled without comparing. Deletes
    // and inserts belong in one transaction, so that the tables are not committed empty in
    // between.
    VZ_TRY(conn.exec("DELETE FROM devices; DELETE FROM stores; DELETE FROM locations; DELETE FROM containers; "
                     "DELETE FROM grants; DELETE FROM store_container;"));
    VZ_TRY(write_devices(conn, state));
    VZ_TRY(write_stores(conn, state));
    VZ_TRY(write_locations(conn, state));
    VZ_TRY(write_containers(conn, state));
    return write_grants(conn, state);
  });
}

// Only rows that differ from the fold are written: at an open nearly all of them are already
// right, and rewriting them (with their trigram entries) cost far more than reading them.
StoreResult<void> Meta::rewrite_derived(const Id16& container, ContainerFold& fold) {
  return db_->tx([&](Conn& conn) -> StoreResult<void> {
    VZ_TRY_ASSIGN(RowStatements rows, RowStatements::prepare(conn));

    // Versions: rows of versions the fold no longer holds (normally none) go; wrong ones are fixed.
    std::vector<VersionId> stale;
    // The scan only collects ids and the writes follow once its statement is gone, because SQLite
    // leaves it open whether a running SELECT sees rows changed under it.
    std::vector<VersionId> wrong;
    std::size_t matched = 0;
    {
      VZ_TRY_ASSIGN(Stmt s, conn.query(kVersionRows, container));
      for (;;) {
        VZ_TRY_ASSIGN(bool row, s.step());
        if (!row) break;
        VZ_TRY_ASSIGN(VersionId id, s.fixed<32>(0));
        // The stored time goes into the fold before the comparison, which is why the fold is not
        // const. A version superseded at 500 and rebuilt when the clock reads 9,000,000,000 thus
        // keeps 500 in the fold as well as in the row.
        if (!s.is_null(6)) {
          VZ_TRY_ASSIGN(const std::uint64_t ms, s.u64(6));
          fold.restore_superseded_ms(id, ms);
        }
        const Version* v = fold.version(id);
        if (v == nullptr) {
          stale.push_back(id);
          continue;
        }
        // Counts rows whose version the fold holds, whether their values are right or wrong; stale
        // rows were left out above.
        ++matched;
        if (!version_row_matches(s, fold, id, *v)) wrong.push_back(id);
      }
    }
    for (const VersionId& id : stale) {
      VZ_TRY_ASSIGN(Stmt del, conn.query("DELETE FROM versions WHERE version_id = ?1", id));
      VZ_TRY(del.run());
    }
    for (const VersionId& id : wrong) VZ_TRY(put_version_row(rows.version_upsert, container, fold, id));
    // Version ids are unique, so equal counts mean that no row is missing. With 5 versions, 4
    // matching rows and 1 stale one, 4 != 5 starts the search, where a plain row count of 5 would
    // have hidden the gap.
    if (matched != fold.versions().size()) {
      // Versions without a row (a first load, or rows a failed write left out).
      VZ_TRY_ASSIGN(auto have, sorted_ids<32>(conn, "SELECT version_id FROM versions WHERE container_id = ?1",
                                              container));
      for (const auto& [id, version] : fold.versions()) {
        if (!std::binary_search(have.begin(), have.end(), id)) {
          VZ_TRY(put_version_row(rows.version_upsert, container, fold, id));
        }
      }
    }

    {
      // Commits are not compared: all rows of the container go and are written again, which also
      // clears any the fold no longer has.
      VZ_TRY_ASSIGN(Stmt del, conn.query("DELETE FROM commits WHERE container_id = ?1", container));
      VZ_TRY(del.run());
    }
    for (const auto& [id, commit] : fold.commits()) VZ_TRY(put_commit_row(rows.commit_upsert, container, commit));

    // Tree: a row for each file with a displayed put, nothing else.
    std::vector<FileId> gone;
    std::vector<FileId> differ;
    std::size_t kept = 0;
    {
      VZ_TRY_ASSIGN(Stmt s, conn.query(kTreeRows, container));
      for (;;) {
        VZ_TRY_ASSIGN(bool row, s.step());
        if (!row) break;
        VZ_TRY_ASSIGN(FileId file, s.fixed<16>(0));
        const std::optional<TreeSource> src = TreeSource::of(fold, file);
        if (!src) {
          // The fold shows no put for this file, so its row is removed after the scan.
          gone.push_back(file);
          continue;
        }
        ++kept;
        if (!tree_row_matches(s, *src)) differ.push_back(file);
      }
    }
    for (const FileId& file : gone) VZ_TRY(run_row(rows.tree_delete, container, file));
    for (const FileId& file : differ) {
      // A row that differs only in size, say, is updated in place. One with a wrong parent or
      // folded name falls back to the upsert.
      VZ_TRY(put_tree_row(conn, &rows.tree_update, rows.tree_upsert, rows.tree_delete, container, fold, file));
    }
    std::size_t expected = 0;
    // Views without a displayed put are not counted, since they get no row: of three files, one of
    // them known only by a deletion, 2 are expected.
    for (const auto& [file, view] : fold.views()) expected += TreeSource::of(fold, file) ? 1 : 0;
    if (kept != expected) {
      VZ_TRY_ASSIGN(auto have, sorted_ids<16>(conn, "SELECT file_id FROM tree WHERE container_id = ?1", container));
      for (const auto& [file, view] : fold.views()) {
        // Both tests matter: the file has no row yet, and it has something to show.
        if (!std::binary_search(have.begin(), have.end(), file) && TreeSource::of(fold, file)) {
          // The row is known to be absent, so null skips an update that could match nothing and
          // goes straight to the insert.
          VZ_TRY(put_tree_row(conn, nullptr, rows.tree_upsert, rows.tree_delete, container, fold, file));
        }
      }
    }
    return {};
  });
}

}  // namespace vz_meta
