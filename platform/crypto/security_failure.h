// A failure of the security services (the keychain and its kind): the
// error of the platform's security layer, with a status code that says
// why. Callers that only need to know that the security layer refused,
// such as update preparation reporting its failures by category, catch
// this type; the services throw their own kinds of it.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace riduve {

class SecurityFailure : public std::runtime_error {
 public:
  SecurityFailure(std::int64_t status, const std::string& what) : std::runtime_error(what), status_(status) {}

  // Never 0 (0 would mean success).
  std::int64_t status() const { return status_; }

 private:
  std::int64_t status_;
};

}  // namespace riduve
