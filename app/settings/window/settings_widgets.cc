/*
 * Builds the small pieces settings pages are put together from: rows with a title on the left and
 * a control on the right, text buttons and the panel that shows a problem. valueRow goes through
 * labelledRow, so both share one layout. The widgets returned belong to the given parent, or to
 * the caller when it is null.
 */
#include "app/settings/window/settings_widgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/shell/shared_views.h"
#include "platform/log/log.h"
#include "platform/ui/assets.h"
#include "platform/ui/plain_text.h"

namespace riduve {

QWidget* labelledRow(const QString& title, const QString& description, QWidget* content, QWidget* parent,
                     QLabel** descriptionLabel) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 4, 0, 4);
  auto* label = new QVBoxLayout;
  label->setSpacing(2);
  auto* titleLabel = new QLabel(row);
  ui::setPlainText(*titleLabel, title);
  titleLabel->setWordWrap(true);
  label->addWidget(titleLabel);
  // Passing `descriptionLabel` creates the label even for an empty description, so the caller can
  // fill it in later.
  if (!description.isEmpty() || descriptionLabel != nullptr) {
    QLabel* secondary = secondaryText(description, TextStyle::subheadline, row);
    label->addWidget(secondary);
    if (descriptionLabel != nullptr) *descriptionLabel = secondary;
  }
  layout->addLayout(label, 1);
  if (content != nullptr) {
    // The row takes ownership of `content`, whatever its parent was.
    content->setParent(row);
    layout->addWidget(content, 0, Qt::AlignRight | Qt::AlignVCenter);
  }
  return row;
}

QWidget* valueRow(const QString& title, const QString& value, QWidget* parent, QLabel** valueLabel) {
  // Needs no parent here, as labelledRow moves it into the row.
  auto* label = new QLabel;
  ui::setPlainText(*label, value);
  label->setAccessibleName(title);
  if (valueLabel != nullptr) *valueLabel = label;
  return labelledRow(title, QString(), label, parent);
}

QPushButton* textButton(std::string_view title, QWidget* parent) {
  // Qt reads "&" in button text as a shortcut marker, so the shown title goes through menuText
  // while the accessible name takes it unchanged.
  auto* made = new QPushButton(ui::menuText(ui::text(title)), parent);
  made->setAccessibleName(ui::text(title));
  return made;
}

QColor warningColour() { return QColor(255, 149, 0); }

RiduvePanelNotice* problemPanel(const RiduveProblem& problem, QWidget* parent) {
  auto* panel = new RiduvePanelNotice(ui::text(problem.title), ui::text(problem.explanation), ui::symbol::kWarning,
                                      warningColour(), parent);
  panel->setAccessibleName(ui::text(problem.title) + QStringLiteral(". ") + ui::text(problem.explanation));
  return panel;
}

// Only writes the title and explanation to the log; the logger is created on the first call and
// reused.
void announceProblem(const RiduveProblem& problem) {
  static const Logger log("app.riduve.Riduve", "settings");
  log.info("accessibility announcement: %s. %s", problem.title.c_str(), problem.explanation.c_str());
}

}  // namespace riduve
