/*
 * Holds the SQL that creates the tables, indexes and triggers of both kinds of database, and runs
 * it in two steps: the shared group, then the group that fits the kind. CHECK(id = 1) holds
 * scrub_state to a single row, and INSERT OR IGNORE adds that row without resetting an existing
 * one. The triggers on tree carry changes of name_folded into tree_fts, which keeps no copy of the
 * names. A removal must therefore pass the old name, from which FTS5 works out the entries to
 * delete, and tree_au does this before it inserts the new name.
 */
#include "vz_store/schema.hpp"

namespace vz_store {
namespace {

// Both kinds: operation logs, chunk bookkeeping, scrub progress, damaged chunks, local values and
// retained versions. Identifiers are raw-byte blobs; times are integer milliseconds.
constexpr const char* kSharedGroup = R"sql(
CREATE TABLE IF NOT EXISTS ops (
  log_id BLOB NOT NULL,
  author BLOB NOT NULL,
  seq INTEGER NOT NULL,
  op_id BLOB NOT NULL,
  hlc INTEGER NOT NULL,
  envelope BLOB NOT NULL,
  PRIMARY KEY (log_id, author, seq)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS ops_by_id ON ops(op_id);
CREATE TABLE IF NOT EXISTS chunks (
  container_id BLOB NOT NULL,
  chunk_id BLOB NOT NULL,
  len INTEGER NOT NULL,
  present INTEGER NOT NULL DEFAULT 0,
  last_access INTEGER NOT NULL DEFAULT 0,
  verified_ms INTEGER NOT NULL DEFAULT 0,
  live_refs INTEGER NOT NULL DEFAULT 0,
  hist_refs INTEGER NOT NULL DEFAULT 0,
  zero_since INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (container_id, chunk_id)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS chunks_by_verified ON chunks(present, verified_ms);
CREATE TABLE IF NOT EXISTS scrub_state (
  id INTEGER PRIMARY KEY CHECK(id = 1),
  pass_started_ms INTEGER NOT NULL DEFAULT 0,
  cursor BLOB,
  last_completed_ms INTEGER NOT NULL DEFAULT 0,
  unrepaired INTEGER NOT NULL DEFAULT 0
);
INSERT OR IGNORE INTO scrub_state(id) VALUES (1);
CREATE TABLE IF NOT EXISTS damaged (
  container_id BLOB NOT NULL,
  chunk_id BLOB NOT NULL,
  found_ms INTEGER NOT NULL,
  PRIMARY KEY (container_id, chunk_id)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS local (
  key TEXT PRIMARY KEY,
  value BLOB NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS retained (
  container_id BLOB NOT NULL,
  version_id BLOB NOT NULL,
  head INTEGER NOT NULL,
  expanded INTEGER NOT NULL DEFAULT 0,
  last_access INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (container_id, version_id)
) WITHOUT ROWID;
)sql";

// meta.db only: the key ring, the mirror of the zarn state and of the loaded containers (with the
// trigram index over folded names, kept in step by triggers, and an index for name prefixes), and
// the replica states known for every (store, container). Indexes are created when missing, so an
// older database gains them when it is opened.
constexpr const char* kMetadataGroup = R"sql(
CREATE TABLE IF NOT EXISTS keys (
  scope BLOB NOT NULL,
  epoch INTEGER NOT NULL,
  key BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS devices (
  device_id BLOB PRIMARY KEY,
  name TEXT NOT NULL,
  kx_pk BLOB NOT NULL,
  kind TEXT NOT NULL,
  role TEXT NOT NULL,
  status TEXT NOT NULL,
  added_hlc INTEGER NOT NULL,
  removed_hlc INTEGER,
  final_seqs BLOB
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS stores (
  store_id BLOB PRIMARY KEY,
  kind TEXT NOT NULL,
  name TEXT NOT NULL,
  device_id BLOB,
  location_id BLOB,
  settings BLOB NOT NULL,
  removed INTEGER NOT NULL DEFAULT 0
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS locations (
  location_id BLOB PRIMARY KEY,
  name TEXT NOT NULL,
  deleted INTEGER NOT NULL DEFAULT 0
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS containers (
  container_id BLOB PRIMARY KEY,
  name TEXT NOT NULL,
  options BLOB NOT NULL,
  deleted_hlc INTEGER
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS grants (
  container_id BLOB NOT NULL,
  device_id BLOB NOT NULL,
  epoch INTEGER NOT NULL,
  PRIMARY KEY (container_id, device_id)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS store_container (
  store_id BLOB NOT NULL,
  container_id BLOB NOT NULL,
  settings BLOB NOT NULL,
  PRIMARY KEY (store_id, container_id)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS versions (
  version_id BLOB PRIMARY KEY,
  container_id BLOB NOT NULL,
  file_id BLOB NOT NULL,
  author BLOB NOT NULL,
  seq INTEGER NOT NULL,
  hlc INTEGER NOT NULL,
  entry BLOB,
  superseded INTEGER NOT NULL DEFAULT 0,
  superseded_ms INTEGER,
  committed INTEGER NOT NULL DEFAULT 0,
  retained INTEGER NOT NULL DEFAULT 0
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS versions_by_file ON versions(container_id, file_id, hlc);
CREATE TABLE IF NOT EXISTS commits (
  commit_id BLOB PRIMARY KEY,
  container_id BLOB NOT NULL,
  author BLOB NOT NULL,
  hlc INTEGER NOT NULL,
  message TEXT
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS tree (
  id INTEGER PRIMARY KEY,
  container_id BLOB NOT NULL,
  file_id BLOB NOT NULL,
  parent_id BLOB,
  name TEXT NOT NULL,
  name_folded TEXT NOT NULL,
  kind INTEGER NOT NULL,
  size INTEGER NOT NULL,
  mtime_ns INTEGER NOT NULL,
  content_hash BLOB NOT NULL,
  version_id BLOB NOT NULL,
  deleted INTEGER NOT NULL DEFAULT 0,
  UNIQUE (container_id, file_id)
);
CREATE INDEX IF NOT EXISTS tree_by_parent ON tree(container_id, parent_id, name_folded);
-- Name prefixes (LIKE 'ab%', which is case-insensitive for ASCII and so wants NOCASE here).
CREATE INDEX IF NOT EXISTS tree_by_name ON tree(name_folded COLLATE NOCASE);
-- Newest first, then row id: the order of a search's candidates within one match group, which a
-- search of a name prefix that many names share reads in order instead of sorting them all.
CREATE INDEX IF NOT EXISTS tree_by_mtime ON tree(mtime_ns DESC);
CREATE VIRTUAL TABLE IF NOT EXISTS tree_fts USING fts5(
  name_folded, content='tree', content_rowid='id', tokenize='trigram'
);
CREATE TRIGGER IF NOT EXISTS tree_ai AFTER INSERT ON tree BEGIN
  INSERT INTO tree_fts(rowid, name_folded) VALUES (new.id, new.name_folded);
END;
CREATE TRIGGER IF NOT EXISTS tree_ad AFTER DELETE ON tree BEGIN
  INSERT INTO tree_fts(tree_fts, rowid, name_folded) VALUES ('delete', old.id, old.name_folded);
END;
CREATE TRIGGER IF NOT EXISTS tree_au AFTER UPDATE OF name_folded ON tree BEGIN
  INSERT INTO tree_fts(tree_fts, rowid, name_folded) VALUES ('delete', old.id, old.name_folded);
  INSERT INTO tree_fts(rowid, name_folded) VALUES (new.id, new.name_folded);
END;
CREATE TABLE IF NOT EXISTS replica_state (
  store_id BLOB NOT NULL,
  container_id BLOB NOT NULL,
  hlc INTEGER NOT NULL,
  state BLOB NOT NULL,
  PRIMARY KEY (store_id, container_id)
) WITHOUT ROWID;
)sql";

// store.db only: the replica states the store carries about itself, one per container.
constexpr const char* kStoreGroup = R"sql(
CREATE TABLE IF NOT EXISTS replica_state (
  container_id BLOB PRIMARY KEY,
  state BLOB NOT NULL
) WITHOUT ROWID;
)sql";

}  // namespace

// IF NOT EXISTS looks at an object's name alone, so a table that is already there keeps the
// columns it was made with. A column added to a CREATE TABLE text above reaches new databases
// only, while a new index over existing columns reaches old ones as well. `removable` must stay
// the same for a given database, because both groups define replica_state. After a call with true
// the table has container_id and state; a later call with false would keep it that way, without
// store_id and hlc, and add the metadata tables beside it.
StoreResult<void> create_schema(Conn& conn, bool removable) {
  // An error here returns at once and the second group is not tried. Objects created before the
  // failure stay, and the next call skips them and goes on with the rest. Order within a group
  // matters: an index comes after its table, and the scrub_state row after the table that holds
  // it.
  VZ_TRY(conn.exec(kSharedGroup));
  // One of the two groups runs, never both. In the metadata form replica_state is keyed by store
  // and container, as it covers many stores; in the store form the container alone is the key,
  // since the database speaks for one store.
  return conn.exec(removable ? kStoreGroup : kMetadataGroup);
}

}  // namespace vz_store
