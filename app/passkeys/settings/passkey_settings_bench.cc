// What the passkey settings cost against a development service of their
// own (local proof transport, free port) with the software authenticator:
// listing the passkeys, one unlock with a passkey, and one addition through
// the add sheet (registration, the confirming assertion, the addition and
// its lock read back). Requests per operation are reported as counters;
// each operation starts from a refreshed access.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>

#include "app/onboarding/setup_model_harness.h"
#include "app/passkeys/passkey_sheets.h"
#include "app/passkeys/settings/passkey_settings.h"
#include "app/passkeys/software_authenticator.h"
#include "shared/account/testing/local_installation.h"

namespace riduve {
namespace {

using riduve::testing::ConnectedAccount;
using riduve::testing::SetupModelHarness;

// A connected account with the settings model over its setup model.
struct Settings {
  riduve::testing::ScratchDirectory directory;
  ConnectedAccount account;
  SoftwareAuthenticator* software = new SoftwareAuthenticator(directory.path() / "authenticator", {});
  RiduvePasskeySheets sheets{std::unique_ptr<PasskeyProvider>(software), nullptr, Clock::system()};
  SetupModelHarness harness{account.first(), Clock::system(), std::string{}, &sheets};
  SetupPasskeyAccount passkeyAccount{harness.setup()};
  Preferences defaults{directory.path() / "preferences.json"};
  RiduvePasskeys model{passkeyAccount, defaults, [](double) { return std::string(); }};

  Settings() { harness.run([](AccountSetup& setup) { setup.retryConnection(); }); }

  template <class F>
  void run(F&& operation) {
    operation(model);
    harness.loop().runUntil([&] { return !model.busy && harness.setup().idle(); });
  }
  // The add sheet from its unlock with the phrase to the added passkey.
  bool add() {
    model.closeSheet();
    model.sheet = RiduvePasskeys::Sheet::add;
    model.phraseChosen = true;
    RecoveryPhraseInput input;
    std::string phrase = account.phrase();
    input.setWord(phrase, 0);
    wipeText(phrase);
    model.phraseInput = input;
    run([](RiduvePasskeys& m) { m.unlockWithPhrase(); });
    run([](RiduvePasskeys& m) { m.createPasskey(); });
    run([](RiduvePasskeys& m) { m.confirmPasskey(); });
    return model.added;
  }
};

void BM_List(benchmark::State& state) {
  Settings settings;
  if (!settings.add()) return state.SkipWithError("no passkey added");
  std::size_t requests = 0;
  for (auto _ : state) {
    state.PauseTiming();
    settings.account.takeLog();
    state.ResumeTiming();
    settings.run([](RiduvePasskeys& m) { m.load(); });
    state.PauseTiming();
    const std::vector<std::string> names = ConnectedAccount::requestNames(settings.account.takeLog());
    requests += names.size();
    std::string label;
    for (const std::string& name : names) label += (label.empty() ? "" : " ") + name;
    state.SetLabel(label);
    state.ResumeTiming();
  }
  state.counters["requests"] = benchmark::Counter(double(requests), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_List)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_UnlockWithPasskey(benchmark::State& state) {
  Settings settings;
  if (!settings.add()) return state.SkipWithError("no passkey added");
  std::size_t requests = 0;
  for (auto _ : state) {
    state.PauseTiming();
    settings.model.closeSheet();
    settings.model.sheet = RiduvePasskeys::Sheet::add;
    settings.account.takeLog();
    state.ResumeTiming();
    settings.run([](RiduvePasskeys& m) { m.unlockWithPasskey(); });
    state.PauseTiming();
    if (!settings.model.root.get()) state.SkipWithError("not unlocked");
    requests += settings.account.takeLog().size();
    state.ResumeTiming();
  }
  state.counters["requests"] = benchmark::Counter(double(requests), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_UnlockWithPasskey)->Unit(benchmark::kMillisecond)->Iterations(20);

// Registration, the confirming assertion, the addition and its read-back;
// the unlock before it is not counted.
void BM_AddWithReadBack(benchmark::State& state) {
  Settings settings;
  std::size_t requests = 0;
  for (auto _ : state) {
    state.PauseTiming();
    settings.model.closeSheet();
    settings.harness.loop().runPending();
    settings.harness.loop().runUntil([&] { return !settings.model.busy; });
    settings.model.sheet = RiduvePasskeys::Sheet::add;
    settings.model.phraseChosen = true;
    RecoveryPhraseInput input;
    std::string phrase = settings.account.phrase();
    input.setWord(phrase, 0);
    wipeText(phrase);
    settings.model.phraseInput = input;
    settings.run([](RiduvePasskeys& m) { m.unlockWithPhrase(); });
    settings.account.takeLog();
    state.ResumeTiming();
    settings.run([](RiduvePasskeys& m) { m.createPasskey(); });
    settings.run([](RiduvePasskeys& m) { m.confirmPasskey(); });
    state.PauseTiming();
    if (!settings.model.added) state.SkipWithError("not added");
    requests += settings.account.takeLog().size();
    // The account holds at most 8: the one just added goes again.
    const crypto::Bytes id = settings.model.created->value().id;
    const NativePasskeyEntry added = *std::ranges::find_if(
        settings.model.entries.get(), [&](const NativePasskeyEntry& entry) { return entry.credential == id; });
    settings.model.closeSheet();
    settings.harness.loop().runPending();
    settings.harness.loop().runUntil([&] { return !settings.model.busy; });
    settings.run([&](RiduvePasskeys& m) { m.removeLost(added); });
    state.ResumeTiming();
  }
  state.counters["requests"] = benchmark::Counter(double(requests), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_AddWithReadBack)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
}  // namespace riduve
