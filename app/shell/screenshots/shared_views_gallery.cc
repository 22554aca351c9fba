// The shared views together in one window, photographed under Xvfb in the
// light and the dark scheme; the pictures stay in the screenshot folder for
// people to look at. Checked: the size, text in the text areas, and the
// accent colour in the prominent button.
#include <gtest/gtest.h>

#include <QBoxLayout>
#include <QPushButton>
#include <set>

#include "app/shell/shared_views.h"
#include "platform/ui/assets.h"
#include "platform/ui/controls.h"
#include "platform/ui/testing/ui_test.h"

namespace riduve {
namespace {

// Builds the window and keeps pointers to the four widgets that the test measures. The widgets
// become children of window through its layouts, so they are destroyed with it and the pointers
// hold only as long as the Gallery.
struct Gallery {
  QWidget window;
  RiduveBusyTitle* title;
  RiduveMessage* message;
  RiduveMessage* error;
  QPushButton* prominent;

  Gallery() {
    auto* column = new QVBoxLayout(&window);
    column->setSpacing(12);
    // This row has no parent yet; adding it to the column below is what makes its widgets children
    // of the window.
    auto* row = new QHBoxLayout;
    title = new RiduveBusyTitle(QStringLiteral("Connect"), QStringLiteral("Connecting…"), true);
    row->addWidget(new RiduveBusySpinner(true));
    row->addWidget(title);
    // An idle spinner paints nothing but keeps its place, so the row shows both states.
    row->addWidget(new RiduveBusySpinner(false));
    row->addStretch();
    column->addLayout(row);
    message = new RiduveMessage(QStringLiteral("Your files stay on this computer until they are uploaded."), false);
    column->addWidget(message);
    error = new RiduveMessage(
        QStringLiteral("Riduve couldn’t verify that saved changes are safe. Your files and keys are kept. "
                       "Try again after syncing finishes."),
        true);
    column->addWidget(error);
    auto* notice = new RiduvePanelNotice(QStringLiteral("Storage is almost full"),
                                         QStringLiteral("Uploads pause when the storage is full. Add storage to keep "
                                                        "your files in sync."),
                                         "exclamationmark.triangle", ui::assetColour("ErrorColor"));
    notice->actions().addWidget(new QPushButton(QStringLiteral("Add Storage…")));
    column->addWidget(notice);
    auto* form = new QWidget;
    // Set on the parent, not on the notice, which finds it by looking up its ancestors and so
    // draws no box. The notice above finds no such property and is boxed.
    form->setProperty(kNoticeBoxedProperty, false);
    auto* formColumn = new QVBoxLayout(form);
    formColumn->setContentsMargins(0, 0, 0, 0);
    formColumn->addWidget(new RiduvePanelNotice(QStringLiteral("Volume access is off"),
                                                QStringLiteral("Turn on the file system to see your files."),
                                                "exclamationmark.circle", ui::assetColour("AccentColor")));
    column->addWidget(form);
    prominent = new QPushButton(QStringLiteral("Continue"));
    ui::makeProminent(*prominent);
    column->addWidget(prominent, 0, Qt::AlignRight);
    // The test expects a picture of exactly this size.
    window.setFixedSize(440, 420);
  }
};

// Distinct colours inside `area` of `image`.
std::size_t colours(const QImage& image, const QRect& area) {
  std::set<QRgb> seen;
  // QRect's bottom() and right() are the last row and column inside it, so <= covers the area
  // exactly. The area must lie within the image.
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x) seen.insert(image.pixel(x, y));
  return seen.size();
}

TEST(SharedViewsGallery, LightAndDark) {
  ui::testing::XvfbServer server;
  if (server.failure()) GTEST_SKIP() << *server.failure();
  // No widget can be built before the application exists, so this has to come before the first
  // Gallery.
  ui::testing::testApplication();
  const std::string test = "shared_views_gallery";
  std::printf("screenshots: %s\n", ui::testing::screenshotFolder(test).c_str());
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    // Set before the Gallery is built, because the shared views put colours into their palettes in
    // their constructors.
    ui::testing::useScheme(dark);
    Gallery gallery;
    const QImage shot = ui::testing::screenshotOf(gallery.window);
    ui::testing::saveScreenshot(test, dark ? "dark" : "light", shot);
    // Also secures the checks below, which use widget coordinates as pixel positions: that works
    // only with one pixel per unit.
    ASSERT_EQ(shot.size(), QSize(440, 420));

    auto areaOf = [&](QWidget& widget) {
      // Clipped to the picture so that no pixel outside it is asked for.
      return QRect(widget.mapTo(&gallery.window, QPoint(0, 0)), widget.size()) & shot.rect();
    };
    // Text was drawn: more than the background's colour in each text area.
    EXPECT_GT(colours(shot, areaOf(*gallery.title)), 2u);
    EXPECT_GT(colours(shot, areaOf(gallery.message->label())), 2u);
    EXPECT_GT(colours(shot, areaOf(gallery.error->label())), 2u);

    const QRgb accent = ui::assetColour("AccentColor").rgb();
    const QRect button = areaOf(*gallery.prominent);
    int accentPixels = 0;
    for (int y = button.top(); y <= button.bottom(); ++y)
      for (int x = button.left(); x <= button.right(); ++x) accentPixels += (shot.pixel(x, y) & 0xffffff) == (accent & 0xffffff);
    // A third leaves room for the label and the corners: a button of 90 by 30 has 2700 pixels and
    // needs more than 900 in the accent colour.
    EXPECT_GT(accentPixels, button.width() * button.height() / 3);
    gallery.window.close();
  }
}

}  // namespace
}  // namespace riduve
