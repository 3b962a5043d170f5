#pragma once
// Lower-case hexadecimal.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vz {

std::string to_hex(std::span<const std::uint8_t> bytes);

// Accepts upper- and lower-case digits; nullopt for an odd length or a non-digit.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);

}  // namespace vz
