// Local values (`local`), the steps of a long transaction and the database's integrity check.
#include <sqlite3.h>

#include "vz_store/queries.hpp"

namespace vz_store {

StoreResult<std::optional<Bytes>> local_get(Conn& c, std::string_view key) {
  VZ_TRY_ASSIGN(Stmt s, c.query("SELECT value FROM local WHERE key = ?1", key));
  VZ_TRY_ASSIGN(bool row, s.step());
  if (!row) return std::optional<Bytes>();
  VZ_TRY_ASSIGN(Bytes v, s.blob(0));
  return std::optional<Bytes>(std::move(v));
}

StoreResult<void> local_set(Conn& c, std::string_view key, std::span<const std::uint8_t> value) {
  VZ_TRY_ASSIGN(Stmt s, c.query("INSERT INTO local(key, value) VALUES (?1, ?2) "
                                "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                                key, value));
  return s.run();
}

// The transaction and savepoint statements run once per step of a long piece of work: they go
// through the connection's kept statements rather than being compiled for each run.
namespace {

StoreResult<void> run_kept(Conn& c, std::string_view sql) {
  VZ_TRY_ASSIGN(Stmt s, c.prepare(sql));
  return s.run();
}

}  // namespace

StoreResult<void> begin_transaction(Conn& c) { return run_kept(c, "BEGIN DEFERRED"); }

StoreResult<void> commit_transaction(Conn& c) { return run_kept(c, "COMMIT"); }

void rollback_transaction(Conn& c) {
  if (!c.in_transaction()) return;
  vz::ignore_error(c.exec("ROLLBACK"), "a failing rollback leaves nothing better to do");
}

StoreResult<void> savepoint_begin(Conn& c) { return run_kept(c, "SAVEPOINT step"); }

StoreResult<void> savepoint_release(Conn& c) { return run_kept(c, "RELEASE step"); }

void savepoint_rollback(Conn& c) {
  vz::ignore_error(c.exec("ROLLBACK TO step; RELEASE step"),
                   "the error that led here is what counts; a lost transaction is noticed by the caller");
}

namespace {

// Counts the pages whose authentication fails. An error after some failing pages were reported
// still counts those pages; an error before any row means the check could not run.
StoreResult<std::uint64_t> failing_pages(Conn& c) {
  VZ_TRY_ASSIGN(Stmt s, c.prepare("PRAGMA cipher_integrity_check"));
  std::uint64_t failing = 0;
  for (;;) {
    auto row = s.step();
    if (!row) {
      if (failing > 0) return failing;
      return vz::propagate_error(std::move(row));
    }
    if (!*row) return failing;
    ++failing;
  }
}

// The engine's own check: its first row is "ok" for a sound database. Later rows and later step
// errors are not read.
StoreResult<bool> engine_check_ok(Conn& c) {
  VZ_TRY_ASSIGN(Stmt s, c.prepare("PRAGMA integrity_check"));
  VZ_TRY_ASSIGN(bool row, s.step());
  if (!row) return vz::unexpected(StoreError::database(SQLITE_ERROR, "integrity check returned no row"));
  VZ_TRY_ASSIGN(std::string first, s.text(0));
  return first == "ok";
}

}  // namespace

StoreResult<bool> integrity_check(Conn& c) {
  VZ_TRY_ASSIGN(std::uint64_t failing, failing_pages(c));
  auto engine = engine_check_ok(c);
  // A failing page decides the answer; the engine's check often cannot even run over such a page.
  if (failing > 0) return false;
  return engine;
}

}  // namespace vz_store
