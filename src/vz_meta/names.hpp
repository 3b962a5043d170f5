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
// class other than 0) removed, the whole remaining text replaced by its full lower-case mapping in
// the root locale with the context-sensitive final sigma ("ΟΔΟΣ" gives "οδος", "ΣΟΦΙΑ" gives
// "σοφια"), then canonical composition. Marks go before lower-casing, so a mark that a lower-case
// mapping brings in stays. Bytes that are not UTF-8 fold as U+FFFD.
// A name longer than kMaxNameBytes, which no device can author but a received operation may carry,
// folds to U+FFFD alone, whatever it holds: the same on every device, and folding never works on
// more than kMaxNameBytes bytes. Never fails.
std::string fold_name(std::string_view name);

// The whole name mapped to lower case by the same mapping as `fold_name`, accents kept ("ΟΔΟΣ"
// gives "οδος", U+0130 gives "i" + U+0307): the key of the container fold's folded-name index.
// Bytes that are not UTF-8 map as U+FFFD. Never fails.
std::string lower_case_name(std::string_view name);

// `text` without the Unicode white space (the White_Space property) at its start and end; bytes
// that are not UTF-8 count as text. Never fails.
std::string_view trim_white(std::string_view text);

}  // namespace vz_meta
