/*
 * Draws the two storage sections as disposable rows. A refresh does not edit labels in place:
 * replaceRows() retires the old container and puts an empty one at the top of the group's layout,
 * and refresh() fills it from the model's current values. What must survive a rebuild, such as the
 * drawn fractions and whether the details are open, lives in the section object. Each constructor
 * installs the group's layout before its first refresh(), because replaceRows() uses that layout
 * without checking it.
 */
#include "app/settings/window/usage_views.h"

#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/settings/settings_notices.h"
#include "app/settings/settings_strings.h"
#include "app/settings/storage_usage.h"
#include "app/settings/window/settings_widgets.h"
#include "app/shell/shared_views.h"
#include "platform/ui/assets.h"
#include "platform/ui/plain_text.h"

namespace riduve {

namespace text = strings::settings;

// The 5-point capsule: stored in the accent text colour, then reserved in
// the secondary colour at half strength. Hidden from assistive technology.
class RiduveStorageUsage::Bar : public QWidget {
 public:
  explicit Bar(QWidget* parent) : QWidget(parent) {
    setFixedHeight(5);
    setAccessibleName(QString());
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  void set(double stored, double reserved, double opacity) {
    stored_ = stored;
    reserved_ = reserved;
    opacity_ = opacity;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The painter's opacity multiplies the alpha of each colour drawn below. At 0.5 the track's
    // 0.1 becomes 0.05 and the reserved part's 0.5 becomes 0.25.
    painter.setOpacity(opacity_);
    QPainterPath capsule;
    capsule.addRoundedRect(rect(), 2.5, 2.5);
    // The fills below are plain rectangles; the clip gives them round ends and cuts off whatever
    // would run past the bar if the two fractions add up to more than 1.
    painter.setClipPath(capsule);
    QColor track = palette().color(QPalette::WindowText);
    track.setAlphaF(0.1f);
    painter.fillRect(rect(), track);
    const double width = rect().width();
    painter.fillRect(QRectF(0, 0, width * stored_, height()), ui::assetColour(ui::asset::kAccentTextColor));
    QColor reserved = palette().color(QPalette::PlaceholderText);
    reserved.setAlphaF(0.5f);
    // Reserved starts where stored ends. With a width of 200, stored 0.6 and reserved 0.1, stored
    // covers 0 to 120, reserved 120 to 140, and the track shows in the last 60.
    painter.fillRect(QRectF(width * stored_, 0, width * reserved_, height()), reserved);
  }

 private:
  double stored_ = 0, reserved_ = 0, opacity_ = 1;
};

namespace {

// Takes the caller's pointer by reference, so the section's rows_ already names the new container
// on return. It is null on the first call, when there is nothing to retire.
QWidget* replaceRows(QWidget*& rows, QGroupBox& owner) {
  if (rows != nullptr) {
    owner.layout()->removeWidget(rows);
    rows->hide();
    // Deletion waits for the event loop because a refresh can start inside the toggled signal of a
    // button that lives in these rows; deleting at once would destroy the sender while it is still
    // emitting. Until then the old rows remain a child of the group, hence the hide() above.
    rows->deleteLater();
  }
  rows = new QWidget(&owner);
  auto* layout = new QVBoxLayout(rows);
  layout->setContentsMargins(0, 0, 0, 0);
  // Index 0 keeps the rows above the footer, which the usage section adds before its first
  // refresh. The cast requires the group's layout to be a QVBoxLayout.
  static_cast<QVBoxLayout*>(owner.layout())->insertWidget(0, rows);
  return rows;
}

QStringList labelTexts(const QWidget* rows) {
  QStringList texts;
  if (rows == nullptr) return texts;
  for (const QLabel* label : rows->findChildren<QLabel*>()) {
    // isHidden() is true only for a label that was itself hidden, so texts are also listed while
    // the window has not been shown yet.
    if (!label->text().isEmpty() && !label->isHidden()) texts << label->text();
  }
  return texts;
}

}  // namespace

RiduveStorageUsage::RiduveStorageUsage(StorageModel& model, Notices notices, NoticeView noticeView, QWidget* parent)
    : QGroupBox(ui::text(text::kYourStorageHeader), parent),
      model_(model),
      notices_(std::move(notices)),
      noticeView_(std::move(noticeView)) {
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(secondaryText(ui::text(text::kYourStorageFooter), TextStyle::subheadline, this));
  refresh();
}

void RiduveStorageUsage::refresh() {
  QWidget* rows = replaceRows(rows_, *this);
  auto* layout = static_cast<QVBoxLayout*>(rows->layout());
  const RiduveStorageObservation& observation = model_.observation.get();
  layout->addWidget(valueRow(ui::text(text::kStoredInRiduve), ui::text(storedOfAllowance(observation)), rows));
  bar_ = new Bar(rows);
  const RiduveUsageBar parts = usageBar(observation);
  stored_ = parts.stored;
  reserved_ = parts.reserved;
  // Values left over from a failed refresh are drawn at half strength, together with the
  // last-known-values line added further down.
  opacity_ = observation.lastRefreshSucceeded ? 1.0 : 0.5;
  bar_->set(stored_, reserved_, opacity_);
  layout->addWidget(bar_);
  layout->addWidget(valueRow(ui::text(text::kAvailableStorage), ui::text(observation.availableText()), rows));
  if (auto reserved = reservedText(observation)) {
    layout->addWidget(valueRow(ui::text(text::kReservedForPending), ui::text(*reserved), rows));
  }
  if (!observation.lastRefreshSucceeded) {
    layout->addWidget(secondaryText(ui::text(text::kLastKnownValues), TextStyle::subheadline, rows));
  }
  // Both functions are called without a check and must not be empty. Each notice view gets the
  // rows as its parent, so that it goes away with them at the next refresh.
  for (const RiduveStorageNotice& notice : usageNotices(notices_())) layout->addWidget(noticeView_(notice, rows));
}

QStringList RiduveStorageUsage::shownTexts() const { return labelTexts(rows_); }

RiduveThisMacStorage::RiduveThisMacStorage(StorageModel& model, bool showingDetails, QWidget* parent)
    : QGroupBox(ui::text(text::kThisMacHeader), parent), model_(model), showingDetails_(showingDetails) {
  new QVBoxLayout(this);
  refresh();
}

void RiduveThisMacStorage::refresh() {
  QWidget* rows = replaceRows(rows_, *this);
  auto* layout = static_cast<QVBoxLayout*>(rows->layout());
  layout->addWidget(secondaryText(ui::text(text::kThisMacIntro), TextStyle::subheadline, rows));
  layout->addWidget(labelledRow(ui::text(text::kJournalTitle), ui::text(text::kJournalDescription),
                                named(new QLabel(ui::text(measuredBytes(model_.nativeStaging.get()))),
                                      ui::text(text::kJournalTitle)),
                                rows));
  // Every refresh makes a new button, so a pointer taken from detailsToggle() must be fetched
  // again after a refresh, including the one that a click on it causes.
  toggle_ = new QToolButton(rows);
  toggle_->setText(ui::text(text::kStorageDetails));
  toggle_->setAccessibleName(ui::text(text::kStorageDetails));
  toggle_->setCheckable(true);
  toggle_->setChecked(showingDetails_);
  toggle_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  toggle_->setArrowType(showingDetails_ ? Qt::DownArrow : Qt::RightArrow);
  toggle_->setAutoRaise(true);
  // Connected after setChecked() above: with the details open, that call would otherwise emit
  // toggled and start another refresh from within this one, without end.
  connect(toggle_, &QToolButton::toggled, this, [this](bool open) {
    // Stored before the refresh, which reads it to set the new button's state and to decide
    // whether to build the details.
    showingDetails_ = open;
    refresh();
  });
  layout->addWidget(toggle_, 0, Qt::AlignLeft);
  if (!showingDetails_) return;
  const RiduveStorageObservation& observation = model_.observation.get();
  auto* details = new QVBoxLayout;
  details->setContentsMargins(0, 8, 0, 0);
  details->setSpacing(8);
  details->addWidget(valueRow(ui::text(text::kPendingChanges), ui::text(model_.nativePendingText.get()), rows));
  // Without a successful refresh there is no date to format, and the row is left out.
  if (observation.lastSuccessfulRefresh) {
    details->addWidget(valueRow(ui::text(text::kLastSuccessfulRefresh),
                                ui::text(formatDateAndTime(*observation.lastSuccessfulRefresh)),
                                rows));
  }
  QLabel* exact = secondaryText(ui::text(storageDetails(observation, model_.nativeStaging.get())),
                                TextStyle::subheadline, rows);
  exact->setTextInteractionFlags(Qt::TextSelectableByMouse);
  details->addWidget(exact);
  details->addWidget(secondaryText(ui::text(text::kAvailableExplained), TextStyle::subheadline, rows));
  layout->addLayout(details);
}

QStringList RiduveThisMacStorage::shownTexts() const { return labelTexts(rows_); }

}  // namespace riduve
