#include "vz_daemon/reply_text.hpp"

#include "vz_ipc/json_text.hpp"
#include "vz_sync/node.hpp"

namespace vz_daemon {
namespace {

using vz_ipc::JsonText;

// Members in ascending byte order of their names, as every object is written.
void write(JsonText& t, const vz_sync::VersionInfo& v) {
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

nlohmann::json versions_text(const std::vector<vz_sync::VersionInfo>& versions) {
  JsonText t;
  t.reserve(versions.size() * 400);
  t.begin_array();
  for (const vz_sync::VersionInfo& v : versions) write(t, v);
  t.end_array();
  return t.take();
}

nlohmann::json search_text(const vz_sync::SearchResult& result) {
  JsonText t;
  t.reserve(result.hits.size() * 500);
  t.begin_object();
  t.key("hits").begin_array();
  for (const vz_sync::SearchHit& h : result.hits) write(t, h);
  t.end_array();
  t.key("next_cursor");
  if (result.next_cursor) {
    t.number(*result.next_cursor);
  } else {
    t.null();
  }
  t.key("skipped_containers").number(result.skipped_containers);
  t.end_object();
  return t.take();
}

}  // namespace vz_daemon
