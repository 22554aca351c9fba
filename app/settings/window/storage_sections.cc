/*
 * Builds a before-and-after storage table and two sections that each draw the stage their model is
 * in. Control runs in a loop: a press or an edit goes to the model, the model announces a change,
 * and the section's observers call refresh. That calls rebuildStage when new widgets are needed,
 * then copies the busy state, values and current problem onto them. Pointers into the old stage
 * must be nulled during a rebuild, because refresh reads null as a control the current stage
 * lacks.
 */
#include "app/settings/window/storage_sections.h"

#include <climits>

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "app/settings/settings_strings.h"
#include "app/settings/storage_column.h"
#include "app/settings/storage_usage.h"
#include "app/settings/window/settings_widgets.h"
#include "app/shell/shared_views.h"
#include "platform/ui/controls.h"
#include "platform/ui/plain_text.h"

namespace riduve {

namespace text = strings::settings;

namespace {

// Shows the busy title while busy; the accessible name follows what shows.
void setBusyTitle(QPushButton& target, std::string_view title, std::string_view busyTitle, bool busy) {
  const QString shown = ui::text(busy ? busyTitle : title);
  target.setText(ui::menuText(shown));
  target.setAccessibleName(shown);
}

// Wraps by default, so a caller that wants a single line has to turn that off. The accessible name
// is set once here and does not follow later text changes.
QLabel* plainLabel(const QString& value, QWidget* parent) {
  auto* label = new QLabel(parent);
  ui::setPlainText(*label, value);
  label->setWordWrap(true);
  label->setAccessibleName(value);
  return label;
}

// Replaces the problem panel under a section with the current problem.
void showProblem(QWidget*& panel, QVBoxLayout& layout, int index, const std::optional<RiduveProblem>& problem,
                 QWidget* parent) {
  // Qt drops a deleted widget from its layout, so the old panel is gone before a new one is
  // inserted. The pointer must be nulled before the early return, or the next call would delete
  // the same panel twice.
  delete panel;
  panel = nullptr;
  if (!problem) return;
  panel = problemPanel(*problem, parent);
  layout.insertWidget(index, panel);
}

// Takes a stage off screen. It goes later: a button of it may be the one
// whose press is being handled.
void retire(QWidget* stage, QVBoxLayout& layout) {
  if (stage == nullptr) return;
  // The stage lives on until the event loop runs the deferred delete, so it has to leave the
  // layout and be hidden now to make way for its successor.
  layout.removeWidget(stage);
  stage->hide();
  stage->deleteLater();
}

}  // namespace

RiduveStorageComparison::RiduveStorageComparison(const NativeStorageGrant& current, const NativeStorageGrant& after,
                                                 const QString& afterTitle, QWidget* parent)
    : QWidget(parent) {
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setHorizontalSpacing(0);
  grid->setVerticalSpacing(0);
  const RiduveStorageColumn now = RiduveStorageColumn::of(current);
  const RiduveStorageColumn later = RiduveStorageColumn::of(after);
  const QString texts[3][3] = {
      {QString(), ui::text(text::kNow), afterTitle},
      {ui::text(text::kStorageRow), ui::text(now.storage), ui::text(later.storage)},
      {ui::text(text::kUntil), ui::text(now.until.value_or(std::string(text::kNoDate))),
       ui::text(later.until.value_or(std::string(text::kNoDate)))},
  };
  const QColor tint = palette().color(QPalette::Highlight);
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) {
      auto* cell = plainLabel(texts[row][column], this);
      cell->setWordWrap(false);
      cell->setContentsMargins(column == 0 ? 0 : 8, 6, column == 0 ? 0 : 8, 6);
      // The header row is tested first, so the title over the last column turns bold without the
      // tint, which starts at row 1.
      if (row == 0) {
        QFont bold = cell->font();
        bold.setBold(true);
        cell->setFont(bold);
      } else if (column == 0) {
        cell->setForegroundRole(QPalette::PlaceholderText);
      } else if (column == 2) {
        // The state after the change stands out as a tinted band.
        cell->setAutoFillBackground(true);
        // Auto fill paints with the Window role, so that is the colour to replace. This is a copy,
        // which setPalette must hand back to the cell.
        QPalette band = cell->palette();
        QColor fill = tint;
        fill.setAlphaF(0.15f);
        band.setColor(QPalette::Window, fill);
        cell->setPalette(band);
      }
      // The first two columns take 60 + 110 = 170 pixels, and the stretch set after the loops
      // gives the last column the rest.
      if (column == 0) cell->setFixedWidth(60);
      if (column == 1) cell->setFixedWidth(110);
      grid->addWidget(cell, row, column);
      cells_[row][column] = cell;
    }
  }
  grid->setColumnStretch(2, 1);
}

// Row and column must each be 0 to 2; they index the array directly.
QString RiduveStorageComparison::cell(int row, int column) const { return cells_[row][column]->text(); }

// ---- Add storage ----

RiduveRedeemSection::RiduveRedeemSection(std::shared_ptr<RiduveRedemption> redemption, QWidget* parent)
    : QGroupBox(ui::text(text::kAddStorageHeader), parent), redemption_(std::move(redemption)) {
  // The parameter has been moved from by now, so the body uses redemption_. The stage gets a
  // layout of its own, so replacing it leaves the buy row and the footer in place.
  auto* layout = new QVBoxLayout(this);
  stageLayout_ = new QVBoxLayout;
  layout->addLayout(stageLayout_);
  buyButton_ = textButton(text::kBuyVouchersButton, nullptr);
  buyButton_->setEnabled(false);
  layout->addWidget(labelledRow(ui::text(text::kBuyVouchers), ui::text(text::kComingSoon), buyButton_, this));
  layout->addWidget(secondaryText(ui::text(text::kAddStorageFooter), TextStyle::subheadline, this));

  observations_.push_back(redemption_->stage.observe([this](const auto&) { refresh(); }));
  observations_.push_back(redemption_->busy.observe([this](const auto&) { refresh(); }));
  observations_.push_back(redemption_->code.observe([this](const auto&) { refresh(); }));
  // The refresh comes first, so the panel exists when the problem is announced. It is also what
  // removes the old panel when the message becomes empty.
  observations_.push_back(redemption_->message.observe([this](const std::optional<RiduveProblem>& problem) {
    refresh();
    if (problem) announceProblem(*problem);
  }));
  refresh();
}

void RiduveRedeemSection::rebuildStage() {
  retire(stage_, *stageLayout_);
  // These point into the retired stage, which is deleted later. Left set, they would have refresh
  // write to freed widgets, or delete a problem panel that had already gone with its stage.
  problem_ = nullptr;
  codeField_ = nullptr;
  checkButton_ = cancelButton_ = redeemButton_ = anotherButton_ = nullptr;
  summary_ = conversion_ = nullptr;
  comparison_ = nullptr;
  spinner_ = nullptr;
  stage_ = new QWidget(this);
  auto* layout = new QVBoxLayout(stage_);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  RiduveRedemption& model = *redemption_;
  if (std::holds_alternative<RiduveRedemption::Entering>(model.stage.get())) {
    auto* heading = new QVBoxLayout;
    heading->setSpacing(2);
    heading->addWidget(plainLabel(ui::text(text::kRedeemHeading), stage_));
    heading->addWidget(secondaryText(ui::text(text::kRedeemIntro), TextStyle::subheadline, stage_));
    layout->addLayout(heading);
    auto* entry = new QHBoxLayout;
    codeField_ = new QLineEdit(stage_);
    codeField_->setAccessibleName(ui::text(text::kCodeLabel));
    codeField_->setPlaceholderText(ui::text(text::kCodePrompt));
    // setText does not emit textEdited, so filling the field here does not write back to the
    // model.
    codeField_->setText(ui::text(model.code.get()));
    connect(codeField_, &QLineEdit::textEdited, this,
            [this](const QString& typed) { redemption_->code = typed.toStdString(); });
    // Return checks whatever the field holds, an empty code included.
    connect(codeField_, &QLineEdit::returnPressed, this, [this] { redemption_->check(); });
    entry->addWidget(codeField_, 1);
    spinner_ = new RiduveBusySpinner(false, stage_);
    entry->addWidget(spinner_);
    checkButton_ = textButton(text::kCheck, stage_);
    connect(checkButton_, &QPushButton::clicked, this, [this] { redemption_->check(); });
    entry->addWidget(checkButton_);
    layout->addLayout(entry);
  } else if (const NativeVoucherOffer* offer = model.offer()) {
    auto* offerText = new QVBoxLayout;
    offerText->setSpacing(2);
    summary_ = plainLabel(ui::text(voucherSummary(*offer)), stage_);
    offerText->addWidget(summary_);
    // Without a sentence conversion_ stays null, as in the test where a 100 GB voucher meets a 100
    // GB grant.
    if (auto sentence = redemption_->conversion()) {
      conversion_ = secondaryText(ui::text(*sentence), TextStyle::subheadline, stage_);
      offerText->addWidget(conversion_);
    }
    layout->addLayout(offerText);
    comparison_ = new RiduveStorageComparison(offer->current, offer->after, ui::text(text::kAfterRedeeming), stage_);
    layout->addWidget(comparison_);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    cancelButton_ = textButton(text::kCancel, stage_);
    connect(cancelButton_, &QPushButton::clicked, this, [this] { redemption_->startOver(); });
    buttons->addWidget(cancelButton_);
    spinner_ = new RiduveBusySpinner(false, stage_);
    buttons->addWidget(spinner_);
    redeemButton_ = textButton(text::kRedeem, stage_);
    ui::makeProminent(*redeemButton_);
    connect(redeemButton_, &QPushButton::clicked, this, [this] { redemption_->confirm(); });
    buttons->addWidget(redeemButton_);
    layout->addLayout(buttons);
  } else if (const auto* redeemed = std::get_if<RiduveRedemption::Redeemed>(&model.stage.get())) {
    const RiduveStorageColumn column = RiduveStorageColumn::of(redeemed->redemption.storage);
    layout->addWidget(valueRow(ui::text(text::kYourStorage), ui::text(column.storage), stage_));
    layout->addWidget(
        valueRow(ui::text(text::kUntil), ui::text(column.until.value_or(std::string(text::kNoDate))), stage_));
    anotherButton_ = textButton(text::kRedeemAnother, stage_);
    connect(anotherButton_, &QPushButton::clicked, this, [this] { redemption_->startOver(); });
    layout->addWidget(anotherButton_, 0, Qt::AlignLeft);
  }
  stageLayout_->addWidget(stage_);
  // Qt does not at once show a child added to a visible parent. Under a hidden parent this call
  // just marks the stage to appear with it.
  stage_->show();
}

void RiduveRedeemSection::refresh() {
  // A stage is drawn again whole when it changes (a new check may bring
  // another offer); within it only the states follow.
  if (!shownValue_ || !(*shownValue_ == redemption_->stage.get())) {
    rebuildStage();
    // Recorded so that later calls for busy, code or message keep the same widgets, and with them
    // the field's focus and cursor.
    shownValue_ = redemption_->stage.get();
  }
  const bool busy = redemption_->busy.get();
  if (spinner_ != nullptr) spinner_->setBusy(busy);
  // Typing leads here too: textEdited sets the code, its observer refreshes, and the texts already
  // match. Writing regardless would send the cursor to the end after each key, even for an edit in
  // the middle of the code.
  if (codeField_ != nullptr && codeField_->text() != ui::text(redemption_->code.get())) {
    codeField_->setText(ui::text(redemption_->code.get()));
  }
  if (checkButton_ != nullptr) {
    setBusyTitle(*checkButton_, text::kCheck, text::kChecking, busy);
    // The button needs a code, unlike Return in the field, which leaves an empty one to the model.
    checkButton_->setEnabled(!busy && !redemption_->code->empty());
  }
  if (cancelButton_ != nullptr) cancelButton_->setEnabled(!busy);
  if (redeemButton_ != nullptr) {
    setBusyTitle(*redeemButton_, text::kRedeem, text::kRedeeming, busy);
    redeemButton_->setEnabled(!busy);
  }
  // The cast holds because rebuildStage gives each stage a QVBoxLayout. Index -1 makes
  // insertWidget append, so the problem sits below the stage's other content.
  showProblem(problem_, *static_cast<QVBoxLayout*>(stage_->layout()), -1, redemption_->message.get(), stage_);
}

// ---- Change size ----

RiduveResizeSection::RiduveResizeSection(std::shared_ptr<RiduveResize> resize, QWidget* parent)
    : QGroupBox(ui::text(text::kChangeSizeHeader), parent), resize_(std::move(resize)) {
  auto* layout = new QVBoxLayout(this);
  stageLayout_ = new QVBoxLayout;
  layout->addLayout(stageLayout_);
  observations_.push_back(resize_->stage.observe([this](const auto&) { refresh(); }));
  observations_.push_back(resize_->busy.observe([this](const auto&) { refresh(); }));
  // Recalculating must precede the refresh, so that the comparison and the change button are drawn
  // from the offer for the new size. Field and stepper both report through this value.
  observations_.push_back(resize_->gigabytes.observe([this](const auto&) {
    // The proposal follows every change of the size.
    resize_->recalculate();
    refresh();
  }));
  observations_.push_back(resize_->message.observe([this](const std::optional<RiduveProblem>& problem) {
    refresh();
    if (problem) announceProblem(*problem);
  }));
  refresh();
}

void RiduveResizeSection::rebuildStage() {
  retire(stage_, *stageLayout_);
  problem_ = nullptr;
  openButton_ = cancelButton_ = changeButton_ = doneButton_ = nullptr;
  sizeField_ = nullptr;
  stepper_ = nullptr;
  range_ = nullptr;
  comparison_ = nullptr;
  comparisonHolder_ = nullptr;
  spinner_ = nullptr;
  stage_ = new QWidget(this);
  auto* layout = new QVBoxLayout(stage_);
  layout->setContentsMargins(0, 0, 0, 0);
  RiduveResize& model = *resize_;
  if (std::holds_alternative<RiduveResize::Closed>(model.stage.get())) {
    auto* content = new QWidget;
    auto* row = new QHBoxLayout(content);
    row->setContentsMargins(0, 0, 0, 0);
    spinner_ = new RiduveBusySpinner(false, content);
    row->addWidget(spinner_);
    openButton_ = textButton(text::kChangeSizeEllipsis, content);
    connect(openButton_, &QPushButton::clicked, this, [this] { resize_->check(); });
    row->addWidget(openButton_);
    layout->addWidget(labelledRow(ui::text(text::kTradeTitle), ui::text(text::kTradeDescription), content, stage_));
  } else if (model.offer() != nullptr) {
    auto* content = new QWidget;
    auto* row = new QHBoxLayout(content);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    sizeField_ = new QLineEdit(content);
    sizeField_->setAccessibleName(ui::text(text::kNewSizeAccessible));
    sizeField_->setFixedWidth(80);
    sizeField_->setAlignment(Qt::AlignRight);
    // This signal comes on Return and on loss of focus, so a half-typed number does not reach the
    // model with each key, as the voucher code does.
    connect(sizeField_, &QLineEdit::editingFinished, this, [this] { commitField(); });
    row->addWidget(sizeField_);
    stepper_ = new QSpinBox(content);
    stepper_->setAccessibleName(ui::text(text::kNewSize));
    stepper_->setButtonSymbols(QAbstractSpinBox::UpDownArrows);
    stepper_->setFixedWidth(18);
    stepper_->setFocusPolicy(Qt::NoFocus);
    // valueChanged also fires when refresh sets the range or value, so syncing_ separates those
    // changes from the user's own.
    connect(stepper_, &QSpinBox::valueChanged, this, [this](int value) {
      if (!syncing_) resize_->gigabytes = static_cast<std::int64_t>(value);
    });
    row->addWidget(stepper_);
    row->addWidget(plainLabel(ui::text(text::kGB), content));
    layout->addWidget(labelledRow(ui::text(text::kNewSize), ui::text(sizeRangeDescription(model.sizeRange())),
                                  content, stage_, &range_));
    // A layout of its own keeps the comparison's place above the note, since refresh deletes and
    // adds it again.
    comparisonHolder_ = new QVBoxLayout;
    layout->addLayout(comparisonHolder_);
    layout->addWidget(secondaryText(ui::text(text::kConversionNote), TextStyle::subheadline, stage_));
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    cancelButton_ = textButton(text::kCancel, stage_);
    connect(cancelButton_, &QPushButton::clicked, this, [this] { resize_->close(); });
    buttons->addWidget(cancelButton_);
    spinner_ = new RiduveBusySpinner(false, stage_);
    buttons->addWidget(spinner_);
    changeButton_ = textButton(text::kChangeSize, stage_);
    ui::makeProminent(*changeButton_);
    connect(changeButton_, &QPushButton::clicked, this, [this] { resize_->confirm(); });
    buttons->addWidget(changeButton_);
    layout->addLayout(buttons);
  } else if (const auto* resized = std::get_if<RiduveResize::Resized>(&model.stage.get())) {
    const RiduveStorageColumn column = RiduveStorageColumn::of(resized->grant);
    layout->addWidget(valueRow(ui::text(text::kYourStorage), ui::text(column.storage), stage_));
    layout->addWidget(
        valueRow(ui::text(text::kUntil), ui::text(column.until.value_or(std::string(text::kNoDate))), stage_));
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    doneButton_ = textButton(text::kDone, stage_);
    connect(doneButton_, &QPushButton::clicked, this, [this] { resize_->close(); });
    buttons->addWidget(doneButton_);
    layout->addLayout(buttons);
  }
  stageLayout_->addWidget(stage_);
  stage_->show();
}

// Turns the field's text into a size. In en_US "1,000" becomes 1000, and the observer of gigabytes
// then updates the proposal; "12x" is refused and the field shows the model's size again.
void RiduveResizeSection::commitField() {
  // Text that is no whole number in the locale leaves the size as it was.
  if (auto value = parseGigabytes(sizeField_->text().toStdString())) {
    resize_->gigabytes = *value;
  } else {
    sizeField_->setText(ui::text(groupedInteger(resize_->gigabytes.get())));
  }
}

void RiduveResizeSection::refresh() {
  // Comparing just the kind of stage keeps the editor, its focus and its text while proposals
  // change. Resized is rebuilt on each call, because no pointers to its value rows are kept. The
  // initial shownStage_ is the largest size_t, which matches no real stage, so the first call
  // builds.
  const std::size_t index = resize_->stage->index();
  if (index != shownStage_ || std::holds_alternative<RiduveResize::Resized>(resize_->stage.get())) rebuildStage();
  shownStage_ = index;
  const bool busy = resize_->busy.get();
  if (spinner_ != nullptr) spinner_->setBusy(busy);
  if (openButton_ != nullptr) {
    openButton_->setEnabled(!busy);
    setBusyTitle(*openButton_, text::kChangeSizeEllipsis, text::kChecking, busy);
  }
  // The editor's widgets are used without null checks, which relies on an offer existing only in
  // the stage whose branch built them.
  if (const NativeResizeOffer* offer = resize_->offer()) {
    const auto range = resize_->sizeRange();
    // Without this guard the spin box would overwrite the model. A new one holds 0, so a range of
    // 1000 to 2000 moves it to 1000 and emits that, replacing a current size of 1500. A typed 2500
    // would likewise come back as 2000.
    syncing_ = true;
    // Sizes are 64-bit but QSpinBox holds int, so a limit of 3,000,000,000 becomes 2,147,483,647.
    // Without a range both ends are 0.
    stepper_->setRange(static_cast<int>(std::min<std::int64_t>(range ? range->first : 0, INT_MAX)),
                       static_cast<int>(std::min<std::int64_t>(range ? range->second : 0, INT_MAX)));
    stepper_->setValue(static_cast<int>(std::clamp<std::int64_t>(resize_->gigabytes.get(), INT_MIN, INT_MAX)));
    syncing_ = false;
    // A focused field is left alone, so a refresh does not replace what the user is typing.
    if (!sizeField_->hasFocus()) sizeField_->setText(ui::text(groupedInteger(resize_->gigabytes.get())));
    // The parent is the row's content widget, so field, stepper and unit are disabled together.
    sizeField_->parentWidget()->setEnabled(!busy);
    if (range_ != nullptr) range_->setText(ui::text(sizeRangeDescription(range)));
    // The comparison takes its texts in its constructor and has no way to change them, so it is
    // replaced. After a rebuild the pointer is null and the delete does nothing.
    delete comparison_;
    comparison_ = new RiduveStorageComparison(offer->current, offer->after, ui::text(text::kAfterChanging), stage_);
    comparisonHolder_->addWidget(comparison_);
    cancelButton_->setEnabled(!busy);
    setBusyTitle(*changeButton_, text::kChangeSize, text::kChanging, busy);
    // An offer equal to the current grant leaves nothing to confirm, so the button stays disabled
    // at the opening size.
    changeButton_->setEnabled(!busy && offer->changesGrant());
  }
  showProblem(problem_, *static_cast<QVBoxLayout*>(stage_->layout()), -1, resize_->message.get(), stage_);
}

}  // namespace riduve
