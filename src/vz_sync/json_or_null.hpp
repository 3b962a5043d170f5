// A report field that may be absent: the value, or JSON null.
#pragma once

#include <nlohmann/json.hpp>

namespace vz_sync {

template <class Optional>
nlohmann::json json_or_null(const Optional& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace vz_sync
