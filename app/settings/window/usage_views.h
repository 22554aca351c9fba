// The storage page's two read-only sections: "Your storage" (stored against
// the allowance with its bar, available and reserved storage, and the
// storage-level notices) and "This computer" (the local journal and staging,
// with expandable details). Both redraw whenever the storage model
// announces a change. Main actor only; the model must outlive them.
#pragma once

#include <functional>
#include <vector>

#include <QGroupBox>

#include "app/notice/storage_notice.h"
#include "app/status/storage_model.h"

class QLabel;
class QToolButton;
class QVBoxLayout;

namespace riduve {

class RiduveStorageUsage : public QGroupBox {
 public:
  using Notices = std::function<std::vector<RiduveStorageNotice>()>;
  using NoticeView = std::function<QWidget*(const RiduveStorageNotice&, QWidget* parent)>;
  RiduveStorageUsage(StorageModel& model, Notices notices, NoticeView noticeView, QWidget* parent = nullptr);

  // Redraws from the model (the window calls it after each change).
  void refresh();
  // The visible texts of the section, top to bottom.
  QStringList shownTexts() const;
  // The bar's parts and opacity as last drawn.
  double storedFraction() const { return stored_; }
  double reservedFraction() const { return reserved_; }
  double barOpacity() const { return opacity_; }

 private:
  class Bar;
  StorageModel& model_;
  Notices notices_;
  NoticeView noticeView_;
  QWidget* rows_ = nullptr;
  Bar* bar_ = nullptr;
  double stored_ = 0, reserved_ = 0, opacity_ = 1;
};

class RiduveThisMacStorage : public QGroupBox {
 public:
  RiduveThisMacStorage(StorageModel& model, bool showingDetails, QWidget* parent = nullptr);

  void refresh();
  QStringList shownTexts() const;
  QToolButton* detailsToggle() const { return toggle_; }
  bool showingDetails() const { return showingDetails_; }

 private:
  StorageModel& model_;
  bool showingDetails_;
  QWidget* rows_ = nullptr;
  QToolButton* toggle_ = nullptr;
};

}  // namespace riduve
