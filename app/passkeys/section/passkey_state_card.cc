/*
 * Builds a card from one style, headline and detail: a marker on the left and two wrapped labels
 * beside it. The style alone picks the marker, which is a spinner for progress or else a symbol
 * whose text and colour come from two helpers. All of this happens in the constructor, which also
 * keeps a copy of the card, so a different state needs a new widget.
 */
#include "app/passkeys/section/passkey_state_card.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "app/shell/shared_views.h"
#include "platform/ui/assets.h"
#include "platform/ui/plain_text.h"

namespace riduve {
namespace {

QColor styleColour(NativePasskeyCard::Style style) {
  switch (style) {
    case NativePasskeyCard::Style::progress:
      return ui::assetColour(ui::asset::kAccentTextColor);
    case NativePasskeyCard::Style::success:
      return ui::assetColour(ui::asset::kSuccessColor);
    case NativePasskeyCard::Style::failure:
      return ui::assetColour(ui::asset::kErrorColor);
    case NativePasskeyCard::Style::quiet:
      break;
  }
  // An invalid colour stands for quiet; the constructor tests for it and leaves the label's
  // palette as it is.
  return {};
}

QString styleMark(NativePasskeyCard::Style style) {
  switch (style) {
    case NativePasskeyCard::Style::success:
      return QStringLiteral("✓");
    case NativePasskeyCard::Style::failure:
      return QStringLiteral("!");
    case NativePasskeyCard::Style::quiet:
      return QStringLiteral("i");
    case NativePasskeyCard::Style::progress:
      break;
  }
  // Progress has no symbol: the constructor takes the spinner branch for it and does not ask.
  return {};
}

}  // namespace

PasskeyStateCard::PasskeyStateCard(const NativePasskeyCard& card, QWidget* parent)
    : QFrame(parent), card_(card), headline_(new QLabel), detail_(new QLabel) {
  setFrameShape(QFrame::StyledPanel);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 16, 16, 16);
  row->setSpacing(12);
  if (card.style == NativePasskeyCard::Style::progress) {
    auto* spinner = new RiduveBusySpinner(true);
    row->addWidget(spinner, 0, Qt::AlignTop);
  } else {
    auto* mark = new QLabel(styleMark(card.style));
    mark->setAccessibleName(QString());
    QFont font = mark->font();
    font.setBold(true);
    // Scaled from the label's own font, so 10 points become 14.
    font.setPointSizeF(font.pointSizeF() * 1.4);
    mark->setFont(font);
    if (const QColor colour = styleColour(card.style); colour.isValid()) {
      QPalette palette = mark->palette();
      palette.setColor(QPalette::WindowText, colour);
      mark->setPalette(palette);
    }
    row->addWidget(mark, 0, Qt::AlignTop);
  }
  auto* texts = new QVBoxLayout;
  texts->setSpacing(4);
  ui::setPlainText(*headline_, ui::text(card.headline));
  QFont bold = headline_->font();
  bold.setBold(true);
  headline_->setFont(bold);
  headline_->setWordWrap(true);
  ui::setPlainText(*detail_, ui::text(card.detail));
  detail_->setWordWrap(true);
  texts->addWidget(headline_);
  texts->addWidget(detail_);
  // The stretch of 1 gives the texts the spare width, while the marker keeps its own.
  row->addLayout(texts, 1);
  setAccessibleName(ui::text(card.headline));
}

}  // namespace riduve
