#pragma once
// Replies that hold records by the thousand, written as JSON text directly instead of as a tree
// (see vz_ipc::JsonText): the same bytes as the records' own JSON forms, in far less time.
#include <vector>

#include <nlohmann/json.hpp>

namespace vz_sync {
struct VersionInfo;
struct SearchResult;
}  // namespace vz_sync

namespace vz_daemon {

// An array of versions, as "history.list" replies it.
nlohmann::json versions_text(const std::vector<vz_sync::VersionInfo>& versions);
// A page of search hits, as "search.query" replies it.
nlohmann::json search_text(const vz_sync::SearchResult& result);

}  // namespace vz_daemon
