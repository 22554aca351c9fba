// The setup window's sidebar: the product header, one row per step of the
// current flow with its marker, and the local-service caption. Also the
// busy screen's headline, which depends on the same model values. Main
// actor only.
#pragma once

#include <vector>

#include <QString>
#include <QWidget>

#include "app/onboarding/setup_fields.h"

class QVBoxLayout;

namespace riduve {

// How a step row is drawn.
struct SetupStepRow {
  RiduveSetupStep step;
  int number;  // 1-based
  bool current;
  bool completed;
  friend bool operator==(const SetupStepRow&, const SetupStepRow&) = default;
};

// The rows for `steps` with `current` as the model's step: a row is
// completed when it lies before the current step's position and the
// progress is known; a current step outside the list marks no row current
// and none completed.
std::vector<SetupStepRow> setupStepRows(const std::vector<RiduveSetupStep>& steps, RiduveSetupStep current,
                                        RiduveSetupProgress progress);

QString setupStepTitle(RiduveSetupStep step);
// "Save phrase, current step", "Welcome, completed", "Verify phrase, step 3".
QString setupStepAccessibleLabel(const SetupStepRow& row);

// The busy screen's headline for `state` (creating or finalizing) and the
// connection stage.
QString setupBusyHeadline(NativeSetupState state, RiduveSetupConnectionStage stage);

class SetupSidebarView : public QWidget {
 public:
  explicit SetupSidebarView(bool usesLocalService, QWidget* parent = nullptr);

  // Rows are made again only when one of them changes, and are visible at
  // once: a picture taken right after a redraw shows the list.
  void draw(const std::vector<RiduveSetupStep>& steps, RiduveSetupStep current, RiduveSetupProgress progress);

  // The step rows in order.
  std::vector<QWidget*> rows() const { return rows_; }

 private:
  QVBoxLayout* list_;
  std::vector<QWidget*> rows_;
  std::vector<SetupStepRow> shown_;
};

}  // namespace riduve
