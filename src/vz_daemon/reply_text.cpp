/*
 * Turns version and search records into reply text through overloads of write, each appending one
 * record to a writer the caller has already opened. VersionsText and SearchText own that writer:
 * the constructor opens the enclosing array or object, add appends a record, and take closes what
 * is open and hands the text over. Nothing reopens it afterwards, so an instance yields one reply.
 */
#include "vz_daemon/reply_text.hpp"

#include "vz_ipc/json_text.hpp"
#include "vz_sync/node.hpp"

namespace vz_daemon {
namespace {

using vz_ipc::JsonText;

// Members in ascending byte order of their names, as every object is written.
void write(JsonText& t, const vz_sync::VersionInfo& v) {
  // A new member has to go in at its sorted place: the tree form keeps its keys sorted, and the
  // tests compare both forms byte for byte.
  t.begin_object();
  t.key("author").string(v.author);
  t.key("committed").boolean(v.committed);
  t.key("content_hash").id(v.content_hash);
  t.key("earlier_file").boolean(v.earlier_file);
  t.key("file").id(v.file);
  t.key("head").boolean(v.head);
  t.key("held_by").strings(v.held_by);
  t.key("messages").strings(v.messages);
  t.key("path").string(v.path);
  t.key("size").number(v.size);
  t.key("time_ms").number(v.time_ms);
  t.key("version").id(v.version);
  t.end_object();
}

void write(JsonText& t, const vz_sync::Availability& a) {
  t.begin_object();
  t.key("available_on").strings(a.available_on);
  t.key("local").boolean(a.local);
  // Each entry becomes a pair, so "Desk" with 0 is written as [["Desk",0]].
  t.key("offline_on").begin_array();
  for (const auto& [name, ms] : a.offline_on) t.begin_array().string(name).number(ms).end_array();
  t.end_array();
  t.end_object();
}

void write(JsonText& t, const vz_sync::SearchHit& h) {
  t.begin_object();
  t.key("availability");
  write(t, h.availability);
  t.key("container").id(h.container);
  t.key("container_name").string(h.container_name);
  t.key("content_hash").id(h.content_hash);
  t.key("deleted").boolean(h.deleted);
  t.key("durable_copies").number(h.durable_copies);
  t.key("file").id(h.file);
  t.key("kind").number(std::uint64_t{h.kind});
  t.key("locations").number(h.locations);
  t.key("mtime_ns").number(h.mtime_ns);
  t.key("path").string(h.path);
  t.key("size").number(h.size);
  t.end_object();
}

}  // namespace

VersionsText::VersionsText() { t_.begin_array(); }

void VersionsText::add(const vz_sync::VersionInfo& v) { write(t_, v); }

nlohmann::json VersionsText::take() {
  t_.end_array();
  return t_.take();
}

nlohmann::json versions_text(const std::vector<vz_sync::VersionInfo>& versions) {
  VersionsText t;
  for (const vz_sync::VersionInfo& v : versions) t.add(v);
  return t.take();
}

SearchText::SearchText() { t_.begin_object().key("hits").begin_array(); }

void SearchText::add(const vz_sync::SearchHit& h) { write(t_, h); }

nlohmann::json SearchText::take(const std::optional<std::uint64_t>& next_cursor, std::uint64_t skipped_containers) {
  t_.end_array();
  // This name sorts after "hits", so it follows the closed array. Without a cursor the member is
  // still written, as null.
  t_.key("next_cursor");
  if (next_cursor) {
    t_.number(*next_cursor);
  } else {
    t_.null();
  }
  t_.key("skipped_containers").number(skipped_containers);
  t_.end_object();
  return t_.take();
}

nlohmann::json search_text(const vz_sync::SearchResult& result) {
  SearchText t;
  for (const vz_sync::SearchHit& h : result.hits) t.add(h);
  return t.take(result.next_cursor, result.skipped_containers);
}

}  // namespace vz_daemon
