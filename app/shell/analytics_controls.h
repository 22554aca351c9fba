// The one view through which the user turns usage-data sharing on or off:
// a toggle bound to the sharing preference file, what is shared, and why
// the toggle cannot be used (a development build, no shared preference, a
// failed save). Compact inside the setup window, full in the settings
// window's "Usage data" section. The file is the truth: every reload reads
// it again. Main actor only.
#pragma once

#include <functional>
#include <optional>

#include <QWidget>

#include "platform/runtime/observable.h"
#include "shared/foundation/analytics.h"

class QCheckBox;
class QLabel;

namespace riduve {

class RiduvePanelNotice;

class RiduveAnalyticsControls : public QWidget {
 public:
  // `attentionChanged` is told after every reload whether the controls need
  // the user's attention (may be empty). `recorder` (may be null) gets its
  // client's disabled flag brought in line at each reload.
  RiduveAnalyticsControls(bool compact, std::optional<RiduveAnalyticsPreference> preference, bool productionBuild,
                          std::function<void(bool)> attentionChanged, RiduveAnalyticsRecorder* recorder = nullptr,
                          QWidget* parent = nullptr);

  // Reads the file into the toggle, updates the client, reports attention.
  void reload();
  // The toggle's setter: saves the new value, then reloads.
  void save(bool enabled);

  bool enabled() const { return enabled_; }
  const std::optional<QString>& message() const { return message_; }
  QCheckBox& toggle() { return *toggle_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void layOut();

  bool compact_;
  std::optional<RiduveAnalyticsPreference> preference_;
  bool productionBuild_;
  std::function<void(bool)> attentionChanged_;
  RiduveAnalyticsRecorder* recorder_;
  bool enabled_ = false;
  std::optional<QString> message_;
  QCheckBox* toggle_;
  QLabel* messageLabel_;
  RiduvePanelNotice* saveFailedNotice_ = nullptr;
  Observation preferenceChanged_;
};

}  // namespace riduve
