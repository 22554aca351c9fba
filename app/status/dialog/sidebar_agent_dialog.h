// The one switch over the sidebar helper: on means its autostart entry is
// in force, and switching also starts or stops the running helper. Main
// actor only.
#pragma once

#include <functional>
#include <string>

#include <QDialog>

class QCheckBox;
class QLabel;

namespace riduve {

class RiduveSidebarAgentDialog : public QDialog {
 public:
  struct Configuration {
    std::string entryName;  // the desktop file's name, e.g. app.riduve.Riduve.finder.desktop
    std::string entryText;  // the entry written when switched on
    // Starts (true) or stops (false) the helper once its entry is written.
    std::function<void(bool)> runHelper;
  };

  explicit RiduveSidebarAgentDialog(Configuration configuration, QWidget* parent = nullptr);

  QCheckBox* agentSwitch() const { return switch_; }
  QLabel* problem() const { return problem_; }

 private:
  void apply(bool enabled);

  Configuration configuration_;
  QCheckBox* switch_ = nullptr;
  QLabel* problem_ = nullptr;
};

}  // namespace riduve
