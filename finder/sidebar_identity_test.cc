#include "finder/sidebar_identity.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "platform/fskit/testing/memory_volume.h"
#include "platform/fskit/testing/mounted_volume.h"
#include "shared/foundation/posix_error.h"

namespace riduve {
namespace {

nlohmann::json values() {
  return {{"CFBundleIdentifier", "app.riduve.Riduve.finder"},
          {"RiduveHostBundleIdentifier", "app.riduve.Riduve"},
          {"RiduveNativeShortName", "riduve"},
          {"RiduveInstallationName", "Riduve"}};
}

std::optional<RiduveSidebarIdentity> identityWith(const char* key, nlohmann::json value) {
  auto json = values();
  if (value.is_null()) {
    json.erase(key);
  } else {
    json[key] = std::move(value);
  }
  return RiduveSidebarIdentity::fromBundle(Bundle(json, "/"), std::filesystem::path("/home/example"));
}

std::string repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(SidebarIdentity, BuildsFromTheBundle) {
  const auto identity = RiduveSidebarIdentity::fromBundle(Bundle(values(), "/"), std::filesystem::path("/home/example"));
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->hostIdentifier, "app.riduve.Riduve");
  EXPECT_EQ(identity->fileSystemType, "riduve");
  EXPECT_EQ(identity->root, "/home/example/Riduve Files");
  EXPECT_EQ(identity->refreshName(), "app.riduve.Riduve.sidebar.refresh");
  EXPECT_EQ(identity->readyName(), "app.riduve.Riduve.sidebar.ready");
}

TEST(SidebarIdentity, HostIdentifierFallbacks) {
  EXPECT_EQ(identityWith("RiduveHostBundleIdentifier", nullptr)->hostIdentifier, "app.riduve.Riduve.finder");
  EXPECT_EQ(identityWith("RiduveHostBundleIdentifier", 7)->hostIdentifier, "app.riduve.Riduve.finder");
  const auto empty = identityWith("RiduveHostBundleIdentifier", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->refreshName(), ".sidebar.refresh");
  auto neither = values();
  neither.erase("RiduveHostBundleIdentifier");
  neither.erase("CFBundleIdentifier");
  EXPECT_FALSE(RiduveSidebarIdentity::fromBundle(Bundle(neither, "/"), std::filesystem::path("/home/example")));
}

TEST(SidebarIdentity, ShortNames) {
  struct Case {
    const char* name;
    bool accepted;
  };
  const Case cases[] = {
      {"r", true},          {"r23456789abcdef", true}, {"Riduve", false}, {"1riduve", false},
      {"ri-duve", false},   {"", false},               {"r23456789abcdefg", false},
  };
  for (const auto& c : cases) EXPECT_EQ(identityWith("RiduveNativeShortName", c.name).has_value(), c.accepted) << c.name;
  EXPECT_FALSE(identityWith("RiduveNativeShortName", nullptr));
}

TEST(SidebarIdentity, InstallationNames) {
  struct Case {
    std::string name;
    bool accepted;
  };
  const Case cases[] = {
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {repeated("\xf0\x9f\x98\x80", 64), true},   // 64 emoji, 256 bytes
      {repeated("\xf0\x9f\x98\x80", 65), false},
      {repeated("e\xcc\x81", 64), true},          // 64 characters of two code points each
      {"a/b", false},
      {"", false},
      {"Ri:duve", true},
      {std::string("Ri\0duve", 7), false},
      {"Ri\nduve", false},
      {"Ri\x1f" "duve", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(identityWith("RiduveInstallationName", c.name).has_value(), c.accepted) << c.name;
  }
  EXPECT_EQ(identityWith("RiduveInstallationName", "Ri:duve")->root, "/home/example/Ri:duve Files");
}

TEST(SidebarIdentity, MatchingMountsFromMountInfo) {
  const auto identity = *RiduveSidebarIdentity::fromBundle(Bundle(values(), "/"), std::filesystem::path("/home/u"));
  const std::filesystem::path table = ::testing::TempDir() + "/sidebar-mountinfo";
  struct Case {
    const char* what;
    const char* text;
    std::vector<std::filesystem::path> mounts;
  };
  const Case cases[] = {
      {"two mounts in order, others skipped",
       "22 1 0:21 / / rw - ext4 /dev/sda1 rw\n"
       "40 22 0:40 / /home/u/Riduve rw,nosuid - fuse.riduve /r/one rw\n"
       "41 22 0:41 / /home/u/Other rw - fuse.other /x rw\n"
       "42 22 0:42 / /home/u/Riduve\\040Dev rw - fuse.riduve /r/two rw\n"
       "43 22 0:43 / /home/u/Same rw - fuse.riduvedev /r/three rw\n",
       {"/home/u/Riduve", "/home/u/Riduve Dev"}},
      {"octal escapes decoded", "40 22 0:40 / /home/u/a\\011b\\134c\\012 rw - fuse.riduve x rw\n",
       {"/home/u/a\tb\\c\n"}},
      {"the same point twice", "40 22 0:40 / /m rw - fuse.riduve x rw\n41 22 0:41 / /m rw - fuse.riduve y rw\n",
       {"/m", "/m"}},
      {"none", "22 1 0:21 / / rw - ext4 /dev/sda1 rw\n", {}},
  };
  for (const auto& c : cases) {
    std::ofstream(table) << c.text;
    EXPECT_EQ(identity.matchingMounts(table), c.mounts) << c.what;
  }
  std::ofstream(table) << "";
  EXPECT_THROW(identity.matchingMounts(table), PosixError);
  EXPECT_THROW(identity.matchingMounts("/nonexistent/mountinfo"), PosixError);
  EXPECT_NO_THROW(identity.matchingMounts());
}

}  // namespace
}  // namespace riduve

namespace riduve {
namespace {

TEST(SidebarIdentityMount, ARealFuseMountWithABlankInItsPathIsFound) {
  RIDUVE_SKIP_WITHOUT_FUSE();
  char pattern[] = "/tmp/sidebar mount XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path point = pattern;
  // The mount table is the machine's: a type of its own keeps out the
  // mounts of this test run elsewhere at the same time.
  const std::string type = "riduvesidebartest" + std::string(pattern).substr(sizeof pattern - 7);
  fskit::FuseSession session(std::make_shared<fskit::testing::MemoryVolume>(),
                             fskit::MountOptions{point.string() + "-source", type});
  session.mount(point);
  std::thread server([&] { session.serve(); });
  const RiduveSidebarIdentity identity{"app.riduve.Riduve", type, "/home/u/Riduve Files"};
  std::vector<std::filesystem::path> found;
  try {
    found = identity.matchingMounts();
  } catch (...) {
  }
  fskit::unmountFuse(point, true);
  server.join();
  std::filesystem::remove(point);
  EXPECT_EQ(found, std::vector<std::filesystem::path>{point});
}

}  // namespace
}  // namespace riduve
