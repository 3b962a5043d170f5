/*
 * Converts Mode and HistoryPolicy to JSON and back. Writing cannot fail, while reading is strict
 * and answers nullopt for anything but the exact form. Mode names are kept in one switch, and the
 * reverse lookup searches through it, so both directions agree.
 */
#include "vz_meta/options.hpp"

#include <limits>
#include <nlohmann/json.hpp>

namespace vz_meta {

std::string_view mode_name(Mode mode) {
  switch (mode) {
    case Mode::Pinned: return "Pinned";
    case Mode::Online: return "Online";
    case Mode::None: return "None";
  }
  // Reached only for a value outside the enumerators, which gets an empty name.
  return {};
}

std::optional<Mode> mode_from_name(std::string_view name) {
  for (Mode m : {Mode::Pinned, Mode::Online, Mode::None}) {
    if (mode_name(m) == name) return m;
  }
  return std::nullopt;
}

void to_json(nlohmann::json& j, Mode mode) { j = std::string(mode_name(mode)); }

void to_json(nlohmann::json& j, const HistoryPolicy& policy) {
  auto number_or_null = [](const std::optional<std::uint32_t>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
  };
  j = nlohmann::json::object();
  j["max_versions"] = number_or_null(policy.max_versions);
  j["max_age_days"] = number_or_null(policy.max_age_days);
}

namespace {

// A member that is null, or an unsigned number within u32 (never a float, a negative or a string).
bool read_limit(const nlohmann::json& j, const char* name, std::optional<std::uint32_t>& out) {
  const auto it = j.find(name);
  if (it == j.end()) return false;
  if (it->is_null()) {
    out.reset();
    return true;
  }
  // Checked before the conversion, because get would turn -1 or 1.5 into some integer instead of
  // failing.
  if (!it->is_number_unsigned()) return false;
  const auto v = it->get<std::uint64_t>();
  if (v > std::numeric_limits<std::uint32_t>::max()) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

}  // namespace

std::optional<HistoryPolicy> history_policy_from_json(const nlohmann::json& j) {
  // Exactly two members, both found by name below, leaves no room for an unknown third one.
  if (!j.is_object() || j.size() != 2) return std::nullopt;
  HistoryPolicy p;
  if (!read_limit(j, "max_versions", p.max_versions) || !read_limit(j, "max_age_days", p.max_age_days)) {
    return std::nullopt;
  }
  return p;
}

}  // namespace vz_meta
