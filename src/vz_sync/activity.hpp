#pragma once
// The node's two small memories, both empty when a session starts and never stored:
//
// ActivityLog: the newest 500 lines of what the node did, oldest first, each with the wall-clock
// milliseconds when it was added. JSON form of a line: {"time_ms": n, "text": "..."}; of the log:
// an array of lines in log order.
//
// NamedValues: one key space of unsigned 64-bit values under one lock, used three ways: the last
// emission times of rate-limited warnings (warn_once), named flags (present = set, stored as 0),
// and bookkeeping values such as the time of the last volume scan. Poisoned, the lock is reported
// as "warned" by warn_once and as "flags" by the flag operations.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vz/checked_mutex.hpp"

namespace vz_sync {

struct Activity {
  std::string text;
  std::uint64_t time_ms = 0;

  friend bool operator==(const Activity&, const Activity&) = default;
};

nlohmann::ordered_json to_json(const Activity& a);
nlohmann::ordered_json to_json(const std::vector<Activity>& log);

class ActivityLog {
 public:
  static constexpr std::size_t kMaxLines = 500;

  ActivityLog() = default;
  ActivityLog(const ActivityLog&) = delete;
  ActivityLog& operator=(const ActivityLog&) = delete;

  // Appends a line; beyond kMaxLines the oldest lines go.
  void add(std::string text, std::uint64_t now_ms);
  // A copy of the whole log, oldest first.
  std::vector<Activity> lines();

 private:
  vz::CheckedGuarded<std::deque<Activity>> lines_{"activity", vz::rank::kLeaf};
};

class NamedValues {
 public:
  NamedValues() = default;
  NamedValues(const NamedValues&) = delete;
  NamedValues& operator=(const NamedValues&) = delete;

  // Rate limit: unless `key` was last passed less than `interval_ms` before `now_ms` (a stored time
  // later than now counts as 0 ms ago), stores now_ms under `key` and runs `emit` with the lock
  // still held; true when it did. A suppressed attempt leaves the stored time alone.
  template <class Emit>
  bool pass_once(const std::string& key, std::uint64_t now_ms, std::uint64_t interval_ms, Emit&& emit) {
    vz::CheckedLock hold(mutex_, "warned");
    if (!due_locked(key, now_ms, interval_ms)) return false;
    values_[key] = now_ms;
    emit();
    return true;
  }

  // Whether the flag `key` is set (present).
  bool flag(const std::string& key);
  // Sets (stores 0) or clears the flag; true when that changed it (the key was new, or was there).
  bool set_flag(const std::string& key, bool on);

  // Runs decide(value of `key`, none when absent) under the lock and stores the value it returns,
  // if any; true when it stored one.
  template <class Decide>
  bool set_if(const std::string& key, Decide&& decide) {
    vz::CheckedLock hold(mutex_, "flags");
    const auto it = values_.find(key);
    const std::optional<std::uint64_t> next =
        decide(it == values_.end() ? std::nullopt : std::optional<std::uint64_t>(it->second));
    if (!next) return false;
    values_[key] = *next;
    return true;
  }

  std::optional<std::uint64_t> get(const std::string& key);
  void set(const std::string& key, std::uint64_t value);

 private:
  bool due_locked(const std::string& key, std::uint64_t now_ms, std::uint64_t interval_ms) const;

  vz::CheckedMutex mutex_{"warned", vz::rank::kLeaf};
  std::map<std::string, std::uint64_t> values_;
};

}  // namespace vz_sync
