/*
 * Turns three inputs, the setup fields, a storage model that may be absent and the offline flag,
 * into a badge and a list of menu items. Change callbacks only queue work: they go through
 * `guarded` and a post or a debounce timer, and end in `changed` or `refresh` on the main actor.
 * `refresh` recomputes the badge, while `menuItems` builds the menu from the model if it is alive
 * and from the setup state otherwise. `open_` decides whether a change also rebuilds the menu; a
 * closed one is built in `menuNeedsUpdate`. The model is held weakly, so code locks it before use.
 */
#include "app/status/menu/status_controller.h"

#include <algorithm>
#include <utility>

#include "app/status/menu/menu_strings.h"
#include "platform/runtime/main_actor.h"

namespace riduve {

namespace {

namespace text = strings::menu;
namespace symbol = strings::menu::symbol;
using Colour = RiduveMenuColour;
using State = NativeSetupState;
using Stage = NativeStorageTimeline::Stage;

using strings::str;

}  // namespace

// `clock_` reads the member `environment_`, not the parameter, which has been moved from by then;
// this relies on `environment_` being declared before `clock_`. The default clock stands in when
// none is given.
RiduveStatusController::RiduveStatusController(RiduveStatusSetup& setup, Actions actions, Environment environment)
    : setup_(setup),
      actions_(std::move(actions)),
      environment_(std::move(environment)),
      clock_(environment_.clock != nullptr ? *environment_.clock : Clock::system()),
      self_(std::make_shared<RiduveStatusController*>(this)) {
  // Runs before the subscription, so a badge is shown even if the setup model never reports a
  // change.
  refresh();
  setupObservation_ = setup_.observeChanges([this] {
    mainActor::post(guarded([](RiduveStatusController& controller) { controller.changed(true); }));
  });
}

RiduveStatusController::~RiduveStatusController() {
  modelDebounce_.cancel();
  refreshDebounce_.cancel();
  progressPoll_.cancel();
  // Cancelling does not reach a job that a fired timer has already posted. With `self_` gone, such
  // a job fails to lock its weak handle and does nothing.
  self_.reset();
}

// Wraps a job so that it may outlive the controller. `self_` owns only a pointer to the
// controller, so locking it does not keep the controller alive; the check holds because jobs and
// destruction share the main actor.
std::function<void()> RiduveStatusController::guarded(std::function<void(RiduveStatusController&)> job) {
  return [weak = std::weak_ptr(self_), job = std::move(job)] {
    if (auto self = weak.lock()) job(**self);
  };
}

void RiduveStatusController::later(Timer& slot, Duration delay, std::function<void()> job) {
  // The clock's callback only posts, so the job runs on the main actor whichever thread the timer
  // fires on. Scheduling again into the same slot restarts the delay: with 30 ms, calls at 0 and
  // 20 ms give one run at 50 ms.
  slot = clock_.schedule(clock_.now() + delay, [job = std::move(job)] { mainActor::post(job); });
}

void RiduveStatusController::changed(bool rebuildMenu) {
  refresh();
  if (rebuildMenu && open_) updateOpenMenu();
}

void RiduveStatusController::attach(const std::shared_ptr<StorageModel>& model) {
  model_ = model;
  // The callback queues instead of reading the model, so the model is read on a later turn and not
  // in the middle of its change.
  modelObservation_ = model->observeWillChange([this] {
    later(modelDebounce_, kDebounce, guarded([](RiduveStatusController& controller) { controller.changed(true); }));
  });
  // Posted without a delay and without a menu rebuild: a transfer starting or ending affects the
  // badge at once and leaves the open menu's items alone.
  transferObservation_ = model->transfers().observeWillChange([this] {
    mainActor::post(guarded([](RiduveStatusController& controller) { controller.refresh(); }));
  });
  // Has its own slot. Sharing `modelDebounce_` would let a badge-only refresh replace a pending
  // model change and lose its menu rebuild.
  refreshObservation_ = model->refreshEvents().observeWillChange([this] {
    later(refreshDebounce_, kDebounce, guarded([](RiduveStatusController& controller) { controller.refresh(); }));
  });
  changed(true);
}

// Clears `model_` before calling `changed`, so the badge and an open menu fall back to the setup
// state at once, without waiting for a debounce.
void RiduveStatusController::detachModel() {
  model_.reset();
  modelObservation_.reset();
  transferObservation_.reset();
  refreshObservation_.reset();
  modelDebounce_.cancel();
  refreshDebounce_.cancel();
  changed(true);
}

// Collects severities first and then takes the highest match, so the order of collection does not
// matter. For example, provider disabled while offline yields a warning and an error, and the
// badge is error.
void RiduveStatusController::refresh() {
  using Severity = RiduveStorageNotice::Severity;
  const auto& fields = setup_.fields();
  const auto model = model_.lock();
  std::vector<Severity> severities;
  // The setup notice is counted only together with a model; without one, the states below supply
  // the warning.
  if (model) {
    const auto notices = adding(setup_.setupNotice(),
                                model->observation->statusLines(model->providerDisabled.get(), environment_.locale));
    for (const auto& notice : notices) severities.push_back(severity(notice.kind));
  }
  if (fields.state == State::recoveryRequired || fields.state == State::providerDisabled ||
      fields.state == State::signedOut || fields.state == State::unavailable) {
    severities.push_back(Severity::warning);
  }
  // Being signed out needs no connection, so going offline then leaves the badge at the warning
  // from the state itself.
  if (offline_ && fields.state != State::signedOut) severities.push_back(Severity::error);
  const bool working = fields.busy || (model && (model->busy.get() || model->transfers().active.get() ||
                                                 model->refreshEvents().running.get()));
  const auto has = [&](Severity wanted) {
    return std::find(severities.begin(), severities.end(), wanted) != severities.end();
  };
  // Both the model and its timeline may be absent; either case gives `none`, which falls through
  // to the severities.
  const auto stage = model && model->observation->timeline ? model->observation->timeline->stage : Stage::none;
  if (stage == Stage::readOnly || stage == Stage::frozen || stage == Stage::deleted) {
    badge_ = RiduveMenuBadge::critical;
  } else if (has(Severity::error)) {
    badge_ = RiduveMenuBadge::error;
  } else if (has(Severity::warning)) {
    badge_ = RiduveMenuBadge::warning;
  } else if (working) {
    badge_ = RiduveMenuBadge::syncing;
  } else {
    badge_ = RiduveMenuBadge::idle;
  }
  if (environment_.showBadge) environment_.showBadge(badge_);
}

// Takes a snapshot of the model's values for one build of the menu. The callbacks that need the
// model hold it weakly, so a menu left on screen does not keep a detached model alive.
RiduveConnectedMenu RiduveStatusController::connectedMenu(const std::shared_ptr<StorageModel>& model) {
  RiduveConnectedMenu record;
  record.observation = model->observation.get();
  record.activity = model->activity->recent();
  record.providerDisabled = model->providerDisabled.get();
  record.busy = model->busy.get() || setup_.fields().busy;
  record.canOpenFinder = model->canOpenFinder();
  const std::weak_ptr<StorageModel> weakModel = model;
  record.retry = [weakModel] {
    mainActor::post([weakModel] {
      if (auto live = weakModel.lock()) live->retryPendingUploads();
    });
  };
  // Calling an empty `std::function` throws, so a missing action becomes one that does nothing.
  record.enableProvider = environment_.enableProvider ? environment_.enableProvider : Action([] {});
  record.openFinder = actions_.openFinder;
  record.reveal = [weakModel](const RiduveActivity& activity) {
    if (auto live = weakModel.lock()) live->reveal(activity);
  };
  if (setup_.canRecoverAccount()) {
    record.recover = recoverAction();
  }
  if (setup_.canSignOut()) record.signOut = actions_.signOut;
  record.setupNotice = setup_.setupNotice();
  if (setup_.fields().finderFailure) {
    // Conditions are checked again when the item is chosen, since the menu may have been up for a
    // while. The two weak handles are independent: without a controller nothing happens, without a
    // model the connection is still retried.
    record.resumeSetup = [weak = std::weak_ptr(self_), weakModel] {
      mainActor::post([weak, weakModel] {
        auto self = weak.lock();
        if (!self) return;
        auto& controller = **self;
        if (!controller.setup_.fields().busy) controller.setup_.retryConnection();
        if (auto live = weakModel.lock(); live && !live->storagePaused()) live->refreshEvents().request(true);
      });
    };
  }
  record.activityProblem = model->activityProblem.get();
  record.retryActivity = [weakModel] {
    if (auto live = weakModel.lock()) live->saveActivity();
  };
  record.offline = offline_;
  for (const auto& [id, file] : model->currentFiles()) {
    if (file.admitted) record.admittedShare.emplace(id, *file.admitted);
  }
  record.addStorage = actions_.addStorage;
  record.unconfirmed = model->unconfirmed.get();
  record.locale = environment_.locale;
  return record;
}

std::vector<RiduveMenuItem> RiduveStatusController::menuItems() {
  const auto finishSetup = RiduveMenuItem::action(str(text::kFinishSetup), str(symbol::kChecklist), actions_.openSetup);
  const auto& fields = setup_.fields();
  std::vector<RiduveMenuSection> sections;
  if (const auto model = model_.lock()) {
    sections = connectedMenu(model).sections();
    if (setup_.needsFinderConnection()) sections.push_back({finishSetup});
  } else if (!offline_ || fields.state == State::signedOut || fields.state == State::providerDisabled) {
    if (fields.busy) {
      sections.push_back({RiduveMenuItem::info(str(text::kConnecting), std::nullopt, std::nullopt, Colour::label)});
    } else if (fields.state == State::signedOut) {
      sections.push_back({RiduveMenuItem::info(str(text::kSignedOut), std::nullopt, std::nullopt, Colour::label),
                          RiduveMenuItem::action(str(text::kSignIn), str(symbol::kKey), actions_.openSetup)});
    } else {
      sections.push_back(setupItems(finishSetup));
    }
  } else {
    sections.push_back({RiduveMenuItem::info(str(text::kOffline), std::nullopt, str(text::kOfflineSetup), Colour::red)});
  }
  RiduveMenuSection last;
  if (hasModel() || setup_.canSignOut()) {
    last.push_back(RiduveMenuItem::action(str(text::kSettings), str(symbol::kGearShape), actions_.openSettings,
                                          str(text::kSettingsKey)));
  }
  last.push_back(RiduveMenuItem::action(str(text::kQuit), str(symbol::kPower), actions_.quit, str(text::kQuitKey)));
  sections.push_back(std::move(last));
  return joinSections(std::move(sections));
}

// Picks one headline, then shares the retry, recover and sign-out items between the cases that
// fall through. The unfinished cases return early with only the finish-setup item after their
// text, so they offer no retry.
std::vector<RiduveMenuItem> RiduveStatusController::setupItems(const RiduveMenuItem& finishSetup) {
  const auto& fields = setup_.fields();
  const auto notice = setup_.setupNotice();
  const auto progress = fields.presentationProgress;
  using NoticeAction = RiduveStorageNotice::Action;
  std::vector<RiduveMenuItem> items;
  const bool offersSignOut =
      notice && std::find(notice->actions.begin(), notice->actions.end(), NoticeAction::signOut) != notice->actions.end();
  if (offersSignOut) {
    items.push_back(RiduveMenuItem::info(str(text::kAccountNeedsAttention), std::nullopt, str(text::kChangesStay),
                                         Colour::red));
  } else {
    const bool unfinished = progress == RiduveSetupProgress::unfinished ||
                            progress == RiduveSetupProgress::newAccount || setup_.needsFinderConnection() ||
                            setup_.canDiscardRecovery();
    if (fields.state == State::providerDisabled) {
      items.push_back(RiduveMenuItem::info(str(text::kProviderOff), std::nullopt, str(text::kProviderOffSubtitle),
                                           Colour::red));
      items.push_back(RiduveMenuItem::action(str(text::kOpenExtensions), str(symbol::kGear),
                                             environment_.enableProvider ? environment_.enableProvider : Action([] {})));
      if (unfinished) {
        items.push_back(finishSetup);
        return items;
      }
    } else if (unfinished) {
      std::optional<std::string> subtitle;
      if (setup_.needsFinderConnection()) subtitle = str(text::kAccountSaved);
      items.push_back(RiduveMenuItem::info(str(text::kSetupUnfinished), std::nullopt, subtitle, Colour::orange));
      items.push_back(finishSetup);
      return items;
    } else if (notice && notice->kind == RiduveStorageNotice::Kind::connection) {
      items.push_back(RiduveMenuItem::info(str(text::kCantConnect), std::nullopt, str(text::kChangesStay), Colour::red));
    } else {
      items.push_back(RiduveMenuItem::info(str(text::kSetupNeedsAttention), std::nullopt, std::nullopt, Colour::orange));
    }
  }
  items.push_back(RiduveMenuItem::action(str(text::kTryAgain), str(symbol::kRefresh), guarded([](auto& controller) {
    controller.setup_.retryConnection();
  })));
  // A connection notice hides recovery even when the setup model allows it.
  if (setup_.canRecoverAccount() && !(notice && notice->kind == RiduveStorageNotice::Kind::connection)) {
    items.push_back(RiduveMenuItem::action(str(text::kRecoverAccount), str(symbol::kKey), recoverAction()));
  }
  if (setup_.canSignOut()) {
    items.push_back(RiduveMenuItem::action(str(text::kSignOut), str(symbol::kSignOut), actions_.signOut));
  }
  // The sign-out case skips the unfinished branch, so a pending Finder connection is offered here,
  // at the end.
  if (offersSignOut && setup_.needsFinderConnection()) items.push_back(finishSetup);
  return items;
}

std::function<void()> RiduveStatusController::recoverAction() {
  return guarded([](RiduveStatusController& controller) {
    // Recovery may have become impossible since the item was built.
    if (!controller.setup_.canRecoverAccount()) return;
    controller.setup_.beginRecovery();
    // The setup window opens only if `beginRecovery` has left the state at `recoveryRequired`.
    if (controller.setup_.fields().state == State::recoveryRequired) controller.actions_.openSetup();
  });
}

void RiduveStatusController::updateOpenMenu() { menu_.apply(menuItems()); }

void RiduveStatusController::menuNeedsUpdate() { menu_.replace(menuItems()); }

void RiduveStatusController::menuWillOpen() {
  open_ = true;
  if (auto model = model_.lock(); model && !model->storagePaused()) model->refreshEvents().request(true);
  schedulePoll();
}

void RiduveStatusController::schedulePoll() {
  later(progressPoll_, kPollInterval, guarded([](RiduveStatusController& controller) { controller.poll(); }));
}

void RiduveStatusController::poll() {
  // A poll posted just before the menu closed still arrives here; returning before rescheduling
  // ends the chain.
  if (!open_) return;
  // Rescheduled before the model is looked at, so polling goes on without a model and picks up one
  // attached while the menu is open.
  schedulePoll();
  const auto model = model_.lock();
  if (!model) return;
  const auto recent = model->activity->recent();
  const bool pending = std::any_of(recent.begin(), recent.end(),
                                   [](const RiduveActivity& entry) { return entry.kind == RiduveActivity::Kind::pending; });
  if (pending && !model->storagePaused()) model->refreshEvents().request(false);
}

void RiduveStatusController::menuDidClose() {
  progressPoll_.cancel();
  open_ = false;
}

void RiduveStatusController::openMenu() {
  // `open_` is not set here; it changes when the popup reports `menuWillOpen`.
  if (open_ || !environment_.clickItem) return;
  environment_.clickItem();
}

void RiduveStatusController::networkChanged(bool satisfied) {
  // Ignores repeats: while online, `offline_` is false and a satisfied network gives `!true`, also
  // false, so nothing runs.
  if (offline_ == !satisfied) return;
  offline_ = !satisfied;
  // Coming back online refreshes a live model unless storage is paused. Without a model, only a
  // connection notice leads to a retry, which is posted and so runs after `changed` below.
  if (satisfied) {
    if (auto model = model_.lock()) {
      if (!model->storagePaused()) model->refreshEvents().request(true);
    } else if (const auto notice = setup_.setupNotice(); notice && notice->kind == RiduveStorageNotice::Kind::connection) {
      mainActor::post(guarded([](RiduveStatusController& controller) { controller.setup_.retryConnection(); }));
    }
  }
  changed(true);
}

}  // namespace riduve
