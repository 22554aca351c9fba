#include "platform/ui/plain_text.h"

#include <QLabel>
#include <QMessageBox>

namespace riduve::ui {

QString text(std::string_view utf8) { return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())); }

void setPlainText(QLabel& label, const QString& text) {
  label.setTextFormat(Qt::PlainText);
  label.setText(text);
}

void makePlain(QMessageBox& box) {
  box.setTextFormat(Qt::PlainText);
  // The informative text's label is made when that text is set and does not
  // always follow the box's format.
  for (QLabel* label : box.findChildren<QLabel*>()) label->setTextFormat(Qt::PlainText);
}

QString menuText(const QString& text) {
  QString doubled = text;
  doubled.replace(QLatin1Char('&'), QLatin1String("&&"));
  return doubled;
}

void setPlainToolTip(QWidget& widget, const QString& text) {
  // A tool tip has no text format of its own: an escaped text inside an
  // explicit rich-text wrapper shows every character as typed.
  if (text.isEmpty()) {
    widget.setToolTip(text);
    return;
  }
  widget.setToolTip(QLatin1String("<qt style=\"white-space:pre-wrap\">") + text.toHtmlEscaped() +
                    QLatin1String("</qt>"));
}

}  // namespace riduve::ui
