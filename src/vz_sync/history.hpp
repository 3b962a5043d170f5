#pragma once
// What a container's past holds and how to get it back: the versions of a file, the trash, the
// uncommitted changes, and the records restores report. The node's methods that build them live
// in history.cpp (lists and commits) and history_restore.cpp.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vz_meta/types.hpp"

namespace vz_sync {

// One version of a file as its history shows it.
struct VersionInfo {
  Id32 version{};
  Id16 file{};
  // The file's path, or the version's own entry name when the fold cannot place the file.
  std::string path;
  std::uint64_t time_ms = 0;
  std::string author;
  std::uint64_t size = 0;
  Id32 content_hash{};
  bool head = false;
  bool committed = false;
  // Messages of the commits naming the version; commits without one are left out.
  std::vector<std::string> messages;
  // Names of the stores holding the content, sorted.
  std::vector<std::string> held_by;
  // The version belongs to an earlier file that stood at the same place.
  bool earlier_file = false;

  friend bool operator==(const VersionInfo&, const VersionInfo&) = default;
};

// A deleted file that can still be brought back.
struct TrashItem {
  std::string path;
  Id16 file{};
  // The file's newest earlier version: the one to restore.
  Id32 version{};
  std::uint64_t deleted_ms = 0;
  std::uint64_t size = 0;
  std::vector<std::string> held_by;

  friend bool operator==(const TrashItem&, const TrashItem&) = default;
};

// A file's uncommitted head.
struct ChangeInfo {
  std::string path;
  Id16 file{};
  Id32 version{};
  // Since when the file has uncommitted changes (its oldest uncommitted predecessor).
  std::uint64_t dirty_since_ms = 0;
  std::uint64_t size = 0;

  friend bool operator==(const ChangeInfo&, const ChangeInfo&) = default;
};

// What a restore to a point in time did.
struct RestoreReport {
  // Paths at the point in time of files given a new version, sorted.
  std::vector<std::string> restored;
  // Current paths of files deleted because they did not exist then, sorted.
  std::vector<std::string> removed;
  // Files in scope already as they were.
  std::uint64_t unchanged = 0;
  // Files whose content of then is held nowhere, shallowest first.
  std::vector<std::string> unavailable;

  friend bool operator==(const RestoreReport&, const RestoreReport&) = default;
};

// JSON objects with the members named as the fields; ids are their lower-case hex text, the form the
// control interface writes identifiers in.
void to_json(nlohmann::json& j, const VersionInfo& v);
void to_json(nlohmann::json& j, const TrashItem& t);
void to_json(nlohmann::json& j, const ChangeInfo& c);
void to_json(nlohmann::json& j, const RestoreReport& r);

// Most versions one commit operation names; a larger selection becomes several commits.
inline constexpr std::size_t kCommitRunMax = 1024;

// `text` without its leading and trailing "/".
std::string_view trim_slashes(std::string_view text);

// Whether `path` lies within `scope`: the scope, trimmed of "/", is empty, equals the path, or is
// followed in the path by "/". No scope is the whole container.
bool in_scope(std::string_view path, std::optional<std::string_view> scope);

}  // namespace vz_sync
