// File-name search run by the node: the candidates from SQL in batches, each checked against the
// loaded folds, the path prefix and where its content can be had.
#include <algorithm>
#include <cmath>
#include <limits>

#include "vz_store/db.hpp"
#include "vz_sync/node.hpp"
#include "vz_sync/search.hpp"
#include "vz_sync/search_each.hpp"

namespace vz_sync {
namespace {

using search::Row;

bool is_directory(const vz_meta::Version* v) {
  const auto* put = v == nullptr ? nullptr : v->body.put();
  return put != nullptr && std::holds_alternative<vz_meta::EntryKind::Directory>(put->entry.kind.value);
}

// The directories at and below the prefix in the selected loaded containers: empty when it
// resolves nowhere, none when there are more than fit in the SQL condition.
std::optional<std::vector<Id16>> prefix_dirs(const vz_meta::Meta& meta, const std::vector<Id16>& containers,
                                             const std::string& prefix) {
  std::vector<Id16> dirs;
  const vz_meta::DeviceNameFn names = Node::device_name_fn(meta.state());
  for (const Id16& c : meta.loaded_containers()) {
    if (!containers.empty() && std::find(containers.begin(), containers.end(), c) == containers.end()) continue;
    const vz_meta::ContainerFold& fold = meta.slot(c)->fold;
    const std::optional<vz_meta::DirItem> at = fold.resolve(prefix, names);
    if (!at) continue;
    std::vector<Id16> stack{at->file};
    while (!stack.empty()) {
      const Id16 id = stack.back();
      stack.pop_back();
      if (dirs.size() == search::kMaxPrefixDirs) return std::nullopt;
      dirs.push_back(id);
      for (const Id16& child : fold.child_ids(id)) {
        if (is_directory(fold.display_version(child))) stack.push_back(child);
      }
    }
  }
  return dirs;
}

bool under_prefix(const std::string& path, const std::string& prefix) {
  return path == prefix || (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
                            path[prefix.size()] == '/');
}

std::set<Id32> as_set(const std::vector<Id32>& ids) { return std::set<Id32>(ids.begin(), ids.end()); }

using vz_store::Conn;
using vz_store::Stmt;
using vz_store::StoreResult;

constexpr const char* kColumns =
    "SELECT t.container_id, t.file_id, t.kind, t.size, t.mtime_ns, t.content_hash, t.deleted";

// The seven selected columns of a candidate.
StoreResult<Row> read_row(const Stmt& s) {
  Row r;
  VZ_TRY_ASSIGN(r.container, s.fixed<16>(0));
  VZ_TRY_ASSIGN(r.file, s.fixed<16>(1));
  VZ_TRY_ASSIGN(const std::int64_t kind, s.i64(2));
  r.kind = static_cast<std::uint8_t>(kind & 0xFF);
  VZ_TRY_ASSIGN(r.size, s.i64(3));
  VZ_TRY_ASSIGN(r.mtime_ns, s.i64(4));
  if (s.is_blob(5, 32)) {
    VZ_TRY_ASSIGN(r.content_hash, s.fixed<32>(5));
  }
  VZ_TRY_ASSIGN(const std::int64_t deleted, s.i64(6));
  r.deleted = deleted != 0;
  return r;
}

// Steps through a statement and reads every row.
StoreResult<std::vector<Row>> read_rows(Stmt& s) {
  std::vector<Row> rows;
  for (;;) {
    VZ_TRY_ASSIGN(const bool more, s.step());
    if (!more) return rows;
    VZ_TRY_ASSIGN(Row r, read_row(s));
    rows.push_back(r);
  }
}

// The single integer a statement answers.
StoreResult<std::int64_t> scalar(Stmt& s) {
  VZ_TRY_ASSIGN(const bool row, s.step());
  if (!row || s.is_null(0)) return 0;
  return s.i64(0);
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `name` LIKE the escaped `prefix` followed by "%": ASCII letters match without regard to case,
// every other character only itself.
bool like_prefix(std::string_view name, std::string_view prefix) {
  if (name.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (ascii_lower(name[i]) != ascii_lower(prefix[i])) return false;
  }
  return true;
}

std::int64_t as_i64(std::uint64_t v) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::int64_t>::max()));
}

// The rows of one batch, found without sorting every candidate, when nothing but the text (and the
// deletion flag) narrows the query and many names begin with the text. The batch's statement
// orders names equal to the text first, then names beginning with it, then the rest, each group
// newest first; here the equal names come through the name index, then the names beginning with
// the text are read newest first through the time index until the batch is full. A name that
// begins with the text also contains it, so it passes the full-text match of a longer text too.
// None when this does not apply or does not pay (few names share the prefix, they lie far down
// the time order, or the batch reaches past them): the statement is run instead.
StoreResult<std::optional<std::vector<Row>>> prefix_rows(Conn& c, const SearchQuery& q, const search::Plan& p,
                                                        const std::optional<std::vector<Id16>>& dirs,
                                                        std::uint64_t batch, std::uint64_t offset) {
  using None = std::optional<std::vector<Row>>;
  if (p.folded_chars == 0 || !q.containers.empty() || dirs || !q.kinds.empty() || p.ext || q.size_min ||
      q.size_max || q.modified_after_ms || q.modified_before_ms) {
    return None();
  }
  VZ_TRY_ASSIGN(Stmt top, c.prepare("SELECT max(id) FROM tree"));
  VZ_TRY_ASSIGN(const std::int64_t rows_max, scalar(top));
  const auto table = static_cast<double>(std::max<std::int64_t>(rows_max, 0));
  const double wanted = static_cast<double>(offset) + static_cast<double>(batch);
  if (wanted >= table) return None();
  // Sorting the c names that begin with the text costs about c rows; reading newest first about
  // wanted * table / c. Worth it from c = sqrt(wanted * table) on.
  const double enough = std::ceil(std::sqrt(wanted * table));
  const std::string exact = search::like_escape(p.folded);
  const std::string prefix = exact + "%";
  VZ_TRY_ASSIGN(Stmt counted, c.query("SELECT count(*) FROM (SELECT 1 FROM tree WHERE name_folded LIKE ? ESCAPE "
                                      "'\\' LIMIT ?)",
                                      prefix, static_cast<std::int64_t>(enough)));
  VZ_TRY_ASSIGN(const std::int64_t sharing, scalar(counted));
  if (static_cast<double>(sharing) < enough) return None();

  const std::string live = q.include_deleted ? "" : " AND t.deleted = 0";
  // The unary plus keeps the time index out of this small sort.
  VZ_TRY_ASSIGN(Stmt equal, c.query(std::string(kColumns) +
                                        " FROM tree t WHERE t.name_folded LIKE ? ESCAPE '\\' AND t.name_folded = ?" +
                                        live + " ORDER BY +t.mtime_ns DESC, t.id LIMIT ? OFFSET ?",
                                    exact, p.folded, as_i64(batch), as_i64(offset)));
  VZ_TRY_ASSIGN(std::vector<Row> rows, read_rows(equal));
  if (rows.size() == batch) return rows;
  std::uint64_t equal_count = offset + rows.size();
  if (rows.empty() && offset > 0) {
    VZ_TRY_ASSIGN(Stmt n, c.query("SELECT count(*) FROM tree t WHERE t.name_folded LIKE ? ESCAPE '\\' AND "
                                  "t.name_folded = ?" + live,
                                  exact, p.folded));
    VZ_TRY_ASSIGN(const std::int64_t count, scalar(n));
    equal_count = static_cast<std::uint64_t>(count);
  }
  std::uint64_t skip = offset > equal_count ? offset - equal_count : 0;
  // Reading stops after four times the expected number of rows.
  const double expected = static_cast<double>(skip + batch - rows.size()) * table / static_cast<double>(sharing);
  const auto budget = static_cast<std::uint64_t>(4 * expected) + batch;
  VZ_TRY_ASSIGN(Stmt walk, c.prepare(std::string(kColumns) +
                                     ", t.name_folded FROM tree t INDEXED BY tree_by_mtime ORDER BY t.mtime_ns DESC, t.id"));
  for (std::uint64_t read = 0; read < budget; ++read) {
    VZ_TRY_ASSIGN(const bool more, walk.step());
    if (!more) return None();
    if (!q.include_deleted) {
      VZ_TRY_ASSIGN(const std::int64_t deleted, walk.i64(6));
      if (deleted != 0) continue;
    }
    VZ_TRY_ASSIGN(const std::string name, walk.text(7));
    if (name == p.folded || !like_prefix(name, p.folded)) continue;
    if (skip > 0) {
      --skip;
      continue;
    }
    VZ_TRY_ASSIGN(Row r, read_row(walk));
    rows.push_back(r);
    if (rows.size() == batch) return rows;
  }
  return None();
}

}  // namespace

SyncResult<std::vector<Row>> Node::search_rows(const vz_store::Db& db, const search::Sql& sql) {
  VZ_TRY_ASSIGN(std::vector<Row> rows, db.with([&sql](Conn& conn) -> StoreResult<std::vector<Row>> {
    VZ_TRY_ASSIGN(Stmt s, conn.prepare(sql.text));
    int i = 0;
    for (const search::SqlParam& p : sql.params) {
      ++i;
      VZ_TRY(std::visit([&](const auto& v) { return s.bind(i, v); }, p));
    }
    return read_rows(s);
  }));
  return rows;
}

Availability Node::hit_availability(const vz_meta::Meta& meta, const Holders& holders, const Id16& container,
                                    const vz_meta::Version& shown, const std::set<Id32>& connected) {
  Availability a;
  if (const auto* put = shown.body.put()) {
    const bool dir = std::holds_alternative<vz_meta::EntryKind::Directory>(put->entry.kind.value);
    a.local = dir || put->entry.size == 0 || holders.local_has(primary_->store_id(), container, shown.id).value_or(false);
  }
  const vz_meta::ZarnState& zarn = meta.state();
  for (const auto& [store, kind] : holders.copies(container, shown.id)) {
    if (store == primary_->store_id()) continue;
    const vz_meta::SignedReplicaState* signed_state = holders.state_of(store, container);
    if (signed_state == nullptr) continue;
    const vz_meta::ReplicaState& state = signed_state->state;
    const vz_meta::StoreInfo* info = zarn.store(store);
    bool reachable = false;
    if (kind != CopyKind::Unconfirmed && info != nullptr) {
      if (const Id32* device = info->builtin_device()) {
        reachable = connected.contains(*device);
      } else {
        reachable = state.attached && (state.host == device_id() || connected.contains(state.host));
      }
    }
    if (reachable) {
      a.available_on.push_back(zarn.store_name(store));
    } else {
      a.offline_on.emplace_back(zarn.store_name(store), state.hlc.ms());
    }
  }
  std::stable_sort(a.available_on.begin(), a.available_on.end());
  std::stable_sort(a.offline_on.begin(), a.offline_on.end());
  return a;
}

SyncResult<SearchPage> search_each(Node& node, const SearchQuery& query, const std::function<void(SearchHit&)>& each) {
  const search::Plan plan = search::plan(query);
  SearchPage page;
  const auto skipped = [&node] {
    auto meta = node.lock_meta();
    std::uint64_t n = 0;
    for (const vz_meta::ContainerInfo* c : meta->state().live_containers()) {
      if (meta->slot(c->id) == nullptr) ++n;
    }
    return n;
  };

  std::optional<std::vector<Id16>> dirs;
  if (plan.prefix) {
    {
      auto meta = node.lock_meta();
      dirs = prefix_dirs(*meta, query.containers, *plan.prefix);
    }
    if (dirs && dirs->empty()) {
      page.skipped_containers = skipped();
      return page;
    }
  }

  const std::uint64_t batch = std::max(plan.limit, search::kMinBatch);
  std::uint64_t offset = query.cursor.value_or(0);
  std::uint64_t found = 0;
  SearchHit hit;
  for (;;) {
    const search::Sql sql = search::batch_sql(query, plan, dirs, batch, offset);
    std::shared_ptr<vz_store::Db> db;
    {
      auto meta = node.lock_meta();
      db = meta->db();
    }
    VZ_TRY_ASSIGN(std::optional<std::vector<Row>> quick,
                  db->with([&](Conn& conn) { return prefix_rows(conn, query, plan, dirs, batch, offset); }));
    std::vector<Row> rows;
    if (quick) {
      rows = std::move(*quick);
    } else {
      VZ_TRY_ASSIGN(rows, node.search_rows(*db, sql));
    }
    const bool exhausted = rows.size() < batch;
    const std::set<Id32> connected = as_set(node.connected_peers());

    {
      auto meta = node.lock_meta();
      const Holders holders = Holders::make(node, *meta);
      const vz_meta::ZarnState& zarn = meta->state();
      for (const Row& row : rows) {
        ++offset;
        const vz_meta::Slot* slot = meta->slot(row.container);
        const vz_meta::ContainerInfo* info = zarn.container(row.container);
        if (slot == nullptr || info == nullptr || info->deleted) continue;
        const vz_meta::ContainerFold& fold = slot->fold;
        std::optional<std::string> path = fold.path_of(row.file);
        if (!path) continue;
        if (plan.prefix && !under_prefix(*path, *plan.prefix)) continue;
        const vz_meta::Version* shown = fold.display_version(row.file);
        if (shown == nullptr) continue;
        Availability availability = node.hit_availability(*meta, holders, row.container, *shown, connected);
        if (!where_admits(query.where, availability)) continue;
        const std::vector<Id16> durable = holders.durable(row.container, shown->id, std::nullopt, true);

        hit.container = row.container;
        hit.container_name = info->options.name;
        hit.file = row.file;
        hit.path = std::move(*path);
        hit.kind = row.kind;
        hit.size = static_cast<std::uint64_t>(row.size);
        hit.mtime_ns = row.mtime_ns;
        hit.content_hash = row.content_hash;
        hit.deleted = row.deleted;
        hit.durable_copies = durable.size();
        hit.locations = holders.distinct_locations(durable);
        hit.availability = std::move(availability);
        each(hit);
        if (++found == plan.limit) break;
      }
    }
    if (exhausted || found == plan.limit) break;
  }

  if (found == plan.limit) page.next_cursor = offset;
  page.skipped_containers = skipped();
  return page;
}

SyncResult<SearchResult> Node::search(const SearchQuery& query) {
  SearchResult out;
  VZ_TRY_ASSIGN(const SearchPage page,
                search_each(*this, query, [&out](SearchHit& hit) { out.hits.push_back(std::move(hit)); }));
  out.next_cursor = page.next_cursor;
  out.skipped_containers = page.skipped_containers;
  return out;
}

}  // namespace vz_sync
