/*
 * Drives a StorageModel from the test's thread with everything around it replaced: scripted
 * services, a hand-moved clock, a notice centre and a mount table in a temporary directory. A
 * typical test sets what ScriptedServices answers, makes the model, starts it, runs the loop until
 * work settles, and then compares the model's observable values with the recorded calls. Service
 * calls can run on worker threads, so the recorders take a mutex, and Gate or that mutex can hold
 * a worker still at a chosen point. The quit tests add QuitScript, which records the order of the
 * pause, unmount, resume and lookup steps and makes chosen ones fail.
 */
#include "app/status/storage_model.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/mount/fskit_mount.h"
#include "app/shell/update_safety.h"
#include "platform/runtime/main_actor.h"
#include "shared/foundation/durable_file.h"
#include "shared/foundation/native_failure.h"

namespace riduve {
namespace {

namespace fs = std::filesystem;

// The parse result is dereferenced unchecked, so this text must stay a valid UUID. Reports must
// carry the same value, or the model refuses them.
const Uuid kModelInstallation = *Uuid::parse("6F1C9A2E-3B4D-4E5F-8A9B-0C1D2E3F4A5B");

// Gives equal keys on each call. That lets a second activity store, made in a test, read back the
// log that the model's own store wrote.
NativeDeviceAccess deviceAccess() {
  NativeDeviceAccess keys;
  keys.identity.account = crypto::Bytes(32, 0xAC);
  keys.epochKey = crypto::SecretBytes(crypto::Bytes(32, 0xE0));
  keys.journalKey = crypto::SecretBytes(crypto::Bytes(32, 0x01));
  return keys;
}

// The name doubles as the path, so the file sits at the top of the volume. The id is what must
// differ between files: two files with one id make the model refuse the report.
NativeFSStatus::File modelFile(std::string id, std::string name, bool pending = false) {
  NativeFSStatus::File f;
  f.id = std::move(id);
  f.name = name;
  f.path = name;
  f.version = pending ? "pending-1" : "v1";
  f.pending = pending;
  f.size = 20;
  return f;
}

// Builds a report whose counts agree with its list: three pending files give totalFileCount 3 and
// pendingCount 3. A test that adds files afterwards has to correct the counts itself.
NativeFSStatus upToDate(std::vector<NativeFSStatus::File> files = {}) {
  NativeFSStatus report;
  report.installationID = kModelInstallation;
  // Both counts are taken before the list is moved into the report, since `files` can't be relied
  // on after that.
  report.totalFileCount = static_cast<std::int64_t>(files.size());
  for (const auto& f : files) report.pendingCount += f.pending ? 1 : 0;
  report.files = std::move(files);
  report.remoteSize = 100;
  report.reserved = 0;
  report.allowance = 1'000'000'000;
  report.lastRefresh = 1;
  return report;
}

// What `work` gives, run on a thread of its own: the test's thread is the
// main actor, where the activity store's file work may not run.
template <class F>
auto offMainActor(F&& work) {
  // An optional, so the result type needs no default constructor and is built in place by the
  // worker.
  std::optional<std::invoke_result_t<F&>> result;
  // The join comes before the captured references go out of scope and before the result is read.
  // An exception leaving `work` would end the process, as nothing on this thread catches it.
  std::thread([&] { result.emplace(work()); }).join();
  return std::move(*result);
}

// Holds a worker at `pass()` until the test lets it go.
class Gate {
 public:
  // Marks the worker as arrived before it waits, so waitUntilEntered() can return while the worker
  // is held. Once the gate is open, later calls pass straight through until close().
  void pass() {
    std::unique_lock lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void waitUntilEntered() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return entered_; });
  }
  void letGo() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Arms the gate for another round. Call it only when no worker is inside pass(): one that had
  // not yet woken after letGo() would find the gate shut again and keep waiting.
  void close() {
    std::lock_guard lock(mutex_);
    entered_ = open_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false, open_ = false;
};

// The rest of the application as a script: each call answers what the
// test set, and is counted.
class ScriptedServices : public StorageServices {
 public:
  explicit ScriptedServices(fs::path state) : state_(std::move(state)) {}

  // The call is counted before a scripted failure is thrown, so failed lookups count as well.
  std::optional<fs::path> mountedVolume() override {
    std::lock_guard lock(mutex_);
    ++lookups;
    if (lookupFailure) std::rethrow_exception(lookupFailure);
    return mounted;
  }
  // Mounting also sets what mountedVolume() answers, so the next pass finds the volume and has no
  // reason to mount again.
  fs::path mount() override {
    std::lock_guard lock(mutex_);
    ++mounts;
    mounted = mountPoint;
    return mountPoint;
  }
  NativeFSStatus status(bool refresh) override {
    // The hook runs before the mutex is taken. A worker held here leaves the test free to call
    // statusReads() or change the script.
    if (whileReadingStatus) whileReadingStatus();
    std::lock_guard lock(mutex_);
    // Recorded before the failure is thrown, so a failed read still counts as a read.
    refreshFlags.push_back(refresh);
    if (statusFailure) std::rethrow_exception(statusFailure);
    return report;
  }
  void sync() override {
    if (whileSyncing) whileSyncing();
    std::lock_guard lock(mutex_);
    ++syncs;
    // Notes how many status reads had come before this sync, which lets a test prove the order of
    // the two: a value of 1 means one read came first.
    statusReadsAtSync.push_back(refreshFlags.size());
  }
  void setQuitPaused(bool paused) override {
    std::lock_guard lock(mutex_);
    pauses.push_back(paused);
  }
  std::optional<NativeDeviceAccess> loadDevice() override { return deviceAccess(); }
  fs::path stateDirectory() override {
    if (whileFindingState) whileFindingState();
    return state_;
  }
  std::optional<NativeStorageTimeline> serviceTimeline() override {
    std::lock_guard lock(mutex_);
    ++timelineReads;
    return timeline;
  }
  void reveal(const fs::path& item) override { revealed.push_back(item); }
  // For waits that poll while a worker may be reading the status.
  std::size_t statusReads() {
    std::lock_guard lock(mutex_);
    return refreshFlags.size();
  }

  // Run on the worker as a status read, a sync or a look for the state
  // directory begins (set before the model starts work).
  std::function<void()> whileReadingStatus;
  std::function<void()> whileSyncing;
  std::function<void()> whileFindingState;
  // Public so that a test can hold it and stall a worker inside a service call.
  std::mutex mutex_;
  fs::path state_;
  fs::path mountPoint = "/home/u/Riduve";
  std::optional<fs::path> mounted;
  std::exception_ptr lookupFailure;
  std::exception_ptr statusFailure;
  NativeFSStatus report = upToDate();
  std::optional<NativeStorageTimeline> timeline = NativeStorageTimeline{NativeStorageTimeline::Stage::frozen, 0, 0, 0, 5};
  int lookups = 0, mounts = 0, syncs = 0, timelineReads = 0;
  // One entry for each status read, holding the argument it was given; the size therefore serves
  // as the number of reads.
  std::vector<bool> refreshFlags;
  std::vector<bool> pauses;
  std::vector<std::size_t> statusReadsAtSync;
  std::vector<fs::path> revealed;
};

// Holds the model's surroundings and relies on member order: members are built from top to bottom
// and destroyed from bottom to top. A test makes its own model, since the script often has to be
// set first.
class StorageModelTest : public ::testing::Test {
 protected:
  static fs::path temporaryDirectory() {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/storage-model-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    return pattern;
  }
  void TearDown() override {
    // The model goes first, then the loop runs what its end left queued, and only then is the
    // directory those tasks may use removed. The members are all still alive here.
    model.reset();
    loop.runPending();
    fs::remove_all(state);
  }

  // Makes a model without starting it. By default it borrows the fixture's services, which outlive
  // the loop; a test that checks how long services live passes its own in `owned`.
  std::shared_ptr<StorageModel> make(std::optional<fs::path> root = std::nullopt, bool paused = false,
                                     std::shared_ptr<StorageServices> owned = nullptr) {
    StorageModel::Configuration configuration;
    configuration.services = owned ? std::move(owned) : borrowedServices(services);
    // The model gets what add() returns for its handler. After stopService() both lists are
    // expected to be empty again.
    configuration.activation = [this](std::function<void()> handler) { return activations.add(std::move(handler)); };
    configuration.wake = [this](std::function<void()> handler) { return wakes.add(std::move(handler)); };
    configuration.notices = &centre;
    // Carries the installation's id; a test that posts a change notice must build exactly the same
    // name.
    configuration.changedNotificationName = "group.fskit.changed." + kModelInstallation.text();
    configuration.clock = &clock;
    configuration.identity = [] {
      return std::optional(RiduveSidebarIdentity{"app.riduve.Riduve", "riduve", "/home/u/Riduve Files"});
    };
    // Stands in for the system's mount table. The file isn't there until a test writes it.
    configuration.mountTable = state / "mountinfo";
    configuration.dataFolder = state / "group";
    return StorageModel::create(kModelInstallation, std::move(root), paused, configuration);
  }
  // Runs the loop until the model has no refresh task, isn't busy and has no activity work left.
  // If nothing has been queued yet, that is true at once, so a test waiting for an outside event
  // needs a condition of its own.
  void settle() {
    loop.runUntil([&] {
      return !model->refreshEvents().hasTask() && !model->busy.get() && !model->activityWorkPending();
    });
    // Runs what the last finished work has queued, such as handlers that follow a change of
    // `busy`.
    loop.runPending();
  }

  // First, because the notice centre and the services below are built from this path.
  const fs::path state = temporaryDirectory();
  const NoticeCentre centre{state / "notices"};
  ManualClock clock;
  ScriptedServices services{state};
  ObserverList<> activations;
  ObserverList<> wakes;
  std::shared_ptr<StorageModel> model;
  // Last, so it goes first: its end joins the workers (a pass given up may
  // still be on its way out) while the services and the clock are there.
  PlainLoop loop;
};

TEST_F(StorageModelTest, CreatedPausedIsEjectedAndOpenableInTheFileManager) {
  // A model created paused keeps no current root, but the path it was given is enough to allow
  // opening in the file manager. Without a path, as in `plain`, it isn't allowed.
  model = make("/home/u/Riduve", true);
  EXPECT_FALSE(model->root.get());
  EXPECT_TRUE(model->ejected.get());
  EXPECT_EQ(model->status.get(), "Ejected");
  EXPECT_TRUE(model->canOpenFinder());
  auto plain = make();
  EXPECT_FALSE(plain->canOpenFinder());
}

TEST_F(StorageModelTest, FirstRefreshMountsAppliesAndWatchesChangesOncePerRoot) {
  services.report = upToDate({modelFile("fskit/3", "a.txt", true), modelFile("fskit/4", "b.txt", true), modelFile("fskit/5", "c.txt", true)});
  model = make();
  model->startService();
  model->startService();  // a second start requests nothing more
  settle();
  EXPECT_EQ(services.mounts, 1);
  // The first pass asks for fresh data, and the second startService() has added no read of its
  // own.
  EXPECT_EQ(services.refreshFlags, std::vector<bool>{true});
  EXPECT_EQ(model->root.get(), fs::path("/home/u/Riduve"));
  EXPECT_EQ(model->status.get(), "Changes awaiting confirmation");
  EXPECT_EQ(model->nativePendingText.get(), "3 pending · Protected on this computer");
  EXPECT_TRUE(model->watchingChanges());
  EXPECT_EQ(model->activity->entries.size(), 3u);
  // The log is in its modelFile: a new store reads it back.
  EXPECT_EQ(offMainActor([&] { return RiduveActivityStore(state, deviceAccess(), kModelInstallation).load(); }),
            model->activity.get());

  // The same root is found again, so the second pass replaces the texts without another mount, and
  // the change watch stays in place.
  services.report = upToDate();
  model->requestRefresh(false);
  settle();
  EXPECT_EQ(model->nativePendingText.get(), "None");
  EXPECT_EQ(model->status.get(), "Up to date");
  EXPECT_EQ(services.mounts, 1);
  EXPECT_TRUE(model->watchingChanges());
}

TEST_F(StorageModelTest, ChangeNoticeRequestsAPass) {
  model = make();
  model->startService();
  settle();
  const auto before = services.refreshFlags.size();
  centre.post("group.fskit.changed." + kModelInstallation.text());
  // settle() would not do here: before the notice has started a pass there is no task, and it
  // could return at once. The read count has to rise first.
  loop.runUntil([&] { return services.statusReads() > before && !model->busy.get(); });
  // A pass asked for by a change notice passes false, unlike the one made at the start.
  EXPECT_EQ(services.refreshFlags.back(), false);
  settle();
}

TEST_F(StorageModelTest, VolumeGoneWhileARootIsKnownMarksEjectedWithoutMounting) {
  services.mounted = "/home/u/Riduve";
  model = make();
  model->startService();
  settle();
  // The model already knows a root, so a lookup that finds nothing means the user's volume went
  // away. Mounting it again would undo an eject, hence the count of 0 mounts below.
  services.mounted.reset();
  model->requestRefresh(true);
  settle();
  EXPECT_TRUE(model->ejected.get());
  EXPECT_EQ(model->status.get(), "Ejected");
  EXPECT_EQ(services.mounts, 0);
  EXPECT_FALSE(model->watchingChanges());
}

TEST_F(StorageModelTest, FailuresAreRecordedWithFixedTexts) {
  services.mounted = "/home/u/Riduve";
  services.statusFailure = std::make_exception_ptr(NativeFailure::providerDisabled());
  model = make();
  model->startService();
  settle();
  EXPECT_TRUE(model->providerDisabled.get());
  EXPECT_EQ(model->status.get(), "Enable FUSE for Riduve");
  // After a failed read the number of pending edits isn't known, so the text says so and doesn't
  // keep an earlier count.
  EXPECT_EQ(model->nativePendingText.get(), "Unknown · Protected edits retained");
  EXPECT_TRUE(model->results->starts_with("Riduve couldn’t refresh: "));
  EXPECT_TRUE(model->results->ends_with(". Pending edits are retained on this computer."));
  auto lines = model->observation->statusLines(model->providerDisabled.get(), {"en_US", "UTC"});
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].title, "Enable FUSE for Riduve");

  // A different failure replaces the earlier one: the disabled flag is cleared while the storage
  // failure is recorded.
  services.statusFailure = std::make_exception_ptr(NativeStorageFailure(NativeStorageFailure::Case::authentication));
  model->requestRefresh(true);
  settle();
  EXPECT_FALSE(model->providerDisabled.get());
  EXPECT_EQ(model->observation->storageFailure, NativeStorageFailure::Case::authentication);
  EXPECT_EQ(model->status.get(), "Account needs attention");

  services.statusFailure = nullptr;
  model->requestRefresh(true);
  settle();
  EXPECT_FALSE(model->providerDisabled.get());
  EXPECT_EQ(model->status.get(), "Up to date");
}

// apply() has to check a report before it changes anything: after each refusal the observation and
// the pending text are compared with copies taken beforehand.
TEST_F(StorageModelTest, RefusedReportsLeaveTheModelUnchanged) {
  model = make();
  model->startService();
  settle();
  const auto observation = model->observation.get();
  const auto text = model->nativePendingText.get();
  auto other = upToDate();
  other.installationID = Uuid::random();
  auto nine = upToDate();
  for (int i = 0; i < 9; ++i) nine.files.push_back(modelFile("fskit/" + std::to_string(i), "f"));
  // The total is set to match the nine listed files, so the refusal is for the length of the list
  // and not for a count that disagrees with it.
  nine.totalFileCount = 9;
  auto duplicate = upToDate({modelFile("fskit/1", "a"), modelFile("fskit/1", "b")});
  // The number is the line the failure itself reports together with its unit. The foreign id and
  // the long list share 282, the repeated id has 288; these must stay in step with what apply()
  // throws.
  for (const auto& [report, line] : {std::pair{other, 282u}, std::pair{nine, 282u}, std::pair{duplicate, 288u}}) {
    try {
      model->apply(report, true, deviceAccess());
      ADD_FAILURE() << line;
    } catch (const NativeFailure& failure) {
      EXPECT_EQ(failure.unit(), "StorageModel");
      EXPECT_EQ(failure.line(), line);
    }
    EXPECT_EQ(model->observation.get(), observation);
    EXPECT_EQ(model->nativePendingText.get(), text);
  }
  auto local = upToDate();
  local.failure = "local-space";
  model->apply(local, true, deviceAccess());
  EXPECT_EQ(model->results.get(),
            "This computer is out of space. Pending edits remain protected. Uploads retry automatically when space is "
            "available.");
  // A good report that follows doesn't wipe the message about space.
  model->apply(upToDate(), true, deviceAccess());
  EXPECT_TRUE(model->results->starts_with("This computer is out of space."));
}

// An upload kept while the service has not said whether it saved it is
// named by the paths the report gives, until a report no longer holds it.
TEST_F(StorageModelTest, AnUnconfirmedUploadIsNamedUntilTheReportDropsIt) {
  model = make();
  model->startService();
  settle();
  auto waiting = upToDate();
  waiting.unconfirmed = {"Reports/ledger.bin", "notes.txt"};
  model->apply(waiting, true, deviceAccess());
  EXPECT_EQ(model->unconfirmed.get(),
            "Waiting for Riduve’s service to say whether it saved “Reports/ledger.bin”, “notes.txt”.");
  // A report with an empty list clears the text, so nothing else has to reset it.
  model->apply(upToDate(), true, deviceAccess());
  EXPECT_EQ(model->unconfirmed.get(), "");
}

// The request is remembered until a root exists and is then used up: the second refresh reveals
// nothing more. Alpha.txt is picked although it is last in the report, so the hidden file is
// passed over and report order doesn't decide.
TEST_F(StorageModelTest, OpenInFinderBeforeTheMountOpensOnceAfterTheNextRefresh) {
  services.report =
      upToDate({modelFile("fskit/1", ".hidden"), modelFile("fskit/2", "beta.txt"), modelFile("fskit/3", "Alpha.txt")});
  model = make();
  model->openInFinder();
  EXPECT_TRUE(services.revealed.empty());
  model->startService();
  settle();
  EXPECT_EQ(services.revealed, std::vector<fs::path>{"/home/u/Riduve/Alpha.txt"});
  model->requestRefresh(true);
  settle();
  EXPECT_EQ(services.revealed.size(), 1u);
}

TEST_F(StorageModelTest, RetryWaitsForARunningRefreshAndDoesNothingWhileBusy) {
  model = make();
  model->startService();
  model->retryPendingUploads();  // the refresh's task is there: wait for it
  settle();
  EXPECT_EQ(services.syncs, 1);
  // One status read had been made when the sync ran, which shows that the retry waited for the
  // refresh.
  EXPECT_EQ(services.statusReadsAtSync, std::vector<std::size_t>{1});
  EXPECT_EQ(model->results.get(), "Pending edits were checked. Uploads also retry automatically.");
  settle();

  // Set by hand to stand for a user action under way; a retry asked for now is dropped, not
  // queued.
  model->busy = true;
  model->retryPendingUploads();
  loop.runPending();
  EXPECT_EQ(services.syncs, 1);
  model->busy = false;
}

// Time moves only through the manual clock. The first pass reads at 0 s, passes at 0 s and 299 s
// don't read, the explicit request at 299 s does, and the pass at 599 s reads again, which gives
// the counts 1, 1, 1, 2 and 3.
TEST_F(StorageModelTest, TimelineIsReadWhileEjectedAtMostEveryFiveMinutes) {
  model = make("/home/u/Riduve", true);
  model->startService();
  settle();
  EXPECT_EQ(services.timelineReads, 1);
  EXPECT_EQ(model->observation->timeline, services.timeline);
  EXPECT_EQ(services.mounts, 0);
  model->requestRefresh(true);
  settle();
  EXPECT_EQ(services.timelineReads, 1);
  model->requestRefresh(false);
  settle();
  clock.advance(std::chrono::seconds(299));
  model->requestRefresh(true);
  settle();
  EXPECT_EQ(services.timelineReads, 1);
  // Asks for the timeline directly, which isn't held back by the five-minute limit.
  model->refreshServiceTimeline();
  settle();
  EXPECT_EQ(services.timelineReads, 2);
  clock.advance(std::chrono::seconds(300));
  model->requestRefresh(true);
  settle();
  EXPECT_EQ(services.timelineReads, 3);
  // Ejected: the timeline notice alone.
  const auto lines = model->observation->statusLines(true, {"en_US", "UTC"});
  // One line even though the provider is passed as disabled: while the volume is ejected, that
  // notice is left out.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].title, "Frozen: files won’t open");
}

TEST_F(StorageModelTest, StopServiceLeavesNothingRunning) {
  model = make();
  model->startService();
  settle();
  model->stopService();
  EXPECT_FALSE(model->root.get());
  EXPECT_FALSE(model->watchingChanges());
  EXPECT_FALSE(model->refreshEvents().active());
  EXPECT_FALSE(model->refreshEvents().pending());
  // A request after the stop must not create a task, or a late event could bring the stopped model
  // back to work.
  model->requestRefresh(true);
  loop.runPending();
  EXPECT_FALSE(model->refreshEvents().hasTask());
}


TEST_F(StorageModelTest, VolumeNoticesAttachOnlyForThisInstallationsVolumes) {
  services.mounted = "/home/u/Riduve";
  model = make();
  model->startService();
  settle();
  const std::string user = "user_id=" + std::to_string(::getuid());
  // Both riduve lines have the same type and user; only the source differs. The one at
  // /media/other lies under this model's data folder, the one at /home/v/Riduve under another
  // folder. The temporary stream closes at the end of the statement, so the model finds a complete
  // file.
  std::ofstream(state / "mountinfo")
      << "22 1 0:21 / / rw - ext4 /dev/sda1 rw\n"
      << "40 22 0:40 / /media/other rw - fuse.riduve " << (state / "group" / "NativeAccount" / "A" / "r").string()
      << " rw," << user << "\n"
      << "41 22 0:41 / /home/v/Riduve rw - fuse.riduve /home/v/.local/share/Riduve/group/NativeAccount/B/r rw,"
      << user << "\n";
  const int lookups = services.lookups;
  // Unrelated, or another installation's volume: no lookup, nothing changes.
  for (const char* volume : {"/media/usb", "/home/v/Riduve"}) {
    model->handleVolumeChange(volume);
    loop.runPending();
    EXPECT_EQ(services.lookups, lookups) << volume;
  }

  // The root went away: the lookup finds nothing and the volume is ejected.
  services.mounted.reset();
  // The trailing slash must not keep the path from matching the root. This path isn't in the table
  // written above, so it is the known root that makes it relevant.
  model->handleVolumeChange("/home/u/Riduve/");
  loop.runUntil([&] { return model->ejected.get(); });
  EXPECT_EQ(model->status.get(), "Ejected");

  // A mount of the modelFile-system type is this installation's concern too.
  services.mounted = "/media/other";
  model->handleVolumeChange("/media/other");
  loop.runUntil([&] { return !model->ejected.get(); });
  settle();
  EXPECT_EQ(model->root.get(), fs::path("/media/other"));
}

TEST_F(StorageModelTest, AnUnmountSeenInTheMountTableEjectsWithinASecond) {
  const std::string rootLine = "22 1 0:21 / / rw - ext4 /dev/sda1 rw\n";
  // Written before the model starts, so the first look at the table already includes the volume
  // and later looks have something to compare with.
  std::ofstream(state / "mountinfo") << rootLine << "40 22 0:40 / /home/u/Riduve rw - fuse.riduve x rw\n";
  services.mounted = "/home/u/Riduve";
  model = make();
  model->startService();
  settle();
  ASSERT_EQ(model->root.get(), fs::path("/home/u/Riduve"));
  const int lookups = services.lookups;
  clock.advance(std::chrono::seconds(1));
  loop.runPending();
  EXPECT_EQ(services.lookups, lookups) << "an unchanged table is no volume notice";

  std::ofstream(state / "mountinfo", std::ios::trunc) << rootLine;
  // The lookup's answer is changed before the clock moves, so the lookup that the changed table
  // sets off finds no volume.
  services.mounted.reset();
  clock.advance(std::chrono::seconds(1));
  loop.runUntil([&] { return model->ejected.get(); });
  EXPECT_EQ(model->status.get(), "Ejected");

  // Stopped, the table is no longer read.
  model->stopService();
  // The volume's line comes back, a change that would have caused a lookup while the service ran.
  std::ofstream(state / "mountinfo", std::ios::trunc) << rootLine << "40 22 0:40 / /home/u/Riduve rw - fuse.riduve x rw\n";
  const int stoppedLookups = services.lookups;
  clock.advance(std::chrono::seconds(1));
  loop.runPending();
  EXPECT_EQ(services.lookups, stoppedLookups);
}

TEST_F(StorageModelTest, ALookupOvertakenByAStopIsDropped) {
  services.mounted = "/home/u/Riduve";
  model = make();
  model->startService();
  settle();
  const auto reads = services.refreshFlags.size();
  {
    std::unique_lock hold(services.mutex_);  // the pass's lookup waits here
    model->requestRefresh(true);
    // A busy model shows that the pass has begun. Its lookup can't finish while the mutex is held,
    // so the stop is sure to come before the answer.
    loop.runUntil([&] { return model->busy.get(); });
    model->stopService();
  }
  loop.runUntil([&] { return !model->refreshEvents().hasTask(); });
  loop.runPending();
  EXPECT_FALSE(model->root.get());
  // The late answer is dropped as a whole: it sets no root, doesn't mark the volume ejected and
  // leads to no status read.
  EXPECT_FALSE(model->ejected.get());
  std::lock_guard lock(services.mutex_);
  EXPECT_EQ(services.refreshFlags.size(), reads);
}

// Coming back to the application and waking the machine each ask for one
// pass that refreshes from the service, while the service runs.
TEST_F(StorageModelTest, ActivationAndWakeEachAskForOneRefreshingPass) {
  services.mounted = "/home/u/Riduve";
  model = make();
  model->startService();
  settle();
  for (ObserverList<>* events : {&activations, &wakes}) {
    const auto before = services.statusReads();
    events->notify();
    loop.runPending();  // the handler's task asks for the pass
    settle();
    // Exactly one more read, and below it the flag must be true: returning or waking asks for
    // fresh data.
    EXPECT_EQ(services.statusReads(), before + 1);
    EXPECT_TRUE(services.refreshFlags.back());
  }
  model->stopService();
  activations.notify();
  wakes.notify();
  loop.runPending();
  EXPECT_TRUE(activations.empty());
  EXPECT_TRUE(wakes.empty());
  EXPECT_FALSE(model->refreshEvents().hasTask());
}

// Sign-out and update preparation stop the service and wait: a pass held
// inside its status read keeps them waiting, and the services it calls stay
// while it runs, even after the model has gone.
TEST_F(StorageModelTest, StoppingAndWaitingWaitsForThePassWhoseServicesOutliveTheModel) {
  Gate gate;
  auto owned = std::make_shared<ScriptedServices>(state);
  owned->mounted = "/home/u/Riduve";
  owned->whileReadingStatus = [&gate] { gate.pass(); };
  // A weak reference, so the test itself doesn't keep the services alive. Once the shared pointer
  // is moved into the model, expiry tells when the model and its workers have let go.
  const std::weak_ptr<ScriptedServices> watched = owned;
  model = make(std::nullopt, false, std::move(owned));
  auto whenEntered = [&] {
    // The pass sets the root as it starts the status read.
    loop.runUntil([&] { return model->root.get().has_value(); });
    gate.waitUntilEntered();
  };
  model->startService();
  whenEntered();
  bool stopped = false;
  model->stopServiceAndWait([&] { stopped = true; });
  loop.runPending();
  EXPECT_FALSE(stopped) << "the stop waits for the pass";
  gate.letGo();
  loop.runUntil([&] { return stopped; });

  // Gone while a pass is inside the status read: the pass ends on services
  // that are still there.
  gate.close();
  model->startService();
  whenEntered();
  model.reset();
  EXPECT_FALSE(watched.expired()) << "the pass under way still calls the services";
  gate.letGo();
  // The worker must have left the status read before the check, and the loop then runs what it
  // queued, so that the last reference is gone.
  mainActor::joinWorkers();
  loop.runPending();
  EXPECT_TRUE(watched.expired());
}

// Sign-out waits as well for a retry's sync, and for the job under way of
// an activity store that a change of device access replaced: it still
// works with the old keys.
TEST_F(StorageModelTest, StoppingAndWaitingWaitsForARetrysSyncAndAReplacedActivityStore) {
  Gate syncing, oldStore;
  services.whileSyncing = [&] { syncing.pass(); };
  std::atomic<bool> first = true;  // only the first store's job is held
  services.whileFindingState = [&] {
    // exchange() gives true to the first caller only, so the replacement store's look for the
    // directory goes straight through.
    if (first.exchange(false)) oldStore.pass();
  };
  model = make();
  // Applied without starting the service: that is enough to make the first store, whose job then
  // stops at the gate.
  model->apply(upToDate(), true, deviceAccess());
  loop.runPending();
  oldStore.waitUntilEntered();
  NativeDeviceAccess newer = deviceAccess();
  // The new epoch and key are the change of access that replaces the store while its job is still
  // held.
  newer.epoch = 1;
  newer.epochKey = crypto::SecretBytes(crypto::Bytes(32, 0xE1));
  model->apply(upToDate(), true, newer);
  model->retryPendingUploads();
  loop.runPending();
  syncing.waitUntilEntered();

  bool stopped = false;
  model->stopServiceAndWait([&] { stopped = true; });
  // This becomes false while the old store's job is still held, so it doesn't cover replaced
  // stores; the stop has to wait for those separately.
  loop.runUntil([&] { return !model->activityWorkPending(); });
  EXPECT_FALSE(stopped) << "the stop waits for the retry's sync";
  // The two holds are lifted one at a time, so each check shows that the remaining one alone keeps
  // the stop waiting.
  syncing.letGo();
  loop.runUntil([&] { return !model->busy.get(); });
  loop.runPending();
  EXPECT_FALSE(stopped) << "the stop waits for the replaced store's job";
  oldStore.letGo();
  loop.runUntil([&] { return stopped; });
}

// One failing read (the system's, not the file's) leaves the log to the
// next pass; a file refused for what it is stays unreadable, and is never
// written, until a new store is made.
TEST_F(StorageModelTest, OnlyARefusedActivityFileStaysUnreadable) {
  services.mounted = "/home/u/Riduve";
  RiduveActivityLog saved;
  saved.observed = true;
  saved.entries.push_back(
      RiduveActivity{"deleted/fskit/7/v", "f.txt", RiduveActivity::Kind::deleted, 1.5, "fskit/7", {}, {}});
  // Saved before any model exists, so a first pass has a log to find on disk.
  offMainActor([&] {
    RiduveActivityStore(state, deviceAccess(), kModelInstallation).save(saved);
    return 0;
  });
  const fs::path file = state / RiduveActivityStore::kFileName;
  struct Case {
    const char* what;
    std::function<void()> damage, repair;
    std::optional<RiduveActivityProblem> problem;
  };
  int failures = 0;
  const Case cases[] = {
      // Both reads of the first pass (before the lookup, before the report
      // is taken) fail.
      {"a read that fails in the first pass",
       [&] {
         // Each failing read takes one off: 2, 1, 0. From then on reads succeed, even before the
         // hook is removed, and the next pass can load the log.
         failures = 2;
         NativeProfile::setReadFileHookForTesting([&failures](int) {
           if (failures == 0) return;
           --failures;
           throw NativeFailure::validation("NativeProfile", 155);
         });
       },
       [] { NativeProfile::setReadFileHookForTesting(nullptr); }, std::nullopt},
      {"a file open to others", [&] { fs::permissions(file, fs::perms::others_read, fs::perm_options::add); },
       [&] { fs::permissions(file, fs::perms::others_read, fs::perm_options::remove); },
       RiduveActivityProblem::unreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.damage();
    model = make();
    model->startService();
    settle();
    EXPECT_EQ(model->activityProblem.get(), c.problem);
    EXPECT_TRUE(model->activity->entries.empty());
    c.repair();
    model->requestRefresh(false);
    settle();
    EXPECT_EQ(model->activityProblem.get(), c.problem);
    // With no problem recorded the entries must equal the saved ones; with the file refused they
    // must still differ, although its permissions have been repaired by now.
    EXPECT_EQ(model->activity->entries == saved.entries, !c.problem) << "read again at the next pass";
    // Read by a new store after the repair: the entries on disk are intact in both cases, so the
    // model hasn't written its empty log over them.
    EXPECT_EQ(offMainActor([&] { return RiduveActivityStore(state, deviceAccess(), kModelInstallation).load(); })
                  .entries,
              saved.entries);
    model.reset();
    loop.runPending();
  }
}

#ifndef NDEBUG
// The activity log's file work never runs on the main actor.
TEST(StorageModelDeathTest, TheActivityStoreRefusesTheMainActor) {
  // In this style the child process runs the test binary afresh instead of going on from a fork,
  // which suits a program that has started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        PlainLoop loop;
        RiduveActivityStore("/nonexistent", deviceAccess(), kModelInstallation).load();
      },
      "activity store entered on the main actor");
}
#endif

// A quit preparation's steps as a script.
struct QuitScript {
  std::vector<std::string> steps;
  bool pauseFails = false, unmountFails = false, resumeFails = false, lookupFails = false;
  std::optional<fs::path> lookupAnswer;
  std::mutex mutex;

  void note(std::string step) {
    std::lock_guard lock(mutex);
    steps.push_back(std::move(step));
  }
  StorageModel::Step step(std::string name, const bool& fails) {
    // Captures the flag itself and not its value, so it is read when the step runs. The argument
    // must therefore be a member such as `pauseFails`, never a temporary.
    return [this, name, &fails] {
      // Noted before a failure is thrown, so a failing step still appears in the list.
      note(name);
      if (fails) throw std::runtime_error(name + " failed");
    };
  }
  StorageModel::LookupStep lookup() {
    return [this]() -> std::optional<fs::path> {
      note("lookup");
      if (lookupFails) throw std::runtime_error("lookup failed");
      return lookupAnswer;
    };
  }
};

class StorageQuitTest : public StorageModelTest {
 protected:
  // Runs a quit preparation to its end; the failure's text, or "" on success.
  std::optional<std::string> quitNow(QuitScript& script) {
    // Stays nullopt on success and takes the exception's text after a failure, so has_value()
    // tells the two apart.
    std::optional<std::string> outcome;
    bool finished = false;
    // The order of the arguments isn't the order of the steps: unmount is passed first, but pause
    // runs before it.
    model->prepareForQuit(script.step("unmount", script.unmountFails), script.lookup(),
                          script.step("pause", script.pauseFails), script.step("resume", script.resumeFails),
                          [&](std::exception_ptr failure) {
                            finished = true;
                            if (!failure) return;
                            try {
                              std::rethrow_exception(failure);
                            } catch (const std::exception& error) {
                              outcome = error.what();
                            }
                          });
    loop.runUntil([&] { return finished; });
    return outcome;
  }
  // Makes and settles a new model on a volume that is already mounted. It can be called again
  // within a test, where it replaces the previous model.
  void connected() {
    services.mounted = "/home/u/Riduve";
    model = make();
    model->startService();
    settle();
  }
};

TEST_F(StorageQuitTest, SuccessLeavesStoragePausedAndASecondQuitIsBlocked) {
  connected();
  QuitScript script;
  EXPECT_EQ(quitNow(script), std::nullopt);
  EXPECT_EQ(script.steps, (std::vector<std::string>{"pause", "unmount"}));
  EXPECT_TRUE(model->storagePaused());
  EXPECT_FALSE(model->serviceStarted());
  QuitScript second;
  // Storage is still paused from the first quit, so the second one fails before any of its steps
  // runs, and an update pause is refused too.
  EXPECT_TRUE(quitNow(second).has_value());
  EXPECT_TRUE(second.steps.empty());
  EXPECT_THROW(model->pauseForUpdate(), RiduveUpdateSafety::Failure);
}

TEST_F(StorageQuitTest, WaitsForABusyUserActionBeforeUnmounting) {
  connected();
  model->busy = true;
  QuitScript script;
  bool finished = false;
  model->prepareForQuit(script.step("unmount", script.unmountFails), script.lookup(),
                        script.step("pause", script.pauseFails), script.step("resume", script.resumeFails),
                        [&](std::exception_ptr) { finished = true; });
  loop.runUntil([&] {
    // A step may be noted on another thread while this condition is polled, hence the script's
    // lock.
    std::lock_guard lock(script.mutex);
    return script.steps.size() == 1;
  });
  loop.runPending();
  EXPECT_FALSE(finished);
  model->busy = true;  // setting it again resumes nothing
  loop.runPending();
  EXPECT_EQ(script.steps, std::vector<std::string>{"pause"});
  // Only the change to false lets the preparation go on to the unmount.
  model->busy = false;
  loop.runUntil([&] { return finished; });
  EXPECT_EQ(script.steps, (std::vector<std::string>{"pause", "unmount"}));
}

TEST_F(StorageQuitTest, FailuresRestoreTheModel) {
  struct Case {
    const char* what;
    bool pauseFails, unmountFails, resumeFails, lookupFails;
    std::optional<fs::path> lookupAnswer;
    std::vector<std::string> steps;
    std::optional<fs::path> root;
    bool ejected;
    bool needsResume;
  };
  // In each case resume and then lookup follow the failure, and unmount is skipped if pause
  // failed. The lookup decides the state: a path becomes the root, no path means ejected, and a
  // lookup that throws leaves the remembered root. Only a failed resume sets needsResume.
  const Case cases[] = {
      {"pause fails", true, false, false, false, "/home/u/Riduve", {"pause", "resume", "lookup"}, "/home/u/Riduve",
       false, false},
      {"unmount and resume fail", false, true, true, false, "/home/u/Riduve",
       {"pause", "unmount", "resume", "lookup"}, "/home/u/Riduve", false, true},
      {"unmount fails, nothing mounted", false, true, false, false, std::nullopt,
       {"pause", "unmount", "resume", "lookup"}, std::nullopt, true, false},
      {"lookup fails, remembered root", false, true, false, true, std::nullopt,
       {"pause", "unmount", "resume", "lookup"}, "/home/u/Riduve", false, false},
  };
  for (const auto& c : cases) {
    connected();
    QuitScript script;
    script.pauseFails = c.pauseFails;
    script.unmountFails = c.unmountFails;
    script.resumeFails = c.resumeFails;
    script.lookupFails = c.lookupFails;
    script.lookupAnswer = c.lookupAnswer;
    EXPECT_TRUE(quitNow(script).has_value()) << c.what;
    EXPECT_EQ(script.steps, c.steps) << c.what;
    EXPECT_EQ(model->root.get(), c.root) << c.what;
    EXPECT_EQ(model->ejected.get(), c.ejected) << c.what;
    EXPECT_EQ(model->needsQuitResume(), c.needsResume) << c.what;
    EXPECT_FALSE(model->storagePaused()) << c.what;
    EXPECT_TRUE(model->serviceStarted()) << c.what;
    if (c.ejected) {
      EXPECT_EQ(model->status.get(), "Ejected") << c.what;
    }
    // The restored model has started its service again; its work ends here, before the next case
    // replaces the model.
    settle();
  }
}

TEST_F(StorageQuitTest, AFailedResumeIsSentFirstByTheNextRefresh) {
  connected();
  QuitScript script;
  script.unmountFails = true;
  script.resumeFails = true;
  script.lookupAnswer = "/home/u/Riduve";
  // The script's pause and resume don't go through the services, so after this the list shows only
  // what the model sends itself. One `false` means that the missed resume was sent once.
  services.pauses.clear();
  quitNow(script);
  settle();
  EXPECT_EQ(services.pauses, std::vector<bool>{false});
  EXPECT_FALSE(model->needsQuitResume());
}

TEST_F(StorageQuitTest, UpdatePauseIsRefusedOnlyWhileAUserActionIsBusy) {
  connected();
  model->busy = true;
  EXPECT_THROW(model->pauseForUpdate(), RiduveUpdateSafety::Failure);
  model->busy = false;
  model->requestRefresh(true);
  // A refresh under way doesn't refuse the pause; only the user action above does.
  loop.runUntil([&] { return model->refreshEvents().running.get(); });
  EXPECT_NO_THROW(model->pauseForUpdate());
  EXPECT_TRUE(model->storagePaused());
  settle();
  model->requestRefresh(true);
  EXPECT_FALSE(model->refreshEvents().hasTask());
}

// An update that was prepared and then did not happen must leave storage
// as it was: running, and able to quit.
TEST_F(StorageQuitTest, AnUpdateThatDidNotHappenUnpausesStorageAndAQuitRunsAgain) {
  connected();
  model->pauseForUpdate();
  model->stopService();
  // Undoes both calls above: it lifts the pause and starts the service again. A pause left behind
  // would block the quit that follows.
  model->resumeAfterUpdate();
  EXPECT_FALSE(model->storagePaused());
  EXPECT_TRUE(model->serviceStarted());
  settle();
  QuitScript script;
  EXPECT_EQ(quitNow(script), std::nullopt);
  EXPECT_EQ(script.steps, (std::vector<std::string>{"pause", "unmount"}));
}

}  // namespace
}  // namespace riduve
