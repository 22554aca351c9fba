// User data (names, paths, identifiers, error texts) always appears as plain
// text: Qt guesses rich text from a "<" in labels, message boxes and tool
// tips, and takes "&" in menu texts for a mnemonic. These helpers are the
// only way widget code hands such text to Qt.
#pragma once

#include <string_view>

#include <QString>

class QLabel;
class QMessageBox;
class QWidget;

namespace riduve::ui {

// UTF-8 text (a string table entry or user data) as a QString.
QString text(std::string_view utf8);

// Shows `text` in `label` as plain text, never as rich text.
void setPlainText(QLabel& label, const QString& text);

// Makes the text and informative text of `box` plain text; call it after
// setting them.
void makePlain(QMessageBox& box);

// A menu or button text showing `text` as it is: "&" doubled.
QString menuText(const QString& text);

// Sets `widget`'s tool tip to show `text` literally.
void setPlainToolTip(QWidget& widget, const QString& text);

}  // namespace riduve::ui
