#pragma once
// Writing JSON values into control-socket lines, with identifiers as hex text.
//
// The identifier rule looks at shape alone: an array of exactly 16 or 32 elements that are all
// integers from 0 to 255 (held as integers, not as numbers with a fraction) is an identifier and
// is written as the lower-case hex text of those bytes (32 or 64 characters); every other array
// keeps its length and order, and the rule applies inside it and inside objects.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "vz_ipc/line_buffer.hpp"

namespace vz_ipc {

// Reads `v` as an identifier into `bytes`: the number of bytes (16 or 32), or 0 when `v` is not
// one.
std::size_t id_bytes(const nlohmann::json& v, std::uint8_t (&bytes)[32]);

// Appends `v` as compact JSON (members in the value's order, which for nlohmann::json is ascending
// byte order of their names) with every identifier written as hex text. Text that is not UTF-8 is
// written with U+FFFD in its place. The bytes equal those of dump() of the value with its
// identifiers replaced by their hex texts.
void append_hexified(LineBuffer& out, const nlohmann::json& v);
// The same as one string.
std::string hexified_text(const nlohmann::json& v);

}  // namespace vz_ipc
