#pragma once
// Sync sessions with peer devices: what each peer may be told.
#include "vz_meta/meta.hpp"
#include "vz_net/messages.hpp"

namespace vz_sync {

// The entries of `summary` that `peer` may see, in their order: the zarn log always; a container's
// log only while the peer is an active device holding an open grant on that container. A peer is
// never told about a log it may not read.
vz_meta::Summary summary_for(const vz_meta::ZarnState& state, const vz_meta::Id32& peer, const vz_meta::Summary& summary);

// The heads message announcing `summary`.
vz_net::SyncMsg heads_message(vz_meta::Summary summary);

}  // namespace vz_sync
