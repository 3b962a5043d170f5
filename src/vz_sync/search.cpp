// File-name search: reading a query, writing its page, and the SQL of one batch.
#include "vz_sync/search.hpp"

#include <array>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>
#include <unicode/utf8.h>

#include "vz/fatal.hpp"
#include "vz_meta/names.hpp"
#include "vz_sync/json_members.hpp"
#include "vz_sync/json_or_null.hpp"

namespace vz_sync {
namespace {

using nlohmann::json;
// Turns a client's JSON into a SearchQuery, and a SearchQuery into the SQL of one batch of
// candidates. parse_search_query parses text and refuses repeated members, then read_search_query
// hands each member to read_member by its index in kMembers; the first failure ends the reading
// with a text for the client. search::plan then normalises the text, path prefix, extension and
// limit, and batch_sql needs that plan beside the original query. The to_json functions write the
// page going back.
template <class T>
using ReadResult = vz::Result<T, std::string>;

// Indexed by the numeric value of Where, in both directions, so the order here must match the
// enum.
constexpr std::array<std::string_view, 4> kWhereNames = {"any", "local", "available", "offline_only"};

// The members in declaration order, which is also the order of the array form.
constexpr std::array<std::string_view, 13> kMembers = {
    "text",     "containers",        "path_prefix",        "kinds", "ext",    "size_min", "size_max",
    "modified_after_ms", "modified_before_ms", "where", "include_deleted", "limit", "cursor"};
// The members that take null as "left out".
constexpr std::array<bool, 13> kNullable = {false, false, true, false, true,  true, true,
                                            true,  true,  false, false, false, true};

std::string quoted(std::string_view key) { return "`" + std::string(key) + "`"; }

// What a value is, as the error texts name it.
std::string kind_of(const json& v) {
  // This test has to come first: the library's is_number_integer is also true for unsigned values,
  // so 5 would otherwise be reported as negative.
  if (v.is_number_unsigned()) return "unsigned integer " + v.dump();
  if (v.is_number_integer()) return "negative integer " + v.dump();
  if (v.is_number_float()) return "floating point " + v.dump();
  if (v.is_string()) return "string";
  return v.type_name();
}

// For a limit of -1 this gives: invalid type: negative integer -1, expected an unsigned integer
// for `limit`.
std::string bad_type(const json& v, std::string_view expected, std::string_view key) {
  return "invalid type: " + kind_of(v) + ", expected " + std::string(expected) + " for " + quoted(key);
}

// Takes no floating point value, so 5.0 is refused like a string. The parameter `what` lets a
// caller with a narrower range name that range in the error.
ReadResult<std::uint64_t> read_u64(const json& v, std::string_view key, std::string_view what = "an unsigned integer") {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  return vz::unexpected(bad_type(v, what, key));
}

ReadResult<std::string> read_string(const json& v, std::string_view key) {
  if (v.is_string()) return v.get<std::string>();
  return vz::unexpected(bad_type(v, "a string", key));
}

// The two ways of being out of range read differently: -1 fails in read_u64 as an invalid type,
// 256 passes there and fails here as an invalid value.
ReadResult<std::uint8_t> read_u8(const json& v, std::string_view key) {
  VZ_TRY_ASSIGN(const std::uint64_t n, read_u64(v, key, "an integer from 0 to 255"));
  if (n > 255) return vz::unexpected("invalid value: " + v.dump() + ", expected an integer from 0 to 255 in " + quoted(key));
  return static_cast<std::uint8_t>(n);
}

// An id comes in as an array of exactly 16 numbers, not as hex text. A wrong length is reported as
// a wrong type, a bad element by read_u8 under the same member name.
ReadResult<Id16> read_id16(const json& v, std::string_view key) {
  if (!v.is_array() || v.size() != 16) return vz::unexpected(bad_type(v, "a container id of 16 bytes", key));
  Id16 id{};
  for (std::size_t i = 0; i < 16; ++i) {
    VZ_TRY_ASSIGN(id[i], read_u8(v[i], key));
  }
  return id;
}

// Stops at the first element that fails. The elements are read under the list's own key, so an
// error names the member but not the position in it. An empty list is accepted.
template <class T, class F>
ReadResult<std::vector<T>> read_list(const json& v, std::string_view key, F&& read_one) {
  if (!v.is_array()) return vz::unexpected(bad_type(v, "a list", key));
  std::vector<T> out;
  out.reserve(v.size());
  for (const json& e : v) {
    VZ_TRY_ASSIGN(T one, read_one(e, key));
    out.push_back(std::move(one));
  }
  return out;
}

ReadResult<Where> where_of_name(std::string_view name) {
  for (std::size_t i = 0; i < kWhereNames.size(); ++i) {
    if (name == kWhereNames[i]) return static_cast<Where>(i);
  }
  return vz::unexpected("unknown variant `" + std::string(name) +
                        "` for `where`, expected one of `any`, `local`, `available`, `offline_only`");
}

// A name, or an object whose one member names the variant and holds null.
ReadResult<Where> read_where(const json& v) {
  if (v.is_string()) return where_of_name(v.get_ref<const std::string&>());
  // Reads {"local": null} as `local`. The size check must precede begin(), which has no element to
  // give for an empty object.
  if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) return where_of_name(v.begin().key());
  return vz::unexpected(bad_type(v, "one of `any`, `local`, `available`, `offline_only`", "where"));
}

// The case numbers are positions in kMembers, so a member added or moved there must be moved here
// and in kNullable as well.
ReadResult<void> read_member(SearchQuery& q, std::size_t index, const json& v) {
  const std::string_view key = kMembers[index];
  // Null is settled before the switch, so the readers below never see a null member. A nullable
  // one keeps its default: a null cursor means the first page, while a null limit is an error.
  if (v.is_null()) {
    if (kNullable[index]) return {};
    return vz::unexpected("invalid type: null, expected a value for " + quoted(key));
  }
  switch (index) {
    case 0: {
      VZ_TRY_ASSIGN(q.text, read_string(v, key));
      return {};
    }
    case 1: {
      VZ_TRY_ASSIGN(q.containers, read_list<Id16>(v, key, read_id16));
      return {};
    }
    case 2: {
      VZ_TRY_ASSIGN(q.path_prefix, read_string(v, key));
      return {};
    }
    case 3: {
      VZ_TRY_ASSIGN(q.kinds, read_list<std::uint8_t>(v, key, read_u8));
      return {};
    }
    case 4: {
      VZ_TRY_ASSIGN(q.ext, read_string(v, key));
      return {};
    }
    case 5: {
      VZ_TRY_ASSIGN(q.size_min, read_u64(v, key));
      return {};
    }
    case 6: {
      VZ_TRY_ASSIGN(q.size_max, read_u64(v, key));
      return {};
    }
    case 7: {
      VZ_TRY_ASSIGN(q.modified_after_ms, read_u64(v, key));
      return {};
    }
    case 8: {
      VZ_TRY_ASSIGN(q.modified_before_ms, read_u64(v, key));
      return {};
    }
    case 9: {
      VZ_TRY_ASSIGN(q.where, read_where(v));
      return {};
    }
    case 10:
      if (!v.is_boolean()) return vz::unexpected(bad_type(v, "a boolean", key));
      q.include_deleted = v.get<bool>();
      return {};
    case 11: {
      VZ_TRY_ASSIGN(q.limit, read_u64(v, key));
      return {};
    }
    case 12: {
      VZ_TRY_ASSIGN(q.cursor, read_u64(v, key));
      return {};
    }
  }
  // Not reached as long as callers keep the index below kMembers.size(), as both loops in
  // read_search_query do.
  vz::fatal("search query member index");
}

// Records, while the parser runs, whether some object names a member twice.
class DuplicateWatch {
 public:
  // Keeps one set of names per open object, so {"a":{"x":1},"b":{"x":2}} is no duplicate although
  // x occurs twice. Returning true tells the parser to keep the value; the watch only observes and
  // does not stop the parse.
  bool operator()(int /*depth*/, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open_.emplace_back();
        break;
      case json::parse_event_t::key:
        if (!open_.empty() && !open_.back().insert(parsed.get<std::string>()).second) *duplicate_ = true;
        break;
      case json::parse_event_t::object_end:
        if (!open_.empty()) open_.pop_back();
        break;
      default:
        break;
    }
    return true;
  }
  explicit DuplicateWatch(bool* duplicate) : duplicate_(duplicate) {}

 private:
  // Innermost open object last.
  std::vector<std::set<std::string>> open_;
  // A pointer, because the parser works on its own copy of the callback; a plain member would be
  // set in that copy and lost to the caller. The flag must outlive the parse.
  bool* duplicate_;
};

// Counts code points, not bytes, because the choice of index in batch_sql depends on characters:
// "éa" is three bytes but two characters. U8_NEXT moves i forward on malformed input too, so the
// loop ends, and such a sequence counts as one.
std::size_t count_chars(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  std::size_t count = 0;
  for (std::int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    ++count;
  }
  return count;
}

// An unsigned value as an SQL integer, the ones above the largest signed value as that value.
std::int64_t saturated(std::uint64_t v) {
  // Without the cap, a value of 2^63 or more would turn negative in the cast and reverse the
  // meaning of a bound.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(v > kMax ? kMax : v);
}

// Milliseconds as nanoseconds, saturating.
std::int64_t ms_as_ns(std::uint64_t ms) {
  constexpr std::uint64_t kPerMs = 1'000'000;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Compares by division before multiplying, so the product cannot wrap. 9'223'372'036'854 ms is
  // the last value that is multiplied; one more gives the largest signed value.
  return ms > kMax / kPerMs ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(ms * kPerMs);
}

// Gives "?, ?, ?" for 3 and an empty text for 0.
std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

std::vector<std::uint8_t> blob(const Id16& id) { return std::vector<std::uint8_t>(id.begin(), id.end()); }

}  // namespace

std::string_view where_name(Where w) {
  const auto i = static_cast<std::size_t>(w);
  if (i >= kWhereNames.size()) vz::fatal("where variant");
  return kWhereNames[i];
}

void to_json(nlohmann::json& j, Where w) { j = std::string(where_name(w)); }

vz::Result<SearchQuery, std::string> read_search_query(const nlohmann::json& value) {
  SearchQuery q;
  if (value.is_object()) {
    // Walks the known members rather than the object's own, so unknown ones are passed over and,
    // with several bad members, the first in declaration order is reported.
    for (std::size_t i = 0; i < kMembers.size(); ++i) {
      const auto it = value.find(kMembers[i]);
      if (it != value.end()) VZ_TRY(read_member(q, i, *it));
    }
    return q;
  }
  if (value.is_array()) {
    if (value.size() > kMembers.size()) {
      return vz::unexpected("invalid length " + std::to_string(value.size()) + ", expected at most " +
                            std::to_string(kMembers.size()) + " elements in a search query");
    }
    // Position decides the member: ["report"] sets the text and leaves the rest at their defaults.
    // A null in the middle is no way to skip a member unless that member is nullable.
    for (std::size_t i = 0; i < value.size(); ++i) VZ_TRY(read_member(q, i, value[i]));
    return q;
  }
  return vz::unexpected("invalid type: " + kind_of(value) + ", expected a search query (an object or an array)");
}

vz::Result<SearchQuery, std::string> parse_search_query(std::string_view text) {
  bool duplicate = false;
  // The final false turns exceptions off, so malformed text comes back as a discarded value. That
  // is tested before the duplicate flag, which may have been set on the way to the syntax error.
  const json value = json::parse(text.begin(), text.end(), DuplicateWatch(&duplicate), false);
  if (value.is_discarded()) return vz::unexpected(std::string("the search query is not valid JSON"));
  if (duplicate) return vz::unexpected(std::string("a member is given twice in the search query"));
  return read_search_query(value);
}

void to_json(nlohmann::json& j, const Availability& a) {
  // Starts as an explicit array so that no holders gives [] and not null. Each holder becomes a
  // pair of name and milliseconds.
  json offline = json::array();
  for (const auto& [name, ms] : a.offline_on) offline.push_back(json::array({name, ms}));
  j = JsonMembers().add("local", a.local).add("available_on", a.available_on).add("offline_on", std::move(offline)).done();
}

bool where_admits(Where w, const Availability& a) {
  switch (w) {
    case Where::Any:
      return true;
    case Where::Local:
      return a.local;
    case Where::Available:
      return a.local || !a.available_on.empty();
    case Where::OfflineOnly:
      // A hit with no known holder at all fails here as well as under the two cases above, so it
      // shows only under Any.
      return !a.local && a.available_on.empty() && !a.offline_on.empty();
  }
  vz::fatal("where variant");
}

void to_json(nlohmann::json& j, const SearchHit& h) {
  j = JsonMembers()
          .add_id("container", h.container)
          .add("container_name", h.container_name)
          .add_id("file", h.file)
          .add("path", h.path)
          .add("kind", h.kind)
          .add("size", h.size)
          .add("mtime_ns", h.mtime_ns)
          .add_id("content_hash", h.content_hash)
          .add("deleted", h.deleted)
          .add("durable_copies", h.durable_copies)
          .add("locations", h.locations)
          .add("availability", h.availability)
          .done();
}

void to_json(nlohmann::json& j, const SearchResult& r) {
  j = JsonMembers()
          .add("hits", r.hits)
          .add("next_cursor", json_or_null(r.next_cursor))
          .add("skipped_containers", r.skipped_containers)
          .done();
}

namespace search {

// Turns 50%_a into 50\%\_a, so the wildcards match themselves. The backslash is escaped too, being
// the escape character. Going byte by byte is sound in UTF-8, where these three never occur inside
// a longer character.
std::string like_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

Plan plan(const SearchQuery& q) {
  Plan p;
  // 0 gives 50, 20 stays 20 and 5000 gives 1000.
  p.limit = q.limit == 0 ? 50 : std::min<std::uint64_t>(q.limit, 1000);
  p.folded = vz_meta::fold_name(vz_meta::trim_white(q.text));
  // Counted after trimming and folding, since this is the text the SQL compares and its length
  // selects the kind of name match.
  p.folded_chars = count_chars(p.folded);
  if (q.path_prefix) {
    std::string_view prefix = *q.path_prefix;
    while (!prefix.empty() && prefix.front() == '/') prefix.remove_prefix(1);
    while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
    // "/a/b/" becomes "a/b". With "/" or an empty text nothing is left and the prefix stays unset,
    // which means no path condition. The prefix is not folded, unlike the name and the extension.
    if (!prefix.empty()) p.prefix = std::string(prefix);
  }
  if (q.ext) {
    std::string_view ext = *q.ext;
    while (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
    // Only leading dots go, so ".tar.gz" becomes "tar.gz" and must match as a whole.
    p.ext = vz_meta::fold_name(ext);
  }
  return p;
}

// Placeholders are bound by position, so each block must append its parameters in the order its
// question marks appear in the final text. A new condition belongs before the ORDER BY part, with
// its parameters added at the same point.
Sql batch_sql(const SearchQuery& q, const Plan& p, const std::optional<std::vector<Id16>>& dirs,
              std::uint64_t batch, std::uint64_t offset) {
  Sql out;
  out.text =
      "SELECT t.container_id, t.file_id, t.kind, t.size, t.mtime_ns, t.content_hash, t.deleted FROM tree t";
  std::vector<std::string> conditions;
  // A trigram index cannot match fewer than three characters, so one or two fall back to a prefix
  // match on the name, and an empty text adds no name condition.
  if (p.folded_chars >= 3) {
    out.text += " JOIN tree_fts f ON f.rowid = t.id";
    conditions.emplace_back("f.name_folded MATCH ?");
    // The text goes in as one quoted phrase, with inner quotes doubled, so that FTS operators in
    // it are plain text: ab"c becomes "ab""c". With trigrams a phrase matches anywhere in the
    // name.
    std::string phrase = "\"";
    for (const char c : p.folded) phrase += c == '"' ? std::string("\"\"") : std::string(1, c);
    phrase += '"';
    out.params.emplace_back(std::move(phrase));
  } else if (p.folded_chars >= 1) {
    conditions.emplace_back("t.name_folded LIKE ? ESCAPE '\\'");
    out.params.emplace_back(like_escape(p.folded) + "%");
  }
  if (!q.containers.empty()) {
    conditions.push_back("t.container_id IN (" + placeholders(q.containers.size()) + ")");
    for (const Id16& c : q.containers) out.params.emplace_back(blob(c));
  }
  if (dirs) {
    const std::string list = placeholders(dirs->size());
    // Admits the children of a listed directory and the listed directories themselves. The list
    // stands twice in the text, so the ids are bound twice: two directories take four parameters.
    conditions.push_back("(t.parent_id IN (" + list + ") OR t.file_id IN (" + list + "))");
    for (int twice = 0; twice < 2; ++twice) {
      for (const Id16& d : *dirs) out.params.emplace_back(blob(d));
    }
  }
  if (!q.kinds.empty()) {
    conditions.push_back("t.kind IN (" + placeholders(q.kinds.size()) + ")");
    for (const std::uint8_t k : q.kinds) out.params.emplace_back(std::int64_t{k});
  }
  if (p.ext) {
    conditions.emplace_back("t.name_folded LIKE ? ESCAPE '\\'");
    // The dot belongs to the pattern: pdf gives %.pdf, which matches a.pdf but not apdf.
    out.params.emplace_back("%." + like_escape(*p.ext));
  }
  if (q.size_min) {
    conditions.emplace_back("t.size >= ?");
    out.params.emplace_back(saturated(*q.size_min));
  }
  if (q.size_max) {
    conditions.emplace_back("t.size <= ?");
    out.params.emplace_back(saturated(*q.size_max));
  }
  if (q.modified_after_ms) {
    conditions.emplace_back("t.mtime_ns >= ?");
    out.params.emplace_back(ms_as_ns(*q.modified_after_ms));
  }
  // Both time bounds are inclusive at the exact millisecond: 1000 here admits 1'000'000'000 ns but
  // not one nanosecond more.
  if (q.modified_before_ms) {
    conditions.emplace_back("t.mtime_ns <= ?");
    out.params.emplace_back(ms_as_ns(*q.modified_before_ms));
  }
  if (!q.include_deleted) conditions.emplace_back("t.deleted = 0");
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    out.text += i == 0 ? " WHERE " : " AND ";
    out.text += conditions[i];
  }
  // Exact names come first, then names starting with the text, then the rest, newest first within
  // each group. The final t.id breaks ties, so the order is total and OFFSET neither repeats nor
  // drops rows between batches while the tree is unchanged. An empty text gives the pattern %,
  // which puts the named rows in one group ordered by time.
  out.text +=
      " ORDER BY CASE WHEN t.name_folded = ? THEN 0 WHEN t.name_folded LIKE ? ESCAPE '\\' THEN 1 ELSE 2 END, "
      "t.mtime_ns DESC, t.id LIMIT ? OFFSET ?";
  // These four follow the parameters of all conditions, as their placeholders stand at the end of
  // the text.
  out.params.emplace_back(p.folded);
  out.params.emplace_back(like_escape(p.folded) + "%");
  out.params.emplace_back(saturated(batch));
  out.params.emplace_back(saturated(offset));
  return out;
}

}  // namespace search
}  // namespace vz_sync
