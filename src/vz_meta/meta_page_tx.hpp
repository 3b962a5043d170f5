#pragma once
// PageTx: the database transaction of one `Meta::ingest_page` (meta_ingest.cpp).
//
// The rows of consecutive container-log operations of a page go into one transaction, each
// operation's derived rows in a savepoint of their own. A zarn-log operation, a fork and the end of
// the page commit it (the next container operation begins a new one).
//
// The transaction keeps the results the page handed out while it was open. Should it be lost (its
// commit fails, or the engine rolls it back by itself after an error), nothing those results
// reported was kept: each of them becomes the Storage error that lost the transaction, exactly as
// `ingest` reports a row it could not store, and the folds that took in its operations are rebuilt
// from what is stored. A caller thus never moves past an operation that is not in the database.
#include <cstddef>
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
  bool open() const { return open_; }

  // Runs write(conn) in the open transaction inside a savepoint: its rows go in or fail together.
  template <class F>
  vz_store::StoreResult<void> in_savepoint(vz_store::Conn& conn, F&& write) {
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

  Meta& meta_;
  Results& results_;
  bool open_ = false;
  bool hlc_dirty_ = false;
  // The index in `results_` of the first result handed out inside the open transaction.
  std::size_t first_result_ = 0;
  std::vector<Id16> containers_;
};

}  // namespace vz_meta
