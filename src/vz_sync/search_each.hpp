#pragma once
// A page of search hits handed over one by one as they are found, for callers that write them out
// as they come (the control socket's reply) instead of keeping a list.
#include <cstdint>
#include <functional>
#include <optional>

#include "vz_sync/error.hpp"
#include "vz_sync/search.hpp"

namespace vz_sync {

class Node;

// A page's members other than its hits.
struct SearchPage {
  std::optional<std::uint64_t> next_cursor;
  std::uint64_t skipped_containers = 0;
};

// Calls `each` with every hit of the page Node::search returns, in the same order, and answers the
// rest of that page; fails as it does (possibly after some hits were handed over). `each` runs
// with the metadata lock held and must not call the node. It may take the hit's contents: the
// record is filled afresh for the next hit.
SyncResult<SearchPage> search_each(Node& node, const SearchQuery& query, const std::function<void(SearchHit&)>& each);

}  // namespace vz_sync
