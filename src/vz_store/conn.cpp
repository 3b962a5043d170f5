/*
 * Compiles SQL through SQLite, keeps the compiled statements per text for reuse, and checks values
 * on their way out. Conn::prepare takes an idle statement off its text's shelf or compiles one;
 * the Stmt it returns is bound, stepped and read column by column. When that Stmt is destroyed,
 * its handle returns to the shelf, or is finalised if it has no shelf or the shelf is full. Both
 * classes use one sqlite3 handle and take no lock, so callers must serialise them.
 */
#include "vz_store/conn.hpp"

#include <sqlite3.h>

#include <cstring>
#include <string>

namespace vz_store {
namespace {

// Semicolons count as space, so "SELECT 1; ;" still passes as one statement; a trailing SQL
// comment does not.
bool only_space(const char* p) {
  for (; *p != '\0'; ++p) {
    if (*p != ' ' && *p != '\n' && *p != '\t' && *p != '\r' && *p != ';') return false;
  }
  return true;
}

}  // namespace

Stmt::~Stmt() {
  // A moved-from Stmt holds null and has nothing to give back.
  if (s_ == nullptr) return;
  if (home_ == nullptr || home_->idle.size() >= detail::StmtShelf::kMaxIdle) {
    sqlite3_finalize(s_);
    return;
  }
  // Back to the state of a fresh statement: not running, every parameter NULL.
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
  home_->idle.push_back(s_);
}

// The engine keeps only its latest error per connection, so this must run before any other call on
// db_.
StoreError Stmt::engine_error() const {
  return StoreError::database(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_));
}

StoreResult<void> Stmt::bind_result(int rc) const {
  if (rc != SQLITE_OK) return vz::unexpected(engine_error());
  return {};
}

StoreResult<void> Stmt::bind_i64(int i, std::int64_t v) { return bind_result(sqlite3_bind_int64(s_, i, v)); }

StoreResult<void> Stmt::bind(int i, std::span<const std::uint8_t> blob) {
  // A null pointer would bind NULL: the empty byte string is a zero-length blob instead.
  if (blob.empty()) return bind_result(sqlite3_bind_zeroblob(s_, i, 0));
  // SQLITE_TRANSIENT makes the engine copy the bytes, so the caller's buffer may go as soon as
  // bind returns.
  return bind_result(
      sqlite3_bind_blob64(s_, i, blob.data(), static_cast<sqlite3_uint64>(blob.size()), SQLITE_TRANSIENT));
}

StoreResult<void> Stmt::bind(int i, std::string_view text) {
  // A non-null pointer even for "", so that the empty text stays text.
  static const char kEmpty[] = "";
  const char* p = text.empty() ? kEmpty : text.data();
  return bind_result(
      sqlite3_bind_text64(s_, i, p, static_cast<sqlite3_uint64>(text.size()), SQLITE_TRANSIENT, SQLITE_UTF8));
}

StoreResult<void> Stmt::bind(int i, Null) { return bind_result(sqlite3_bind_null(s_, i)); }

StoreResult<bool> Stmt::step() {
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return vz::unexpected(engine_error());
}

StoreResult<void> Stmt::run() {
  for (;;) {
    VZ_TRY_ASSIGN(bool row, step());
    if (!row) return {};
  }
}

// The return code of sqlite3_reset only repeats a failure that step() has already reported.
void Stmt::reset() { sqlite3_reset(s_); }

int Stmt::column_count() const { return sqlite3_column_count(s_); }

ColumnType Stmt::type(int col) const {
  switch (sqlite3_column_type(s_, col)) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Real;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Null;
  }
}

bool Stmt::is_blob(int col, std::optional<std::size_t> len) const {
  // The type is tested first because asking for the byte count of a number would convert it to
  // text.
  if (sqlite3_column_type(s_, col) != SQLITE_BLOB) return false;
  return !len || static_cast<std::size_t>(sqlite3_column_bytes(s_, col)) == *len;
}

// Checking before the read keeps SQLite from converting silently: a NULL would otherwise read as 0
// and the text '12' as the integer 12.
StoreResult<void> Stmt::expect_type(int col, int type, const char* what) const {
  if (sqlite3_column_type(s_, col) == type) return {};
  const char* name = sqlite3_column_name(s_, col);
  return vz::unexpected(StoreError::database(
      SQLITE_MISMATCH, std::string("column ") + (name ? name : "?") + " does not hold " + what));
}

StoreResult<std::int64_t> Stmt::i64(int col) const {
  VZ_TRY(expect_type(col, SQLITE_INTEGER, "an integer"));
  return static_cast<std::int64_t>(sqlite3_column_int64(s_, col));
}

// Undoes the cast made by bind: 2^64-1 is stored as -1 and comes back whole. SQL itself still
// compares such values as signed, so those from 2^63 up sort below 0.
StoreResult<std::uint64_t> Stmt::u64(int col) const {
  VZ_TRY_ASSIGN(std::int64_t v, i64(col));
  return static_cast<std::uint64_t>(v);
}

StoreResult<Bytes> Stmt::blob(int col) const {
  VZ_TRY(expect_type(col, SQLITE_BLOB, "a blob"));
  // The pointer is null for a zero-length blob; the length says what is there.
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s_, col));
  int n = sqlite3_column_bytes(s_, col);
  if (n <= 0) return Bytes{};
  return Bytes(p, p + n);
}

StoreResult<std::span<const std::uint8_t>> Stmt::blob_view(int col) const {
  VZ_TRY(expect_type(col, SQLITE_BLOB, "a blob"));
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s_, col));
  int n = sqlite3_column_bytes(s_, col);
  if (p == nullptr || n <= 0) return std::span<const std::uint8_t>();
  return std::span<const std::uint8_t>(p, static_cast<std::size_t>(n));
}

StoreResult<std::string> Stmt::text(int col) const {
  VZ_TRY(expect_type(col, SQLITE_TEXT, "text"));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
  // The length is asked for after sqlite3_column_text, so that it counts the bytes of the UTF-8
  // form just fetched.
  int n = sqlite3_column_bytes(s_, col);
  if (p == nullptr || n <= 0) return std::string{};
  return std::string(p, static_cast<std::size_t>(n));
}

StoreResult<void> Stmt::fixed_into(int col, std::span<std::uint8_t> out) const {
  VZ_TRY(expect_type(col, SQLITE_BLOB, "a blob"));
  int n = sqlite3_column_bytes(s_, col);
  if (n < 0 || static_cast<std::size_t>(n) != out.size()) {
    const char* name = sqlite3_column_name(s_, col);
    return vz::unexpected(StoreError::database(SQLITE_MISMATCH, std::string("column ") + (name ? name : "?") +
                                                                    " does not hold a " +
                                                                    std::to_string(out.size()) + "-byte blob"));
  }
  // A zero-length blob has a null pointer, which memcpy must not be given even for no bytes.
  if (n > 0) std::memcpy(out.data(), sqlite3_column_blob(s_, col), out.size());
  return {};
}

Conn::~Conn() {
  // close_v2 finishes closing once the last statement is finalised; statements never outlive a
  // closure and the kept ones are finalised here, so this closes at once.
  drop_idle_statements();
  // Db::open wraps the handle before looking at the result of opening it, so db_ may be null here;
  // closing null does nothing.
  sqlite3_close_v2(db_);
}

void Conn::drop_idle_statements() {
  for (auto& [text, shelf] : cache_) {
    for (sqlite3_stmt* s : shelf.idle) sqlite3_finalize(s);
    // The shelf itself stays, since a Stmt in use may point to it, and clear() keeps the reserved
    // capacity.
    shelf.idle.clear();
  }
}

StoreError Conn::last_error() const {
  return StoreError::database(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_));
}

// Execution stops at the first failing statement; earlier ones in the text keep their effect
// unless a transaction is rolled back.
StoreResult<void> Conn::exec(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return vz::unexpected(last_error());
  return {};
}

StoreResult<sqlite3_stmt*> Conn::compile(std::string_view sql, unsigned flags) {
  sqlite3_stmt* s = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), flags, &s, &tail);
  if (rc != SQLITE_OK) return vz::unexpected(last_error());
  // Empty text, or text such as "  ;  ", compiles without error but yields no statement.
  if (s == nullptr) return vz::unexpected(StoreError::database(SQLITE_MISUSE, "empty statement"));
  // The engine compiles only the first statement and points tail past it: for "SELECT 1; SELECT 2"
  // the rest is " SELECT 2", which is refused.
  if (tail != nullptr && tail < sql.data() + sql.size() &&
      !only_space(std::string(tail, sql.data() + sql.size()).c_str())) {
    sqlite3_finalize(s);
    return vz::unexpected(StoreError::database(SQLITE_MISUSE, "more than one statement"));
  }
  return s;
}

StoreResult<Stmt> Conn::prepare(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    // With 256 texts shelved, a new text is compiled without a shelf and finalised after use;
    // texts already shelved are still reused.
    if (cache_.size() >= kMaxTexts) {
      VZ_TRY_ASSIGN(sqlite3_stmt * s, compile(sql, 0));
      return Stmt(db_, s);
    }
    // Only a text that compiles gets a shelf.
    VZ_TRY_ASSIGN(sqlite3_stmt * s, compile(sql, SQLITE_PREPARE_PERSISTENT));
    it = cache_.try_emplace(std::string(sql)).first;
    // The shelf's address stays valid as the map grows, because unordered_map does not move its
    // elements on a rehash.
    return Stmt(db_, s, &it->second);
  }
  detail::StmtShelf& shelf = it->second;
  if (!shelf.idle.empty()) {
    sqlite3_stmt* s = shelf.idle.back();
    shelf.idle.pop_back();
    return Stmt(db_, s, &shelf);
  }
  // Every kept statement of this text is in use: one more of its own.
  VZ_TRY_ASSIGN(sqlite3_stmt * s, compile(sql, SQLITE_PREPARE_PERSISTENT));
  return Stmt(db_, s, &shelf);
}

std::int64_t Conn::changes() const { return sqlite3_changes64(db_); }

// Autocommit is off from BEGIN on, so a deferred transaction counts as open before it has read or
// written anything.
bool Conn::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

}  // namespace vz_store
