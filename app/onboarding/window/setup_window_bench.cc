// The setup window on the offscreen platform: its first show (made, laid
// out and painted into an image), a switch between two screens, and one
// keystroke in a recovery word field with its completion over the whole
// word list. Run in Release; the aims are 300 ms for the first show and
// 50 ms for a switch.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QTest>

#include "app/onboarding/window/account_setup_view.h"
#include "app/onboarding/window/fake_setup_window_model.h"
#include "app/onboarding/window/word_field.h"
#include "platform/ui/testing/ui_test.h"

namespace riduve {
namespace {

SetupWindowHost host() {
  SetupWindowHost host;
  host.displayName = "Riduve";
  return host;
}

// Paints the window as the screen would, so layout and painting count.
void paint(QWidget& window) {
  QImage image(window.size(), QImage::Format_ARGB32_Premultiplied);
  window.render(&image);
  benchmark::DoNotOptimize(image.bits());
}

void BM_FirstShow(benchmark::State& state) {
  ui::testing::testApplication();
  for (auto _ : state) {
    testing::FakeSetupWindowModel model;
    model.state.voucherCode = "ABCDE-FGHIJ-KLMNO-PQRST";
    AccountSetupView view(model, host());
    view.show();
    QApplication::processEvents();
    paint(view);
  }
}
BENCHMARK(BM_FirstShow)->Unit(benchmark::kMillisecond);

void BM_ScreenSwitch(benchmark::State& state) {
  ui::testing::testApplication();
  testing::FakeSetupWindowModel model;
  AccountSetupView view(model, host());
  view.show();
  QApplication::processEvents();
  bool ready = false;
  for (auto _ : state) {
    ready = !ready;
    model.change([&](AccountSetupFields& f) {
      f.state = ready ? NativeSetupState::ready : NativeSetupState::welcome;
      f.recommendsSecondPasskey = true;
      f.offersLoginStartup = true;
    });
    QApplication::processEvents();  // the old screen's deletion
    paint(view);
  }
}
BENCHMARK(BM_ScreenSwitch)->Unit(benchmark::kMillisecond);

void BM_CompletionKeystroke(benchmark::State& state) {
  ui::testing::testApplication();
  testing::FakeSetupWindowModel model;
  WordField field(1, model.wordList(), QStringLiteral("Recovery phrase word 1"));
  WordField::Actions actions;
  actions.write = [&field](const QString& text) { field.setText(text); };
  field.setActions(std::move(actions));
  field.show();
  field.edit().setFocus();
  QApplication::processEvents();
  // "a" matches many words, "ab" six, "abs" a few, "absu" one.
  const char* const typed[] = {"a", "b", "s", "u"};
  std::size_t next = 0;
  for (auto _ : state) {
    if (next == 0) field.setText(QString());
    QTest::keyClick(&field.edit(), typed[next][0]);
    benchmark::DoNotOptimize(field.completionTail());
    next = (next + 1) % 4;
  }
}
BENCHMARK(BM_CompletionKeystroke)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace riduve
