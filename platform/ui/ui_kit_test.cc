#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPalette>
#include <QPushButton>
#include <QSettings>
#include <QThread>
#include <QWidget>

#include "platform/ui/assets.h"
#include "platform/ui/controls.h"
#include "platform/ui/plain_text.h"
#include "platform/runtime/main_actor.h"
#include "platform/ui/testing/ui_test.h"

namespace riduve::ui {
namespace {

using riduve::Outcome;
using riduve::runOnWorker;
namespace mainActor = riduve::mainActor;

template <class Done>
void processUntil(Done done) {
  while (!done()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

TEST(QtMainActor, WorkPostedFromOtherThreadsRunsOnTheGuiThreadInOrder) {
  auto& app = testing::testApplication();
  std::vector<int> order;
  bool onGui = true;
  std::jthread poster([&] {
    for (int i = 0; i < 100; ++i) {
      mainActor::post([&, i] {
        onGui = onGui && QThread::currentThread() == app.thread() && mainActor::isCurrent();
        order.push_back(i);
      });
    }
  });
  processUntil([&] { return order.size() == 100; });
  EXPECT_TRUE(onGui);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(order[static_cast<std::size_t>(i)], i);

  int result = 0;
  runOnWorker([] { return 42; }, [&](Outcome<int> outcome) { result = outcome.get(); });
  processUntil([&] { return result != 0; });
  EXPECT_EQ(result, 42);
}

class PaletteScope {
 public:
  explicit PaletteScope(const QColor& window) : saved_(QGuiApplication::palette()) {
    QPalette palette = saved_;
    palette.setColor(QPalette::Window, window);
    QGuiApplication::setPalette(palette);
  }
  ~PaletteScope() { QGuiApplication::setPalette(saved_); }

 private:
  QPalette saved_;
};

// Qt keeps a file dialog's last folder and history in the user's settings
// and opens the next dialog there: a test's dialog would start at whatever
// another run left (a folder on a stuck mount hangs it) and would change
// the user's settings. The test application keeps them in its own folder.
TEST(TestApplication, KeepsQtsUserSettingsInAFolderOfItsOwn) {
  ui::testing::testApplication();
  const char* home = std::getenv("HOME");
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const QString users = config != nullptr && *config != '\0' ? QString::fromUtf8(config)
                                                             : QString::fromUtf8(home != nullptr ? home : "/") + "/.config";
  const QString file = QSettings(QSettings::UserScope, QStringLiteral("QtProject")).fileName();
  EXPECT_FALSE(file.startsWith(users + "/")) << file.toStdString();
  EXPECT_TRUE(file.contains(QStringLiteral("/riduve-ui-settings-"))) << file.toStdString();
}

TEST(Assets, ColoursFollowTheSchemeOfThePalette) {
  testing::testApplication();
  struct Case {
    const char* name;
    const char* light;
    const char* dark;
  };
  const Case cases[] = {
      {"AccentColor", "#2f6bd8", "#5a8df0"},     {"AccentTextColor", "#1f56b8", "#8ab4ff"},
      {"SuccessColor", "#1e7d34", "#4cc16a"},    {"ErrorColor", "#c62828", "#ff6b6b"},
      {"ErrorFillColor", "#fdecec", "#4a1f1f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      PaletteScope light(QColor(0xf0, 0xf0, 0xf0));
      EXPECT_EQ(assetColour(c.name).name(), c.light);
    }
    {
      PaletteScope dark(QColor(0x20, 0x20, 0x20));
      EXPECT_EQ(assetColour(c.name).name(), c.dark);
    }
  }
  EXPECT_FALSE(assetColour("NoSuchColor").isValid());
}

TEST(Assets, TheMarkIsDrawnIntoItsSquareInsideA15By20Image) {
  testing::testApplication();
  for (const char* name : {"RiduveMenuMark", "RiduveMenuMarkDev"}) {
    SCOPED_TRACE(name);
    const QImage image = markImage(name, QColor(Qt::black), 2.0);
    ASSERT_EQ(image.size(), QSize(30, 40));
    int inked = 0;
    int outside = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        if (qAlpha(image.pixel(x, y)) == 0) continue;
        ++inked;
        // The square spans y 2.5 to 17.5 points: 5 to 35 pixels at 2x.
        if (y < 5 || y >= 35) ++outside;
      }
    }
    EXPECT_GT(inked, 100);
    EXPECT_EQ(outside, 0);
    EXPECT_FALSE(markIcon(name).isNull());
    EXPECT_TRUE(markIcon(name).isMask());
  }
  EXPECT_TRUE(markImage("Other", QColor(Qt::black)).isNull());
}

TEST(Assets, SymbolsFallBackToTheirOwnIconsWithoutATheme) {
  testing::testApplication();
  const QString savedTheme = QIcon::themeName();
  QIcon::setThemeName(QStringLiteral("riduve-no-such-theme"));
  for (const char* symbol : {"exclamationmark.triangle", "exclamationmark.circle", "checkmark", "lock", "key", "gear",
                             "folder", "doc", "plus.circle", "minus", "arrow.clockwise",
                             "rectangle.portrait.and.arrow.right", "internaldrive", "power", "checkmark.circle",
                             "icloud.and.arrow.down", "exclamationmark.circle.fill", "person.badge.key"}) {
    SCOPED_TRACE(symbol);
    const QIcon icon = symbolIcon(symbol);
    const QImage drawn = icon.pixmap(16, 16).toImage();
    ASSERT_FALSE(drawn.isNull());
    // A drawing that does not parse gives a blank image, not a null one.
    int inked = 0;
    for (int y = 0; y < drawn.height(); ++y)
      for (int x = 0; x < drawn.width(); ++x) inked += qAlpha(drawn.pixel(x, y)) > 0;
    EXPECT_GT(inked, 10);
  }
  EXPECT_EQ(themeIconName("exclamationmark.circle"), "dialog-error");
  EXPECT_TRUE(symbolIcon("sparkles").isNull());
  QIcon::setThemeName(savedTheme);
}

// A disabled primary button must not look pressable: it keeps none of the
// accent's full colour. Drawn in a window, as the application's buttons
// are: a button alone is a window itself, which Qt takes for opaque, so its
// grab starts from the pixels the allocator hands over, uncleared, and the
// disabled button's translucent fills blend over what they held (in an
// optimised build often the enabled grab's accent). A child's grab starts
// from transparent pixels.
TEST(Controls, AProminentButtonFadesWhenDisabled) {
  testing::testApplication();
  QWidget window;
  QPushButton button(QStringLiteral("Continue"), &window);
  makeProminent(button);
  EXPECT_TRUE(button.isDefault());
  button.resize(120, 28);
  const QRgb accent = assetColour("AccentColor").rgb() & 0xffffff;
  const auto accentPixels = [&] {
    const QImage drawn = button.grab().toImage();
    int count = 0;
    for (int y = 0; y < drawn.height(); ++y)
      for (int x = 0; x < drawn.width(); ++x) count += (drawn.pixel(x, y) & 0xffffff) == accent;
    return count;
  };
  EXPECT_GT(accentPixels(), 120 * 28 / 3);
  button.setEnabled(false);
  EXPECT_EQ(accentPixels(), 0);
}

TEST(PlainText, UserDataIsNeverTakenForRichTextOrMnemonics) {
  testing::testApplication();
  const QString name = QStringLiteral("<b>Tom & Jerry</b>");
  QLabel label;
  setPlainText(label, name);
  EXPECT_EQ(label.textFormat(), Qt::PlainText);
  EXPECT_EQ(label.text(), name);

  QMessageBox box;
  box.setText(name);
  box.setInformativeText(QStringLiteral("<i>/home/u/Riduve</i>"));
  makePlain(box);
  int plainLabels = 0;
  for (QLabel* child : box.findChildren<QLabel*>()) {
    if (child->text().isEmpty()) continue;
    EXPECT_EQ(child->textFormat(), Qt::PlainText) << child->text().toStdString();
    ++plainLabels;
  }
  EXPECT_EQ(plainLabels, 2);

  EXPECT_EQ(menuText(QStringLiteral("Tom & Jerry && Co")), QStringLiteral("Tom && Jerry &&&& Co"));
  QMenu menu;
  QAction* action = menu.addAction(menuText(name));
  EXPECT_EQ(action->iconText(), QStringLiteral("<b>Tom & Jerry</b>"));

  QLabel tipped;
  setPlainToolTip(tipped, name);
  EXPECT_TRUE(tipped.toolTip().contains(QStringLiteral("&lt;b&gt;Tom &amp; Jerry&lt;/b&gt;")));
  EXPECT_EQ(text("Couldn’t"), QStringLiteral("Couldn\u2019t"));
}

}  // namespace
}  // namespace riduve::ui
