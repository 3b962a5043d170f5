/*
 * Builds and recognises the parts of made-up listing names: stem and extension, number suffix,
 * conflict date and a free numbered name. The suffix test and the numbering both cut names with
 * split_stem, so a number goes before the extension and is looked for there too.
 */
#include "vz_meta/container_fold_names.hpp"

#include <cstdio>
#include <limits>
#include <vector>

#include "vz/fatal.hpp"

namespace vz_meta {

std::pair<std::string_view, std::string_view> split_stem(std::string_view name) {
  const auto dot = name.rfind('.');
  // A leading dot does not start an extension, so ".profile" is all stem.
  if (dot == std::string_view::npos || dot == 0) return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

bool has_number_suffix(std::string_view name) {
  const auto stem = split_stem(name).first;
  const auto blank = stem.rfind(' ');
  // A stem ending in a blank has no digits to check; without this test the loop would run zero
  // times and return true.
  if (blank == std::string_view::npos || blank + 1 == stem.size()) return false;
  for (char c : stem.substr(blank + 1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string conflict_date_text(std::uint64_t hlc) {
  const std::uint64_t ms = hlc >> 16;
  const std::uint64_t days = ms / 86'400'000;
  const std::uint64_t minute_of_day = (ms % 86'400'000) / 60'000;
  // Civil date from days since 1970-01-01 in the proleptic Gregorian calendar (eras of 400
  // years). The millisecond part of a clock value has 48 bits, so the day count stays small.
  const std::int64_t z = static_cast<std::int64_t>(days) + 719'468;
  const std::int64_t era = z / 146'097;
  const std::int64_t doe = z - era * 146'097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next calendar year.
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld %02llu%02llu", static_cast<long long>(year),
                static_cast<long long>(month), static_cast<long long>(day),
                static_cast<unsigned long long>(minute_of_day / 60),
                static_cast<unsigned long long>(minute_of_day % 60));
  return buf;
}

std::string take_unique_name(std::string candidate, std::unordered_set<std::string>& taken) {
  if (taken.insert(candidate).second) return candidate;
  // These views point into candidate, which must stay unchanged while the loop runs. With "a.txt"
  // and "a 2.txt" taken, the result is "a 3.txt".
  const auto [stem, ext] = split_stem(candidate);
  for (std::int32_t n = 2; n < std::numeric_limits<std::int32_t>::max(); ++n) {
    std::string numbered;
    numbered.reserve(stem.size() + ext.size() + 12);
    numbered.append(stem).append(" ").append(std::to_string(n)).append(ext);
    if (taken.insert(numbered).second) return numbered;
  }
  vz::fatal("listing names exhausted");
}

}  // namespace vz_meta
