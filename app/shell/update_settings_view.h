// The "Updates" section of the settings window: the framework's two
// automatic settings, the version row with the check button; or, in a
// build without updates, only the text that says so. Main actor only; the
// updater must outlive the view.
#pragma once

#include <vector>

#include <QGroupBox>

#include "platform/runtime/observable.h"

class QCheckBox;
class QPushButton;

namespace riduve {

class RiduveUpdater;

class RiduveUpdateSettings : public QGroupBox {
 public:
  explicit RiduveUpdateSettings(RiduveUpdater& updates, QWidget* parent = nullptr);

  // Null in a build without updates.
  QCheckBox* automaticallyChecks() const { return automaticallyChecks_; }
  QCheckBox* automaticallyDownloads() const { return automaticallyDownloads_; }
  QPushButton* checkButton() const { return checkButton_; }

 private:
  void refresh();

  RiduveUpdater& updates_;
  QCheckBox* automaticallyChecks_ = nullptr;
  QCheckBox* automaticallyDownloads_ = nullptr;
  QPushButton* checkButton_ = nullptr;
  std::vector<Observation> changes_;
};

}  // namespace riduve
