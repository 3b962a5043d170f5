#pragma once
// The rows the metadata engine writes into meta.db from a container fold. Each runs on the
// connection of the caller's transaction; every failure is the SQL engine's error.
//
// Row values (ids as blobs of their exact length, clock values as the signed 64-bit integer of the
// same bits, booleans 0/1, absent values NULL):
//   versions  version_id, container_id, file_id, author, seq, hlc, superseded (not a head),
//             superseded_ms (the local superseded time; never changed once stored), committed
//   commits   commit_id, container_id, author, hlc, message
//   tree      container_id, file_id, parent_id (the override when one applies), name, name_folded,
//             kind (0 file, 1 directory, 2 symbolic link), size, mtime_ns, content_hash,
//             version_id (all of the displayed version), deleted (the file is not live)
// The `entry` and `retained` columns of versions are never written here.
#include "vz_meta/container_fold.hpp"
#include "vz_store/conn.hpp"

namespace vz_meta {

// The tree row of a file: upserted from its displayed version, so a deleted file keeps its row
// (deleted = 1, the data of its last live version); deleted when it has no displayed version.
vz_store::StoreResult<void> write_tree_row(vz_store::Conn& conn, const Id16& container, const ContainerFold& fold,
                                           const FileId& file);
// The version's row, upserted; an existing superseded_ms stays. Nothing for an unknown version.
vz_store::StoreResult<void> write_version_row(vz_store::Conn& conn, const Id16& container, const ContainerFold& fold,
                                              const VersionId& version);
// The commit's row, inserted or replaced.
vz_store::StoreResult<void> write_commit_row(vz_store::Conn& conn, const Id16& container, const CommitInfo& commit);

}  // namespace vz_meta
