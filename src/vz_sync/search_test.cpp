// File-name search: reading queries, the statement of a batch, and searches over a real meta.db.
#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "vz_sync/replica_test_util.hpp"
#include "vz_sync/search.hpp"

namespace vz_sync {
namespace {

using nlohmann::json;
using search::SqlParam;

// Unsigned bounds and offsets that do not fit a signed SQL integer are expected to be bound as
// this value.
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

// Reads a query that must parse. A refusal is recorded with its reason and the defaults are
// returned, so the calling test goes on instead of reading an absent value.
SearchQuery read_ok(const std::string& text) {
  auto q = parse_search_query(text);
  EXPECT_TRUE(q.has_value()) << text << ": " << q.error();
  return q ? *q : SearchQuery{};
}

TEST(SearchQueryTest, EmptyObjectReadsAsTheDefaults) {
  const SearchQuery q = read_ok("{}");
  EXPECT_EQ(q, SearchQuery{});
  EXPECT_EQ(q.where, Where::Any);
  EXPECT_FALSE(q.include_deleted);
  const search::Plan p = search::plan(q);
  // The plan, not the parser, settles the effective limit. No text, prefix or extension leaves the
  // statement without those conditions, and an empty folded text also rules out the newest-first
  // walk of prefix_rows.
  EXPECT_EQ(p.limit, 50u);
  EXPECT_EQ(p.folded, "");
  EXPECT_FALSE(p.prefix);
  EXPECT_FALSE(p.ext);
}

TEST(SearchQueryTest, ReadsWhatClientsMaySend) {
  // Unknown members are ignored; nulls of optional members mean left out.
  EXPECT_EQ(read_ok(R"({"cursor": null, "path_prefix": null, "other": [1, 2]})"), SearchQuery{});
  // Written as an object, a place filter is a single member whose value is null; written as a
  // string, it is just the name. Both forms read to the same enum.
  EXPECT_EQ(read_ok(R"({"where": {"local": null}})").where, Where::Local);
  EXPECT_EQ(read_ok(R"({"where": "offline_only"})").where, Where::OfflineOnly);
  // The array form goes by position: text, containers, prefix, kinds, extension, two size bounds,
  // two time bounds, place, deletion flag, limit, cursor. That makes 13 places, and the size bound
  // here is the largest unsigned value, which must survive reading undiminished.
  const SearchQuery full = read_ok(
      R"(["rep", [[1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1]], "a/b", [0, 2], "pdf", 1, 18446744073709551615, 3, 4,
          "available", true, 7, 9])");
  EXPECT_EQ(full.text, "rep");
  Id16 ones{};
  ones.fill(1);
  EXPECT_EQ(full.containers, std::vector<Id16>{ones});
  EXPECT_EQ(full.path_prefix, "a/b");
  EXPECT_EQ(full.kinds, (std::vector<std::uint8_t>{0, 2}));
  EXPECT_EQ(full.ext, "pdf");
  EXPECT_EQ(full.size_max, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(full.where, Where::Available);
  EXPECT_TRUE(full.include_deleted);
  EXPECT_EQ(full.limit, 7u);
  EXPECT_EQ(full.cursor, 9u);
  // A short array leaves the rest at their defaults.
  EXPECT_EQ(read_ok(R"(["x"])").text, "x");

  // A limit of 0 stands for the default of 50, and anything above 1000 is cut to 1000 rather than
  // refused, so 1001 and 5000 give the same page size.
  for (const auto& [limit, effective] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
           {0, 50}, {1, 1}, {1000, 1000}, {1001, 1000}, {5000, 1000}}) {
    SearchQuery q;
    q.limit = limit;
    EXPECT_EQ(search::plan(q).limit, effective) << limit;
  }
  // Case and leading dots do not matter in an extension, because the statement puts its own dot in
  // front of the folded rest.
  for (const char* ext : {"PDF", ".pdf", "..pdf"}) {
    SearchQuery q;
    q.ext = ext;
    EXPECT_EQ(search::plan(q).ext, "pdf") << ext;
  }
  // A prefix made of slashes alone names the root, which narrows nothing. It must come out as no
  // prefix, not as an empty one that would then be resolved.
  for (const char* prefix : {"", "/", "//"}) {
    SearchQuery q;
    q.path_prefix = prefix;
    EXPECT_FALSE(search::plan(q).prefix) << prefix;
  }
  // Slashes at both ends of the prefix go, inner ones stay. The text is trimmed of Unicode spaces
  // too (a no-break space in front, an em space behind), and its accented capital folds to a plain
  // "e".
  SearchQuery q;
  q.path_prefix = "/docs/a/";
  q.text = " \u00a0 R\u00c9port\u2003";
  EXPECT_EQ(search::plan(q).prefix, "docs/a");
  EXPECT_EQ(search::plan(q).folded, "report");
}

TEST(SearchQueryTest, RefusesBadQueriesWithAReason) {
  // The cases sit on the edges of what is accepted: 256 is one above a byte, 18446744073709551616
  // is one above the largest 64-bit value, 2.0 is whole but not written as an integer, and the
  // array has a 14th element. Null is refused for members that have a default value but are not
  // optional, and repeated members are refused even when the copies agree.
  const std::vector<std::string> bad = {
      R"({"text": "a", "text": "b"})",
      R"({"where": {"local": null, "local": null}})",
      R"({"text": null})",
      R"({"containers": null})",
      R"({"kinds": null})",
      R"({"where": null})",
      R"({"include_deleted": null})",
      R"({"limit": null})",
      R"({"kinds": [256]})",
      R"({"size_min": -1})",
      R"({"limit": 1.5})",
      R"({"cursor": 2.0})",
      R"({"size_max": 18446744073709551616})",
      R"(["", [], null, [], null, null, null, null, null, "any", false, 0, null, 1])",
      R"({"where": "Local"})",
      R"({"where": "nowhere"})",
      R"({"where": {"local": 1}})",
      R"({"where": {"local": null, "any": null}})",
      R"({"containers": [[1, 2, 3]]})",
      R"({"text": 5})",
      R"({"include_deleted": "yes"})",
      R"("text")",
      R"({"text": )",
  };
  for (const std::string& text : bad) {
    const auto q = parse_search_query(text);
    // A query that parsed has no error to look at, so the test stops here instead of reading one
    // below.
    ASSERT_FALSE(q.has_value()) << text;
    EXPECT_FALSE(q.error().empty()) << text;
  }
  // The reason names the offending member in backquotes, so a client can tell which one to
  // correct.
  EXPECT_NE(parse_search_query(R"({"limit": null})").error().find("`limit`"), std::string::npos);
}

// A text of six characters is looked up in the full-text table; LIKE is used only to rank names
// that begin with it ahead of those that merely contain it.
TEST(SearchSqlTest, TheFirstBatchOfATextInOneContainer) {
  SearchQuery q;
  q.text = "Report";
  Id16 c{};
  c.fill(7);
  q.containers = {c};
  const search::Sql sql = search::batch_sql(q, search::plan(q), std::nullopt, 200, 0);
  EXPECT_EQ(sql.text,
            "SELECT t.container_id, t.file_id, t.kind, t.size, t.mtime_ns, t.content_hash, t.deleted FROM tree t "
            "JOIN tree_fts f ON f.rowid = t.id WHERE f.name_folded MATCH ? AND t.container_id IN (?) AND "
            "t.deleted = 0 ORDER BY CASE WHEN t.name_folded = ? THEN 0 WHEN t.name_folded LIKE ? ESCAPE '\\' "
            "THEN 1 ELSE 2 END, t.mtime_ns DESC, t.id LIMIT ? OFFSET ?");
  // Node::search_rows binds by position, so the values must follow the placeholders exactly: first
  // the conditions, then the two ranking values, then limit and offset. The text is bound folded,
  // and the container id as a 16-byte blob.
  const std::vector<SqlParam> want = {SqlParam(std::string("\"report\"")), SqlParam(std::vector<std::uint8_t>(16, 7)),
                                      SqlParam(std::string("report")), SqlParam(std::string("report%")),
                                      SqlParam(std::int64_t{200}), SqlParam(std::int64_t{0})};
  EXPECT_EQ(sql.params, want);
}

// A two-character text is matched as a LIKE prefix instead of through the full-text table. With
// deleted entries included, the condition on the deletion flag disappears altogether.
TEST(SearchSqlTest, EveryConditionInOrderWithItsValuesBound) {
  SearchQuery q;
  q.text = "a_";
  q.kinds = {0, 1};
  q.ext = ".P%";
  q.size_min = std::numeric_limits<std::uint64_t>::max();
  q.size_max = 5;
  q.modified_after_ms = std::numeric_limits<std::uint64_t>::max();
  q.modified_before_ms = 2;
  q.include_deleted = true;
  // The directory is bound twice: as a parent it admits the entries inside it, and as a file id it
  // admits the directory itself. The second condition also lets a prefix that resolves to a plain
  // file find that file.
  const Id16 d{1};
  const search::Sql sql = search::batch_sql(q, search::plan(q), std::vector<Id16>{d}, 200,
                                            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(sql.text,
            "SELECT t.container_id, t.file_id, t.kind, t.size, t.mtime_ns, t.content_hash, t.deleted FROM tree t "
            "WHERE t.name_folded LIKE ? ESCAPE '\\' AND (t.parent_id IN (?) OR t.file_id IN (?)) AND t.kind IN (?, ?) "
            "AND t.name_folded LIKE ? ESCAPE '\\' AND t.size >= ? AND t.size <= ? AND t.mtime_ns >= ? AND "
            "t.mtime_ns <= ? ORDER BY CASE WHEN t.name_folded = ? THEN 0 WHEN t.name_folded LIKE ? ESCAPE '\\' "
            "THEN 1 ELSE 2 END, t.mtime_ns DESC, t.id LIMIT ? OFFSET ?");
  const std::vector<std::uint8_t> blob(d.begin(), d.end());
  // The underscore and the percent sign are escaped so that they match only themselves. Times go
  // from milliseconds to nanoseconds, so 2 becomes 2'000'000, while the largest unsigned time
  // saturates instead of wrapping around in the multiplication.
  const std::vector<SqlParam> want = {
      SqlParam(std::string("a\\_%")), SqlParam(blob),          SqlParam(blob),
      SqlParam(std::int64_t{0}),      SqlParam(std::int64_t{1}), SqlParam(std::string("%.p\\%")),
      SqlParam(kI64Max),              SqlParam(std::int64_t{5}), SqlParam(kI64Max),
      SqlParam(std::int64_t{2'000'000}), SqlParam(std::string("a_")), SqlParam(std::string("a\\_%")),
      SqlParam(std::int64_t{200}),    SqlParam(kI64Max)};
  EXPECT_EQ(sql.params, want);
  // The escape character itself is escaped as well; otherwise a backslash in a name would change
  // the meaning of the character after it.
  EXPECT_EQ(search::like_escape("a\\b%c_d"), "a\\\\b\\%c\\_d");
  // A quote inside a phrase is doubled.
  q = SearchQuery{};
  q.text = "say \"hi";
  // The full-text phrase is the first value because the text condition comes first in the
  // statement.
  EXPECT_EQ(std::get<std::string>(search::batch_sql(q, search::plan(q), std::nullopt, 200, 0).params[0]),
            "\"say \"\"hi\"");
}

// ---- searches through the node ----

class SearchTest : public testing::ReplicaTest {
 protected:
  // A put of `name` under `parent` with content `text` and mtime `mtime_s` seconds.
  Id16 file(const std::string& name, std::int64_t mtime_s = 1, vz_meta::Parent parent = std::nullopt,
            const std::string& text = "x", std::optional<Id16> container = std::nullopt) {
    // Without an explicit container the file goes to the fixture's own one, so that most tests
    // need not name it.
    const Id16 c = container.value_or(c_);
    vz_meta::Entry e = entry_of(name, content(text, c), parent);
    e.mtime_ns = mtime_s * 1'000'000'000;
    return put_entry(c, std::move(e));
  }
  Id16 dir(const std::string& name, vz_meta::Parent parent = std::nullopt) {
    return put_entry(c_, dir_entry(name, parent));
  }
  // Common end of file() and dir(). A failed put is only recorded, since gtest's fatal assertions
  // cannot be used in a function that returns a value; the id comes back either way.
  Id16 put_entry(const Id16& c, vz_meta::Entry e) {
    const Id16 id = next_id();
    auto v = node_->put_entry_with(c, id, std::move(e), std::nullopt, std::nullopt);
    EXPECT_TRUE(v.has_value()) << v.error().to_string();
    return id;
  }
  // Puts of new files authored in one go, without content; their ids in order.
  std::vector<Id16> bulk(std::vector<vz_meta::Entry> entries) {
    std::vector<Id16> ids;
    // One write covers the whole list, which keeps tests with hundreds of entries from making a
    // separate node call for each. The first failing entry ends the write with its error.
    write_ok([&](vz_meta::Meta& m) -> vz::Result<void, vz_meta::MetaError> {
      for (vz_meta::Entry& e : entries) {
        // The id has to be in the list before the put is built, because the put takes it from the
        // back.
        ids.push_back(next_id());
        VZ_TRY(m.author_file(c_, vz_meta::FileOp{vz_meta::FileOp::Put{ids.back(), {}, std::move(e), false}}));
      }
      return {};
    });
    return ids;
  }
  // Ids differ by a running 64-bit count in their first eight bytes. The mark in the last byte
  // keeps them apart from the ids that tests insert straight into the tree table, whose last byte
  // is zero.
  Id16 next_id() {
    Id16 id{};
    ++ids_;
    std::memcpy(id.data(), &ids_, sizeof ids_);
    id[15] = 0xEE;
    return id;
  }

  // Runs a search that must succeed. A failure is recorded and answered as an empty page, so later
  // checks fail in the ordinary way.
  SearchResult run(const SearchQuery& q) {
    auto r = node_->search(q);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    return r ? *r : SearchResult{};
  }
  SearchResult run(const std::string& query_json) { return run(read_ok(query_json)); }
  // Keeps the order of the hits, so comparing paths also checks the ranking.
  static std::vector<std::string> paths(const SearchResult& r) {
    std::vector<std::string> out;
    for (const SearchHit& h : r.hits) out.push_back(h.path);
    return out;
  }
  std::vector<std::string> paths_of(const std::string& query_json) { return paths(run(query_json)); }

  std::uint64_t ids_ = 0;
};

// The times are chosen to work against the ranking. For "abc" the equal name comes first although
// it is the oldest, the names beginning with the text follow by times 4, 3, 2, and "xabc" comes
// last although its time is 5.
TEST_F(SearchTest, NamesMatchByFoldedTextBestMatchesFirst) {
  file("abc", 1);
  file("Abcd.PDF", 2);
  file("abcdef.txt", 3);
  file("\u00e1bc2", 4);  // an accented a
  file("xabc", 5);
  file("a%b", 1);
  file("a_b", 1);
  file("axb", 1);
  file("say \"hi\" now", 1);
  file("notes.pdf", 6);
  file("dotted.", 1);

  // Texts of three or more characters match anywhere in a name, shorter ones only at its start:
  // "ab" misses "xabc" and "bc" finds nothing. The extension ".." is left empty once its dots are
  // gone and so finds names ending in a dot. Both time bounds are inclusive: 3000 and 4000 ms
  // admit exactly times 3 and 4.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {R"({"text": "abc"})", {"abc", "\u00e1bc2", "abcdef.txt", "Abcd.PDF", "xabc"}},
      {R"({"text": "  \u00c0BC\t"})", {"abc", "\u00e1bc2", "abcdef.txt", "Abcd.PDF", "xabc"}},
      {R"({"text": "ab"})", {"\u00e1bc2", "abcdef.txt", "Abcd.PDF", "abc"}},
      {R"({"text": "bc"})", {}},
      {R"({"text": "a%"})", {"a%b"}},
      {R"({"text": "a_"})", {"a_b"}},
      {R"({"text": "y \"hi"})", {"say \"hi\" now"}},
      {R"({"text": "\"hi\""})", {"say \"hi\" now"}},
      {R"({"ext": "PDF"})", {"notes.pdf", "Abcd.PDF"}},
      {R"({"ext": ".pdf"})", {"notes.pdf", "Abcd.PDF"}},
      {R"({"ext": "..pdf"})", {"notes.pdf", "Abcd.PDF"}},
      {R"({"ext": ".."})", {"dotted."}},
      {R"({"text": "abc", "modified_after_ms": 3000, "modified_before_ms": 4000})", {"\u00e1bc2", "abcdef.txt"}},
  };
  for (const auto& [query, want] : cases) EXPECT_EQ(paths_of(query), want) << query;
  // A query with no conditions admits all eleven files, and they fit in the default page of 50.
  EXPECT_EQ(run(std::string("{}")).hits.size(), 11u);
}

// A page as replies carry it: members by name, ids as lower-case hex text, no cursor as null.
TEST(SearchPage, IsWrittenWithItsIdsAsHexText) {
  SearchHit hit;
  hit.container.fill(0x01);
  hit.container_name = "docs";
  hit.file.fill(0xfe);
  hit.path = "docs/a.txt";
  hit.size = 5;
  hit.mtime_ns = -1;
  hit.content_hash[0] = 0xab;
  hit.durable_copies = 2;
  hit.locations = 1;
  hit.availability = Availability{true, {"phone"}, {{"nas", 9}}};
  // The empty cursor has to appear in the output as null, not be left out.
  const SearchResult page{{hit}, std::nullopt, 3};
  std::string container_hex, file_hex;
  // Sixteen bytes make 32 hex digits. The content hash below is one set byte followed by 31 zero
  // bytes, hence 62 zeros.
  for (int i = 0; i < 16; ++i) {
    container_hex += "01";
    file_hex += "fe";
  }
  // The JSON library keeps object members sorted by name, so the text is fixed and can be compared
  // whole. A store and its time form a two-element array, and a negative time keeps its sign.
  EXPECT_EQ(json(page).dump(),
            R"({"hits":[{"availability":{"available_on":["phone"],"local":true,"offline_on":[["nas",9]]},"container":")" +
                container_hex + R"(","container_name":"docs","content_hash":"ab)" + std::string(62, '0') +
                R"(","deleted":false,"durable_copies":2,"file":")" + file_hex +
                R"(","kind":0,"locations":1,"mtime_ns":-1,"path":"docs/a.txt","size":5}],"next_cursor":null,"skipped_containers":3})");
}

TEST_F(SearchTest, HitsCarryTheTreeRowAndTheContainer) {
  // The directory happens to have the same name as the container. The path starts at the
  // container's root, so its "docs" is the directory and not the container.
  const Id16 d = dir("docs");
  const Id16 f = file("r\u00e9sum\u00e9.txt", 7, d, "hello");
  const SearchResult r = run(R"({"text": "RESUME"})");
  // The checks below index the first hit, so the test must stop when there is none.
  ASSERT_EQ(r.hits.size(), 1u);
  const SearchHit& h = r.hits[0];
  EXPECT_EQ(h.container, c_);
  EXPECT_EQ(h.container_name, "docs");
  EXPECT_EQ(h.file, f);
  EXPECT_EQ(h.path, "docs/r\u00e9sum\u00e9.txt");
  EXPECT_EQ(h.kind, 0);
  EXPECT_EQ(h.size, 5u);
  EXPECT_EQ(h.mtime_ns, 7'000'000'000);
  EXPECT_NE(h.content_hash, Id32{});
  EXPECT_FALSE(h.deleted);
  EXPECT_TRUE(h.availability.local);
  // One hit is fewer than the limit, so search_each leaves the cursor out.
  EXPECT_FALSE(r.next_cursor);
  EXPECT_EQ(r.skipped_containers, 0u);

  const json j = r;
  // Forty characters end just after the first member name inside the availability, ahead of any
  // value that depends on the run.
  EXPECT_EQ(j.dump().substr(0, 40), R"({"hits":[{"availability":{"available_on")");
  EXPECT_TRUE(j["next_cursor"].is_null());

  // Deleted files only when asked for, shown by their latest live version.
  ASSERT_TRUE(node_->delete_file(c_, f, true).has_value());
  EXPECT_TRUE(run(R"({"text": "resume"})").hits.empty());
  const SearchResult with_deleted = run(R"({"text": "resume", "include_deleted": true})");
  ASSERT_EQ(with_deleted.hits.size(), 1u);
  EXPECT_TRUE(with_deleted.hits[0].deleted);
  // The path can still be worked out from the fold after the deletion; an entry without a path
  // would be passed over by search_each.
  EXPECT_EQ(with_deleted.hits[0].path, "docs/r\u00e9sum\u00e9.txt");
}

TEST_F(SearchTest, PathPrefixSelectsTheEntryAndWhatIsBelowIt) {
  const Id16 docs = dir("docs");
  const Id16 sub = dir("sub", docs);
  file("deep.txt", 1, sub);
  file("top.txt", 2, docs);
  // "docs2" begins with the same letters as the prefix. It must stay out, because a match needs
  // the whole path or a slash right after the prefix.
  file("x.txt", 3, dir("docs2"));
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {R"({"path_prefix": "docs"})", {"docs/top.txt", "docs/sub/deep.txt", "docs", "docs/sub"}},
      {R"({"path_prefix": "/docs/"})", {"docs/top.txt", "docs/sub/deep.txt", "docs", "docs/sub"}},
      {R"({"path_prefix": "docs/top.txt"})", {"docs/top.txt"}},
      {R"({"path_prefix": "docs", "kinds": [1]})", {"docs", "docs/sub"}},
      {R"({"path_prefix": "nothing/here"})", {}},
  };
  // Directories carry mtime 0: after the files, then by row id.
  for (const auto& [query, want] : cases) EXPECT_EQ(paths_of(query), want) << query;
  // A prefix that resolves nowhere gives an empty directory list, and search_each returns before
  // any SQL is run. That differs from the absent list, which means too many directories and leaves
  // the filtering to the path check.
  const SearchResult none = run(R"({"path_prefix": "nothing"})");
  EXPECT_TRUE(none.hits.empty());
  EXPECT_FALSE(none.next_cursor);
}

// A prefix over more directories than the SQL condition takes, with most candidates rejected
// after the SQL: pages of ten need several batches, and the cursor points just past the tenth hit.
TEST_F(SearchTest, LargeSubtreesAndRejectedRowsPageByExaminedRows) {
  const Id16 big = dir("big");
  const Id16 inner = dir("inner", big);
  std::vector<vz_meta::Entry> entries;
  // Together with "big" and "inner" this makes two directories more than the limit, so prefix_dirs
  // gives up and the statement carries no directory condition. The even ones go one level deeper,
  // so the walk has to descend to find them.
  for (std::size_t i = 0; i < search::kMaxPrefixDirs; ++i) {
    entries.push_back(dir_entry("d" + std::to_string(i), i % 2 ? big : inner));
  }
  // Newer files outside the prefix come first in the SQL order and are all rejected: a few real
  // ones, and rows of a container this device holds no fold for.
  for (int i = 0; i < 5; ++i) {
    // Times 1000 down to 996 place these ahead of the inserted rows, which run from 900 down to
    // 656, and of the wanted files, which start at 100.
    vz_meta::Entry e = entry_of("out" + std::to_string(i), WrittenContent{});
    e.mtime_ns = std::int64_t{1000 - i} * 1'000'000'000;
    entries.push_back(std::move(e));
  }
  auto db = node_->read([](const vz_meta::Meta& m) { return m.db(); });
  auto inserted = db->tx([](vz_store::Conn& conn) -> vz_store::StoreResult<void> {
    // With the 5 files above, 245 rows make 250 rejected candidates before the first hit. The
    // index stays below 256, so the single id byte keeps the rows distinct.
    for (std::int64_t i = 0; i < 245; ++i) {
      Id16 file{};
      file[0] = static_cast<std::uint8_t>(i);
      VZ_TRY_ASSIGN(vz_store::Stmt s,
                    conn.query("INSERT INTO tree(container_id, file_id, name, name_folded, kind, size, mtime_ns, "
                               "content_hash, version_id) VALUES (?, ?, 'gone', 'gone', 0, 0, ?, x'', x'')",
                               Id16{0xAB}, file, (900 - i) * 1'000'000'000));
      VZ_TRY(s.run());
    }
    return {};
  });
  ASSERT_TRUE(inserted.has_value()) << inserted.error().to_string();
  bulk(std::move(entries));
  for (int i = 0; i < 12; ++i) file("in" + std::to_string(i), 100 - i, inner);
  const SearchResult first = run(R"({"path_prefix": "big", "kinds": [0], "limit": 10})");
  ASSERT_EQ(first.hits.size(), 10u);
  EXPECT_EQ(first.hits[0].path, "big/inner/in0");
  EXPECT_EQ(first.hits[9].path, "big/inner/in9");
  // The cursor counts examined rows, not hits: 250 rejected plus 10 handed over is 260. A cursor
  // of 10 would make the next page examine the same rejected rows again.
  EXPECT_EQ(first.next_cursor, 260u);
  const SearchResult second = run(R"({"path_prefix": "big", "kinds": [0], "limit": 10, "cursor": 260})");
  EXPECT_EQ(paths(second), (std::vector<std::string>{"big/inner/in10", "big/inner/in11"}));
  // Only two files remain, so the candidates run out before the limit is reached and there is no
  // further page.
  EXPECT_FALSE(second.next_cursor);
  // Every directory of the subtree is found, and nothing outside it.
  const SearchResult dirs = run(R"({"path_prefix": "/big", "kinds": [1], "limit": 1000})");
  EXPECT_EQ(dirs.hits.size(), search::kMaxPrefixDirs + 2);
  for (const SearchHit& h : dirs.hits) EXPECT_EQ(h.path.rfind("big", 0), 0u) << h.path;

  // A page that ends on the last candidate still has a cursor; the page after it is empty.
  const SearchResult last = run(R"({"path_prefix": "big", "kinds": [0], "limit": 2, "cursor": 260})");
  // Reaching the limit sets the cursor without looking whether another candidate follows. Callers
  // therefore have to accept an empty last page.
  EXPECT_EQ(last.hits.size(), 2u);
  ASSERT_TRUE(last.next_cursor);
  const SearchResult after = run(R"({"path_prefix": "big", "kinds": [0], "limit": 2, "cursor": )" +
                                 std::to_string(*last.next_cursor) + "}");
  EXPECT_TRUE(after.hits.empty());
  EXPECT_FALSE(after.next_cursor);
}

// Most names begin with the text and nothing else narrows the query: the rows are then read newest
// first instead of sorted. Pages must equal those of the same query with a filter every row passes,
// whose candidates are sorted: equal names first, ties in time by row, deleted rows and rows of a
// container without a fold counted by the cursor, capitals matched as the name comparison does.
TEST_F(SearchTest, SharedPrefixesPageAsTheSortedStatementDoes) {
  const std::vector<Id16> dirs = {dir("a"), dir("b"), dir("c")};
  std::vector<vz_meta::Entry> entries;
  // Indexes 7, 117 and 227 are named exactly like the longest text, 3, 113 and 223 exactly like
  // "re", and the "xreport" names contain the text without beginning with it, so each ranking
  // group has members.
  for (int i = 0; i < 330; ++i) {
    std::string name = "Report-" + std::to_string(i);
    if (i % 110 == 7) name = "report";
    if (i % 110 == 3) name = "re";
    if (i % 40 == 5) name = "xreport-" + std::to_string(i);
    vz_meta::Entry e = entry_of(name, WrittenContent{}, dirs[static_cast<std::size_t>(i) % dirs.size()]);
    // 37 and 90 share no factor, so the 330 files spread over 90 times with three or four files on
    // each. Order within a time then depends on the row id.
    e.mtime_ns = std::int64_t{(i * 37) % 90} * 1'000'000'000;
    entries.push_back(std::move(e));
  }
  bulk(std::move(entries));
  auto db = node_->read([](const vz_meta::Meta& m) { return m.db(); });
  auto inserted = db->tx([](vz_store::Conn& conn) -> vz_store::StoreResult<void> {
    for (std::int64_t i = 0; i < 60; ++i) {
      Id16 file{};
      file[0] = static_cast<std::uint8_t>(i);
      // The capitals are stored even in the folded column, so the walk's own comparison has to
      // ignore ASCII case just as LIKE does. The plain "report" rows join the group of equal
      // names.
      const std::string name = i % 3 == 0 ? "REPORT-raw" : i % 3 == 1 ? "report" : "report-raw";
      VZ_TRY_ASSIGN(vz_store::Stmt s,
                    conn.query("INSERT INTO tree(container_id, file_id, name, name_folded, kind, size, mtime_ns, "
                               "content_hash, version_id, deleted) VALUES (?, ?, ?, ?, 0, 0, ?, x'', x'', ?)",
                               Id16{0xAB}, file, name, name, (i % 30) * 1'000'000'000, i % 4 == 0 ? 1 : 0));
      VZ_TRY(s.run());
    }
    return {};
  });
  ASSERT_TRUE(inserted.has_value()) << inserted.error().to_string();

  for (const std::string text : {"report", "Re", "r", "rep"}) {
    for (const bool deleted : {false, true}) {
      for (const int limit : {1, 7, 200}) {
        // Of the names equal to "report", 18 are not deleted, so cursor 9 starts among them and
        // 150 beyond them. Only three names equal "re"; there cursor 9 lies past the group, its
        // size has to be counted separately, and the walk skips the remaining 6 rows.
        for (const int cursor : {0, 9, 150}) {
          const std::string query = R"({"text": ")" + text + R"(", "limit": )" + std::to_string(limit) +
                                    R"(, "cursor": )" + std::to_string(cursor) +
                                    (deleted ? R"(, "include_deleted": true)" : "");
          const SearchResult quick = run(query + "}");
          // Any filter on kinds makes prefix_rows decline, so this run takes the sorted statement.
          const SearchResult sorted = run(query + R"(, "kinds": [0, 1, 2]})");
          EXPECT_EQ(paths(quick), paths(sorted)) << query;
          EXPECT_EQ(quick.next_cursor, sorted.next_cursor) << query;
          EXPECT_EQ(quick, sorted) << query;
        }
      }
    }
  }
  // The equal names come at times 79, 29 and 9 (indexes 7, 227 and 117), then the newest name
  // beginning with the text: index 17 has time 17 * 37 % 90 = 89, the highest there is, and the
  // lowest row id among the files that share it.
  EXPECT_EQ(paths_of(R"({"text": "report", "limit": 4})"),
            (std::vector<std::string>{"b/report", "c/report", "a/report", "c/Report-17"}));
}

TEST_F(SearchTest, CursorsAndBoundsBeyondTheLargestSignedValue) {
  file("one", 1);
  file("two", 2);
  // Cast straight to a signed integer, this bound would be -1 and admit nothing; clamped, it
  // admits every size.
  EXPECT_EQ(paths_of(R"({"size_max": 18446744073709551615})"), (std::vector<std::string>{"two", "one"}));
  EXPECT_EQ(paths_of(R"({"modified_after_ms": 18446744073709551615})"), std::vector<std::string>{});
  // Both files hold one byte, so the time bounds decide. Equal lower and upper bounds still admit
  // the exact value.
  EXPECT_EQ(paths_of(R"({"size_min": 1, "size_max": 1, "modified_after_ms": 1000, "modified_before_ms": 1000})"),
            std::vector<std::string>{"one"});
  // The first cursor lies exactly at the end, the others far past it. No rows come back, so the
  // page is empty and ends the listing instead of failing.
  for (const char* cursor : {"2", "5000", "18446744073709551615"}) {
    const SearchResult r = run(std::string(R"({"cursor": )") + cursor + "}");
    EXPECT_TRUE(r.hits.empty()) << cursor;
    EXPECT_FALSE(r.next_cursor) << cursor;
  }
  const SearchResult page = run(R"({"limit": 1})");
  EXPECT_EQ(paths(page), std::vector<std::string>{"two"});
  EXPECT_EQ(page.next_cursor, 1u);
}

TEST_F(SearchTest, ContainersWithoutKeysAreCountedAndDeletedOnesSkipped) {
  // A container the peer made and this device holds no key for.
  peer_learns();
  ASSERT_TRUE(peer_meta_->create_container("theirs").has_value());
  node_learns();
  auto other = node_->write([&](vz_meta::Meta& m) { return m.create_container("other"); });
  ASSERT_TRUE(other.has_value());
  const Id16 c2 = other->first;
  file("shared name", 1);
  file("shared name", 2, std::nullopt, "y", c2);

  const SearchResult all = run(R"({"text": "shared"})");
  EXPECT_EQ(all.hits.size(), 2u);
  // The peer's container is live but not loaded here, so its names cannot be searched and it is
  // only counted.
  EXPECT_EQ(all.skipped_containers, 1u);
  SearchQuery only_c2;
  only_c2.text = "shared";
  only_c2.containers = {c2};
  const SearchResult one = run(only_c2);
  ASSERT_EQ(one.hits.size(), 1u);
  EXPECT_EQ(one.hits[0].container, c2);
  EXPECT_EQ(one.hits[0].container_name, "other");
  // The count covers the live containers as a whole, not just the ones the query selects.
  EXPECT_EQ(one.skipped_containers, 1u);

  zarn_op(vz_meta::ZarnOp::DeleteContainer{c2});
  // Deleting the container removes its hit but does not raise the count, which takes in live
  // containers only.
  const SearchResult after = run(R"({"text": "shared"})");
  ASSERT_EQ(after.hits.size(), 1u);
  EXPECT_EQ(after.hits[0].container, c_);
  EXPECT_EQ(after.skipped_containers, 1u);
}

TEST_F(SearchTest, WhereFiltersByWhatCanBeReachedNow) {
  set_settings(theirs(), vz_meta::Mode::Pinned);
  // Content held only by the peer: its chunk never reached this device.
  vz_meta::Entry remote = entry_of("remote.bin", WrittenContent{});
  // The size must not be zero: an empty file counts as local wherever its content is, as "empty"
  // shows below.
  remote.size = 10;
  remote.content.value = vz_meta::Content::Refs{{vz_meta::ChunkRef{Id32{42}, 10, 0}}};
  put_entry(c_, remote);
  file("local.txt", 2);
  dir("folder");
  file("empty", 3, std::nullopt, "");
  // The time is kept because the offline list reports the clock of the store's last state, and the
  // check below compares it exactly.
  const std::uint64_t state_ms = now();
  accept(state_of(theirs(), peer_, state_ms), peer_);

  // Sorted, because these checks are about which entries pass the filter and not about their
  // ranking.
  const auto names = [&](const char* where) {
    auto got = paths_of(std::string(R"({"where": ")") + where + "\"}");
    std::sort(got.begin(), got.end());
    return got;
  };
  using Names = std::vector<std::string>;
  // Disconnected: the peer's copy is out of reach.
  EXPECT_EQ(names("any"), (Names{"empty", "folder", "local.txt", "remote.bin"}));
  EXPECT_EQ(names("local"), (Names{"empty", "folder", "local.txt"}));
  EXPECT_EQ(names("available"), (Names{"empty", "folder", "local.txt"}));
  EXPECT_EQ(names("offline_only"), Names{"remote.bin"});
  const SearchResult offline = run(R"({"text": "remote"})");
  ASSERT_EQ(offline.hits.size(), 1u);
  EXPECT_EQ(offline.hits[0].availability,
            (Availability{false, {}, {{"peer", state_ms}}}));
  // Durable copies are counted whether or not their holder can be reached, so being offline does
  // not lower the number.
  EXPECT_EQ(offline.hits[0].durable_copies, 1u);
  EXPECT_EQ(offline.hits[0].locations, 1u);

  // Connected: the same copy can be had now.
  testing::PeerEnd end = connect(peer_);
  EXPECT_EQ(names("available"), (Names{"empty", "folder", "local.txt", "remote.bin"}));
  EXPECT_EQ(names("offline_only"), Names{});
  // A connection makes the peer's copy available but does not make it local.
  EXPECT_EQ(names("local"), (Names{"empty", "folder", "local.txt"}));
  EXPECT_EQ(run(R"({"text": "remote"})").hits.at(0).availability, (Availability{false, {"peer"}, {}}));

  // The connected peers are asked for anew in each search, so the removal shows in the very next
  // one.
  node_->peer_book().remove(peer_.id());
  EXPECT_EQ(names("offline_only"), Names{"remote.bin"});
}

TEST_F(SearchTest, StoresWithoutStatesAndRemovableStoresAttachedHere) {
  // A removable store attached to this device holds the only copy of a file; another removable
  // store holds it too but has sent no state.
  const Id16 usb = add_removable(5, "usb");
  add_removable(6, "silent");
  set_settings(usb, vz_meta::Mode::Pinned);
  vz_meta::Entry remote = entry_of("far.bin", WrittenContent{});
  remote.size = 10;
  remote.content.value = vz_meta::Content::Refs{{vz_meta::ChunkRef{Id32{43}, 10, 0}}};
  put_entry(c_, remote);
  // A removable store has no device of its own. It is in reach when its state says it is attached
  // and its host is this device or a connected one; here the host is this device.
  vz_meta::ReplicaState s = state_of(usb, me_, now());
  accept(s, me_);
  const SearchResult r = run(R"({"text": "far", "where": "available"})");
  ASSERT_EQ(r.hits.size(), 1u);
  // The silent store is in neither list, since without a state there is nothing to tell where it
  // is or when it was last heard of.
  EXPECT_EQ(r.hits[0].availability, (Availability{false, {"usb"}, {}}));

  // Detached: out of reach.
  s.attached = false;
  // The later clock value places this state after the one accepted above.
  s.hlc = vz_meta::Hlc::from_ms(now() + 1);
  accept(s, me_);
  const SearchResult detached = run(R"({"text": "far", "where": "offline_only"})");
  ASSERT_EQ(detached.hits.size(), 1u);
  // Exactly one entry: the detached store moved to the offline list, and the silent one still does
  // not appear.
  EXPECT_EQ(detached.hits[0].availability.offline_on.size(), 1u);
  EXPECT_EQ(detached.hits[0].availability.offline_on[0].first, "usb");
}

}  // namespace
}  // namespace vz_sync
