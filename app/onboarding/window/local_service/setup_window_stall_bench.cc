// The longest stall of the GUI thread while the setup window creates an
// account and while a second installation recovers it, against the
// development service (its fixed port; the service fixture takes the port
// lock). A 1 ms precise timer ticks on the GUI thread through each flow;
// the longest gap between two ticks is the longest time the thread did not
// return to its event loop. Prints one line a flow; run it in Release.
#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/onboarding/window/backup_confirmation_view.h"
#include "app/onboarding/window/local_service/setup_window_session.h"
#include "app/onboarding/window/recovery_entry_view.h"
#include "app/onboarding/window/voucher_entry_view.h"
#include "app/onboarding/window/welcome_view.h"
#include "app/onboarding/window/word_field.h"
#include "platform/ui/testing/ui_test.h"

namespace riduve {
namespace {

using testing::ConnectedAccount;
using testing::Session;
using testing::SetupModelHarness;

constexpr const char* kVoucher = "SETVPCHERSETVPCHER26";

// The longest gap between ticks of a 1 ms timer while it runs.
class StallMeter {
 public:
  StallMeter() {
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(1);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      longest_ = std::max(longest_, clock_.restart());
    });
    clock_.start();
    timer_.start();
  }
  qint64 longestMilliseconds() const { return longest_; }

 private:
  QTimer timer_;
  QElapsedTimer clock_;
  qint64 longest_ = 0;
};

bool fail(const char* what) {
  std::fprintf(stderr, "flow stopped: %s\n", what);
  return false;
}

// Voucher, the twelve words, the three asked words, creation; the phrase
// goes to `phrase`.
bool create(Session& session, std::string& phrase) {
  AccountSetupView& view = session.view();
  QLineEdit& code = view.welcome()->voucher()->codeField();
  QTest::keyClicks(&code, kVoucher);
  QTest::keyClick(&code, Qt::Key_Return);
  if (!session.settle() || !view.backup()) return fail("no phrase shown");
  std::vector<std::string> words;
  for (const QString& word : view.backup()->shownWords()) words.push_back(word.toStdString());
  view.backup()->verifyButton().click();
  if (!session.settle()) return fail("no check");
  const std::vector<int> asked = session.fields().backupIndices;
  for (std::size_t row = 0; row < asked.size(); ++row)
    QTest::keyClicks(&view.backup()->answerField(static_cast<int>(row)).edit(),
                     QString::fromStdString(words.at(static_cast<std::size_t>(asked[row]))));
  view.backup()->createButton().click();
  if (!session.settle() || session.fields().state != NativeSetupState::ready) return fail("not created");
  for (const std::string& word : words) phrase += (phrase.empty() ? "" : " ") + word;
  return true;
}

bool recover(Session& session, const std::string& phrase) {
  session.view().welcome()->recoverButton().click();
  if (!session.settle() || !session.view().recovery()) return fail("no recovery screen");
  RecoveryEntryView& recovery = *session.view().recovery();
  QLineEdit& first = recovery.grid().field(0).edit();
  first.setFocus();
  QApplication::clipboard()->setText(QString::fromStdString(phrase));
  QTest::keyClick(&first, Qt::Key_V, Qt::ControlModifier);
  recovery.recoverButton().click();
  if (!session.settle() || session.fields().state != NativeSetupState::ready) return fail("not recovered");
  return true;
}

int run() {
  std::unique_ptr<ConnectedAccount> account;
  std::unique_ptr<testing::ConnectedInstallation> first;
  std::unique_ptr<testing::ConnectedInstallation> second;
  SetupModelHarness::offMain([&] {
    ConnectedAccount::Options options;
    options.voucher = kVoucher;
    options.create = false;
    account = std::make_unique<ConnectedAccount>(options);
    first = account->newInstallation();
    second = account->newInstallation();
  });
  ui::testing::testApplication();
  int status = 0;
  std::string phrase;
  {
    Session session(*first);
    StallMeter meter;
    if (!create(session, phrase)) status = 1;
    std::printf("create: longest GUI-thread stall %lld ms\n", static_cast<long long>(meter.longestMilliseconds()));
  }
  if (status == 0) {
    Session session(*second);
    StallMeter meter;
    if (!recover(session, phrase)) status = 1;
    std::printf("recover: longest GUI-thread stall %lld ms\n", static_cast<long long>(meter.longestMilliseconds()));
  }
  SetupModelHarness::offMain([&] {
    second.reset();
    first.reset();
    account.reset();
  });
  return status;
}

}  // namespace
}  // namespace riduve

int main() { return riduve::run(); }
