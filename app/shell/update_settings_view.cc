/*
 * Builds the settings section for updates and keeps it in step with the updater. Clicks go to the
 * updater's setters, the updater's published fields change, and each change brings the controls up
 * to date through refresh(). Without a framework controller only a text is shown, and neither
 * controls nor observations are made.
 */
#include "app/shell/update_settings_view.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/shell/app_version.h"
#include "app/shell/shared_views.h"
#include "app/shell/shell_strings.h"
#include "app/shell/updater.h"
#include "platform/ui/assets.h"
#include "platform/ui/plain_text.h"

namespace riduve {
namespace {

namespace text = strings::shell;

QCheckBox* accentToggle(std::string_view title, QWidget* parent) {
  auto* toggle = new QCheckBox(ui::menuText(ui::text(title)), parent);
  // The palette is a copy, so the new highlight colour takes effect only once it is set back on
  // the toggle.
  QPalette tint = toggle->palette();
  tint.setColor(QPalette::Highlight, ui::assetColour(ui::asset::kAccentColor));
  toggle->setPalette(tint);
  return toggle;
}

}  // namespace

RiduveUpdateSettings::RiduveUpdateSettings(RiduveUpdater& updates, QWidget* parent)
    : QGroupBox(ui::text(text::kUpdatesSection), parent), updates_(updates) {
  auto* stack = new QVBoxLayout(this);
  stack->setSpacing(8);
  if (updates_.controller() == nullptr) {
    stack->addWidget(secondaryText(ui::text(text::kUpdatesUnavailable), TextStyle::body, this));
    // The control pointers stay null here. That is sound because refresh(), which uses them
    // unchecked, is reached only through the code below.
    return;
  }
  automaticallyChecks_ = accentToggle(text::kAutomaticallyCheck, this);
  automaticallyDownloads_ = accentToggle(text::kAutomaticallyDownload, this);
  stack->addWidget(automaticallyChecks_);
  stack->addWidget(automaticallyDownloads_);
  // clicked is emitted for a click but not for setChecked(), so refresh() can set the boxes
  // without calling the updater's setters again.
  QObject::connect(automaticallyChecks_, &QCheckBox::clicked, this,
                   [this](bool checked) { updates_.setAutomaticallyChecks(checked); });
  QObject::connect(automaticallyDownloads_, &QCheckBox::clicked, this,
                   [this](bool checked) { updates_.setAutomaticallyDownloads(checked); });

  // The version row: title and explanation, the check button beside them.
  auto* row = new QHBoxLayout;
  auto* label = new QVBoxLayout;
  auto* version = new QLabel(this);
  ui::setPlainText(*version, ui::text(text::kVersionPrefix) + ui::text(riduveAppVersion()));
  label->addWidget(version);
  label->addWidget(secondaryText(ui::text(text::kInstallationWaits), TextStyle::caption, this));
  // The stretch of 1 gives the spare width to the text and leaves the button at its own size.
  row->addLayout(label, 1);
  checkButton_ = new QPushButton(ui::menuText(ui::text(text::kCheckForUpdatesButton)), this);
  QObject::connect(checkButton_, &QPushButton::clicked, this, [this] { updates_.requestCheck(); });
  row->addWidget(checkButton_, 0, Qt::AlignTop);
  stack->addLayout(row);

  // Every assignment of the updater's published fields redraws.
  for (Published<bool>* field :
       {&updates_.automaticallyChecks, &updates_.automaticallyDownloads, &updates_.canCheckForUpdates}) {
    // The returned observation is kept for the life of the view; the callback captures this view.
    changes_.push_back(field->observe([this](bool) { refresh(); }));
  }
  refresh();
}

void RiduveUpdateSettings::refresh() {
  automaticallyChecks_->setChecked(updates_.automaticallyChecks);
  automaticallyDownloads_->setChecked(updates_.automaticallyDownloads);
  // Automatic downloads depend on automatic checks: with checks off the box keeps its mark but
  // cannot be clicked.
  automaticallyDownloads_->setEnabled(updates_.automaticallyChecks);
  checkButton_->setEnabled(updates_.canCheckForUpdates);
}

}  // namespace riduve
