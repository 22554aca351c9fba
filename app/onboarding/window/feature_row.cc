/*
 * Builds a row from a top-aligned symbol and, beside it, a wrapping heading over a secondary text,
 * which together take the remaining width.
 */
#include "app/onboarding/window/feature_row.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "app/shell/shared_views.h"
#include "platform/ui/assets.h"
#include "platform/ui/plain_text.h"

namespace riduve {

QWidget* featureRow(std::string_view symbol, std::string_view title, std::string_view detail, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(12);
  auto* icon = new QLabel(row);
  // Two pixels wider than the 20 asked for the symbol, and fixed, so the titles of rows placed
  // under each other line up even when a row has no symbol.
  icon->setFixedWidth(22);
  icon->setPixmap(ui::symbolPixmap(symbol, ui::assetColour(ui::asset::kAccentTextColor), 20, row->devicePixelRatioF()));
  line->addWidget(icon, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(3);
  auto* heading = new QLabel(row);
  ui::setPlainText(*heading, ui::text(title));
  heading->setWordWrap(true);
  QFont semibold = styledFont(row->font(), TextStyle::callout);
  semibold.setWeight(QFont::DemiBold);
  heading->setFont(semibold);
  texts->addWidget(heading);
  texts->addWidget(secondaryText(ui::text(detail), TextStyle::callout, row));
  line->addLayout(texts, 1);
  return row;
}

}  // namespace riduve
