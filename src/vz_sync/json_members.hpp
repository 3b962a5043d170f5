#pragma once
// A JSON object built member by member, each value converted in place: none of the copying that an
// initializer list of name/value pairs costs. For records that replies hold by the thousand.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace vz_sync {

class JsonMembers {
 public:
  template <class V>
  JsonMembers& add(const char* name, V&& value) {
    members_.emplace(name, nlohmann::json(std::forward<V>(value)));
    return *this;
  }
  // An identifier as the lower-case hex text of its bytes: the form the control interface writes
  // identifiers in, without the byte array (an allocation and 16 or 32 values) it would replace.
  template <std::size_t N>
  JsonMembers& add_id(const char* name, const std::array<std::uint8_t, N>& id) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text(2 * N, '\0');
    for (std::size_t i = 0; i < N; ++i) {
      text[2 * i] = kDigits[id[i] >> 4];
      text[2 * i + 1] = kDigits[id[i] & 0x0f];
    }
    members_.emplace(name, std::move(text));
    return *this;
  }
  // The object; the builder is left empty.
  nlohmann::json done() { return nlohmann::json(std::move(members_)); }

 private:
  nlohmann::json::object_t members_;
};

}  // namespace vz_sync
