/*
 * Maps an error's kind to its display text; only a lag adds the count.
 */
#include "vz/rt/error.hpp"

namespace vz {

std::string RtError::to_string() const {
  switch (kind_) {
    case Kind::Aborted: return "operation aborted";
    case Kind::Closed: return "channel closed";
    case Kind::Lagged: return "receiver lagged behind by " + std::to_string(missed_) + " values";
    case Kind::TimedOut: return "timed out";
  }
  // Reached only if kind_ matches no case.
  return {};
}

}  // namespace vz
