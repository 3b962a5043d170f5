/*
 * Steps a caller's statement to its end and gathers the rows into a vector, reading columns by
 * position; an error on the way discards what was gathered.
 */
#include "vz_store/query_rows.hpp"

namespace vz_store {

StoreResult<std::vector<Bytes>> collect_blobs(Stmt& s) {
  std::vector<Bytes> out;
  for (;;) {
    VZ_TRY_ASSIGN(bool row, s.step());
    if (!row) return out;
    VZ_TRY_ASSIGN(Bytes b, s.blob(0));
    out.push_back(std::move(b));
  }
}

StoreResult<std::vector<ChunkKey>> collect_chunk_keys(Stmt& s) {
  std::vector<ChunkKey> out;
  for (;;) {
    VZ_TRY_ASSIGN(bool row, s.step());
    if (!row) return out;
    ChunkKey k;
    VZ_TRY_ASSIGN(k.container, s.fixed<16>(0));
    VZ_TRY_ASSIGN(k.chunk, s.fixed<32>(1));
    out.push_back(k);
  }
}

}  // namespace vz_store
