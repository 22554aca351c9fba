#include "app/status/dialog/sidebar_agent_dialog.h"

#include <QCheckBox>
#include <QLabel>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <exception>

#include "app/status/finder_sidebar.h"
#include "app/status/status_strings.h"
#include "platform/ui/plain_text.h"

namespace riduve {

namespace text = strings::status::agent;

RiduveSidebarAgentDialog::RiduveSidebarAgentDialog(Configuration configuration, QWidget* parent)
    : QDialog(parent), configuration_(std::move(configuration)) {
  setWindowTitle(ui::text(text::kTitle));
  auto* stack = new QVBoxLayout(this);
  switch_ = new QCheckBox(ui::menuText(ui::text(text::kSwitch)), this);
  switch_->setChecked(sidebarAgentEnabled(configuration_.entryName));
  stack->addWidget(switch_);
  problem_ = new QLabel(this);
  ui::setPlainText(*problem_, ui::text(text::kFailed));
  problem_->setWordWrap(true);
  problem_->hide();
  stack->addWidget(problem_);
  QObject::connect(switch_, &QCheckBox::toggled, this, [this](bool enabled) { apply(enabled); });
}

void RiduveSidebarAgentDialog::apply(bool enabled) {
  try {
    setSidebarAgentEnabled(configuration_.entryName, configuration_.entryText, enabled);
  } catch (const std::exception&) {
    // The switch goes back to what is in force.
    const QSignalBlocker quiet(switch_);
    switch_->setChecked(sidebarAgentEnabled(configuration_.entryName));
    problem_->show();
    return;
  }
  problem_->hide();
  if (configuration_.runHelper) configuration_.runHelper(enabled);
}

}  // namespace riduve
