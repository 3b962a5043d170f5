#pragma once
// Replies that hold records by the thousand, written as JSON text directly instead of as a tree
// (see vz_ipc::JsonText): the same bytes as the records' own JSON forms, in far less time.
#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "vz_ipc/json_text.hpp"

namespace vz_sync {
struct VersionInfo;
struct SearchHit;
struct SearchResult;
}  // namespace vz_sync

namespace vz_daemon {

// An array of versions, as "history.list" replies it, written one version at a time.
class VersionsText {
 public:
  VersionsText();
  void add(const vz_sync::VersionInfo& v);
  // The array of the versions added; the writer is left empty.
  nlohmann::json take();

 private:
  vz_ipc::JsonText t_;
};

// The same of a list.
nlohmann::json versions_text(const std::vector<vz_sync::VersionInfo>& versions);
// A page of search hits, as "search.query" replies it, written one hit at a time.
class SearchText {
 public:
  SearchText();
  void add(const vz_sync::SearchHit& h);
  // The page of the hits added with the rest of its members; the writer is left empty.
  nlohmann::json take(const std::optional<std::uint64_t>& next_cursor, std::uint64_t skipped_containers);

 private:
  vz_ipc::JsonText t_;
};

// The same of a whole page.
nlohmann::json search_text(const vz_sync::SearchResult& result);

}  // namespace vz_daemon
