// The observer of the file system's change notice: the daemon posts
// "<group>.fskit.changed.<installation>" through the notice centre after
// each change it publishes, and the observer calls its handler on the main
// actor, which asks the refresh coalescer for a pass.
//
// Main actor only. The handler runs only while the observer is registered:
// cancel() (or destroying the observer) ends the watch and drops notices
// already on their way to the main actor.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/notice/notice_centre.h"
#include "shared/foundation/uuid.h"

namespace riduve {

class RiduveFolderChanges {
 public:
  // Registers for `name`. Throws PosixError when the notice directory
  // cannot be made or watched; nothing stays registered then.
  RiduveFolderChanges(const NoticeCentre& centre, std::string name, std::function<void()> handler);
  ~RiduveFolderChanges() { cancel(); }
  RiduveFolderChanges(const RiduveFolderChanges&) = delete;
  RiduveFolderChanges& operator=(const RiduveFolderChanges&) = delete;

  // Ends the registration. Idempotent.
  void cancel();
  bool registered() const { return watch_ != nullptr; }

 private:
  // Shared with the notices in flight; cleared by cancel().
  std::shared_ptr<std::function<void()>> handler_;
  std::unique_ptr<NoticeWatch> watch_;
};

// The two fields by which the storage model recognises stale results of
// its asynchronous look-ups of the mounted volume: a look-up stores its
// root only when `generation` is still the one it read before.
struct RiduveMountObservation {
  Uuid generation = Uuid::random();
  std::optional<std::filesystem::path> observedRoot;

  // A new cycle: a fresh generation and no confirmed root.
  void reset() {
    generation = Uuid::random();
    observedRoot.reset();
  }
};

}  // namespace riduve
