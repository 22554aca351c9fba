// Control styles the windows share.
#pragma once

class QPushButton;

namespace riduve::ui {

// Makes `button` the prominent one of its window: filled with
// "AccentColor", white text, the default button. Call again after the
// palette's scheme changes.
void makeProminent(QPushButton& button);

}  // namespace riduve::ui
