/*
 * Hands each change notice over to the main actor, where the handler runs only if the observer
 * still holds it; the weak references let cancel() disarm notices already queued.
 */
#include "app/status/folder_changes.h"

#include "platform/runtime/main_actor.h"

namespace riduve {

RiduveFolderChanges::RiduveFolderChanges(const NoticeCentre& centre, std::string name, std::function<void()> handler)
    : handler_(std::make_shared<std::function<void()>>(std::move(handler))) {
  std::weak_ptr<std::function<void()>> weak = handler_;
  watch_ = std::make_unique<NoticeWatch>(centre, std::move(name), [weak](const std::string&) {
    mainActor::post([weak] {
      if (auto handler = weak.lock()) (*handler)();
    });
  });
}

void RiduveFolderChanges::cancel() {
  watch_.reset();
  handler_.reset();
}

}  // namespace riduve
