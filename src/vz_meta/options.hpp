#pragma once
// Option values of containers and stores, as zarn operations carry them.
//
// Encodings (compact binary encoding; an enumeration is its variant index, then its fields):
//   Role          Admin 0 | Member 1
//   Mode          Pinned 0 | Online 1 | None 2
//   HistoryPolicy max_versions opt u32, max_age_days opt u32
//   StoreHistory  Inherit 0 | Custom 1 + HistoryPolicy
//   CommitMode    OnSave 0 | Auto 1 + minutes u32 | Manual 2
// JSON forms: a Mode is "Pinned", "Online" or "None"; a HistoryPolicy is
// {"max_age_days": n|null, "max_versions": n|null}.
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "vz_meta/encoding.hpp"
#include "vz_meta/record.hpp"

namespace vz_meta {

enum class Role : std::uint8_t { Admin = 0, Member = 1 };
template <>
inline constexpr std::uint32_t kVariantCount<Role> = 2;

// How a store holds a container: keeps its content, keeps it only as a bounded cache, or none.
enum class Mode : std::uint8_t { Pinned = 0, Online = 1, None = 2 };
template <>
inline constexpr std::uint32_t kVariantCount<Mode> = 3;

std::string_view mode_name(Mode mode);
// nullopt for any other text.
std::optional<Mode> mode_from_name(std::string_view name);
void to_json(nlohmann::json& j, Mode mode);

// Limits on the earlier versions of a file that remain; absent means no limit of that kind.
struct HistoryPolicy {
  std::optional<std::uint32_t> max_versions{};
  std::optional<std::uint32_t> max_age_days{};

  VZ_META_RECORD(HistoryPolicy, max_versions, max_age_days)
};

void to_json(nlohmann::json& j, const HistoryPolicy& policy);
// nullopt unless `j` is an object whose two members are each null or an unsigned 32-bit number.
std::optional<HistoryPolicy> history_policy_from_json(const nlohmann::json& j);

struct StoreHistoryInherit {
  VZ_META_RECORD(StoreHistoryInherit)
};

struct StoreHistoryCustom {
  HistoryPolicy policy{};
  VZ_META_RECORD(StoreHistoryCustom, policy)
};

// A store's history policy for one container: the container's own, or one of the store's.
struct StoreHistory {
  using Inherit = StoreHistoryInherit;
  using Custom = StoreHistoryCustom;
  std::variant<Inherit, Custom> value{};
  VZ_META_VARIANT(StoreHistory)
};

struct CommitModeOnSave {
  VZ_META_RECORD(CommitModeOnSave)
};

struct CommitModeAuto {
  std::uint32_t minutes = 0;
  VZ_META_RECORD(CommitModeAuto, minutes)
};

struct CommitModeManual {
  VZ_META_RECORD(CommitModeManual)
};

// When written versions count as committed.
struct CommitMode {
  using OnSave = CommitModeOnSave;
  using Auto = CommitModeAuto;
  using Manual = CommitModeManual;
  std::variant<OnSave, Auto, Manual> value{};
  VZ_META_VARIANT(CommitMode)
};

}  // namespace vz_meta
