// One preference write: the whole file replaced atomically and durably
// (temporary file, fsync, rename, directory fsync), with 20 keys stored.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "platform/preferences/preferences.h"

namespace riduve {
namespace {

void BM_PreferenceWrite(benchmark::State& state) {
  char pattern[] = "/tmp/riduve-prefs-bench-XXXXXX";
  const std::filesystem::path root = ::mkdtemp(pattern);
  Preferences preferences(root / "app.riduve.Riduve" / "preferences.json");
  for (int i = 0; i < 20; ++i) preferences.set("RiduvePhraseChecked." + std::to_string(i), true);
  std::int64_t n = 0;
  for (auto _ : state) preferences.set("RiduveSettingsSection", "section-" + std::to_string(n++ % 4));
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_PreferenceWrite)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace riduve
