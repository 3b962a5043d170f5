#pragma once
// For tests only: makes the database refuse every insert or update of the `chunks` rows of chosen
// chunk ids, so a test can make one statement inside a larger transaction fail. The triggers and
// their table are temporary: they live as long as the connection and are never stored.
#include "vz_store/conn.hpp"
#include "vz_store/queries.hpp"

namespace vz_store::testing {

inline StoreResult<void> refuse_chunk_writes(Conn& c, const Id32& chunk) {
  VZ_TRY(c.exec("CREATE TEMP TABLE IF NOT EXISTS refused_chunks(chunk_id BLOB PRIMARY KEY);"
                "CREATE TEMP TRIGGER IF NOT EXISTS refuse_chunk_insert BEFORE INSERT ON main.chunks "
                "WHEN new.chunk_id IN (SELECT chunk_id FROM temp.refused_chunks) "
                "BEGIN SELECT RAISE(ABORT, 'chunk write refused by the test'); END;"
                "CREATE TEMP TRIGGER IF NOT EXISTS refuse_chunk_update BEFORE UPDATE ON main.chunks "
                "WHEN new.chunk_id IN (SELECT chunk_id FROM temp.refused_chunks) "
                "BEGIN SELECT RAISE(ABORT, 'chunk write refused by the test'); END;"));
  VZ_TRY_ASSIGN(Stmt s, c.query("INSERT OR IGNORE INTO temp.refused_chunks(chunk_id) VALUES (?1)", chunk));
  return s.run();
}

}  // namespace vz_store::testing
