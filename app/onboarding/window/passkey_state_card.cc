/*
 * Draws a passkey operation's state as a card and, for the setup window, chooses the buttons under
 * it. SetupPasskeyCard::draw() builds a footer from the fields and the card's style, then hands it
 * to PasskeyStateCard::draw(), which shows the icon and texts and swaps the footer for the
 * previous one. Button clicks go to the callbacks in SetupPasskeyCard::Actions; the card itself
 * changes only at the next draw().
 */
#include "app/onboarding/window/passkey_state_card.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QStackedLayout>
#include <QVBoxLayout>

#include "app/onboarding/window/onboarding_strings.h"
#include "app/shell/shared_views.h"
#include "platform/ui/assets.h"
#include "platform/ui/controls.h"
#include "platform/ui/plain_text.h"

namespace riduve {
namespace {

namespace text = strings::onboarding;

constexpr int kIcon = 52;
constexpr int kSpinner = 32;  // a spinner of regular size
constexpr int kDetailWidth = 320;

// Quiet leaves the switch and takes the palette's placeholder colour. With no default label, a
// compiler that checks enum switches can point out a newly added style.
QColor styleColour(NativePasskeyCard::Style style, const QPalette& palette) {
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
  return palette.color(QPalette::PlaceholderText);
}

// The 52-point circle in the style's colour at 16 %, with a spinner for
// progress and the style's symbol otherwise.
class StyleIcon : public QWidget {
 public:
  explicit StyleIcon(QWidget* parent) : QWidget(parent), spinner_(new RiduveBusySpinner(false, this)) {
    setFixedSize(kIcon, kIcon);
    spinner_->setSide(kSpinner);
    // The spinner is in no layout, so it is centred by hand: (52 - 32) / 2 leaves 10 on each side.
    spinner_->move((kIcon - kSpinner) / 2, (kIcon - kSpinner) / 2);
  }

  // The spinner is tinted through its palette's WindowText entry, while the circle and symbol get
  // their colour in paintEvent() from style_, hence the update().
  void setStyle(NativePasskeyCard::Style style) {
    style_ = style;
    spinner_->setBusy(style == NativePasskeyCard::Style::progress);
    spinner_->setVisible(style == NativePasskeyCard::Style::progress);
    QPalette tinted = spinner_->palette();
    tinted.setColor(QPalette::WindowText, styleColour(style, palette()));
    spinner_->setPalette(tinted);
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor colour = styleColour(style_, palette());
    QColor fill = colour;
    fill.setAlphaF(0.16);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawEllipse(rect());
    const int size = 22;
    switch (style_) {
      // The spinner is a child widget and paints itself over the circle, so nothing more is drawn
      // here.
      case NativePasskeyCard::Style::progress:
        return;
      case NativePasskeyCard::Style::success:
      case NativePasskeyCard::Style::quiet: {
        const std::string_view symbol =
            style_ == NativePasskeyCard::Style::success ? ui::symbol::kCheckmark : ui::symbol::kMinus;
        painter.drawPixmap((width() - size) / 2, (height() - size) / 2,
                           ui::symbolPixmap(symbol, colour, size, devicePixelRatioF()));
        return;
      }
      case NativePasskeyCard::Style::failure: {
        // The bare exclamation mark, drawn as the bold glyph it is.
        QFont bold = font();
        bold.setPointSizeF(bold.pointSizeF() * 17.0 / 13.0);
        bold.setBold(true);
        painter.setFont(bold);
        painter.setPen(colour);
        painter.drawText(rect(), Qt::AlignCenter, QStringLiteral("!"));
        return;
      }
    }
  }

 private:
  NativePasskeyCard::Style style_ = NativePasskeyCard::Style::progress;
  RiduveBusySpinner* spinner_;
};

// The parent owns the button and is also the connection's context, so both end with the footer.
// The closure keeps its own action, and an empty one makes the click do nothing.
QPushButton* footerButton(std::string_view title, QWidget* parent, std::function<void()> action) {
  auto* button = new QPushButton(ui::text(title), parent);
  QObject::connect(button, &QPushButton::clicked, parent, [action = std::move(action)] {
    if (action) action();
  });
  return button;
}

}  // namespace

PasskeyStateCard::PasskeyStateCard(QWidget* parent) : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(14);
  // This stretch and its twin below the texts share the spare height, which centres the icon and
  // texts above the footer area.
  column->addStretch(1);
  icon_ = new StyleIcon(this);
  column->addWidget(icon_, 0, Qt::AlignHCenter);

  auto* texts = new QVBoxLayout();
  texts->setSpacing(6);
  headline_ = new QLabel(this);
  QFont title3 = font();
  title3.setPointSizeF(title3.pointSizeF() * 15.0 / 13.0);
  title3.setBold(true);
  headline_->setFont(title3);
  headline_->setAlignment(Qt::AlignHCenter);
  headline_->setWordWrap(true);
  texts->addWidget(headline_);
  detail_ = secondaryText(QString(), TextStyle::callout, this);
  detail_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  // Wrapped text takes the width it is given: give it the whole measure.
  detail_->setFixedWidth(kDetailWidth);
  // At least three lines high, so the icon and headline stay put when a
  // card with a shorter detail replaces another.
  detail_->setMinimumHeight(QFontMetrics(detail_->font()).lineSpacing() * 3);
  texts->addWidget(detail_, 0, Qt::AlignHCenter);
  column->addLayout(texts);
  column->addStretch(1);

  footerArea_ = new QWidget(this);
  footerColumn_ = new QVBoxLayout(footerArea_);
  footerColumn_->setContentsMargins(0, 0, 0, 0);
  // One button row high, with or without buttons.
  footerArea_->setMinimumHeight(QPushButton(QStringLiteral(" ")).sizeHint().height());
  column->addWidget(footerArea_);
}

void PasskeyStateCard::draw(const NativePasskeyCard& card, QWidget* footer) {
  card_ = card;
  // StyleIcon is local to this file, so the header can only hold a QWidget; the cast holds because
  // the constructor puts nothing else in icon_.
  static_cast<StyleIcon*>(icon_)->setStyle(card.style);
  ui::setPlainText(*headline_, ui::text(card.headline));
  ui::setPlainText(*detail_, ui::text(card.detail));
  setAccessibleName(ui::text(card.headline) + QStringLiteral("\n") + ui::text(card.detail));
  // Passing the current footer again keeps it, and null leaves the area empty at its minimum
  // height. A new footer passes to this card, which discards it at the next change.
  if (footer_ != footer) {
    ui::discard(footer_);
    footer_ = footer;
    if (footer_) {
      // setParent() hides a widget, so the footer needs show() once it is in the layout.
      footer_->setParent(footerArea_);
      footerColumn_->addWidget(footer_, 0, Qt::AlignBottom);
      footer_->show();
    }
  }
}

SetupPasskeyCard::SetupPasskeyCard(Actions actions, QWidget* parent)
    : QWidget(parent), actions_(std::move(actions)), card_(new PasskeyStateCard(this)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->addWidget(card_);
}

void SetupPasskeyCard::draw(const AccountSetupFields& fields, const NativePasskeyCard& card) {
  // Any style other than progress, success and quiet included, gets the failure buttons.
  QWidget* footer = card.style == NativePasskeyCard::Style::progress ? progressFooter(fields) : failureFooter(fields);
  card_->draw(card, footer);
  setEnabled(true);
}

QWidget* SetupPasskeyCard::progressFooter(const AccountSetupFields& fields) {
  // Only a waiting request can be cancelled; unlocking, testing and saving get no footer at all.
  if (!fields.passkeyActivity || fields.passkeyActivity->kind != NativePasskeyActivity::Kind::waiting) return nullptr;
  auto* footer = new QWidget(this);
  auto* row = new QHBoxLayout(footer);
  row->setContentsMargins(0, 0, 0, 0);
  row->addStretch(1);
  row->addWidget(footerButton(text::kCancel, footer, actions_.cancelRequest));
  row->addStretch(1);
  return footer;
}

QWidget* SetupPasskeyCard::failureFooter(const AccountSetupFields& fields) {
  auto* footer = new QWidget(this);
  auto* row = new QHBoxLayout(footer);
  row->setContentsMargins(0, 0, 0, 0);
  // The step that failed decides the way out. After a failed sign-in, Back only dismisses the card
  // and the phrase button dismisses it before beginning recovery; other steps, or no recorded
  // step, turn to the phrase through usePhraseInstead.
  if (fields.passkeyRetry == RiduveSetupPasskeyStep::signIn) {
    row->addWidget(footerButton(text::kBack, footer, actions_.dismissFailure));
    row->addWidget(footerButton(text::kUseRecoveryPhrase, footer, [this] {
      if (actions_.dismissFailure) actions_.dismissFailure();
      if (actions_.beginRecovery) actions_.beginRecovery();
    }));
  } else {
    row->addWidget(footerButton(text::kUseRecoveryPhrase, footer, actions_.usePhraseInstead));
    if (fields.passkeyRetry == RiduveSetupPasskeyStep::confirm)
      row->addWidget(footerButton(text::kUseAnotherPasskey, footer, actions_.replaceSetupPasskey));
  }
  row->addStretch(1);
  QPushButton* retry = footerButton(text::kTryAgain, footer, actions_.retryPasskey);
  ui::makeProminent(*retry);
  row->addWidget(retry);
  return footer;
}

// findChildren() lists children in the order they were created, which matches the row because each
// footer creates its buttons from left to right. Without a footer the result is empty.
std::vector<QPushButton*> SetupPasskeyCard::buttons() const {
  std::vector<QPushButton*> found;
  if (QWidget* footer = card_->footer())
    for (QPushButton* button : footer->findChildren<QPushButton*>()) found.push_back(button);
  return found;
}

}  // namespace riduve
