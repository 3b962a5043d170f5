#pragma once
// File names: the one stored form shared by every device and file system, and the folded form used
// to match names without regard to case and accents.
#include <cstddef>
#include <string>
#include <string_view>

#include "vz/result.hpp"
#include "vz_meta/error.hpp"

namespace vz_meta {

// Longest stored name, in UTF-8 bytes of its composed form.
inline constexpr std::size_t kMaxNameBytes = 255;

// Composes `name` canonically (NFC, no compatibility mappings) and returns it. Refused with
// InvalidName, all for the same error: input that is not UTF-8, and a composed form that is empty,
// "." or "..", contains '/' or U+0000, or is longer than kMaxNameBytes. Every test looks at the
// composed form, so a decomposed input longer than the limit passes when its composition fits.
vz::Result<std::string, MetaError> normalise_name(std::string_view name);

// The folded form of a stored name: canonical decomposition, every combining mark (combining
// class other than 0) removed, each remaining character replaced by its own full lower-case
// mapping (no context: a lone capital sigma always becomes U+03C3), then canonical composition.
// Marks go before lower-casing, so a mark that a lower-case mapping brings in stays.
// Never fails; bytes that are not UTF-8 fold as U+FFFD.
std::string fold_name(std::string_view name);

}  // namespace vz_meta
