/*
 * Builds the shared widgets directly and checks what they report and paint, then calls the
 * file-system alert function with callbacks in place of the platform's. Sizes and colours are read
 * from size hints, fonts and palettes. Painting is checked by rendering a widget into a
 * transparent image and looking at the alpha of its pixels, so no reference pictures are needed.
 */
#include "app/shell/shared_views.h"

#include <gtest/gtest.h>

#include <QBoxLayout>
#include <QMessageBox>
#include <QPushButton>
#include <string>
#include <vector>

#include "app/shell/shell_strings.h"
#include "platform/ui/assets.h"
#include "platform/ui/testing/ui_test.h"

namespace riduve {
namespace {

class SharedViews : public ::testing::Test {
 protected:
  // Qt needs an application object before the first widget is constructed, and SetUp runs ahead of
  // each test body.
  void SetUp() override { ui::testing::testApplication(); }
};

TEST_F(SharedViews, ABusyTitleKeepsTheWidthOfItsLongerTextInBothStates) {
  const QString shortText = QStringLiteral("Connect");
  const QString longText = QStringLiteral("Connecting to your storage…");
  // Both orders are needed: with one alone, a size hint taken from just the title or just the busy
  // title would still pass.
  for (const bool busyIsLonger : {true, false}) {
    SCOPED_TRACE(busyIsLonger ? "busy title longer" : "title longer");
    RiduveBusyTitle title(busyIsLonger ? shortText : longText, busyIsLonger ? longText : shortText, false);
    const QSize idle = title.sizeHint();
    EXPECT_EQ(title.text(), busyIsLonger ? shortText : longText);
    title.setBusy(true);
    EXPECT_EQ(title.text(), busyIsLonger ? longText : shortText);
    EXPECT_EQ(title.accessibleName(), title.text());
    EXPECT_EQ(title.sizeHint(), idle);
    // Equal sizes could both be too narrow, so the width is also held against the longer text
    // itself.
    EXPECT_GE(idle.width(), QFontMetrics(title.font()).horizontalAdvance(longText));
  }
}

TEST_F(SharedViews, AnIdleSpinnerStillTakesSixteenBySixteen) {
  RiduveBusySpinner spinner(false);
  EXPECT_EQ(spinner.sizeHint(), QSize(16, 16));
  // An equal minimum and maximum keep a layout from stretching or squeezing the square.
  EXPECT_EQ(spinner.minimumSize(), QSize(16, 16));
  EXPECT_EQ(spinner.maximumSize(), QSize(16, 16));
  // Nothing is drawn while idle.
  QImage idle(16, 16, QImage::Format_ARGB32_Premultiplied);
  // A new QImage has undefined pixels; without the fill the count below would start from noise.
  idle.fill(Qt::transparent);
  // DrawChildren alone leaves out the window background that the default flags would paint, so any
  // ink comes from the spinner.
  spinner.render(&idle, QPoint(), QRegion(), QWidget::DrawChildren);
  int inked = 0;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) inked += qAlpha(idle.pixel(x, y)) != 0;
  EXPECT_EQ(inked, 0);
  spinner.setBusy(true);
  QImage busy(16, 16, QImage::Format_ARGB32_Premultiplied);
  busy.fill(Qt::transparent);
  spinner.render(&busy, QPoint(), QRegion(), QWidget::DrawChildren);
  inked = 0;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) inked += qAlpha(busy.pixel(x, y)) != 0;
  EXPECT_GT(inked, 0);
}

TEST_F(SharedViews, ALongMessageWrapsAndKeepsEveryLine) {
  // The tag at the end must appear as typed, which holds only if the label does not detect rich
  // text.
  const QString text = QStringLiteral(
      "Riduve couldn’t verify that saved changes are safe. Your files and keys are kept. Try again after syncing "
      "finishes. <b>not bold</b>");
  RiduveMessage message(text, true);
  EXPECT_EQ(message.label().text(), text);
  EXPECT_EQ(message.label().textFormat(), Qt::PlainText);
  const int lineHeight = QFontMetrics(message.label().font()).lineSpacing();
  const int narrow = message.heightForWidth(200);
  // Three lines at width 200 and less height at 2000 show that the height follows the width given.
  EXPECT_GE(narrow, 3 * lineHeight);
  EXPECT_LT(message.heightForWidth(2000), narrow);
  EXPECT_EQ(message.label().palette().color(QPalette::WindowText), ui::assetColour("ErrorColor"));

  RiduveMessage plain(QStringLiteral("Saved."), false);
  EXPECT_NE(plain.label().palette().color(QPalette::WindowText), ui::assetColour("ErrorColor"));
}

TEST_F(SharedViews, NoticesAreBoxedUnlessAFormAsksForPlainOnes) {
  const QColor colour = ui::assetColour("ErrorColor");
  QWidget window;
  auto* column = new QVBoxLayout(&window);
  auto* boxed = new RiduvePanelNotice(QStringLiteral("Storage is full"), QStringLiteral("Uploads are paused."),
                                      "exclamationmark.triangle", colour);
  boxed->actions().addWidget(new QPushButton(QStringLiteral("Add storage…")));
  column->addWidget(boxed);
  auto* form = new QWidget;
  // Set on the form before the notice joins it, so the notice finds the value when it is
  // reparented.
  form->setProperty(kNoticeBoxedProperty, false);
  auto* formColumn = new QVBoxLayout(form);
  auto* plain = new RiduvePanelNotice(QStringLiteral("Storage is full"), QStringLiteral("Uploads are paused."),
                                      "exclamationmark.triangle", colour);
  // The notice was made without a parent and gets one here, so it can turn plain only by reading
  // the setting again after construction.
  formColumn->addWidget(plain);
  column->addWidget(form);
  window.resize(400, 300);
  // Showing the window runs its layouts, which gives the notices the real sizes that the pixel
  // positions below depend on.
  window.show();

  EXPECT_TRUE(boxed->boxed());
  EXPECT_FALSE(plain->boxed());
  EXPECT_EQ(boxed->layout()->contentsMargins(), QMargins(12, 12, 12, 12));
  EXPECT_EQ(plain->layout()->contentsMargins(), QMargins(0, 0, 0, 0));
  EXPECT_LT(boxed->explanationLabel().font().pointSizeF(), plain->explanationLabel().font().pointSizeF());

  // The boxed one has a tinted fill and a border; the plain one neither.
  auto pixelInside = [](QWidget& widget, QPoint at) {
    QImage image(widget.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    // Empty flags leave out both the window background and the children, so labels and buttons
    // cannot colour the sampled pixel.
    widget.render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
    return image.pixelColor(at);
  };
  // Row 4 lies inside the border, and the middle column is clear of the rounded corners. For an
  // opaque colour, a fill of 8 % has an alpha of about 20 out of 255, while 25 % is about 64.
  const QColor fill = pixelInside(*boxed, QPoint(boxed->width() / 2, 4));
  EXPECT_GT(fill.alpha(), 0);
  EXPECT_EQ(pixelInside(*plain, QPoint(plain->width() / 2, 4)).alpha(), 0);
  const QColor edge = pixelInside(*boxed, QPoint(boxed->width() / 2, 0));
  EXPECT_GT(edge.alpha(), fill.alpha());

  // Moving the plain notice out of the form makes it boxed.
  column->addWidget(plain);
  // No ancestor sets the property any more, so the lookup falls back to its default of true.
  EXPECT_TRUE(plain->boxed());
}

TEST_F(SharedViews, TheApplicationComesToTheFrontBeforeTheFileSystemAlert) {
  std::vector<std::string> steps;
  std::vector<QString> texts;
  int buttons = 0;
  showFileSystemExtensionSettings({
      [&] {
        steps.push_back("open");
        // False reports that no settings opened, which is what leads on to the other two
        // callbacks.
        return false;
      },
      [&] { steps.push_back("front"); },
      [&](QMessageBox& box) {
        steps.push_back("alert");
        // The texts are copied while the box is at hand, as the reference is not kept beyond the
        // callback.
        texts = {box.text(), box.informativeText()};
        buttons = static_cast<int>(box.buttons().size());
        EXPECT_EQ(box.textFormat(), Qt::PlainText);
      },
  });
  EXPECT_EQ(steps, (std::vector<std::string>{"open", "front", "alert"}));
  // Stops the test here if the alert never ran, since indexing an empty vector is undefined.
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], QStringLiteral("Riduve couldn’t open FUSE"));
  EXPECT_TRUE(texts[1].contains(QStringLiteral("fuse3")));
  EXPECT_TRUE(texts[1].contains(QStringLiteral("/dev/fuse")));
  EXPECT_EQ(buttons, 1);

  steps.clear();
  // Once the settings open, neither the front nor the alert callback may run; the first callback
  // records nothing, so the list stays empty.
  showFileSystemExtensionSettings({[&] { return true; }, [&] { steps.push_back("front"); },
                                   [&](QMessageBox&) { steps.push_back("alert"); }});
  EXPECT_TRUE(steps.empty());
}

}  // namespace
}  // namespace riduve
