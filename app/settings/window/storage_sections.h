// The sections of the storage page that change the account's storage: the
// comparison of a grant now and after a change, "Add storage" (voucher
// redemption) and "Change size" (storage resize). Each section keeps its
// model for its own life and redraws on every change the model announces;
// buttons start the model's operations and never wait for them. Main actor
// only.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <QGroupBox>
#include <QWidget>

#include "app/settings/storage_resize.h"
#include "app/settings/voucher_redemption.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QVBoxLayout;

namespace riduve {

class RiduveBusySpinner;

// Three lines of three cells: "Now" and the after column's title; the
// storage of each grant; the end of each grant.
class RiduveStorageComparison : public QWidget {
 public:
  RiduveStorageComparison(const NativeStorageGrant& current, const NativeStorageGrant& after, const QString& afterTitle,
                          QWidget* parent = nullptr);
  // The text of a cell (row 0 header, 1 storage, 2 until; column 0 to 2).
  QString cell(int row, int column) const;

 private:
  QLabel* cells_[3][3] = {};
};

class RiduveRedeemSection : public QGroupBox {
 public:
  explicit RiduveRedeemSection(std::shared_ptr<RiduveRedemption> redemption, QWidget* parent = nullptr);

  RiduveRedemption& redemption() { return *redemption_; }
  // The controls of the stage on screen (null when the stage has none).
  QLineEdit* codeField() const { return codeField_; }
  QPushButton* checkButton() const { return checkButton_; }
  QPushButton* cancelButton() const { return cancelButton_; }
  QPushButton* redeemButton() const { return redeemButton_; }
  QPushButton* anotherButton() const { return anotherButton_; }
  QPushButton* buyButton() const { return buyButton_; }
  QLabel* summary() const { return summary_; }
  QLabel* conversion() const { return conversion_; }
  RiduveStorageComparison* comparison() const { return comparison_; }
  QWidget* problem() const { return problem_; }

 private:
  void rebuildStage();
  void refresh();

  std::shared_ptr<RiduveRedemption> redemption_;
  std::vector<Observation> observations_;
  std::optional<RiduveRedemption::Stage> shownValue_;
  QVBoxLayout* stageLayout_ = nullptr;
  QWidget* stage_ = nullptr;
  QLineEdit* codeField_ = nullptr;
  QPushButton* checkButton_ = nullptr;
  QPushButton* cancelButton_ = nullptr;
  QPushButton* redeemButton_ = nullptr;
  QPushButton* anotherButton_ = nullptr;
  QPushButton* buyButton_ = nullptr;
  RiduveBusySpinner* spinner_ = nullptr;
  QLabel* summary_ = nullptr;
  QLabel* conversion_ = nullptr;
  RiduveStorageComparison* comparison_ = nullptr;
  QWidget* problem_ = nullptr;
};

class RiduveResizeSection : public QGroupBox {
 public:
  explicit RiduveResizeSection(std::shared_ptr<RiduveResize> resize, QWidget* parent = nullptr);

  RiduveResize& resize() { return *resize_; }
  QPushButton* openButton() const { return openButton_; }
  QLineEdit* sizeField() const { return sizeField_; }
  QSpinBox* stepper() const { return stepper_; }
  QLabel* rangeLabel() const { return range_; }
  RiduveStorageComparison* comparison() const { return comparison_; }
  QPushButton* cancelButton() const { return cancelButton_; }
  QPushButton* changeButton() const { return changeButton_; }
  QPushButton* doneButton() const { return doneButton_; }
  QWidget* problem() const { return problem_; }

 private:
  void rebuildStage();
  void refresh();
  void commitField();

  std::shared_ptr<RiduveResize> resize_;
  std::vector<Observation> observations_;
  std::size_t shownStage_ = static_cast<std::size_t>(-1);
  QVBoxLayout* stageLayout_ = nullptr;
  QWidget* stage_ = nullptr;
  QPushButton* openButton_ = nullptr;
  QLineEdit* sizeField_ = nullptr;
  QSpinBox* stepper_ = nullptr;
  QLabel* range_ = nullptr;
  QVBoxLayout* comparisonHolder_ = nullptr;
  RiduveStorageComparison* comparison_ = nullptr;
  QPushButton* cancelButton_ = nullptr;
  QPushButton* changeButton_ = nullptr;
  QPushButton* doneButton_ = nullptr;
  RiduveBusySpinner* spinner_ = nullptr;
  QWidget* problem_ = nullptr;
  bool syncing_ = false;
};

}  // namespace riduve
