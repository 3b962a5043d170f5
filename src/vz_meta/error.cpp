/*
 * Turns an error into text in two forms, a sentence for display and the variant's name with its
 * value for logs; the Storage and Crypto variants add the text of the error they wrap.
 */
#include "vz_meta/error.hpp"

namespace vz_meta {

std::string MetaError::to_string() const {
  const std::string fixed(fixed_);
  switch (kind_) {
    case Kind::Malformed: return "malformed " + fixed;
    case Kind::InvalidName: return "invalid file name";
    case Kind::Rejected: return "envelope rejected: " + fixed;
    case Kind::Forked: return "this device's log has forked; it can no longer write";
    case Kind::CatchingUp: return "this device is still fetching its own earlier ops from peers";
    case Kind::NoKey: return "no key for " + fixed;
    case Kind::NotAllowed: return "not allowed: " + fixed;
    case Kind::NotFound: return "not found: " + fixed;
    // The pointer is not null here: the constructor that sets the Storage kind also stores the
    // StoreError, and Crypto works the same way.
    case Kind::Storage: return "storage: " + storage()->to_string();
    case Kind::Crypto: return "crypto: " + crypto()->to_string();
  }
  return {};
}

std::string MetaError::debug() const {
  // An error made by malformed("envelope") becomes Malformed("envelope"), with the text put
  // between the quotes unescaped.
  auto quoted = [this](const char* name) { return std::string(name) + "(\"" + std::string(fixed_) + "\")"; };
  switch (kind_) {
    case Kind::Malformed: return quoted("Malformed");
    case Kind::InvalidName: return "InvalidName";
    case Kind::Rejected: return quoted("Rejected");
    case Kind::Forked: return "Forked";
    case Kind::CatchingUp: return "CatchingUp";
    case Kind::NoKey: return quoted("NoKey");
    case Kind::NotAllowed: return quoted("NotAllowed");
    case Kind::NotFound: return quoted("NotFound");
    case Kind::Storage: return "Storage(" + storage()->to_string() + ")";
    case Kind::Crypto: return "Crypto(" + crypto()->debug() + ")";
  }
  return {};
}

}  // namespace vz_meta
