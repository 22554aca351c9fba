// The status menu on the desktop: a popup beside the tray icon (or, where
// the desktop has no tray, an ordinary window) holding one row widget per
// item of the controller's menu. A new item list that only moves progress
// patches the rows in place; any other change rebuilds them. Up and Down
// move the highlight over the rows that can be chosen, Return chooses,
// Escape closes; other keys pass on. Choosing a row closes the popup
// first, then runs the item. Main actor.
#pragma once

#include <vector>

#include <QFrame>

#include "app/status/menu/status_controller.h"
#include "app/status/tray/menu_rows.h"

class QVBoxLayout;

namespace riduve {

class RiduveStatusPopup final : public QFrame {
 public:
  // `controller` outlives the popup. As a window it stays open after a
  // choice and closes like any window.
  RiduveStatusPopup(RiduveStatusController& controller, bool asWindow);
  ~RiduveStatusPopup() override;

  // Rebuilds the items and shows the popup at `position` (its top left;
  // none: where the window system puts it), unless it is shown.
  void open(std::optional<QPoint> position = std::nullopt);
  void close();

  const std::vector<RiduveMenuRow*>& rows() const { return rows_; }
  // The controller whose menu the popup shows (and whose badge the icon
  // shows).
  const RiduveStatusController& controller() const { return controller_; }
  // The highlighted row's index, or -1.
  int highlightedIndex() const { return highlighted_; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void rebuild();
  void patched(std::size_t index);
  void highlight(int index);
  void moveHighlight(int step);
  void choose(std::size_t index);

  RiduveStatusController& controller_;
  bool asWindow_;
  QVBoxLayout* layout_;
  std::vector<RiduveMenuRow*> rows_;
  int highlighted_ = -1;
  bool shown_ = false;
  Observation replaced_;
  Observation patched_;
};

}  // namespace riduve
