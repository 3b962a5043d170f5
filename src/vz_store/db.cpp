#include "vz_store/db.hpp"

#include <sqlite3.h>

#include <cstring>
#include <string_view>
#include <system_error>

#include "vz/checked_mutex.hpp"
#include "vz/secret.hpp"
#include "vz_store/schema.hpp"

namespace vz_store {
namespace {

constexpr int kBusyTimeoutMs = 5000;

// `PRAGMA <name> = "x'<64 lower-case hex digits>'";`: SQLCipher's raw-key form, which uses the key as
// it is, without a password derivation. The text holds the key, so it lives in a buffer that is
// wiped when it goes and is never logged.
class KeyPragma {
 public:
  KeyPragma(std::string_view name, DbKey key) {
    static constexpr char kDigits[] = "0123456789abcdef";
    auto* out = reinterpret_cast<char*>(buf_.data());
    std::size_t n = 0;
    auto put = [&](std::string_view s) {
      std::memcpy(out + n, s.data(), s.size());
      n += s.size();
    };
    put("PRAGMA ");
    put(name);
    put(" = \"x'");
    for (std::uint8_t b : key) {
      out[n++] = kDigits[b >> 4];
      out[n++] = kDigits[b & 0x0f];
    }
    put("'\";");
    out[n] = '\0';
  }
  const char* sql() const { return reinterpret_cast<const char*>(buf_.data()); }

 private:
  // "PRAGMA rekey = \"x'" (18) + 64 digits + "'\";" (3) + NUL fits.
  vz::Secret<96> buf_;
};

// Any failure to read the schema under the given key is one answer: the key is wrong or the file is
// not a database. Nothing has been written at this point.
StoreResult<void> check_key(Conn& conn) {
  auto s = conn.prepare("SELECT count(*) FROM sqlite_master");
  if (!s) return vz::unexpected(StoreError::corrupt(kWrongKeyText));
  auto row = s->step();
  if (!row || !*row || !s->i64(0)) return vz::unexpected(StoreError::corrupt(kWrongKeyText));
  return {};
}

std::uint64_t size_or_zero(const std::filesystem::path& p) {
  std::error_code ec;
  auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : static_cast<std::uint64_t>(n);
}

}  // namespace

StoreResult<std::shared_ptr<Db>> Db::open(const std::filesystem::path& path, DbKey key, bool removable) {
  // std::string can carry a NUL that the C API would silently cut the path at.
  if (path.native().find('\0') != std::string::npos) {
    return vz::unexpected(StoreError::database(SQLITE_CANTOPEN, "database path holds a NUL byte"));
  }
  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return vz::unexpected(StoreError::io(ec));
  }
  // The engine gets an absolute plain file name: no URI parsing, no dependence on a later change of
  // the working directory.
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return vz::unexpected(StoreError::io(ec));

  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(absolute.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  auto conn = std::unique_ptr<Conn>(new Conn(raw));
  if (raw == nullptr) return vz::unexpected(StoreError::database(rc, sqlite3_errstr(rc)));
  if (rc != SQLITE_OK) return vz::unexpected(conn->last_error());
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);

  VZ_TRY(conn->exec(KeyPragma("key", key).sql()));
  VZ_TRY(check_key(*conn));
  VZ_TRY(conn->exec(removable ? "PRAGMA journal_mode = DELETE; PRAGMA synchronous = FULL;"
                              : "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"));
  VZ_TRY(create_schema(*conn, removable));
  VZ_TRY(conn->exec("PRAGMA foreign_keys = ON;"));
  return std::shared_ptr<Db>(new Db(path, std::move(conn)));
}

StoreResult<void> Db::rekey(DbKey key) const {
  Hold hold(*this);
  // The rekey rewrites every page; it runs with no kept statement compiled against the old state.
  conn_->drop_idle_statements();
  return conn_->exec(KeyPragma("rekey", key).sql());
}

void Db::rollback() const {
  vz::ignore_error(conn_->exec("ROLLBACK"),
                   "a failing rollback leaves nothing better to do; the error that led here is what counts");
}

Db::Hold::Hold(const Db& db) : db_(db) {
  if (db.holder_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
    if (db.spanning_) {
      nested_ = true;
      return;
    }
    vz::fatal("db lock: taken again by the thread that holds it");
  }
  vz::lock_order::acquired(&db.mutex_, vz::rank::kDb, "db lock");
  db.mutex_.lock();
  db.holder_.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

Db::Hold::~Hold() {
  if (nested_) return;
  db_.holder_.store(std::thread::id(), std::memory_order_relaxed);
  vz::lock_order::released(&db_.mutex_);
  db_.mutex_.unlock();
}

std::uint64_t Db::file_size() const {
  std::filesystem::path wal = path_, shm = path_;
  wal += "-wal";
  shm += "-shm";
  return size_or_zero(path_) + size_or_zero(wal) + size_or_zero(shm);
}

}  // namespace vz_store
