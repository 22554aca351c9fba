/*
 * Draws the sidebar that shows how far setup has come: a product header, one row for each step and
 * an optional note at the bottom. setupStepRows() turns the step list, current step and progress
 * into plain row values, and SetupSidebarView::draw() rebuilds its widgets only when those values
 * differ from the ones shown. The title, accessible label and busy headline functions are free
 * functions without state that map enum values to display text.
 */
#include "app/onboarding/window/setup_sidebar_view.h"

#include <algorithm>

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "app/onboarding/window/onboarding_strings.h"
#include "app/shell/shared_views.h"
#include "platform/ui/assets.h"
#include "platform/ui/plain_text.h"

namespace riduve {
namespace {

namespace text = strings::onboarding;

constexpr int kSidebarWidth = 180;
constexpr int kMarker = 26;

// The 26-point circle with the step's number or a checkmark.
class StepMarker : public QWidget {
 public:
  // Keeps its own copy of the row, so a marker never changes after it is built; a new state means
  // a new marker.
  StepMarker(const SetupStepRow& row, QWidget* parent) : QWidget(parent), row_(row) {
    setFixedSize(kMarker, kMarker);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor grey = palette().color(QPalette::PlaceholderText);
    // Taken before the alpha is lowered on the next line: the number or checkmark keeps the full
    // grey while the circle behind it becomes pale. The current step uses white on the accent
    // colour instead.
    const QColor ink = row_.current ? QColor(Qt::white) : grey;
    grey.setAlphaF(0.12);
    painter.setPen(Qt::NoPen);
    painter.setBrush(row_.current ? ui::assetColour(ui::asset::kAccentColor) : grey);
    painter.drawEllipse(rect());
    if (row_.completed) {
      const QPixmap check = ui::symbolPixmap(ui::symbol::kCheckmark, ink, 12, devicePixelRatioF());
      // Centres the 12-point checkmark: (26 - 12) / 2 leaves 7 on each side. The return below
      // keeps the number from being drawn over it.
      painter.drawPixmap((width() - 12) / 2, (height() - 12) / 2, check);
      return;
    }
    QFont caption = styledFont(font(), TextStyle::caption);
    caption.setBold(true);
    painter.setFont(caption);
    painter.setPen(ink);
    painter.drawText(rect(), Qt::AlignCenter, QString::number(row_.number));
  }

 private:
  SetupStepRow row_;
};

}  // namespace

std::vector<SetupStepRow> setupStepRows(const std::vector<RiduveSetupStep>& steps, RiduveSetupStep current,
                                        RiduveSetupProgress progress) {
  const auto found = std::find(steps.begin(), steps.end(), current);
  // The position counts from 1. With three steps and the third current it is 3, so indexes 0 and 1
  // are below 2 and count as completed. A current step that is not in the list gives 1, which
  // marks no row as completed or current.
  const int position = found == steps.end() ? 1 : static_cast<int>(found - steps.begin()) + 1;
  std::vector<SetupStepRow> rows;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const int index = static_cast<int>(i);
    rows.push_back({steps[i], index + 1, steps[i] == current,
                    index < position - 1 && progress != RiduveSetupProgress::unknown});
  }
  return rows;
}

QString setupStepTitle(RiduveSetupStep step) {
  // Has no default case, so compilers that check enum switches can point out a new step without a
  // title. A value outside the enum gives an empty string.
  switch (step) {
    case RiduveSetupStep::welcome:
      return ui::text(text::kStepWelcome);
    case RiduveSetupStep::createPasskey:
      return ui::text(text::kStepCreatePasskey);
    case RiduveSetupStep::savePhrase:
      return ui::text(text::kStepSavePhrase);
    case RiduveSetupStep::verifyBackup:
      return ui::text(text::kStepVerifyPhrase);
    case RiduveSetupStep::connectFinder:
      return ui::text(text::kStepFinderAccess);
    case RiduveSetupStep::ready:
      return ui::text(text::kStepReady);
    case RiduveSetupStep::recoverAccount:
      return ui::text(text::kStepRecoverAccount);
  }
  return {};
}

QString setupStepAccessibleLabel(const SetupStepRow& row) {
  // Being current wins over being completed, and the number is spoken only for a step that is
  // neither, so each label has a single ending.
  const QString ending = row.current     ? ui::text(text::kCurrentStep)
                         : row.completed ? ui::text(text::kCompletedStep)
                                         : ui::text(text::kStepNumberPrefix) + QString::number(row.number);
  return setupStepTitle(row.step) + ui::text(text::kStepSeparator) + ending;
}

QString setupBusyHeadline(NativeSetupState state, RiduveSetupConnectionStage stage) {
  // While finalizing, every stage except connecting to Finder shares one headline, returned as it
  // is. The other headlines get the ellipsis appended at the end, so their own texts should not
  // contain one.
  if (state == NativeSetupState::finalizing && stage != RiduveSetupConnectionStage::connectingFinder)
    return ui::text(text::kSavingAccountAccess);
  std::string_view title = text::kConnectingFinder;
  switch (stage) {
    case RiduveSetupConnectionStage::creatingAccount:
      title = text::kCreatingYourAccount;
      break;
    case RiduveSetupConnectionStage::confirmingCreatedAccount:
      title = text::kVerifyingAccountAccess;
      break;
    case RiduveSetupConnectionStage::checkingPasskey:
      title = text::kCheckingYourPasskey;
      break;
    case RiduveSetupConnectionStage::recoveringAccount:
      title = text::kRecoveringYourAccount;
      break;
    case RiduveSetupConnectionStage::connectingFinder:
      break;
  }
  return ui::text(title) + ui::text(text::kEllipsis);
}

SetupSidebarView::SetupSidebarView(bool usesLocalService, QWidget* parent) : QWidget(parent) {
  // Of these 180 points the margins take 24 and 12, leaving 144 for a row. The 26-point marker and
  // the 12-point gap leave 106 for a step title.
  setFixedWidth(kSidebarWidth);
  auto* column = new QVBoxLayout(this);
  // Everything is leading-aligned: the trailing inset is narrower, so step
  // titles in the wider Linux fonts still fit on one line beside their
  // 26-point markers.
  column->setContentsMargins(24, 24, 12, 24);
  column->setSpacing(32);
  auto* header = new QWidget(this);
  auto* headerRow = new QHBoxLayout(header);
  headerRow->setContentsMargins(0, 0, 0, 0);
  headerRow->setSpacing(10);
  // The mark as a template image: its artwork in the text colour, 20
  // points high in a 26 by 20 frame.
  auto* mark = new QLabel(header);
  const qreal ratio = devicePixelRatioF();
  QImage artwork = ui::markIcon(ui::asset::kMenuMark)
                       .pixmap(QSize(20, 20), ratio)
                       .toImage()
                       .convertToFormat(QImage::Format_ARGB32_Premultiplied);
  {
    QPainter tint(&artwork);
    // SourceIn keeps the artwork's alpha and replaces its colour, so the fill colours only the
    // shape. This needs the format with alpha chosen above. The block ends the painter before the
    // image is converted to a pixmap.
    tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
    tint.fillRect(artwork.rect(), palette().color(QPalette::WindowText));
  }
  QPixmap markPixmap = QPixmap::fromImage(artwork);
  markPixmap.setDevicePixelRatio(ratio);
  mark->setPixmap(markPixmap);
  mark->setFixedSize(26, 20);
  mark->setAlignment(Qt::AlignCenter);
  headerRow->addWidget(mark);
  auto* name = new QLabel(ui::text(text::kProductName), header);
  QFont title2 = name->font();
  // The same kind of scaling as the page titles: a 13-point base font gives 17 points.
  title2.setPointSizeF(title2.pointSizeF() * 17.0 / 13.0);
  title2.setBold(true);
  name->setFont(title2);
  headerRow->addWidget(name);
  headerRow->addStretch(1);
  header->setAccessibleName(ui::text(text::kProductName));
  column->addWidget(header);
  // Empty until draw() fills it. The stretch after it keeps the rows at the top and pushes the
  // local-service note to the bottom.
  list_ = new QVBoxLayout();
  list_->setSpacing(20);
  column->addLayout(list_);
  column->addStretch(1);
  if (usesLocalService) column->addWidget(secondaryText(ui::text(text::kUsesLocalService), TextStyle::caption, this));
}

void SetupSidebarView::draw(const std::vector<RiduveSetupStep>& steps, RiduveSetupStep current,
                            RiduveSetupProgress progress) {
  std::vector<SetupStepRow> wanted = setupStepRows(steps, current, progress);
  // Keeps the widgets when nothing visible would change. The test for empty rows_ lets the first
  // call through.
  if (!rows_.empty() && wanted == shown_) return;
  // Deleting a row also removes its item from list_, because Qt layouts drop widgets that are
  // destroyed, and takes the marker and title with it as children.
  for (QWidget* row : rows_) delete row;
  rows_.clear();
  shown_ = std::move(wanted);
  for (const SetupStepRow& step : shown_) {
    auto* row = new QWidget(this);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(12);
    line->addWidget(new StepMarker(step, row));
    auto* title = new QLabel(setupStepTitle(step.step), row);
    QFont callout = styledFont(font(), TextStyle::callout);
    // The current step stands out by weight as well as by colour; the others are greyed below
    // through WindowText, the role a label draws its text with.
    callout.setWeight(step.current ? QFont::DemiBold : QFont::Normal);
    title->setFont(callout);
    // A long title wraps under itself rather than being cut at the edge.
    title->setWordWrap(true);
    if (!step.current) {
      QPalette grey = title->palette();
      grey.setColor(QPalette::WindowText, grey.color(QPalette::PlaceholderText));
      title->setPalette(grey);
    }
    line->addWidget(title, 1);
    row->setAccessibleName(setupStepAccessibleLabel(step));
    list_->addWidget(row);
    // A layout shows a widget added to a visible parent only once the event
    // loop runs; until then the list would be missing from the window.
    row->show();
    rows_.push_back(row);
  }
}

}  // namespace riduve
