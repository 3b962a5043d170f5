#pragma once
// NodeConfig: the engine settings a node keeps unchanged for its whole session (periods, time
// limits, sizes, search paths). A default-made NodeConfig holds the defaults below. The daemon
// keeps one, copies it at every session start, applies the overrides of config.json to the copy
// and hands the copy to the node.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "vz/platform/name.hpp"
#include "vz_crypto/keystore.hpp"

namespace vz_sync {

using Duration = std::chrono::steady_clock::duration;

struct NodeConfig {
  // The platform text of this device's description when a zarn is created or joined: the
  // platform this program runs on ("macos", "linux").
  std::string platform = std::string(vz::platform_name());
  // Folders searched for removable stores, in order (config.json's "store_search_paths" are
  // appended).
  std::vector<std::filesystem::path> store_search_paths;
  // The maintenance loop's wait when nothing wakes it, and its wait after a wake-up.
  Duration maintenance_interval = std::chrono::seconds(5);
  Duration settle_delay = std::chrono::seconds(5);
  // Time limit of each step of one chunk request to a peer.
  Duration chunk_request_timeout = std::chrono::seconds(10);
  // Deadline of an on-demand chunk read.
  Duration read_deadline = std::chrono::seconds(30);
  // Pause between two peer-manager rounds, and the first dial back-off.
  Duration dial_interval = std::chrono::seconds(1);
  // Upper bound of the dial back-off.
  Duration max_backoff = std::chrono::seconds(300);
  // Longest wait for a dialled peer to open a sync stream; a slower one counts as a failed dial.
  // Not a user setting: tests shorten it.
  Duration dial_timeout = std::chrono::seconds(20);
  // An unchanged replica state is published again after this age.
  std::uint64_t republish_after_ms = 600'000;
  // A version superseded less than this long ago is still kept by the retention pass.
  std::uint64_t superseded_grace_ms = 3'600'000;
  // Minimum age of an unreferenced chunk before garbage collection.
  std::uint64_t gc_min_age_ms = 3'600'000;
  // Grace period of the copy-holding rules.
  std::uint64_t holding_grace_ms = 3'600'000;
  // Lifetime of an invite, and the wait for the user's approval of a join.
  std::uint64_t invite_ttl_ms = 900'000;
  // Free space kept on the primary store's volume (config.json "reserve_bytes" replaces it).
  std::uint64_t reserve_bytes = 1ull << 30;
  // Throughput limit of a scrub pass (config.json "scrub_rate" replaces it).
  std::uint64_t scrub_rate = 32ull << 20;
  // Argon2id cost of a removable store's recovery passphrase.
  vz_crypto::KdfParams recovery_argon2{262'144, 3, 1};
  // The search for removable stores also looks at the mounted volumes.
  bool scan_volumes = true;
  // Longest wait for a peer's first message in a sync session. Not a user setting: tests
  // shorten it.
  Duration hello_timeout = std::chrono::seconds(10);
  // Bytes of messages that may wait to be sent to one peer; a session past it ends. Not a user
  // setting: tests shorten it.
  std::uint64_t session_queue_bytes = 64ull << 20;

  friend bool operator==(const NodeConfig& a, const NodeConfig& b);
};

}  // namespace vz_sync
