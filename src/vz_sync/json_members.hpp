#pragma once
// A JSON object built member by member, each value converted in place: none of the copying that an
// initializer list of name/value pairs costs. For records that replies hold by the thousand.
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
  // The object; the builder is left empty.
  nlohmann::json done() { return nlohmann::json(std::move(members_)); }

 private:
  nlohmann::json::object_t members_;
};

}  // namespace vz_sync
