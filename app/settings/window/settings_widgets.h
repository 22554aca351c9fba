// Pieces the settings window's sections share: a labelled row, the problem
// panel of the storage sections, the announcement of a problem, and the
// warning colour. Main actor only.
#pragma once

#include <string_view>

#include <QColor>
#include <QString>
#include <QWidget>

#include "app/settings/settings_problem.h"

class QGroupBox;
class QLabel;
class QPushButton;

namespace riduve {

class RiduvePanelNotice;

// A row with a title (and, when not empty, a secondary line under it) on
// the leading side and `content` on the trailing side; the secondary line's
// label is returned through `descriptionLabel` when asked.
QWidget* labelledRow(const QString& title, const QString& description, QWidget* content, QWidget* parent,
                     QLabel** descriptionLabel = nullptr);
// A row of a title and a plain value text; the value label is returned
// through `value` when asked.
QWidget* valueRow(const QString& title, const QString& value, QWidget* parent, QLabel** valueLabel = nullptr);

// A push button showing `title` as it is, named by it.
QPushButton* textButton(std::string_view title, QWidget* parent = nullptr);

// The warning colour of notices (the system's orange).
QColor warningColour();

// The problem of a storage section: the triangle in orange, no actions,
// one accessible element named by the title and the explanation.
RiduvePanelNotice* problemPanel(const RiduveProblem& problem, QWidget* parent);

// Tells assistive technologies "<title>. <explanation>". This desktop's
// toolkit has no announcement call, so it is written to the log only.
void announceProblem(const RiduveProblem& problem);

// Sets `widget`'s accessible name to `name` (its visible text).
template <class W>
W* named(W* widget, const QString& name) {
  widget->setAccessibleName(name);
  return widget;
}

}  // namespace riduve
