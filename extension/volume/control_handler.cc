/*
 * Maps a control command to the matching call on the target and supplies the server's handler for
 * it.
 */
#include "extension/volume/control_handler.h"

#include <cerrno>

#include "shared/foundation/posix_error.h"

namespace riduve {

crypto::Bytes handleControl(RiduveControlTarget& target, ControlCommand command) {
  switch (command) {
    case ControlCommand::status:
      return target.status();
    case ControlCommand::sync:
      target.sync();
      return {};
    case ControlCommand::refresh:
      target.refresh(true);
      return {};
    case ControlCommand::pauseQuit:
      target.pauseForQuit();
      return {};
    case ControlCommand::resumeQuit:
      target.resumeQuit();
      return {};
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers can
  // warn about a command added without a case.
  throw PosixError(EINVAL, "control command");
}

RiduveControlServer::Handler controlHandler(std::weak_ptr<RiduveControlTarget> target) {
  return [target = std::move(target)](ControlCommand command) {
    // Held until the command returns, so the target outlives it.
    const std::shared_ptr<RiduveControlTarget> held = target.lock();
    if (!held) throw PosixError(ENODEV, "volume gone");
    return handleControl(*held, command);
  };
}

}  // namespace riduve
