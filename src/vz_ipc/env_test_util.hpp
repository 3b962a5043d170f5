#pragma once
// Tests that change environment variables: one variable set or unset for the life of an object.
#include <cstdlib>
#include <optional>
#include <string>

namespace vz_ipc::testing {

class EnvVar {
 public:
  // Sets `name` to `value`, or unsets it for nullopt; the old state comes back on destruction.
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace vz_ipc::testing
