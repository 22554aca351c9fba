// The log every part of the passkey ceremony writes to.
#pragma once

#include "platform/log/log.h"

namespace riduve {

inline const Logger& passkeyLog() {
  static const Logger logger("app.riduve.Riduve", "passkeys");
  return logger;
}

}  // namespace riduve
