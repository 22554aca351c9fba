// The status item on a Linux desktop: a tray icon showing the controller's
// badge, and the status popup it opens. Where the desktop has no tray (a
// bare X server, the offscreen platform), there is no icon and the popup
// is an ordinary window that launch and reopen show. Main actor, after the
// QApplication exists.
#pragma once

#include <memory>

#include <QObject>

#include "app/status/menu/status_controller.h"
#include "app/status/tray/menu_icon.h"
#include "app/status/tray/status_popup.h"

class QSystemTrayIcon;

namespace riduve {

// Whether the desktop asks for less motion: GSettings'
// org.gnome.desktop.interface enable-animations turned off. Absent schema
// or key: animations stay on.
bool desktopReducesMotion();

class RiduveStatusItem final : public RiduveIconTarget {
 public:
  struct Options {
    bool isDevelopment = false;
    Clock* clock = nullptr;  // the icon's animations; null: the system's
    bool useTray = true;     // false: no tray even where there is one
    // false: the computer counts as online whatever the desktop reports
    // (pictures and tests, which must not depend on the machine's network).
    bool followNetwork = true;
  };

  explicit RiduveStatusItem(Options options);
  ~RiduveStatusItem() override;

  // What the controller needs of the item: the badge's icon and the click
  // that opens the popup.
  void configure(RiduveStatusController::Environment& environment);
  // Makes the popup for `controller` (which outlives the item), and tells
  // it of the network's reachability where the desktop reports it and the
  // options ask for it (elsewhere the computer counts as online).
  void connect(RiduveStatusController& controller);

  bool hasTray() const { return tray_ != nullptr; }
  RiduveStatusPopup* popup() { return popup_.get(); }
  RiduveMenuIcon* icon() { return icon_.get(); }
  // Opens the popup: beside the tray icon, or as a window without one.
  void showPopup();

  // RiduveIconTarget.
  void setImage(const QImage& image) override;
  void setToolTip(const QString& text) override;
  const QImage& image() const { return image_; }
  const QString& toolTip() const { return toolTip_; }

 private:
  Options options_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  std::unique_ptr<RiduveMenuIcon> icon_;
  std::unique_ptr<RiduveStatusPopup> popup_;
  std::unique_ptr<QObject> network_;  // the reachability connection
  void* motionSettings_ = nullptr;      // GSettings of the animations key, when present
  QImage image_;
  QString toolTip_;
};

}  // namespace riduve
