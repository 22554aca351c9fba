/*
 * Drives the storage widgets through their real models, with the model's requests replaced by
 * callbacks that store the reply. A section therefore stays busy until the test calls the stored
 * reply, which lets a test look at the widgets before and after an answer. The clock is a fixed
 * number of seconds, and expected texts are in English.
 */
#include "app/settings/window/storage_sections.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <unicode/locid.h>

#include "app/shell/shared_views.h"
#include "platform/ui/testing/ui_test.h"

namespace riduve {
namespace {

constexpr std::uint64_t kGB = 1'000'000'000;

// The left grant has zero bytes and no end, which gives the "None" and dash cells; the right one
// covers a real size.
TEST(StorageComparisonView, Cells) {
  ui::testing::testApplication();
  RiduveStorageComparison comparison({0, std::nullopt}, {100 * kGB, 1'772'668'800.0}, QStringLiteral("After redeeming"));
  EXPECT_EQ(comparison.cell(0, 1), "Now");
  EXPECT_EQ(comparison.cell(0, 2), "After redeeming");
  EXPECT_EQ(comparison.cell(1, 1), "None");
  EXPECT_EQ(comparison.cell(2, 1), "—");
  EXPECT_EQ(comparison.cell(1, 2), "100 GB");
}

// Keeps the section with its pending replies. checks records each code that reaches the preview
// request, so a test can tell a request from a refusal inside the model.
class RedeemSectionTest : public ::testing::Test {
 protected:
  RedeemSectionTest() {
    ui::testing::testApplication();
    section = std::make_unique<RiduveRedeemSection>(RiduveRedemption::create(
        [this](std::string code, auto reply) {
          checks.push_back(code);
          previewReply = std::move(reply);
        },
        [this](std::string, auto reply) { redeemReply = std::move(reply); }, [] {}, [] { return 1'800'000'000.0; }));
  }
  // Both sides hold 100 GB, so there is no conversion sentence. The end moves by 2,592,000
  // seconds, which is 30 days of 86,400.
  NativeVoucherOffer offer() {
    NativeVoucherOffer value;
    value.allowance = 100 * kGB;
    value.days = 30;
    value.current = {100 * kGB, 1'800'000'000.0};
    value.after = {100 * kGB, 1'802'592'000.0};
    return value;
  }
  std::unique_ptr<RiduveRedeemSection> section;
  std::vector<std::string> checks;
  SettingsReply<std::optional<NativeVoucherOffer>> previewReply;
  SettingsReply<std::optional<NativeVoucherRedemption>> redeemReply;
};

// Return shows a problem although checks stays empty: the model refuses the empty code without
// sending a request.
TEST_F(RedeemSectionTest, AnEmptyCodeDisablesCheckButReturnStillChecks) {
  EXPECT_FALSE(section->checkButton()->isEnabled());
  QTest::keyClick(section->codeField(), Qt::Key_Return);
  ASSERT_NE(section->problem(), nullptr);
  EXPECT_TRUE(checks.empty());
  EXPECT_FALSE(section->buyButton()->isEnabled());
}

TEST_F(RedeemSectionTest, BusyTitlesAndTheOffer) {
  // Real key events are needed, because setText would not emit textEdited and the model's code
  // would stay empty.
  QTest::keyClicks(section->codeField(), "ABCD-EFGH-JKMN-PQRS-TV12");
  EXPECT_TRUE(section->checkButton()->isEnabled());
  section->checkButton()->click();
  EXPECT_EQ(section->checkButton()->text(), "Checking…");
  EXPECT_FALSE(section->checkButton()->isEnabled());
  std::optional<NativeVoucherOffer> answer = offer();
  // The exchange empties the member before the reply runs, so each reply is used once.
  std::exchange(previewReply, nullptr)(&answer, nullptr);
  ASSERT_NE(section->summary(), nullptr);
  EXPECT_EQ(section->summary()->text(), "This voucher adds 100 GB for 30 days.");
  EXPECT_EQ(section->conversion(), nullptr);  // the same size: no sentence
  EXPECT_EQ(section->comparison()->cell(0, 2), "After redeeming");
  EXPECT_TRUE(section->redeemButton()->isDefault());
  section->redeemButton()->click();
  EXPECT_EQ(section->redeemButton()->text(), "Redeeming…");
  EXPECT_FALSE(section->redeemButton()->isEnabled());
  EXPECT_FALSE(section->cancelButton()->isEnabled());
  std::exchange(redeemReply, nullptr)(nullptr, std::make_exception_ptr(std::runtime_error("lost")));
  // The offer stays, with the problem under it and "Redeem" available.
  EXPECT_NE(section->comparison(), nullptr);
  EXPECT_TRUE(section->redeemButton()->isEnabled());
  ASSERT_NE(section->problem(), nullptr);
  EXPECT_EQ(section->problem()->accessibleName(),
            "Couldn’t confirm the redemption. Check your storage above before trying again.");
  EXPECT_FALSE(section->buyButton()->isEnabled());
}

class ResizeSectionTest : public ::testing::Test {
 protected:
  ResizeSectionTest() {
    ui::testing::testApplication();
    // The field and the range read and write numbers in the user's locale.
    UErrorCode status = U_ZERO_ERROR;
    // This sets the default for the whole process. Parsing "1,000" as one thousand depends on it.
    icu::Locale::setDefault(icu::Locale("en_US"), status);
    section = std::make_unique<RiduveResizeSection>(RiduveResize::create(
        [this](std::uint64_t, auto reply) { previewReply = std::move(reply); },
        [this](std::uint64_t, double, auto reply) { applyReply = std::move(reply); }, [] {},
        [] { return 1'800'000'000.0; }));
  }
  // Opens the editor by answering the preview request. The after grant equals the current one, so
  // the editor starts with no change to confirm.
  void open() {
    section->openButton()->click();
    NativeResizeOffer offer;
    offer.minimum = 1000 * kGB;
    offer.maximum = 2000 * kGB;
    offer.current = {1500 * kGB, 1'800'000'000.0 + 30 * 86400.0};
    offer.after = offer.current;
    std::exchange(previewReply, nullptr)(&offer, nullptr);
  }
  std::unique_ptr<RiduveResizeSection> section;
  SettingsReply<NativeResizeOffer> previewReply;
  SettingsReply<NativeResizeResult> applyReply;
};

TEST_F(ResizeSectionTest, TheEditorOpensAtTheCurrentSize) {
  open();
  ASSERT_NE(section->sizeField(), nullptr);
  EXPECT_EQ(section->resize().gigabytes.get(), 1500);
  EXPECT_EQ(section->rangeLabel()->text(),
            "From 1000 GB to 2,000 GB. It must hold your files and leave at least one day.");
  EXPECT_FALSE(section->changeButton()->isEnabled());
  EXPECT_EQ(section->sizeField()->accessibleName(), "New size in gigabytes");
}

// The first three texts are not whole numbers. The last is one, but 18446744074000 times kGB is
// about 1.8e22 bytes, beyond the roughly 1.8e19 that an unsigned 64-bit value holds. setText does
// not emit editingFinished, so the test emits it.
TEST_F(ResizeSectionTest, BadSizeTextChangesNothing) {
  open();
  for (const char* typed : {"abc", "-", "12x", "18446744074000"}) {
    section->sizeField()->setText(typed);
    Q_EMIT section->sizeField()->editingFinished();
    EXPECT_FALSE(section->changeButton()->isEnabled()) << typed;
    EXPECT_EQ(section->comparison()->cell(1, 2), section->comparison()->cell(1, 1)) << typed;
  }
}

// The proposal appears without another preview reply, so the model works it out from the offer it
// has. Calling close while busy leaves the offer in place.
TEST_F(ResizeSectionTest, ANewSizeProposesAGrantAndCancelIsInertWhileBusy) {
  open();
  section->sizeField()->setText("1,000");
  Q_EMIT section->sizeField()->editingFinished();
  EXPECT_EQ(section->resize().gigabytes.get(), 1000);
  EXPECT_EQ(section->comparison()->cell(1, 2), "1 TB");
  ASSERT_TRUE(section->changeButton()->isEnabled());
  section->changeButton()->click();
  EXPECT_EQ(section->changeButton()->text(), "Changing…");
  EXPECT_FALSE(section->cancelButton()->isEnabled());
  section->resize().close();
  EXPECT_NE(section->resize().offer(), nullptr);
  // The result keeps the product of size and time: 1500 GB for 30 days and 1000 GB for 45 days are
  // both 45,000 GB-days.
  NativeResizeResult done{NativeResizeResult::Resized{{1000 * kGB, 1'800'000'000.0 + 45 * 86400.0}}};
  std::exchange(applyReply, nullptr)(&done, nullptr);
  ASSERT_NE(section->doneButton(), nullptr);
  section->doneButton()->click();
  EXPECT_NE(section->openButton(), nullptr);
}

}  // namespace
}  // namespace riduve
