#pragma once
// The schema of both kinds of database: `meta.db` (this device's metadata) and a removable store's
// `store.db`. Every object is created with IF NOT EXISTS, so running the creation at every open
// completes a schema that an interrupted open left partial and changes nothing otherwise. There is no
// schema version and no migration.
#include "vz_store/conn.hpp"

namespace vz_store {

// Creates the shared group, then the metadata group (`removable` false) or the store form of
// `replica_state` (`removable` true). Runs outside any transaction.
StoreResult<void> create_schema(Conn& conn, bool removable);

}  // namespace vz_store
