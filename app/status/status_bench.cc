// The status side's recurring costs: the activity store's save and load at
// the usual 20 entries and at the 32 MiB cap, and one refresh pass of the
// storage model (status read, report intake, activity record and save) as
// the open status menu repeats it every second; and the model idle, its
// service started (the mount table read every second, the change notice
// and wake watched), as the share of a core the process uses meanwhile.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/status/activity_store.h"
#include "app/status/storage_model.h"
#include "platform/notice/notice_centre.h"
#include "platform/runtime/main_actor.h"

namespace riduve {
namespace {

namespace fs = std::filesystem;

const Uuid kInstallation = *Uuid::parse("6F1C9A2E-3B4D-4E5F-8A9B-0C1D2E3F4A5B");

NativeDeviceAccess deviceAccess() {
  NativeDeviceAccess keys;
  keys.identity.account = crypto::Bytes(32, 0xAC);
  keys.epochKey = crypto::SecretBytes(crypto::Bytes(32, 0xE0));
  keys.journalKey = crypto::SecretBytes(crypto::Bytes(32, 0x01));
  return keys;
}

fs::path scratch() {
  char pattern[] = "/tmp/riduve-status-bench-XXXXXX";
  return ::mkdtemp(pattern);
}

RiduveActivityLog logOf(std::size_t entries, std::size_t padding, bool observed) {
  RiduveActivityLog log;
  log.observed = observed;
  for (std::size_t i = 0; i < entries; ++i) {
    log.entries.push_back(RiduveActivity{"pending/" + std::string(64, 'a' + static_cast<char>(i % 6)) + std::to_string(i),
                                         "Document " + std::to_string(i) + ".txt", RiduveActivity::Kind::pending,
                                         8.2e8 + static_cast<double>(i), "fskit/" + std::to_string(i), std::nullopt,
                                         20'971'520});
  }
  if (padding) log.baseline["pad"] = {std::string(padding, 'x'), {}, {}, std::nullopt};
  return log;
}

// Alternating logs, so every save writes.
void BM_ActivitySave(benchmark::State& state) {
  const fs::path root = scratch();
  RiduveActivityStore store(root, deviceAccess(), kInstallation);
  const auto padding = static_cast<std::size_t>(state.range(0));
  const RiduveActivityLog logs[2] = {logOf(20, padding, false), logOf(20, padding, true)};
  std::size_t n = 0;
  for (auto _ : state) store.save(logs[n++ % 2]);
  fs::remove_all(root);
}
BENCHMARK(BM_ActivitySave)->Arg(0)->Arg(33'550'000)->Unit(benchmark::kMillisecond);

void BM_ActivityLoad(benchmark::State& state) {
  const fs::path root = scratch();
  RiduveActivityStore(root, deviceAccess(), kInstallation).save(logOf(20, static_cast<std::size_t>(state.range(0)), true));
  for (auto _ : state) {
    RiduveActivityStore store(root, deviceAccess(), kInstallation);
    benchmark::DoNotOptimize(store.load());
  }
  fs::remove_all(root);
}
BENCHMARK(BM_ActivityLoad)->Arg(0)->Arg(33'550'000)->Unit(benchmark::kMillisecond);

// Services that answer at once: what remains is the model's own work.
class InstantServices : public StorageServices {
 public:
  InstantServices(fs::path state, std::int64_t journalFiles) : state_(std::move(state)) {
    report_.installationID = kInstallation;
    report_.totalFileCount = journalFiles;
    for (int i = 0; i < 8; ++i) {
      NativeFSStatus::File file;
      file.id = "fskit/" + std::to_string(10 + i);
      file.name = file.path = "file " + std::to_string(i) + ".bin";
      file.version = i < 2 ? "pending-1" : "0123abcd";
      file.pending = i < 2;
      file.size = 20'971'520;
      report_.files.push_back(file);
    }
    report_.pendingCount = 2;
    report_.remoteSize = 1'000'000;
    report_.reserved = 0;
    report_.allowance = 100'000'000'000;
    report_.lastRefresh = 8.2e8;
  }
  std::optional<fs::path> mountedVolume() override { return fs::path("/home/u/Riduve"); }
  fs::path mount() override { return "/home/u/Riduve"; }
  NativeFSStatus status(bool) override {
    // The admitted share moves, so every pass changes the files it sees.
    report_.files[0].admitted = static_cast<double>(++passes_ % 100) / 100.0;
    return report_;
  }
  void sync() override {}
  void setQuitPaused(bool) override {}
  std::optional<NativeDeviceAccess> loadDevice() override { return deviceAccess(); }
  fs::path stateDirectory() override { return state_; }
  std::optional<NativeStorageTimeline> serviceTimeline() override { return std::nullopt; }
  void reveal(const fs::path&) override {}

 private:
  fs::path state_;
  NativeFSStatus report_;
  int passes_ = 0;
};

void BM_RefreshPass(benchmark::State& state) {
  PlainLoop loop;
  const fs::path root = scratch();
  InstantServices services(root, state.range(0));
  StorageModel::Configuration configuration;
  configuration.services = borrowedServices(services);
  auto model = StorageModel::create(kInstallation, std::nullopt, false, configuration);
  model->startService();
  loop.runUntil([&] { return !model->refreshEvents().hasTask(); });
  for (auto _ : state) {
    model->requestRefresh(false);
    loop.runUntil([&] { return !model->refreshEvents().hasTask(); });
  }
  model.reset();
  fs::remove_all(root);
}
BENCHMARK(BM_RefreshPass)->Arg(100)->Arg(1000)->Arg(4000)->Unit(benchmark::kMicrosecond);

std::chrono::microseconds processTime() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// The started model with nothing to do, on the real clock, for 10 s of
// wall time an iteration: "core_share" is the process's CPU time over it.
void BM_IdleModel(benchmark::State& state) {
  PlainLoop loop;
  const fs::path root = scratch();
  InstantServices services(root, 1000);
  const NoticeCentre centre(root / "notices");
  StorageModel::Configuration configuration;
  configuration.services = borrowedServices(services);
  configuration.notices = &centre;
  configuration.changedNotificationName = "group.fskit.changed." + kInstallation.text();
  auto model = StorageModel::create(kInstallation, std::nullopt, false, configuration);
  model->startService();
  loop.runUntil([&] { return !model->refreshEvents().hasTask() && !model->busy.get(); });
  static constexpr auto kIdle = std::chrono::seconds(10);
  double share = 0;
  for (auto _ : state) {
    const auto before = processTime();
    bool over = false;
    std::jthread timer([&loop, &over] {
      std::this_thread::sleep_for(kIdle);
      loop.enqueue([&over] { over = true; });
    });
    loop.runUntil([&] { return over; });
    share = std::chrono::duration<double>(processTime() - before) / kIdle;
  }
  state.counters["core_share"] = share;
  model.reset();
  loop.runPending();
  fs::remove_all(root);
}
BENCHMARK(BM_IdleModel)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace riduve
