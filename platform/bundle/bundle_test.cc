/*
 * Covers the generated manifests, the lookups and refusals of Bundle, and the app-group container
 * with its checks. The manifest tests read the build tree, while the file tests work in a scratch
 * folder of their own. Two things here are shared by the whole process, the main bundle and the
 * environment variables, so the tests that change them put them back before the next one runs.
 */
#include "platform/bundle/bundle.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/bundle/app_group.h"
#include "platform/fs/testing/build_tree.h"

namespace riduve {
namespace {

namespace fs = std::filesystem;

// A fresh folder that is removed with everything in it when the object goes out of scope, also
// when an assertion leaves the test early.
struct ScratchDir {
  fs::path path;
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "riduve-bundle-XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~ScratchDir() { fs::remove_all(path); }
};

// The stream is a temporary and closes with the statement, so the text can be read back as soon as
// this returns.
void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

struct ManifestCase {
  const char* flavour;
  const char* program;
  const char* identifier;
  const char* environment;
  const char* group;
  const char* host;
};

// GoogleTest finds this through the type's namespace and names a failing case "production/fs"
// instead of printing the struct's bytes.
void PrintTo(const ManifestCase& c, std::ostream* os) { *os << c.flavour << "/" << c.program; }

class GeneratedManifestTest : public ::testing::TestWithParam<ManifestCase> {};

TEST_P(GeneratedManifestTest, CarriesTheFlavoursIdentityAndSettings) {
  const ManifestCase& c = GetParam();
  // The build must have generated this program's manifest; load throws when it is missing.
  Bundle bundle = Bundle::load(riduve::testing::buildDirectory() / "bundles" / c.flavour / c.program / "riduve-bundle.json");
  EXPECT_EQ(bundle.identifier(), c.identifier);
  EXPECT_EQ(bundle.string("RiduveServiceEnvironment"), c.environment);
  EXPECT_EQ(bundle.string("RiduveGroup"), c.group);
  EXPECT_EQ(bundle.string("RiduveHostBundleIdentifier"), c.host);
  // Two missing values would compare equal and fail here as well.
  EXPECT_NE(bundle.string("RiduveKeychainGroup"), bundle.string("RiduveDraftKeychainGroup"));
  for (const char* key : {"CFBundleDisplayName", "CFBundleShortVersionString", "CFBundleVersion",
                          "RiduveInstallationName", "RiduveVolumeName", "RiduveNativeShortName",
                          "RiduveKeychainGroup", "RiduveDraftKeychainGroup", "RiduveBuildConfiguration"}) {
    // The assertion stops the test before the next line dereferences a value that is not there.
    ASSERT_TRUE(bundle.string(key).has_value()) << key;
    EXPECT_FALSE(bundle.string(key)->empty()) << key;
  }
}

// Within a flavour the programs share the group and the host identifier, and only their own
// identifiers differ. Between flavours the group differs too, so a development build gets another
// container than the production one.
INSTANTIATE_TEST_SUITE_P(
    AllProgramsAndFlavours, GeneratedManifestTest,
    ::testing::Values(
        ManifestCase{"production", "app", "app.riduve.Riduve", "production", "group.app.riduve.Riduve", "app.riduve.Riduve"},
        ManifestCase{"production", "fs", "app.riduve.Riduve.fs", "production", "group.app.riduve.Riduve", "app.riduve.Riduve"},
        ManifestCase{"production", "finder", "app.riduve.Riduve.finder", "production", "group.app.riduve.Riduve", "app.riduve.Riduve"},
        ManifestCase{"development", "app", "app.riduve.Riduve.dev", "local", "group.app.riduve.Riduve.dev", "app.riduve.Riduve.dev"},
        ManifestCase{"development", "fs", "app.riduve.Riduve.dev.fs", "local", "group.app.riduve.Riduve.dev", "app.riduve.Riduve.dev"},
        ManifestCase{"development", "finder", "app.riduve.Riduve.dev.finder", "local", "group.app.riduve.Riduve.dev", "app.riduve.Riduve.dev"}));

TEST(BundleTest, ValuesThatAreNotTextReadAsMissing) {
  // The folder need not exist: lookups read the values in memory and do not touch the disk.
  Bundle bundle(nlohmann::json{{"CFBundleIdentifier", 7}, {"RiduveGroup", "g"}}, "/nowhere");
  EXPECT_EQ(bundle.identifier(), std::nullopt);
  EXPECT_EQ(bundle.string("RiduveGroup"), "g");
  EXPECT_EQ(bundle.string("Absent"), std::nullopt);
}

TEST(BundleTest, UnreadableOrMalformedManifestsAreRefused) {
  ScratchDir dir;
  EXPECT_THROW(Bundle::load(dir.path / "missing.json"), BundleError);
  // The last text is valid JSON, blanks followed by an empty object, so its size alone refuses it:
  // 70 * 1024 + 2 = 71682 bytes against a cap of 65536. The others are an array, a cut-off object
  // and a bare string.
  for (const std::string& text : std::vector<std::string>{"[1,2]", "{\"a\":", "\"text\"", std::string(70 * 1024, ' ') + "{}"}) {
    writeFile(dir.path / "m.json", text);
    EXPECT_THROW(Bundle::load(dir.path / "m.json"), BundleError) << text.substr(0, 10);
  }
}

TEST(BundleTest, ResourcesAreFilesBesideTheManifest) {
  ScratchDir dir;
  writeFile(dir.path / "riduve-bundle.json", "{}");
  writeFile(dir.path / "NativeEnglish.txt", "abandon\n");
  // The name fits "<name>.<extension>", so only the check for a regular file keeps this folder
  // from being returned.
  fs::create_directory(dir.path / "Folder.txt");
  Bundle bundle = Bundle::load(dir.path / "riduve-bundle.json");
  EXPECT_EQ(bundle.resource("NativeEnglish", "txt"), dir.path / "NativeEnglish.txt");
  EXPECT_EQ(bundle.resource("Missing", "txt"), std::nullopt);
  EXPECT_EQ(bundle.resource("Folder", "txt"), std::nullopt);
}

TEST(BundleTest, MainCanBePointedAtATestManifestAndBack) {
  auto original = Bundle::main();
  auto mine = std::make_shared<const Bundle>(nlohmann::json{{"CFBundleIdentifier", "x.y"}}, "/tmp");
  Bundle::setMain(mine);
  EXPECT_EQ(Bundle::main()->identifier(), "x.y");
  Bundle::setMain(nullptr);
  // Shared pointers compare by address: this is the very object from before, not a second load
  // with equal values.
  EXPECT_EQ(Bundle::main(), original);
}

// Points the data home into a scratch folder for each test. The scratch folder is a member, so it
// exists before SetUp and is removed after TearDown.
class AppGroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The values are copied because a later setenv may invalidate what getenv returned. A variable
    // that was not set is kept as nothing, apart from one that was set but empty, so TearDown can
    // restore either state. HOME is saved too, since some tests change it.
    saved_ = getenv("XDG_DATA_HOME") ? std::optional<std::string>(getenv("XDG_DATA_HOME")) : std::nullopt;
    savedHome_ = getenv("HOME") ? std::optional<std::string>(getenv("HOME")) : std::nullopt;
    setenv("XDG_DATA_HOME", (scratch_.path / "data").c_str(), 1);
  }
  void TearDown() override {
    if (saved_) setenv("XDG_DATA_HOME", saved_->c_str(), 1); else unsetenv("XDG_DATA_HOME");
    if (savedHome_) setenv("HOME", savedHome_->c_str(), 1); else unsetenv("HOME");
  }
  ScratchDir scratch_;
  std::optional<std::string> saved_, savedHome_;
};

TEST_F(AppGroupTest, CreatesThePrivateContainerUnderTheDataHome) {
  auto container = appGroupContainer("group.app.riduve.Riduve");
  ASSERT_TRUE(container);
  EXPECT_EQ(*container, scratch_.path / "data" / "Riduve" / "group.app.riduve.Riduve");
  struct stat info {};
  ASSERT_EQ(stat(container->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // The second call finds every folder in place, which is not an error, and applies the same owner
  // and mode checks to the container.
  EXPECT_EQ(appGroupContainer("group.app.riduve.Riduve"), container);  // existing one is accepted
}

TEST_F(AppGroupTest, RelativeOrEmptyDataHomeFallsBackToHome) {
  // This folder does not exist yet, so the container's missing parents have to be made along with
  // it.
  setenv("HOME", (scratch_.path / "home").c_str(), 1);
  for (const char* value : {"", "relative/data"}) {
    setenv("XDG_DATA_HOME", value, 1);
    EXPECT_EQ(appGroupContainer("g"), scratch_.path / "home" / ".local" / "share" / "Riduve" / "g") << value;
  }
}

// A home or data folder reached through a link (a "/home" that leads to
// "/var/home") gives the container at its real place, where everything
// below can be opened without following links; a link below stays refused.
TEST_F(AppGroupTest, TheLinksLeadingToTheDataHomeAreResolvedAndNoneInsideIt) {
  const fs::path real = scratch_.path / "var";
  fs::create_directories(real / "home" / "data");
  fs::create_directory_symlink(real, scratch_.path / "link");
  setenv("HOME", (scratch_.path / "link" / "home").c_str(), 1);
  // With the variable gone the path comes from HOME; setting it again below tests the other way to
  // the data home through the same link.
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(appGroupContainer("g"), real / "home" / ".local" / "share" / "Riduve" / "g");
  setenv("XDG_DATA_HOME", (scratch_.path / "link" / "home" / "data").c_str(), 1);
  EXPECT_EQ(appGroupContainer("g"), real / "home" / "data" / "Riduve" / "g");
  EXPECT_EQ(riduveDataDirectory(), real / "home" / "data" / "Riduve");

  fs::create_directory(scratch_.path / "elsewhere");
  // The target would pass as a container itself, a folder of this user with mode 0700, so the link
  // is the only reason left for the refusal.
  chmod((scratch_.path / "elsewhere").c_str(), 0700);
  fs::create_directory_symlink(scratch_.path / "elsewhere", real / "home" / "data" / "Riduve" / "inside");
  EXPECT_EQ(appGroupContainer("inside"), std::nullopt);
}

TEST_F(AppGroupTest, UnsafeContainersAndGroupNamesGiveNoContainer) {
  fs::create_directories(scratch_.path / "data" / "Riduve");
  fs::create_directory(scratch_.path / "data" / "Riduve" / "open");
  // The mode is set separately because the one a new folder gets depends on the umask. 0750 lets
  // the group in: 0750 & 077 is 050, not zero.
  chmod((scratch_.path / "data" / "Riduve" / "open").c_str(), 0750);
  fs::create_directory(scratch_.path / "elsewhere");
  chmod((scratch_.path / "elsewhere").c_str(), 0700);
  fs::create_directory_symlink(scratch_.path / "elsewhere", scratch_.path / "data" / "Riduve" / "link");
  writeFile(scratch_.path / "data" / "Riduve" / "file", "");
  // The first three exist on disk, so creation passes over them and the check that follows refuses
  // them for their mode or type. The remaining names are refused before the disk is touched, being
  // empty, a dot name or more than one component.
  for (const char* group : {"open", "link", "file", "", ".", "..", "a/b"}) {
    EXPECT_EQ(appGroupContainer(group), std::nullopt) << group;
  }
}

}  // namespace
}  // namespace riduve
