/*
 * Builds the display and log texts of SyncError by switching on kind_. The constructors set kind_
 * and inner_ together, so each wrapping case dereferences its accessor without a null check, while
 * text_ supplies the words of the kinds that wrap nothing.
 */
#include "vz_sync/error.hpp"

namespace vz_sync {

SyncError SyncError::io(std::error_code ec, std::string text) {
  // This constructor sets both Kind::Io and the code, so only the text is left to add.
  SyncError e(ec);
  e.text_ = std::move(text);
  return e;
}

std::error_code SyncError::io_error() const {
  // A kind other than Io yields a default-constructed code, which tests false just as success
  // does.
  const std::error_code* ec = std::get_if<std::error_code>(&inner_);
  return ec ? *ec : std::error_code();
}

std::string SyncError::to_string() const {
  switch (kind_) {
    case Kind::Meta: return meta()->to_string();
    case Kind::Store: return store()->to_string();
    case Kind::Net: return net()->to_string();
    case Kind::Crypto: return crypto()->to_string();
    // A text replaces the code's message here, whereas debug() shows both.
    case Kind::Io: return "io: " + (text_.empty() ? io_error().message() : text_);
    case Kind::Unavailable: return "content is not available from any connected device";
    case Kind::Expired: return "the content of this version has expired everywhere";
    case Kind::NotFound: return "not found: " + text_;
    case Kind::NotAllowed: return "not allowed: " + text_;
    case Kind::Invalid: return "invalid: " + text_;
    case Kind::JoinDenied: return "join denied: " + text_;
    case Kind::LowSpace: return "free space on this volume is below the reserve";
  }
  // Reached only if kind_ holds no listed enumerator; without a default case, compilers can warn
  // when a new kind has no text.
  return {};
}

std::string SyncError::debug() const {
  auto quoted = [this](const char* name) { return std::string(name) + "(\"" + text_ + "\")"; };
  switch (kind_) {
    case Kind::Meta: return "Meta(" + meta()->debug() + ")";
    case Kind::Store: return "Store(" + store()->debug() + ")";
    case Kind::Net: return "Net(" + net()->to_string() + ")";
    case Kind::Crypto: return "Crypto(" + crypto()->debug() + ")";
    case Kind::Io: return "Io(" + io_error().message() + (text_.empty() ? "" : ", \"" + text_ + "\"") + ")";
    case Kind::Unavailable: return "Unavailable";
    case Kind::Expired: return "Expired";
    case Kind::NotFound: return quoted("NotFound");
    case Kind::NotAllowed: return quoted("NotAllowed");
    case Kind::Invalid: return quoted("Invalid");
    case Kind::JoinDenied: return quoted("JoinDenied");
    case Kind::LowSpace: return "LowSpace";
  }
  return {};
}

}  // namespace vz_sync
