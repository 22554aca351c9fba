#include "platform/ui/controls.h"

#include <QPushButton>

#include "platform/ui/assets.h"

namespace riduve::ui {

void discard(QWidget* widget) {
  if (!widget) return;
  widget->hide();
  widget->deleteLater();
}

void makeProminent(QPushButton& button) {
  // A style sheet, because styles draw a palette's button colour as a
  // gradient or not at all.
  // Disabled, it keeps its place and shape but fades, as other buttons do.
  const QColor accent = assetColour("AccentColor");
  button.setStyleSheet(QStringLiteral("QPushButton { background-color: %1; color: white; border: none;"
                                      " border-radius: 6px; padding: 4px 14px; }"
                                      " QPushButton:disabled { background-color: rgba(%2, %3, %4, 40%);"
                                      " color: rgba(255, 255, 255, 80%); }")
                           .arg(accent.name())
                           .arg(accent.red())
                           .arg(accent.green())
                           .arg(accent.blue()));
  button.setDefault(true);
}

}  // namespace riduve::ui
