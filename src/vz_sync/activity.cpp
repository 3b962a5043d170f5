/*
 * Keeps the activity log and the named values, and turns log entries into JSON. Each public
 * operation of the two classes takes its own lock, and readers get copies, so no reference into a
 * guarded container leaves here.
 */
#include "vz_sync/activity.hpp"

namespace vz_sync {

nlohmann::ordered_json to_json(const Activity& a) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["time_ms"] = a.time_ms;
  j["text"] = a.text;
  return j;
}

nlohmann::ordered_json to_json(const std::vector<Activity>& log) {
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const Activity& a : log) j.push_back(to_json(a));
  return j;
}

void ActivityLog::add(std::string text, std::uint64_t now_ms) {
  auto lines = lines_.lock();
  lines->push_back(Activity{std::move(text), now_ms});
  while (lines->size() > kMaxLines) lines->pop_front();
}

std::vector<Activity> ActivityLog::lines() {
  auto lines = lines_.lock();
  return std::vector<Activity>(lines->begin(), lines->end());
}

bool NamedValues::due_locked(const std::string& key, std::uint64_t now_ms, std::uint64_t interval_ms) const {
  auto it = values_.find(key);
  if (it == values_.end()) return true;
  // Without the comparison, the unsigned subtraction would wrap to a huge value for a stored time
  // later than now. With 1,000 stored and an interval of 500, 1,499 is not yet due and 1,500 is.
  const std::uint64_t since = now_ms > it->second ? now_ms - it->second : 0;
  return since >= interval_ms;
}

bool NamedValues::flag(const std::string& key) {
  vz::CheckedLock hold(mutex_, "flags");
  return values_.contains(key);
}

bool NamedValues::set_flag(const std::string& key, bool on) {
  vz::CheckedLock hold(mutex_, "flags");
  if (on) {
    auto [it, added] = values_.emplace(key, 0);
    // emplace leaves an existing value alone, so a number stored under this key by set is reset to
    // 0 here.
    it->second = 0;
    return added;
  }
  return values_.erase(key) > 0;
}

std::optional<std::uint64_t> NamedValues::get(const std::string& key) {
  vz::CheckedLock hold(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void NamedValues::set(const std::string& key, std::uint64_t value) {
  vz::CheckedLock hold(mutex_);
  values_[key] = value;
}

}  // namespace vz_sync
