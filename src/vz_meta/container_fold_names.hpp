#pragma once
// Name helpers of the container fold: the pieces from which a listing makes up display names (stem
// and extension, the conflict date, numbering). The key of the folded-name index is
// `lower_case_name` (names.hpp).
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "vz_meta/names.hpp"

namespace vz_meta {

// Splits a name at its last "." when that "." is not the first byte: {"a.tar", ".gz"},
// {".profile", ""}, {"notes", "."}. The views point into `name`.
std::pair<std::string_view, std::string_view> split_stem(std::string_view name);

// Whether a name could be one a listing made up by numbering: its stem has a blank that is not its
// last byte, and every byte after the last blank of the stem is an ASCII digit ("photo 2019.jpg").
bool has_number_suffix(std::string_view name);

// The UTC date and time of a clock value's millisecond part as "YYYY-MM-DD HHMM".
std::string conflict_date_text(std::uint64_t hlc);

// Takes `candidate` into `taken` when it is free; otherwise the first free "stem N ext" for
// N = 2, 3, ... with the candidate split by split_stem. Returns the name taken.
std::string take_unique_name(std::string candidate, std::unordered_set<std::string>& taken);

}  // namespace vz_meta
