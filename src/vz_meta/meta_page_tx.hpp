#pragma once
// PageTx: the database transaction of one `Meta::ingest_page` (meta_ingest.cpp).
//
// The rows of consecutive container-log operations of a page go into one transaction. A zarn-log
// operation, a fork and the end of the page commit it (the next container operation begins a new
// one).
//
// An operation's derived rows go in or fail together, in a savepoint of their own. Such a savepoint
// costs more than the rows themselves (every page first written under it is copied aside, and the
// full-text index writes out what it holds at each release), so a caller that can take the
// operations in again asks for none (`replay_on_failure`): the rows go in without one, and should a
// write of them fail, the transaction is rolled back, the folds that took in its operations are
// built again from what is stored (their rows left as they are), and the caller takes them in
// again (`restart`), now each operation's rows in a savepoint: every operation gets the result and
// rows it gets with its own savepoint from the start.
//
// The transaction keeps the results the page handed out while it was open. Should it be lost (its
// commit fails, or the engine rolls it back by itself after an error), nothing those results
// reported was kept: each of them becomes the Storage error that lost the transaction, exactly as
// `ingest` reports a row it could not store, and the folds that took in its operations are rebuilt
// from what is stored. A caller thus never moves past an operation that is not in the database.
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "vz/result.hpp"
#include "vz_meta/error.hpp"
#include "vz_meta/meta.hpp"
#include "vz_store/queries.hpp"

namespace vz_meta {

class PageTx {
 public:
  using Results = std::vector<vz::Result<IngestOutcome, MetaError>>;

  // Puts `meta` in page mode for the life of this object; `results` is the page's result list.
  PageTx(Meta& meta, Results& results);
  // Commits what is still open.
  ~PageTx();
  PageTx(const PageTx&) = delete;
  PageTx& operator=(const PageTx&) = delete;

  // Begins the transaction unless it is open. Should the begin fail, statements commit on their own.
  void begin();
  // Commits the open transaction, the clock value first when it rose inside. A failing commit is
  // rolled back and loses the transaction.
  void commit();
  // After a result was added: when the engine ended the open transaction by itself, it is lost.
  void check_after_result();
  // Derived rows go in without a savepoint until a write of them fails; the caller then takes the
  // operations in again from where `restart` says.
  void replay_on_failure() { savepoints_ = false; }
  // After check_after_result: when a write of derived rows failed outside a savepoint, rolls the
  // transaction back and gives the index of the result (and page envelope) to take in again from;
  // the results from there on are dropped. From then on every operation of the page writes its
  // rows in a savepoint. None when nothing is to be taken in again.
  std::optional<std::size_t> restart();
  bool open() const { return open_; }

  // Runs write(conn) in the open transaction: its rows go in or fail together (see above).
  template <class F>
  vz_store::StoreResult<void> write_rows(vz_store::Conn& conn, F&& write) {
    if (!savepoints_) {
      auto written = std::forward<F>(write)(conn);
      if (!written) write_failed_ = true;
      return written;
    }
    VZ_TRY(vz_store::savepoint_begin(conn));
    auto written = std::forward<F>(write)(conn);
    if (!written) {
      vz_store::savepoint_rollback(conn);
      return written;
    }
    return vz_store::savepoint_release(conn);
  }

  // The fold of `container` took in an operation of the open transaction.
  void touched(const Id16& container);
  // last_hlc rose inside the open transaction; it is written when the transaction commits.
  void clock_rose() { hlc_dirty_ = true; }

 private:
  // The transaction is gone: marks the results it holds and rebuilds the folds it touched.
  void lose(const vz_store::StoreError& why);
  // The storage error of the last result handed out; null when it is none.
  const vz_store::StoreError* last_storage_error() const;

  Meta& meta_;
  Results& results_;
  bool open_ = false;
  bool hlc_dirty_ = false;
  // The clock value is written at the next commit whatever happens: a rolled-back transaction
  // took the value that rose inside it along.
  bool hlc_owed_ = false;
  // Each operation's derived rows are written in a savepoint of their own.
  bool savepoints_ = true;
  // A write of derived rows failed outside a savepoint.
  bool write_failed_ = false;
  // The index in `results_` of the first result handed out inside the open transaction.
  std::size_t first_result_ = 0;
  std::vector<Id16> containers_;
};

}  // namespace vz_meta
