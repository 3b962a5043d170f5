#pragma once
// Strict JSON reading for text that comes from outside the process (control requests).
//
// nlohmann's own parser keeps the last of two equal member names and has no nesting limit. This
// reader builds the value through the SAX interface instead and refuses, without building the
// rest: a member name given twice in one object (at any depth), nesting deeper than the limit
// (the outermost array or object counts as level 1), anything but JSON white space around the one
// value. Every string the parser hands over is wiped from its buffer once copied, so a passphrase
// in a request does not linger in the parser's memory.
#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vz_ipc {

// The value of `text`, or nullopt when it breaks a rule above or is not JSON.
std::optional<nlohmann::json> parse_strict(std::string_view text, std::size_t max_depth);

// Overwrites every string (member names excluded) inside `value` with zeros and empties it.
void wipe_strings(nlohmann::json& value);

}  // namespace vz_ipc
