#pragma once
// Conn and Stmt: the one connection to an encrypted database and its prepared statements.
// Every value reaches SQL as a positional parameter; nothing is ever formatted into SQL text.
//
// A Conn keeps the statements it prepares and hands the same compiled statement out again for the
// same SQL text once the previous user is done with it (reset, bindings cleared). A statement of a
// text that is still in use elsewhere (nested use) is compiled afresh, so no two users ever share one.
//
// Value mapping: a signed integer binds as INTEGER; an unsigned 64-bit integer binds as the signed
// 64-bit integer of the same bits and reads back the same way; a byte string binds as a BLOB, the
// empty one as a zero-length blob (never NULL); text binds as TEXT.
//
// The SQL engine's own header stays inside vz_store: its handles are only named here.
#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vz/result.hpp"
#include "vz_store/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace vz_store {

using Bytes = std::vector<std::uint8_t>;
template <class T>
using StoreResult = vz::Result<T, StoreError>;

// Binds SQL NULL.
struct Null {};

// The storage type of a value in a result column.
enum class ColumnType { Integer, Real, Text, Blob, Null };

namespace detail {

// The idle compiled statements of one SQL text, owned by a Conn. Room for kMaxIdle is reserved up
// front, so that a statement coming back never allocates.
struct StmtShelf {
  static constexpr std::size_t kMaxIdle = 4;
  StmtShelf() { idle.reserve(kMaxIdle); }
  std::vector<sqlite3_stmt*> idle;
};

}  // namespace detail

class Stmt {
 public:
  Stmt(Stmt&& o) noexcept : db_(o.db_), s_(o.s_), home_(o.home_) {
    o.s_ = nullptr;
    o.home_ = nullptr;
  }
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Parameters are numbered from 1.
  template <std::integral T>
  StoreResult<void> bind(int i, T v) {
    return bind_i64(i, static_cast<std::int64_t>(v));
  }
  StoreResult<void> bind(int i, std::span<const std::uint8_t> blob);
  template <std::size_t N>
  StoreResult<void> bind(int i, const std::array<std::uint8_t, N>& blob) {
    return bind(i, std::span<const std::uint8_t>(blob));
  }
  StoreResult<void> bind(int i, const Bytes& blob) { return bind(i, std::span<const std::uint8_t>(blob)); }
  StoreResult<void> bind(int i, std::string_view text);
  StoreResult<void> bind(int i, const char* text) { return bind(i, std::string_view(text)); }
  StoreResult<void> bind(int i, const std::string& text) { return bind(i, std::string_view(text)); }
  StoreResult<void> bind(int i, Null);

  // Binds the arguments to parameters 1, 2, ... in order.
  template <class... A>
  StoreResult<void> bind_all(const A&... args) {
    int i = 0;
    StoreResult<void> r;
    [[maybe_unused]] bool ok = ((r = bind(++i, args), r.has_value()) && ...);
    return r;
  }

  // Runs the statement one step: true when a row is ready, false when it has finished.
  StoreResult<bool> step();
  // Runs a statement that returns no rows (or whose rows are not wanted) to its end.
  StoreResult<void> run();
  // Makes the statement ready to run again, keeping its bindings.
  void reset();

  // The number of result columns (0 for a statement that returns no rows).
  int column_count() const;
  // The storage type of a column of the current row.
  ColumnType type(int col) const;
  bool is_null(int col) const { return type(col) == ColumnType::Null; }
  // The column holds a blob, of exactly `len` bytes when given.
  bool is_blob(int col, std::optional<std::size_t> len = std::nullopt) const;

  // Column readers for the current row, numbered from 0. A value of another storage type (a NULL
  // included) or a blob of the wrong length is a Database error naming the column.
  StoreResult<std::int64_t> i64(int col) const;
  StoreResult<std::uint64_t> u64(int col) const;
  StoreResult<Bytes> blob(int col) const;
  // The blob in place, without a copy: valid until the statement steps, resets or goes.
  StoreResult<std::span<const std::uint8_t>> blob_view(int col) const;
  StoreResult<std::string> text(int col) const;
  template <std::size_t N>
  StoreResult<std::array<std::uint8_t, N>> fixed(int col) const {
    std::array<std::uint8_t, N> out{};
    VZ_TRY(fixed_into(col, out));
    return out;
  }

 private:
  friend class Conn;
  friend struct StmtTestAccess;
  // A statement of its own, finalised when it goes.
  Stmt(sqlite3* db, sqlite3_stmt* s) : db_(db), s_(s) {}
  // A statement of the connection's cache: reset, cleared and put back on `home` when it goes.
  Stmt(sqlite3* db, sqlite3_stmt* s, detail::StmtShelf* home) : db_(db), s_(s), home_(home) {}

  StoreResult<void> bind_i64(int i, std::int64_t v);
  StoreResult<void> bind_result(int rc) const;
  StoreResult<void> expect_type(int col, int type, const char* what) const;
  StoreResult<void> fixed_into(int col, std::span<std::uint8_t> out) const;
  StoreError engine_error() const;

  sqlite3* db_;
  sqlite3_stmt* s_;
  detail::StmtShelf* home_ = nullptr;
};

// The open connection. Not thread-safe by itself: a Db hands it out only under its "db lock".
// Statements never outlive the Conn that prepared them.
class Conn {
 public:
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  // Runs one or more statements without parameters, discarding any rows. The text is compiled for
  // this one run and never kept (it may hold a key).
  StoreResult<void> exec(const char* sql);
  // Prepares exactly one statement, reusing an idle compiled statement of the same text.
  StoreResult<Stmt> prepare(std::string_view sql);
  // Prepares one statement and binds the arguments to parameters 1, 2, ...
  template <class... A>
  StoreResult<Stmt> query(std::string_view sql, const A&... args) {
    VZ_TRY_ASSIGN(Stmt s, prepare(sql));
    VZ_TRY(s.bind_all(args...));
    return s;
  }
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // The connection's current error as a Database error.
  StoreError last_error() const;
  // A transaction is open on the connection: one begun and not yet committed or rolled back.
  // The engine ends a transaction by itself after some errors (a full disk, an I/O error, a
  // trigger's RAISE(ROLLBACK)); this is how callers learn of it.
  bool in_transaction() const;

  // Finalises every idle kept statement; statements in use go back to the cache as usual.
  void drop_idle_statements();

 private:
  friend class Db;
  // Takes over an open engine connection; only a Db opens one.
  explicit Conn(sqlite3* db) : db_(db) {}

  // Distinct texts beyond this many are compiled per use instead of kept.
  static constexpr std::size_t kMaxTexts = 256;

  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  StoreResult<sqlite3_stmt*> compile(std::string_view sql, unsigned flags);

  sqlite3* db_;
  // Shelves are never removed before the Conn goes: a statement in use keeps a pointer to its own.
  std::unordered_map<std::string, detail::StmtShelf, TextHash, std::equal_to<>> cache_;
};

}  // namespace vz_store
