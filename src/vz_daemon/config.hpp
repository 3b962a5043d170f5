#pragma once
// The daemon's settings: the start-up settings of the process (DaemonConfig), fixed once at
// start, and the user's settings of this device (LocalConfig), kept in config.json of the data
// directory and read at every session start.
//
// config.json, always written with all eight members in this order, indented by two blanks, an
// absent optional value as null, an empty list as [] on its member's line, no line break after the
// closing brace:
//   {
//     "mount_point": null,           text (a path) or null: where the drive is mounted
//     "start_at_login": false,       bool, kept for clients
//     "auto_unlock": false,          bool, kept for clients; never set true by this build
//     "scrub_rate": null,            u64 bytes per second or null: replaces the scrub rate
//     "scrub_on_battery": false,     bool, kept for clients
//     "reserve_bytes": null,         u64 bytes or null: replaces the free-space reserve
//     "store_search_paths": [],      texts: folders searched for removable stores
//     "fuse_backend": null           text or null: which FUSE implementation mounts the drive
//   }
// Read leniently about presence and strictly about types: a missing member takes its default, an
// unknown member is ignored, null is accepted only for the four optional members; a wrong type
// (a text for a bool, a negative or fractional number, null for a bool or the list), a member
// given twice, text that is not one JSON object, or a file over 1 MiB makes the whole file
// unreadable, which reads as all defaults.
//
// The file is replaced, never rewritten in place (config.json.tmp, flushed, renamed over it, the
// folder flushed), so a crash while saving leaves the old settings or the new ones.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "vz/result.hpp"
#include "vz_crypto/keystore.hpp"
#include "vz_sync/node_config.hpp"

namespace vz_daemon {

inline constexpr std::size_t kMaxConfigFileBytes = 1 << 20;

// The start-up settings of the process. Built by for_data_dir, adjusted by the command line,
// then never changed.
struct DaemonConfig {
  std::filesystem::path data_dir;  // as given: not made absolute, not created
  std::string socket_path;         // vz_ipc::endpoint of the data directory
  vz_sync::NodeConfig node;        // the engine settings; each session works on a copy
  vz_crypto::KdfParams keystore_argon2{65536, 3, 1};
  bool online = true;  // false when VELLOZARN_OFFLINE is set (to anything) or --offline is given
  bool mount = true;   // false with --no-mount

  // The defaults for `data_dir`, with the socket path and the VELLOZARN_OFFLINE test.
  static DaemonConfig for_data_dir(std::filesystem::path data_dir);
};

struct LocalConfig {
  std::optional<std::string> mount_point;
  bool start_at_login = false;
  bool auto_unlock = false;
  std::optional<std::uint64_t> scrub_rate;
  bool scrub_on_battery = false;
  std::optional<std::uint64_t> reserve_bytes;
  std::vector<std::string> store_search_paths;
  std::optional<std::string> fuse_backend;

  // The JSON object with the eight members in file order.
  nlohmann::ordered_json serialize() const;
  // Reads an object with the rules above; the error names the first member of a wrong type.
  static vz::Result<LocalConfig, std::string> deserialize(const nlohmann::ordered_json& v);

  friend bool operator==(const LocalConfig&, const LocalConfig&) = default;
};

// A session's engine settings: a copy of `base` with config.json's overrides applied ("scrub_rate"
// and "reserve_bytes" replace theirs when present, 0 included; "store_search_paths" are appended
// in order).
vz_sync::NodeConfig session_node_config(const vz_sync::NodeConfig& base, const LocalConfig& local);

// The settings object of the control methods: the eight members, sorted by name.
void to_json(nlohmann::json& j, const LocalConfig& c);

// The text of config.json for `c`.
std::string config_file_text(const LocalConfig& c);

// The settings in config.json of `data_dir`; the defaults when it is missing or unreadable.
LocalConfig read_local_config(const std::filesystem::path& data_dir);

// Replaces config.json of `data_dir`, creating the data directory (0700) and its missing parents
// first. On failure the file holds the old settings, or the new ones when only the final flush of
// the folder failed.
[[nodiscard]] std::error_code write_local_config(const std::filesystem::path& data_dir, const LocalConfig& c);

// Creates `data_dir` (0700) and its missing parents.
[[nodiscard]] std::error_code create_data_dir(const std::filesystem::path& data_dir);

}  // namespace vz_daemon
