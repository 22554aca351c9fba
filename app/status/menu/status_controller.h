// The status item's controller: which menu the user sees (connected, setup
// unfinished, connecting, signed out, offline, provider disabled, the
// attention states), the badge of the icon, the one-second poll while the
// menu is open, and whether the computer is offline. The application makes
// exactly one, hands it the setup model and its actions, and attaches and
// detaches the storage model as the account connects and disconnects.
//
// Main actor. The platform's part (the tray icon, the popup that shows
// `menu()`, the network watch) reports to it: menuWillOpen/menuDidClose
// around the popup, menuNeedsUpdate before it shows, networkChanged on each
// change of the network.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/onboarding/account_setup.h"
#include "app/status/menu/connected_menu.h"
#include "app/status/menu/menu_badge.h"
#include "app/status/menu/menu_item.h"
#include "app/status/storage_model.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/observable.h"

namespace riduve {

// What the controller reads of the account setup model and asks of it.
class RiduveStatusSetup {
 public:
  virtual ~RiduveStatusSetup() = default;
  virtual const AccountSetupFields& fields() const = 0;
  virtual bool canSignOut() const = 0;
  virtual bool canRecoverAccount() const = 0;
  virtual bool canDiscardRecovery() const = 0;
  virtual bool needsFinderConnection() const = 0;
  virtual std::optional<RiduveStorageNotice> setupNotice() const = 0;
  virtual void retryConnection() = 0;
  virtual void beginRecovery() = 0;
  // Called after each change of the model.
  virtual Observation observeChanges(std::function<void()> changed) = 0;
};

// The application's setup model seen as above. `setup` outlives it.
class AccountSetupStatus final : public RiduveStatusSetup {
 public:
  explicit AccountSetupStatus(AccountSetup& setup) : setup_(setup) {}
  const AccountSetupFields& fields() const override { return setup_.fields(); }
  bool canSignOut() const override { return setup_.canSignOut(); }
  bool canRecoverAccount() const override { return setup_.canRecoverAccount(); }
  bool canDiscardRecovery() const override { return setup_.canDiscardRecovery(); }
  bool needsFinderConnection() const override { return setup_.needsFinderConnection(); }
  std::optional<RiduveStorageNotice> setupNotice() const override { return setup_.setupNotice(); }
  void retryConnection() override { setup_.retryConnection(); }
  void beginRecovery() override { setup_.beginRecovery(); }
  Observation observeChanges(std::function<void()> changed) override {
    return setup_.observeChanges(std::move(changed));
  }

 private:
  AccountSetup& setup_;
};

class RiduveStatusController {
 public:
  using Action = std::function<void()>;

  struct Actions {
    Action openSetup;     // shows the setup window
    Action openSettings;  // shows the settings window
    Action openFinder;    // opens the volume in the file manager
    Action addStorage;    // the settings window's storage page, to add storage
    Action quit;          // asks the application to quit
    Action signOut;       // starts signing out
  };

  struct Environment {
    Clock* clock = nullptr;  // the poll's and the debounces' clock; null: the system's
    // The icon: shows each badge (none: there is no icon).
    std::function<void(RiduveMenuBadge)> showBadge;
    // Opens the menu as a click on the status item does (none: no item).
    Action clickItem;
    // Shows where the file system is switched on.
    Action enableProvider;
    // Dates and sizes in the menu; the user's by default.
    RiduveTextLocale locale;
  };

  static constexpr std::chrono::milliseconds kDebounce{30};
  static constexpr std::chrono::seconds kPollInterval{1};

  // Sets the badge before anything else shows. `setup` outlives the
  // controller.
  RiduveStatusController(RiduveStatusSetup& setup, Actions actions, Environment environment);
  ~RiduveStatusController();
  RiduveStatusController(const RiduveStatusController&) = delete;
  RiduveStatusController& operator=(const RiduveStatusController&) = delete;

  // Keeps `model` weakly and follows its changes (debounced), its transfers
  // and its refresh runner (debounced, badge only); attaching again replaces
  // the subscriptions.
  void attach(const std::shared_ptr<StorageModel>& model);
  void detachModel();
  bool hasModel() const { return !model_.expired(); }

  // Recomputes the badge and shows it; the menu is not touched.
  void refresh();
  RiduveMenuBadge badge() const { return badge_; }

  // The status menu's items for the current state.
  std::vector<RiduveMenuItem> menuItems();
  RiduveMenu& menu() { return menu_; }

  // The popup's reports.
  void menuNeedsUpdate();
  void menuWillOpen();
  void menuDidClose();
  bool isOpen() const { return open_; }
  // Opens the menu unless it is open or there is no status item.
  void openMenu();

  void networkChanged(bool satisfied);
  bool offline() const { return offline_; }

 private:
  std::vector<RiduveMenuItem> setupItems(const RiduveMenuItem& finishSetup);
  RiduveConnectedMenu connectedMenu(const std::shared_ptr<StorageModel>& model);
  // Begins a recovery when it is still possible, then shows the setup.
  std::function<void()> recoverAction();
  void updateOpenMenu();
  void changed(bool rebuildMenu);
  // Runs `job` on the main actor `delay` from now, replacing what `slot`
  // held.
  void later(Timer& slot, Duration delay, std::function<void()> job);
  void schedulePoll();
  void poll();
  std::function<void()> guarded(std::function<void(RiduveStatusController&)> job);

  RiduveStatusSetup& setup_;
  Actions actions_;
  Environment environment_;
  Clock& clock_;
  RiduveMenu menu_;
  std::weak_ptr<StorageModel> model_;
  Observation setupObservation_;
  Observation modelObservation_;
  Observation transferObservation_;
  Observation refreshObservation_;
  Timer modelDebounce_;
  Timer refreshDebounce_;
  Timer progressPoll_;
  bool open_ = false;
  bool offline_ = false;
  RiduveMenuBadge badge_ = RiduveMenuBadge::idle;
  // Jobs posted or scheduled hold this weakly: gone means the controller is.
  std::shared_ptr<RiduveStatusController*> self_;
};

}  // namespace riduve
