/*
 * Shows the controller's menu as a column of row widgets and passes what the user does back to it.
 * The menu's replaced and patched notices lead to rebuild() and patched(), which rely on rows_
 * matching the menu's items index for index. Hovering and the arrow keys end in highlight(), a
 * press ends in choose(), and choose() posts the item's handler to the main actor. Show and hide
 * events tell the controller when the menu opens and closes, with shown_ keeping the two reports
 * paired.
 */
#include "app/status/tray/status_popup.h"

#include <QKeyEvent>
#include <QVBoxLayout>

#include "platform/runtime/main_actor.h"
#include "platform/ui/plain_text.h"

namespace riduve {

RiduveStatusPopup::RiduveStatusPopup(RiduveStatusController& controller, bool asWindow)
    : QFrame(nullptr, asWindow ? Qt::Window : Qt::Popup), controller_(controller), asWindow_(asWindow),
      layout_(new QVBoxLayout(this)) {
  layout_->setContentsMargins(0, 5, 0, 5);
  layout_->setSpacing(0);
  layout_->setSizeConstraint(QLayout::SetFixedSize);
  setFrameShape(asWindow ? QFrame::NoFrame : QFrame::StyledPanel);
  setFocusPolicy(Qt::StrongFocus);
  replaced_ = controller_.menu().observeReplaced([this] { rebuild(); });
  patched_ = controller_.menu().observePatched([this](std::size_t index) { patched(index); });
  rebuild();
}

RiduveStatusPopup::~RiduveStatusPopup() {
  replaced_.reset();
  patched_.reset();
  // A popup destroyed while visible gets no hideEvent() of its own, since the base destructors no
  // longer reach this class's overrides, so the close is reported here.
  if (shown_) controller_.menuDidClose();
}

void RiduveStatusPopup::open(std::optional<QPoint> position) {
  if (isVisible()) return;
  // The menu is brought up to date before adjustSize(), so the popup takes its size from the
  // current rows before it is moved and shown.
  controller_.menuNeedsUpdate();
  adjustSize();
  if (position) move(*position);
  show();
  raise();
  activateWindow();
  setFocus();
}

void RiduveStatusPopup::close() { hide(); }

void RiduveStatusPopup::showEvent(QShowEvent* event) {
  QFrame::showEvent(event);
  if (shown_) return;
  shown_ = true;
  controller_.menuWillOpen();
}

void RiduveStatusPopup::hideEvent(QHideEvent* event) {
  QFrame::hideEvent(event);
  if (!shown_) return;
  shown_ = false;
  highlight(-1);
  controller_.menuDidClose();
}

void RiduveStatusPopup::rebuild() {
  for (auto* row : rows_) {
    layout_->removeWidget(row);
    row->hide();
    // Deletion waits for the event loop, because a rebuild may come while a row's own handler is
    // still on the stack. Hiding the row keeps it off the screen until then.
    row->deleteLater();
  }
  rows_.clear();
  highlighted_ = -1;
  const auto& items = controller_.menu().items();
  for (std::size_t index = 0; index < items.size(); ++index) {
    const auto& item = items[index];
    RiduveMenuRow* row = nullptr;
    if (item.kind == RiduveMenuItem::Kind::fileRow && item.row) {
      auto* file = new RiduveFileRow(*item.row, this);
      file->setItemEnabled(item.enabled);
      file->setItemToolTip(ui::text(item.toolTip));
      row = file;
    } else if (item.kind == RiduveMenuItem::Kind::usageBar && item.bar) {
      row = new RiduveUsageBar(*item.bar, this);
    } else {
      row = new RiduveItemRow(item, this);
    }
    row->onPress = [this, index] { choose(index); };
    row->onHover = [this, index] { highlight(static_cast<int>(index)); };
    layout_->addWidget(row);
    rows_.push_back(row);
  }
  adjustSize();
}

void RiduveStatusPopup::patched(std::size_t index) {
  if (index >= rows_.size()) return;
  const auto& item = controller_.menu().items()[index];
  if (auto* file = dynamic_cast<RiduveFileRow*>(rows_[index])) {
    file->setProgress(item.row ? item.row->progress : std::nullopt);
    file->setItemToolTip(ui::text(item.toolTip));
  } else if (auto* bar = dynamic_cast<RiduveUsageBar*>(rows_[index]); bar && item.bar) {
    bar->setBar(*item.bar);
  }
}

void RiduveStatusPopup::highlight(int index) {
  if (highlighted_ >= 0 && highlighted_ < static_cast<int>(rows_.size())) {
    rows_[static_cast<std::size_t>(highlighted_)]->setHighlighted(false);
  }
  // An index out of range, such as -1, or a row that cannot be chosen leaves nothing highlighted.
  highlighted_ = -1;
  if (index < 0 || index >= static_cast<int>(rows_.size())) return;
  auto* row = rows_[static_cast<std::size_t>(index)];
  if (!row->selectable()) return;
  row->setHighlighted(true);
  highlighted_ = index;
}

void RiduveStatusPopup::moveHighlight(int step) {
  const int count = static_cast<int>(rows_.size());
  int index = highlighted_;
  for (int tries = 0; tries < count; ++tries) {
    // With nothing highlighted, Down starts at the first row and Up at the last. Adding count
    // keeps the dividend from going negative: with four rows, Up from 0 gives (0 - 1 + 4) % 4 = 3.
    // After count tries without a selectable row the highlight stays as it was.
    index = index < 0 ? (step > 0 ? 0 : count - 1) : (index + step + count) % count;
    if (rows_[static_cast<std::size_t>(index)]->selectable()) return highlight(index);
  }
}

void RiduveStatusPopup::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Down:
      moveHighlight(1);
      return event->accept();
    case Qt::Key_Up:
      moveHighlight(-1);
      return event->accept();
    case Qt::Key_Return:
    case Qt::Key_Enter:
      if (highlighted_ >= 0) rows_[static_cast<std::size_t>(highlighted_)]->performPress();
      return event->accept();
    case Qt::Key_Escape:
      hide();
      return event->accept();
    default:
      event->ignore();  // passed on
  }
}

void RiduveStatusPopup::choose(std::size_t index) {
  const auto& items = controller_.menu().items();
  if (index >= items.size() || !items[index].enabled || !items[index].handler) return;
  // The handler may replace the menu or end the application: it runs after
  // the popup has closed and this event has been handled.
  auto handler = items[index].handler;
  // The handler is already a copy, so a menu change made while hide() reports the close through
  // hideEvent() cannot take it away.
  if (!asWindow_) hide();
  mainActor::post(std::move(handler));
}

}  // namespace riduve
