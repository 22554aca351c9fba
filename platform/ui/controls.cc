#include "platform/ui/controls.h"

#include <QPushButton>

#include "platform/ui/assets.h"

namespace riduve::ui {

void makeProminent(QPushButton& button) {
  // A style sheet, because styles draw a palette's button colour as a
  // gradient or not at all.
  button.setStyleSheet(QStringLiteral("QPushButton { background-color: %1; color: white; border: none;"
                                      " border-radius: 6px; padding: 4px 14px; }")
                           .arg(assetColour("AccentColor").name()));
  button.setDefault(true);
}

}  // namespace riduve::ui
