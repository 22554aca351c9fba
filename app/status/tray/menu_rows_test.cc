/*
 * Checks the popup's rows without opening the popup. The file-row tests build a widget at its size
 * hint, drive it by key, click or setter, then read back its text, its geometry, its accessible
 * value or pixels from a grab. Presses arrive through onPress in a counter shared by the rows of
 * one test. The icon test instead points Qt at a tiny theme written to a temporary folder, so it
 * does not depend on the icons installed on the machine.
 */
#include "app/status/tray/menu_rows.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QDir>
#include <QFile>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QTemporaryDir>
#include <QTest>

#include <unicode/locid.h>

#include "platform/ui/assets.h"
#include "platform/ui/testing/ui_test.h"

namespace riduve {
namespace {

class MenuRowsTest : public ::testing::Test {
 protected:
  // Widgets need the application object first. The fixed default locale keeps text that ICU
  // formats by default, such as a percentage, the same on every machine.
  void SetUp() override {
    ui::testing::testApplication();
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale("en_US"), status);
  }

  static RiduveFileRowData data(std::string name, std::string trailing = "Saved") {
    RiduveFileRowData row;
    row.name = std::move(name);
    row.trailing = std::move(trailing);
    row.icon = "txt";
    return row;
  }
  // A row shown at its size, enabled, counting its presses.
  std::unique_ptr<RiduveFileRow> shown(const RiduveFileRowData& row, bool enabled = true) {
    // The row is never put on screen. The explicit resize gives it the geometry that the
    // rectangle, click and pixel checks rely on.
    auto widget = std::make_unique<RiduveFileRow>(row);
    widget->resize(widget->sizeHint());
    widget->setItemEnabled(enabled);
    // The callback holds the fixture, so a row must not outlive its test. The tests keep their
    // rows in locals.
    widget->onPress = [this] { ++presses; };
    return widget;
  }
  int presses = 0;
};

TEST_F(MenuRowsTest, NamesAreShownLiterallyIsolatedAndShortenedInTheMiddleBeforeTheTrailingText) {
  const std::string longName = std::string(120, 'a') + "-middle-" + std::string(126, 'z') + ".txt";  // 258 bytes
  ASSERT_GE(longName.size(), 255U);
  struct Case {
    std::string name;
    bool elided;
  };
  // The names carry an ampersand, tags with an entity, direction overrides and a line break. The
  // last is too long to fit, so it alone must be shortened.
  const std::vector<Case> cases = {
      {"Tom & Jerry.txt", false},
      {"<b>x</b>&amp;.htm", false},
      {"\u202Eevil\u202Dgpj.exe", false},
      {"line\nbreak.txt", false},
      {longName, true},
  };
  for (const auto& c : cases) {
    auto row = shown(data(c.name, "Uploading…"));
    const QString text = row->shownName();
    // U+2068 opens a directional isolate and U+2069 closes it, which confines override characters
    // in a name to the name. Both are asserted because the next step strips one character from
    // each end.
    ASSERT_EQ(text.front(), QChar(0x2068)) << c.name;
    ASSERT_EQ(text.back(), QChar(0x2069)) << c.name;
    const QString inner = text.mid(1, text.size() - 2);
    if (c.elided) {
      EXPECT_TRUE(inner.contains(QChar(0x2026))) << "shortened with an ellipsis";
      EXPECT_TRUE(inner.startsWith(QStringLiteral("aaa"))) << "the start stays";
      EXPECT_TRUE(inner.endsWith(QStringLiteral(".txt"))) << "the extension stays";
    } else {
      EXPECT_EQ(inner, QString::fromStdString(c.name).replace(QChar(u'\n'), QChar(u' ')))
          << "no mnemonic, no markup, no line break";
    }
    // At least 8 pixels stay free between name and trailing text; the 0.01 only absorbs
    // floating-point rounding.
    EXPECT_LE(row->nameRect().right() + 8, row->trailingRect().left() + 0.01) << c.name;
    EXPECT_LE(QFontMetricsF(QApplication::font("QMenu")).horizontalAdvance(inner), row->nameRect().width() + 1)
        << c.name;
    row->grab();  // draws without complaint
  }
}

TEST_F(MenuRowsTest, EnabledRowsAnswerReturnEnterAndClicksAndPassOtherKeysOn) {
  auto row = shown(data("a.txt"));
  QTest::keyClick(row.get(), Qt::Key_Return);
  QTest::keyClick(row.get(), Qt::Key_Enter);
  QTest::mouseClick(row.get(), Qt::LeftButton);
  EXPECT_EQ(presses, 3);
  for (const auto key : {Qt::Key_Tab, Qt::Key_Down, Qt::Key_A}) {
    // The row has no parent, so the event's final state is the row's own answer. In the popup, Qt
    // offers an ignored key to the parent widget, which is how Tab and the arrows can get past a
    // row.
    QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(row.get(), &event);
    EXPECT_FALSE(event.isAccepted()) << key;
  }
  EXPECT_EQ(presses, 3);
}

TEST_F(MenuRowsTest, DisabledRowsNeitherPressNorHighlight) {
  auto row = shown(data("a.txt"), false);
  QTest::keyClick(row.get(), Qt::Key_Return);
  QTest::mouseClick(row.get(), Qt::LeftButton);
  // Asking for the highlight must have no effect while the row is disabled, so the popup cannot
  // mark a row that would not run.
  row->setHighlighted(true);
  EXPECT_EQ(presses, 0);
  EXPECT_FALSE(row->highlighted());
  EXPECT_TRUE(QAccessible::queryAccessibleInterface(row.get())->state().disabled);
}

TEST_F(MenuRowsTest, AccessibleValueAndToolTipFollowTheItem) {
  auto upload = data("movie.mov", "Uploading…");
  upload.progress = 0.42;
  auto row = shown(upload);
  auto* accessible = QAccessible::queryAccessibleInterface(row.get());
  ASSERT_NE(accessible, nullptr);
  EXPECT_EQ(accessible->role(), QAccessible::MenuItem);
  EXPECT_EQ(accessible->text(QAccessible::Name), QStringLiteral("movie.mov"));
  EXPECT_EQ(accessible->text(QAccessible::Value), QStringLiteral("Uploading… 42%"));
  row->setProgress(0.57);
  // 0.57 * 100 in doubles falls just below 57, so cutting off the fraction would show 56%. The
  // value has to be rounded.
  EXPECT_EQ(accessible->text(QAccessible::Value), QStringLiteral("Uploading… 57%"));
  row->setProgress(std::nullopt);
  EXPECT_EQ(accessible->text(QAccessible::Value), QStringLiteral("Uploading…"));
  // The test does not resize the row again, so setProgress itself must bring the height back to
  // that of an ordinary row.
  EXPECT_EQ(row->height(), standardItemHeight()) << "no bar, no extra height";

  row->setItemToolTip(QStringLiteral("<b>a</b>\nObserved"));
  EXPECT_EQ(row->itemToolTip(), QStringLiteral("<b>a</b>\nObserved"));
  // Qt draws a tool tip that looks like markup as rich text. The widget's property therefore holds
  // the escaped form, while itemToolTip keeps the text as given.
  EXPECT_TRUE(row->toolTip().contains(QStringLiteral("&lt;b&gt;a&lt;/b&gt;"))) << "shown literally";
  auto bare = shown(data("b.txt"));
  EXPECT_TRUE(bare->toolTip().isEmpty());
}

TEST_F(MenuRowsTest, ProgressBarFillIsClampedToTheTrack) {
  const QColor accent = menuColour(RiduveMenuColour::accent, QApplication::palette());
  const auto nearAccent = [&](const QColor& pixel) {
    return std::abs(pixel.red() - accent.red()) < 40 && std::abs(pixel.green() - accent.green()) < 40 &&
           std::abs(pixel.blue() - accent.blue()) < 40;
  };
  struct Case {
    double progress;
    bool endFilled;
    bool startFilled;
  };
  // 1.3 must draw as a full bar and -1 as an empty one, while 0.5 fills the pixel at x = 40 but
  // not the one near the right edge.
  for (const Case c : {Case{1.3, true, true}, Case{-1, false, false}, Case{0.5, false, true}}) {
    auto upload = data("a.bin", "Uploading…");
    upload.progress = c.progress;
    auto row = shown(upload);
    const QImage image = row->grab().toImage();
    // The bar is sampled just below the height of an ordinary row. Widget coordinates serve as
    // image pixels here, which holds at a device pixel ratio of 1.
    const int y = standardItemHeight();
    const int end = static_cast<int>(row->width() - 17.5 - 3);
    EXPECT_EQ(nearAccent(image.pixelColor(end, y)), c.endFilled) << c.progress;
    EXPECT_EQ(nearAccent(image.pixelColor(40, y)), c.startFilled) << c.progress;
  }
}

TEST_F(MenuRowsTest, UsageBarKeepsItsShareWithinTheTrack) {
  RiduveUsageBar low({-0.2, RiduveMenuColour::red});
  RiduveUsageBar high({1.7, RiduveMenuColour::red});
  EXPECT_EQ(low.used(), 0);
  EXPECT_EQ(high.used(), 1);
  EXPECT_FALSE(high.selectable());
  high.resize(20, 12);
  high.grab();  // narrower than its margins: draws nothing, no fault
}

TEST_F(MenuRowsTest, HighlightedRowsDrawTheSelection) {
  auto row = shown(data("a.txt"));
  const QColor highlight = row->palette().color(QPalette::Highlight);
  EXPECT_NE(row->grab().toImage().pixelColor(8, 2), highlight);
  row->setHighlighted(true);
  // The comparison is exact, so the pixel has to lie on the bare selection fill, clear of text and
  // icon.
  EXPECT_EQ(row->grab().toImage().pixelColor(8, standardItemHeight() / 2), highlight);
}

// A recent file shows the icon theme's icon for its type, and a generic
// document where the theme has none: never a folder.
TEST_F(MenuRowsTest, AFileShowsItsTypesIconOrAGenericDocument) {
  QTemporaryDir themes;
  ASSERT_TRUE(themes.isValid());
  const QDir theme(themes.filePath(QStringLiteral("riduve-rows")));
  ASSERT_TRUE(theme.mkpath(QStringLiteral("16x16/mimetypes")));
  const auto write = [](const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
  };
  write(theme.filePath(QStringLiteral("index.theme")),
        "[Icon Theme]\nName=riduve-rows\nDirectories=16x16/mimetypes\n\n[16x16/mimetypes]\nSize=16\nType=Fixed\n");
  write(theme.filePath(QStringLiteral("16x16/mimetypes/text-csv.svg")),
        R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16"><rect width="16" height="16"/></svg>)");
  // Search paths and theme name are global to the application, so both are saved here and put back
  // at the end for later tests.
  const QStringList searchPaths = QIcon::themeSearchPaths();
  const QString themeName = QIcon::themeName();
  QIcon::setThemeSearchPaths({themes.path()});
  QIcon::setThemeName(QStringLiteral("riduve-rows"));

  const auto image = [](const QIcon& icon) { return icon.pixmap(16, 16).toImage(); };
  EXPECT_EQ(fileIcon(QStringLiteral("csv")).name(), QStringLiteral("text-csv"));
  // Extensions this test alone asks for: the icons are cached by extension.
  for (const char* extension : {"rowtest-unknown", "pdf"}) {
    SCOPED_TRACE(extension);
    const QIcon icon = fileIcon(QString::fromUtf8(extension));
    ASSERT_FALSE(icon.isNull());
    // Icons are compared by their pixels at 16 by 16. The first extension is made up, while pdf is
    // a known type that this theme has no icon for; both must end at the generic document.
    EXPECT_EQ(image(icon), image(ui::symbolIcon(ui::symbol::kDocument)));
    EXPECT_NE(image(icon), image(ui::symbolIcon(ui::symbol::kFolder)));
  }
  QIcon::setThemeName(themeName);
  QIcon::setThemeSearchPaths(searchPaths);
}

}  // namespace
}  // namespace riduve
