// What the control commands do to the volume's journal, as the volume hands
// them to the control server. `RiduveJournalControl` implements
// `RiduveControlTarget` over the journal;
// `controlHandler` turns one into the server's handler, holding it only
// weakly: a command that arrives after the volume went away is ENODEV.
#pragma once

#include <memory>

#include "extension/volume/control_server.h"

namespace riduve {

class RiduveControlTarget {
 public:
  virtual ~RiduveControlTarget() = default;

  // The JSON of the journal's status.
  virtual crypto::Bytes status() = 0;
  // Runs an upload pass and waits for it (EBADF stopping, EBUSY paused).
  virtual void sync() = 0;
  // Refreshes the remote state, reading the storage timeline afresh (EBADF
  // stopping, EBUSY paused).
  virtual void refresh(bool force) = 0;
  // Stops the background tasks and waits for them; never fails.
  virtual void pauseForQuit() = 0;
  // Lets the background tasks run again when the volume had been mounted;
  // nothing while stopping or when not paused; never fails.
  virtual void resumeQuit() = 0;
};

// Runs `command` against `target`; the payload is the status JSON for
// "status" and empty otherwise.
crypto::Bytes handleControl(RiduveControlTarget& target, ControlCommand command);

// The server's handler over a target held weakly.
RiduveControlServer::Handler controlHandler(std::weak_ptr<RiduveControlTarget> target);

}  // namespace riduve
