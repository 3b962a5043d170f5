/*
 * Turns the user's settings into JSON and back, and stores them as one small file in the data
 * directory. A load takes the file's bytes through a strict parse and then through typed readers
 * that fill a default-constructed object; a failure at any of these steps ends in plain defaults,
 * with no error passed to the caller. A save goes the other way: it makes sure the directory
 * exists, renders the text, clears an old temporary file and swaps the new one in.
 */
#include "vz_daemon/config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "vz/platform/flush.hpp"
#include "vz_crypto/sealed_json.hpp"
#include "vz_daemon/util.hpp"
#include "vz_ipc/paths.hpp"

namespace vz_daemon {
namespace {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;
using Fail = vz::Unexpected<std::string>;

constexpr const char* kConfigFile = "config.json";
constexpr const char* kConfigTemp = "config.json.tmp";

Fail wrong_type(const char* member, const char* expected) {
  return vz::unexpected("`" + std::string(member) + "` must be " + expected);
}

// Each reader leaves `out` untouched when the member is missing and fails on a wrong type.
vz::Result<void, std::string> read_bool(const OJson& v, const char* name, bool& out) {
  auto it = v.find(name);
  if (it == v.end()) return {};
  if (!it->is_boolean()) return wrong_type(name, "true or false");
  out = it->get<bool>();
  return {};
}

// Null and a missing member both leave `out` as it came in; deserialize passes a fresh object, so
// both end as an empty optional.
vz::Result<void, std::string> read_opt_text(const OJson& v, const char* name, std::optional<std::string>& out) {
  auto it = v.find(name);
  if (it == v.end() || it->is_null()) return {};
  if (!it->is_string()) return wrong_type(name, "a text or null");
  out = it->get<std::string>();
  return {};
}

vz::Result<void, std::string> read_opt_u64(const OJson& v, const char* name, std::optional<std::uint64_t>& out) {
  auto it = v.find(name);
  if (it == v.end() || it->is_null()) return {};
  // The parser stores a non-negative integer as unsigned, so 5000000000 from a file takes this
  // branch; a signed 5 set in code takes the next. -1 fails both, and so does 1e3, because it is
  // held as a floating-point number.
  if (it->is_number_unsigned()) {
    out = it->get<std::uint64_t>();
  } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    out = static_cast<std::uint64_t>(it->get<std::int64_t>());
  } else {
    return wrong_type(name, "a whole number of bytes, at least 0, or null");
  }
  return {};
}

vz::Result<void, std::string> read_texts(const OJson& v, const char* name, std::vector<std::string>& out) {
  auto it = v.find(name);
  if (it == v.end()) return {};
  if (!it->is_array()) return wrong_type(name, "a list of texts");
  // Collected aside so that `out` changes only once the whole list has passed: ["/a", 1] fails at
  // the 1 and leaves `out` without "/a".
  std::vector<std::string> texts;
  for (const OJson& e : *it) {
    if (!e.is_string()) return wrong_type(name, "a list of texts");
    texts.push_back(e.get<std::string>());
  }
  out = std::move(texts);
  return {};
}

OJson opt_json(const std::optional<std::string>& v) { return v ? OJson(*v) : OJson(nullptr); }
OJson opt_json(const std::optional<std::uint64_t>& v) { return v ? OJson(*v) : OJson(nullptr); }

}  // namespace

DaemonConfig DaemonConfig::for_data_dir(fs::path data_dir) {
  DaemonConfig c;
  // Must come before `data_dir` is moved from below, or the endpoint would be worked out from a
  // moved-from path.
  c.socket_path = vz_ipc::endpoint(data_dir);
  c.online = std::getenv("VELLOZARN_OFFLINE") == nullptr;
  c.data_dir = std::move(data_dir);
  return c;
}

OJson LocalConfig::serialize() const {
  OJson v = OJson::object();
  v["mount_point"] = opt_json(mount_point);
  v["start_at_login"] = start_at_login;
  v["auto_unlock"] = auto_unlock;
  v["scrub_rate"] = opt_json(scrub_rate);
  v["scrub_on_battery"] = scrub_on_battery;
  v["reserve_bytes"] = opt_json(reserve_bytes);
  v["store_search_paths"] = store_search_paths;
  v["fuse_backend"] = opt_json(fuse_backend);
  return v;
}

vz::Result<LocalConfig, std::string> LocalConfig::deserialize(const OJson& v) {
  if (!v.is_object()) return vz::unexpected(std::string("the settings must be a JSON object"));
  LocalConfig c;
  VZ_TRY(read_opt_text(v, "mount_point", c.mount_point));
  VZ_TRY(read_bool(v, "start_at_login", c.start_at_login));
  VZ_TRY(read_bool(v, "auto_unlock", c.auto_unlock));
  VZ_TRY(read_opt_u64(v, "scrub_rate", c.scrub_rate));
  VZ_TRY(read_bool(v, "scrub_on_battery", c.scrub_on_battery));
  VZ_TRY(read_opt_u64(v, "reserve_bytes", c.reserve_bytes));
  VZ_TRY(read_texts(v, "store_search_paths", c.store_search_paths));
  VZ_TRY(read_opt_text(v, "fuse_backend", c.fuse_backend));
  return c;
}

vz_sync::NodeConfig session_node_config(const vz_sync::NodeConfig& base, const LocalConfig& local) {
  vz_sync::NodeConfig c = base;
  if (local.scrub_rate) c.scrub_rate = *local.scrub_rate;
  if (local.reserve_bytes) c.reserve_bytes = *local.reserve_bytes;
  for (const std::string& p : local.store_search_paths) c.store_search_paths.emplace_back(p);
  return c;
}

void to_json(nlohmann::json& j, const LocalConfig& c) { j = sorted_json(c.serialize()); }

std::string config_file_text(const LocalConfig& c) { return vz_crypto::json_file_text(c.serialize()); }

LocalConfig read_local_config(const fs::path& data_dir) {
  std::vector<std::uint8_t> bytes;
  if (vz::read_whole_file(data_dir / kConfigFile, kMaxConfigFileBytes, bytes)) return {};
  // Repeated names have to be refused during parsing, as the finished object no longer shows them.
  auto v = vz_crypto::parse_json_object(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!v) return {};
  auto c = LocalConfig::deserialize(*v);
  return c ? std::move(*c) : LocalConfig{};
}

std::error_code create_data_dir(const fs::path& data_dir) {
  // Without the trimming, the parent of "d/" would be "d" itself, and create_directories would
  // make it with default permissions instead of 0700.
  const fs::path dir = data_dir.has_filename() ? data_dir : data_dir.parent_path();  // "d/" is "d"
  std::error_code ec;
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  if (ec) return ec;
  // EEXIST is no failure: the directory may be there from an earlier start, and its permissions
  // then stay as they are.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::error_code(errno, std::generic_category());
  // EEXIST is also what mkdir reports for a plain file of that name, which is caught here.
  if (!fs::is_directory(dir, ec)) return ec ? ec : std::make_error_code(std::errc::not_a_directory);
  return {};
}

std::error_code write_local_config(const fs::path& data_dir, const LocalConfig& c) {
  if (auto ec = create_data_dir(data_dir)) return ec;
  const std::string text = config_file_text(c);
  // In the same directory as the target, because a rename replaces a file in one step only within
  // one file system.
  const fs::path temp = data_dir / kConfigTemp;
  // A temporary file left by a save that was cut short; the caller serialises saves.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return std::error_code(errno, std::generic_category());
  return vz::replace_file_via(data_dir / kConfigFile, temp,
                              std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0600);
}

}  // namespace vz_daemon
