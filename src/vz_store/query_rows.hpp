#pragma once
// Readers of whole result sets shared by the named queries.
#include <vector>

#include "vz_store/conn.hpp"
#include "vz_store/queries.hpp"

namespace vz_store {

// Column 0 of every row as a blob; the first row that does not convert fails the whole read.
StoreResult<std::vector<Bytes>> collect_blobs(Stmt& s);
// Every row of a statement whose first two columns are a container id and a chunk id.
StoreResult<std::vector<ChunkKey>> collect_chunk_keys(Stmt& s);

}  // namespace vz_store
