#pragma once
// PairingState: the inviting side's pairing bookkeeping (the open invite and the joins waiting for
// the user's answer), kept by the node under its lock "pairing", which is never held together
// with the metadata lock. A new node has no invite and no pending joins.
namespace vz_sync {

struct PairingState {};

}  // namespace vz_sync
