// Control styles the windows share.
#pragma once

class QPushButton;
class QWidget;

namespace riduve::ui {

// Hides `widget` at once and deletes it once the events under way are
// handled; nothing for none.
void discard(QWidget* widget);

// Makes `button` the prominent one of its window: filled with
// "AccentColor", white text, the default button. Call again after the
// palette's scheme changes.
void makeProminent(QPushButton& button);

}  // namespace riduve::ui
