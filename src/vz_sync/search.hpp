#pragma once
// File-name search: the request, its page of hits, and the pieces Node::search is built from.
//
// Candidates come from SQL over the mirrored tree in meta.db (names of three or more folded
// characters through the trigram index `tree_fts`, shorter texts by a prefix of `name_folded`),
// ordered by how well the folded name matches; each candidate is then checked against the loaded
// container folds, the path prefix and the availability filter. The cursor counts candidate rows
// examined, so it means something only while the tree stays as it was between the pages.
//
// Every value of a query reaches SQL as a bound parameter; the SQL text itself is built only from
// fixed pieces and "?" placeholders.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vz/result.hpp"
#include "vz_meta/types.hpp"

namespace vz_sync {

using vz_meta::Id16;
using vz_meta::Id32;

// Which files pass by where their content can be had. JSON "any", "local", "available",
// "offline_only".
enum class Where : std::uint8_t {
  Any = 0,
  // The shown version is complete in this device's primary store.
  Local = 1,
  // Local, or another store holding it can be reached now.
  Available = 2,
  // Not local, no holder reachable, and at least one known holder out of reach.
  OfflineOnly = 3,
};
std::string_view where_name(Where w);
void to_json(nlohmann::json& j, Where w);

// One search request. Members as a client sends them; Node::search normalises them.
struct SearchQuery {
  // Name text; surrounding white space is ignored, the rest folded.
  std::string text;
  // Containers to look in; empty for all.
  std::vector<Id16> containers;
  // "/"-separated path inside the containers; surrounding "/" ignored.
  std::optional<std::string> path_prefix;
  // Entry kinds (0 file, 1 directory, 2 symbolic link); empty for all.
  std::vector<std::uint8_t> kinds;
  // Extension, leading dots ignored.
  std::optional<std::string> ext;
  std::optional<std::uint64_t> size_min;
  std::optional<std::uint64_t> size_max;
  std::optional<std::uint64_t> modified_after_ms;
  std::optional<std::uint64_t> modified_before_ms;
  Where where = Where::Any;
  bool include_deleted = false;
  // Hits per page: 0 means 50, more than 1000 means 1000.
  std::uint64_t limit = 0;
  // The previous page's next_cursor; none for the first page.
  std::optional<std::uint64_t> cursor;

  friend bool operator==(const SearchQuery&, const SearchQuery&) = default;
};

// Reads a query from a JSON object (members by name, unknown ones ignored) or array (members in
// declaration order, at most 13, missing ones at the end defaulted). Every type and null rule is
// checked here: the error text names the member and what was wrong with it.
vz::Result<SearchQuery, std::string> read_search_query(const nlohmann::json& value);
// Parses JSON text and reads it as above; a member name given twice in any object is refused too
// (the JSON library alone would keep the last one silently).
vz::Result<SearchQuery, std::string> parse_search_query(std::string_view text);

// Where a hit's shown version can be had now.
struct Availability {
  // Complete in this device's primary store (always for directories and empty files).
  bool local = false;
  // Display names of other holders reachable now, by name (byte order).
  std::vector<std::string> available_on;
  // Holders out of reach, each with the ms of its latest replica state, by name then time.
  std::vector<std::pair<std::string, std::uint64_t>> offline_on;

  friend bool operator==(const Availability&, const Availability&) = default;
};
void to_json(nlohmann::json& j, const Availability& a);

// Whether a hit with this availability passes the filter.
bool where_admits(Where w, const Availability& a);

struct SearchHit {
  Id16 container{};
  std::string container_name;
  Id16 file{};
  // From the container's root, names joined by "/".
  std::string path;
  std::uint8_t kind = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  // All zero when the tree row holds no 32-byte hash.
  Id32 content_hash{};
  bool deleted = false;
  // Stores holding the shown version durably, and their distinct locations.
  std::uint64_t durable_copies = 0;
  std::uint64_t locations = 0;
  Availability availability;

  friend bool operator==(const SearchHit&, const SearchHit&) = default;
};
// Members named as the fields; ids as lower-case hex text.
void to_json(nlohmann::json& j, const SearchHit& h);

// One page of hits.
struct SearchResult {
  std::vector<SearchHit> hits;
  // Present exactly when the page is full.
  std::optional<std::uint64_t> next_cursor;
  // Live containers of the zarn whose tree this device does not hold.
  std::uint64_t skipped_containers = 0;

  friend bool operator==(const SearchResult&, const SearchResult&) = default;
};
void to_json(nlohmann::json& j, const SearchResult& r);

namespace search {

// Most directories the SQL path condition lists; a larger subtree is searched without it.
inline constexpr std::size_t kMaxPrefixDirs = 400;
// Fewest rows one batch asks for.
inline constexpr std::uint64_t kMinBatch = 200;

// `text` escaped for a LIKE pattern whose escape character is a backslash.
std::string like_escape(std::string_view text);

// A typed SQL parameter.
using SqlParam = std::variant<std::int64_t, std::string, std::vector<std::uint8_t>>;

// One statement with its parameters in placeholder order.
struct Sql {
  std::string text;
  std::vector<SqlParam> params;

  friend bool operator==(const Sql&, const Sql&) = default;
};

// What a query comes to before any SQL runs.
struct Plan {
  // 1 to 1000.
  std::uint64_t limit = 50;
  // The text trimmed and folded; its length counted in characters.
  std::string folded;
  std::size_t folded_chars = 0;
  // The path prefix without surrounding "/"; none when nothing is left.
  std::optional<std::string> prefix;
  // The extension without leading dots, folded.
  std::optional<std::string> ext;
};
Plan plan(const SearchQuery& q);

// The statement of one batch: `dirs` is the directory list of the prefix when it narrows the SQL.
Sql batch_sql(const SearchQuery& q, const Plan& p, const std::optional<std::vector<Id16>>& dirs,
              std::uint64_t batch, std::uint64_t offset);

// One candidate as the SQL returns it.
struct Row {
  Id16 container{};
  Id16 file{};
  std::uint8_t kind = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  Id32 content_hash{};
  bool deleted = false;
};

}  // namespace search
}  // namespace vz_sync
