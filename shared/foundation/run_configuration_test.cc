/*
 * Runs NativeRun against a real scratch directory, with doubles for the account layer and the
 * volume mount. XDG_DATA_HOME is pointed at the scratch directory, so the app-group container
 * resolves inside it and the tests can read, damage or plant files there directly. Each
 * production() or development() call builds a new NativeRun, so it acts as a separate launch that
 * shares only the disk and the doubles with the one before. Refusals are told apart by failure
 * kind, by validation name and number, or by exception type.
 */
#include "shared/foundation/run_configuration.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "shared/foundation/testing/volume_mount_double.h"
#include "shared/foundation/json_reader.h"
#include "shared/foundation/posix_error.h"
#include "shared/foundation/test_support.h"

namespace riduve {

// The account layer's snapshot is opaque here; the hooks double never looks
// inside it.
class NativeAccountSnapshot {};

namespace {

namespace fs = std::filesystem;
using riduve::testing::expectFailure;
using riduve::testing::expectValidation;
using riduve::testing::VolumeMountDouble;
using Kind = NativeFailure::Kind;

// Empty types of their own, so EXPECT_THROW shows which of the two refusals was raised and can't
// be met by some other failure.
struct RemovalUncertain {};
struct DeletionBlocked {};

// Plays the account layer: the flags choose which call refuses, and the vectors keep what reached
// it, so a test can also show that a step was never reached.
class AccountHooksDouble : public NativeRunAccountHooks {
 public:
  std::vector<NativeAccountClientSettings> opened;
  bool refuseClient = false;
  bool signedOut = false;
  // Passes the resume check as it stands: no draft, no recovery attempt, and a matching device.
  StoredCredentials stored{false, false, true};
  std::vector<fs::path> removals;

  std::shared_ptr<NativeAccountClient> openAccountClient(const NativeAccountClientSettings& settings) override {
    // Thrown before the settings are stored, so `opened` lists only clients that were granted.
    if (refuseClient) throw NativeFailure::validation("NativeAccountClient", 217);
    opened.push_back(settings);
    // A null client is enough, since the tests look at the settings received and never use the
    // client.
    return nullptr;
  }
  void requireNotSignedOut(const NativeAccountSnapshot&, const fs::path&) override {
    if (signedOut) throw NativeFailure::validation("NativeSignOut", 51);
  }
  StoredCredentials storedCredentials(const NativeAccountSnapshot&, const Uuid&) override { return stored; }
  void recordVolumeRemoval(const fs::path& directory) override { removals.push_back(directory); }
  [[noreturn]] void throwRemovalUncertain() override { throw RemovalUncertain(); }
  [[noreturn]] void throwDeletionBlocked() override { throw DeletionBlocked(); }
};

std::shared_ptr<const Bundle> bundleFor(const std::string& identifier, const std::string& environment,
                                        const std::string& group = "group.app.riduve.Riduve") {
  return std::make_shared<const Bundle>(nlohmann::json{{"CFBundleIdentifier", identifier},
                                                       {"RiduveServiceEnvironment", environment},
                                                       {"RiduveGroup", group}},
                                        "/");
}

// A file that can't be opened reads as "", so comparing with a non-empty expected text also proves
// that the file exists.
std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole content. The stream is a temporary, so the file is flushed and closed before
// the next statement reads it.
void writeText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class RunConfigurationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/rdv-XXXXXX";
    scratch_ = mkdtemp(pattern);
    const char* old = getenv("XDG_DATA_HOME");
    // Copied into a string, because the pointer from getenv may no longer hold once setenv changes
    // the variable.
    saved_ = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("XDG_DATA_HOME", scratch_.c_str(), 1);
    // Only the expected path is worked out here; the code under test has to arrive at the same
    // place from the bundle's group.
    container_ = scratch_ / "Riduve" / "group.app.riduve.Riduve";
  }
  void TearDown() override {
    // An unset variable is restored as unset, which differs from being set to an empty string.
    if (saved_) setenv("XDG_DATA_HOME", saved_->c_str(), 1); else unsetenv("XDG_DATA_HOME");
    fs::remove_all(scratch_);
  }

  // Both helpers use the same group, so a production and a development launch meet in one
  // container; only identifier and environment differ.
  NativeRun production() { return NativeRun(&hooks_, &mount_, bundleFor("app.riduve.Riduve", "production")); }
  NativeRun development() { return NativeRun(&hooks_, &mount_, bundleFor("app.riduve.Riduve.dev", "local")); }

  fs::path scratch_;
  fs::path container_;
  std::optional<std::string> saved_;
  AccountHooksDouble hooks_;
  VolumeMountDouble mount_;
};

TEST_F(RunConfigurationTest, ANewLocalInstallationWritesItsConfigurationThenItsMarker) {
  Uuid id = development().currentInstallation();
  fs::path directory = container_ / "NativeAccount" / id.text();
  // Compares the raw bytes, which pins the key order, the missing spaces and each "/" written as
  // "\/".
  EXPECT_EQ(readText(directory / "onboarding-configuration.json"),
            "{\"endpoint\":\"http:\\/\\/127.0.0.1:8793\",\"environment\":\"local\",\"runID\":\"" + id.text() + "\"}");
  EXPECT_EQ(readText(container_ / "account-installation"), id.text());
  struct stat info {};
  ASSERT_EQ(stat(directory.c_str(), &info), 0);
  // The mask drops the file type bits, leaving the permissions: 0700 gives access to the owner
  // alone.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_TRUE(hooks_.opened.empty());  // a new installation opens no client yet

  // The next launch finds it and opens its client as a check.
  EXPECT_EQ(development().currentInstallation(), id);
  // One entry after two launches: the first made the installation without a client, the second
  // opened it.
  ASSERT_EQ(hooks_.opened.size(), 1u);
  EXPECT_EQ(hooks_.opened[0].endpoint.absolute(), "http://127.0.0.1:8793");
  EXPECT_EQ(hooks_.opened[0].directory, directory);
  EXPECT_EQ(hooks_.opened[0].environment, NativeServiceEnvironment::local);
  EXPECT_EQ(hooks_.opened[0].installationID, id);
}

// The state directories are the installation's own: one that is a link to a
// directory elsewhere is refused, and nothing is written through it.
TEST_F(RunConfigurationTest, AStateDirectoryThatIsALinkIsRefused) {
  fs::create_directories(container_);
  // A container open to others would be refused by itself. Making it private leaves the link as
  // the one reason for the failure.
  fs::permissions(container_, fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directory(scratch_ / "elsewhere");
  fs::create_directory_symlink(scratch_ / "elsewhere", container_ / "NativeAccount");
  EXPECT_THROW(development().currentInstallation(), PosixError);
  EXPECT_TRUE(fs::is_empty(scratch_ / "elsewhere"));
  // The marker is written last, so a failure while making the directories leaves none behind.
  EXPECT_FALSE(fs::exists(container_ / "account-installation"));
}

TEST_F(RunConfigurationTest, AProductionInstallationPinsTheProductionEndpoint) {
  Uuid id = production().currentInstallation();
  EXPECT_EQ(readText(container_ / "NativeAccount" / id.text() / "onboarding-configuration.json"),
            "{\"endpoint\":\"https:\\/\\/riduve.invalid\",\"environment\":\"production\",\"runID\":\"" + id.text() + "\"}");
  hooks_.refuseClient = true;
  // The second launch finds the marker and opens the client, so the client's own refusal must come
  // out of currentInstallation unchanged.
  expectValidation([&] { production().currentInstallation(); }, "NativeAccountClient", 217);
}

TEST_F(RunConfigurationTest, MarkersMustHoldTheCanonicalText) {
  Uuid id = production().currentInstallation();
  writeText(container_ / "account-installation", [&] {
    // Still 36 bytes and a parsable UUID, so it passes the cap and is refused only by the
    // comparison with the canonical text.
    std::string lower = id.text();
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
  }());
  expectFailure([&] { production().installationMarker(); }, Kind::unavailable);
  writeText(container_ / "account-installation", id.text() + "\n");
  // The newline makes 37 bytes, one over the cap, so the failure comes from the capped read and
  // not from the marker check.
  expectValidation([&] { production().installationMarker(); }, "NativeProfile", 148);
  // 34 characters and two braces make 36 bytes again, so the length is right and the form alone is
  // wrong.
  writeText(container_ / "account-installation", "{" + id.text().substr(0, 34) + "}");
  expectFailure([&] { production().installationMarker(); }, Kind::unavailable);
}

TEST_F(RunConfigurationTest, AMarkerOfAnotherEnvironmentIsRetiredAndANewInstallationMade) {
  // Same container as production, as the group is equal; its configuration records "local", which
  // is what the next launch compares.
  NativeRun local(&hooks_, &mount_, bundleFor("app.riduve.Riduve.dev", "local"));
  Uuid old = local.currentInstallation();
  Uuid fresh = production().currentInstallation();
  EXPECT_NE(old, fresh);
  // The retired name carries the environment of the old installation, not of the launch that moved
  // it, and the file keeps its content.
  EXPECT_EQ(readText(container_ / ("account-installation.retired-local-" + old.text())), old.text());
  EXPECT_EQ(production().installationMarker(), fresh);
}

TEST_F(RunConfigurationTest, RetirementRefusesToOverwriteAndLeavesTheMarker) {
  Uuid old = development().currentInstallation();
  // Takes the name that retirement will want, so the no-replace rename has to fail.
  writeText(container_ / ("account-installation.retired-local-" + old.text()), "earlier");
  expectValidation([&] { production().currentInstallation(); }, "NativeRun", 61);
  // Neither file may change: the old marker is still current, and the earlier retired one isn't
  // overwritten.
  EXPECT_EQ(readText(container_ / "account-installation"), old.text());
  EXPECT_EQ(readText(container_ / ("account-installation.retired-local-" + old.text())), "earlier");
}

// In both cases retireInstallation returns without moving the marker, and the client check then
// refuses. The first configuration has the right UUID but no environment, giving 100. The second
// differs in environment too, but its foreign runID stops retirement first and gives 98.
TEST_F(RunConfigurationTest, ConfigurationsThatAreNotRetiredButCannotOpenAClient) {
  struct Case {
    const char* name;
    std::function<std::string(const Uuid&)> configuration;
    unsigned line;
  };
  Uuid other = Uuid::random();
  for (const Case& c : std::vector<Case>{
           {"no environment", [](const Uuid& id) { return "{\"endpoint\":\"https://riduve.invalid\",\"runID\":\"" + id.text() + "\"}"; }, 100},
           {"another installation's",
            [&](const Uuid&) { return "{\"endpoint\":\"http://127.0.0.1:8793\",\"environment\":\"local\",\"runID\":\"" + other.text() + "\"}"; }, 98},
       }) {
    // Removes the marker of the previous case, so each one starts with a newly made installation.
    fs::remove_all(container_);
    Uuid id = production().currentInstallation();
    writeText(container_ / "NativeAccount" / id.text() / "onboarding-configuration.json", c.configuration(id));
    expectValidation([&] { production().currentInstallation(); }, "NativeRun", c.line);
    // The marker staying in place shows that the launch was refused without replacing the
    // installation.
    EXPECT_EQ(readText(container_ / "account-installation"), id.text()) << c.name;
  }
}

TEST_F(RunConfigurationTest, TheMarkerMustNameTheClientsInstallation) {
  Uuid id = production().currentInstallation();
  Uuid other = Uuid::random();
  // Gives the second UUID a full directory and a valid configuration, so the marker naming `id` is
  // the only thing that can refuse it.
  fs::path directory = production().stateDirectory(other, true);
  writeText(directory / "onboarding-configuration.json",
            NativeOnboardingConfiguration{other, productionEndpoint(), NativeServiceEnvironment::production}.encoded());
  expectValidation([&] { production().openAccountClient(other); }, "NativeRun", 98);
  EXPECT_NO_THROW(production().openAccountClient(id));
}

TEST_F(RunConfigurationTest, GroupContainerNeedsAnEnvironmentAndAGroup) {
  EXPECT_EQ(production().groupContainer(), container_);
  auto noGroup = std::make_shared<const Bundle>(
      nlohmann::json{{"CFBundleIdentifier", "app.riduve.Riduve"}, {"RiduveServiceEnvironment", "production"}}, "/");
  expectFailure([&] { NativeRun(nullptr, nullptr, noGroup).groupContainer(); }, Kind::unavailable);
  // Has a group but nothing to determine the environment from, so groupContainer fails although
  // the container could be found.
  auto noIdentifier = std::make_shared<const Bundle>(nlohmann::json{{"RiduveGroup", "g"}}, "/");
  expectFailure([&] { NativeRun(nullptr, nullptr, noIdentifier).groupContainer(); }, Kind::unavailable);
  // The state directory skips the environment step.
  EXPECT_EQ(NativeRun(nullptr, nullptr, noIdentifier).stateDirectory(Uuid(), false),
            scratch_ / "Riduve" / "g" / "NativeAccount" / Uuid().text());
  // Both values are present here but don't go together, which is invalidInput and not unavailable.
  auto unmapped = bundleFor("app.riduve.Riduve", "local");
  expectFailure([&] { NativeRun(nullptr, nullptr, unmapped).groupContainer(); }, Kind::invalidInput);
}

TEST_F(RunConfigurationTest, ResumingChecksTheCredentialsBeforeMounting) {
  Uuid id = production().currentInstallation();
  NativeAccountSnapshot snapshot;
  EXPECT_EQ(production().resumeInstallation(snapshot, id), mount_.mountPoint);
  fs::path traces = container_ / "NativeAccount" / id.text() / "trace";
  // Exactly one event: creating the installation writes no trace, resuming writes one.
  ASSERT_EQ(std::distance(fs::directory_iterator(traces), fs::directory_iterator()), 1);
  nlohmann::json event = nlohmann::json::parse(readText(fs::directory_iterator(traces)->path()));
  EXPECT_EQ(event["event"], "onboarding-connected");
  EXPECT_EQ(event["pid"], getpid());
  EXPECT_TRUE(event["time"].is_number());

  using Stored = NativeRunAccountHooks::StoredCredentials;
  // Each set differs from the accepted one in a single field: a draft remains, a recovery attempt
  // remains, the device doesn't match.
  for (Stored refused : {Stored{true, false, true}, Stored{false, true, true}, Stored{false, false, false}}) {
    hooks_.stored = refused;
    // The successful resume above has already mounted once, so the list is emptied before checking
    // that no mount call follows.
    mount_.calls.clear();
    expectValidation([&] { production().resumeInstallation(snapshot, id); }, "NativeRun", 106);
    EXPECT_TRUE(mount_.calls.empty());
  }
  // Back to the accepted credentials, so the sign-out gate is the only thing left that can refuse.
  hooks_.stored = Stored{false, false, true};
  hooks_.signedOut = true;
  expectValidation([&] { production().resumeInstallation(snapshot, id); }, "NativeSignOut", 51);
  EXPECT_TRUE(mount_.calls.empty());
}

TEST_F(RunConfigurationTest, ConfirmingRemovalRequiresTheVolumeGone) {
  Uuid id = production().currentInstallation();
  mount_.mounted[id] = "/mnt/x";
  EXPECT_THROW(production().confirmVolumeRemoval(id), RemovalUncertain);
  // The refusal must come before the record is written, not after.
  EXPECT_TRUE(hooks_.removals.empty());
  mount_.mounted.clear();
  production().confirmVolumeRemoval(id);
  // The record is made for the installation's state directory, and just once over both attempts.
  EXPECT_EQ(hooks_.removals, std::vector<fs::path>{container_ / "NativeAccount" / id.text()});
}

TEST_F(RunConfigurationTest, UnmountingPausesQuitAndReportsEveryFailureAsBlocked) {
  // No installation is made for this id: unmounting works through the mount and the hooks alone
  // and reads nothing from disk.
  Uuid id = Uuid::random();
  struct Case {
    const char* name;
    bool mounted;
    // Names the mount calls that are to throw.
    std::vector<std::string> failing;
    // When set, unmount returns normally but the volume stays mounted.
    bool leaves;
    bool blocked;
    // The exact sequence expected, which also shows where a failure cut the work short.
    std::vector<std::string> calls;
  };
  // A success looks the volume up twice, before and after, even with nothing mounted. A throwing
  // unmount skips the second lookup and goes straight to resuming quit handling. In the last case
  // pausing and resuming both throw, and the caller still gets only the deletion refusal.
  std::vector<Case> cases = {
      {"nothing mounted", false, {}, false, false, {"setQuitPaused(true)", "mountedVolume", "mountedVolume"}},
      {"mounted", true, {}, false, false, {"setQuitPaused(true)", "mountedVolume", "unmount", "mountedVolume"}},
      {"unmount fails", true, {"unmount"}, false, true,
       {"setQuitPaused(true)", "mountedVolume", "unmount", "setQuitPaused(false)"}},
      {"volume stays", true, {}, true, true,
       {"setQuitPaused(true)", "mountedVolume", "unmount", "mountedVolume", "setQuitPaused(false)"}},
      {"pause fails, resume fails too", false, {"setQuitPaused"}, false, true,
       {"setQuitPaused(true)", "setQuitPaused(false)"}},
  };
  for (const Case& c : cases) {
    // A new double for each case, so calls and mounted volumes don't carry over.
    VolumeMountDouble mount;
    mount.failing = c.failing;
    mount.unmountLeavesVolume = c.leaves;
    if (c.mounted) mount.mounted[id] = "/mnt/x";
    NativeRun run(&hooks_, &mount, bundleFor("app.riduve.Riduve", "production"));
    if (c.blocked) {
      EXPECT_THROW(run.unmountVolume(id), DeletionBlocked) << c.name;
    } else {
      EXPECT_NO_THROW(run.unmountVolume(id)) << c.name;
    }
    EXPECT_EQ(mount.calls, c.calls) << c.name;
  }
}

TEST_F(RunConfigurationTest, TraceEventsNeverFail) {
  Uuid id = production().currentInstallation();
  // Passes an "event" field that clashes with the event's name; the name given as argument must
  // win.
  production().trace(id, "custom", {{"extra", "a/b"}, {"event", "overridden"}});
  fs::path traces = container_ / "NativeAccount" / id.text() / "trace";
  std::string text = readText(fs::directory_iterator(traces)->path());
  EXPECT_NE(text.find("\"extra\":\"a/b\""), std::string::npos);  // solidus unescaped
  EXPECT_EQ(nlohmann::json::parse(text)["event"], "custom");
  struct stat info {};
  ASSERT_EQ(stat(traces.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // A missing state directory is made private, like the one it stands for.
  Uuid unknown = Uuid::random();
  production().trace(unknown, "x");
  ASSERT_EQ(stat((container_ / "NativeAccount" / unknown.text()).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // Where nothing can be written, nothing is thrown.
  writeText(container_ / "NativeAccount" / "blocked", "");
  // Without write permission no new state directory can be made under NativeAccount.
  chmod((container_ / "NativeAccount").c_str(), 0500);
  production().trace(Uuid::random(), "x");
  // Write permission has to return, or TearDown couldn't delete the tree.
  chmod((container_ / "NativeAccount").c_str(), 0700);
  // An empty bundle names no group, so the failure arises while the path is worked out, before any
  // write, and must stay inside trace as well.
  NativeRun(nullptr, nullptr, std::make_shared<const Bundle>(nlohmann::json::object(), "/")).trace(id, "x");
}

TEST_F(RunConfigurationTest, NamesFromTheBundle) {
  auto named = std::make_shared<const Bundle>(
      nlohmann::json{{"CFBundleDisplayName", "Riduve"}, {"RiduveInstallationName", "Riduve Dev"}}, "/");
  EXPECT_EQ(NativeRun(nullptr, nullptr, named).displayName(), "Riduve");
  EXPECT_EQ(NativeRun(nullptr, nullptr, named).installationName(), "Riduve Dev");
  // A number is not text, so the display name falls back to its default; an empty installation
  // name counts as none.
  auto odd = std::make_shared<const Bundle>(nlohmann::json{{"CFBundleDisplayName", 3}, {"RiduveInstallationName", ""}}, "/");
  EXPECT_EQ(NativeRun(nullptr, nullptr, odd).displayName(), "RiduveAlpha");
  EXPECT_EQ(NativeRun(nullptr, nullptr, odd).installationName(), std::nullopt);
}

TEST(OnboardingConfigurationTest, DecodesLeniently) {
  Uuid id = Uuid::random();
  std::string lower = id.text();
  // tolower is undefined for negative values other than EOF, which a plain char can hold, hence
  // the cast.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Combines three permitted departures from the encoder's form: a lower-case UUID, an unknown key
  // and no environment.
  auto decoded = NativeOnboardingConfiguration::decode(crypto::bytes_of(
      "{\"runID\":\"" + lower + "\",\"endpoint\":\"http:\\/\\/127.0.0.1:8793\",\"unknown\":[1]}"));
  EXPECT_EQ(decoded.runID, id);
  EXPECT_EQ(decoded.endpoint.absolute(), "http://127.0.0.1:8793");
  EXPECT_FALSE(decoded.environment);
  // Encoding again restores the canonical form: the UUID is upper-case, the unknown key is gone
  // and no environment is added.
  EXPECT_EQ(decoded.encoded(), "{\"endpoint\":\"http:\\/\\/127.0.0.1:8793\",\"runID\":\"" + id.text() + "\"}");
  // All of these are valid JSON with the wrong content, in order: not an object, no runID, an
  // endpoint that isn't a URL, a runID that isn't a UUID, an unknown environment, an endpoint that
  // isn't text.
  for (const std::string& bad : std::vector<std::string>{
           "[]", "{\"endpoint\":\"https://riduve.invalid\"}",
           "{\"endpoint\":\"not a url\",\"runID\":\"" + id.text() + "\"}",
           "{\"endpoint\":\"https://riduve.invalid\",\"runID\":\"x\"}",
           "{\"endpoint\":\"https://riduve.invalid\",\"runID\":\"" + id.text() + "\",\"environment\":\"staging\"}",
           "{\"endpoint\":1,\"runID\":\"" + id.text() + "\"}"}) {
    expectFailure([&] { NativeOnboardingConfiguration::decode(crypto::bytes_of(bad)); }, Kind::invalidInput);
  }
  // These fail in the reader, before any key is checked, hence the other exception type. The first
  // object is never closed; the second holds a well-formed number whose exponent is far beyond a
  // double, which ends near 1.8e308.
  for (const char* bad : {"{", "{\"runID\":170e2771586}"}) {
    EXPECT_THROW(NativeOnboardingConfiguration::decode(crypto::bytes_of(bad)), JsonReadError) << bad;
  }
}

}  // namespace
}  // namespace riduve
