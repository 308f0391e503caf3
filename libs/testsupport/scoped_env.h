#pragma once
// Test helper: sets or unsets one environment variable for a scope and puts
// back what was there before.
//
//   testsupport::ScopedEnv home("HOME", dir.c_str());
//   testsupport::ScopedEnv unset("QEL_PLUGINS_DIR", nullptr);   // or std::nullopt
//
// Not thread-safe: the environment is process-wide.

#include <cstdlib>
#include <optional>
#include <string>

namespace testsupport {

class ScopedEnv {
 public:
  /// `value` null unsets the variable.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  /// `value` empty (nullopt) unsets the variable.
  ScopedEnv(const char* name, const std::optional<std::string>& value)
      : ScopedEnv(name, value ? value->c_str() : nullptr) {}
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace testsupport
