#pragma once
// The versions of a file handed over one by one while they are listed, for callers that write
// them out as they come (the control socket's reply) instead of keeping a list.
#include <functional>
#include <string_view>

#include "vz_sync/node.hpp"

namespace vz_sync {

// Calls `each` with every version Node::history_list returns, in the same order, and fails as it
// does. `each` runs with the metadata lock held and must not call the node. It may take the
// record's contents: the record is filled afresh for the next version.
SyncResult<void> history_each(Node& node, const Id16& container, std::string_view path,
                              const std::function<void(VersionInfo&)>& each);

}  // namespace vz_sync
