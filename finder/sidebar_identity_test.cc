/*
 * Checks the identity's rules one value at a time, then the choice of mounts, first against
 * written tables and then against real FUSE mounts. The identity tests start from one valid set of
 * bundle values and change or remove a single key, so a refusal can be traced to that key. The
 * home folder is passed in throughout, which keeps the results independent of the account that
 * runs the tests.
 */
#include "finder/sidebar_identity.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "platform/fskit/testing/memory_volume.h"
#include "platform/fskit/fuse_connection.h"
#include "platform/fskit/testing/mounted_volume.h"
#include "shared/foundation/posix_error.h"

namespace riduve {
namespace {

// A complete, valid manifest. The host identifier differs from the bundle's own, so a test can
// tell which of the two was used.
nlohmann::json values() {
  return {{"CFBundleIdentifier", "app.riduve.Riduve.finder"},
          {"RiduveHostBundleIdentifier", "app.riduve.Riduve"},
          {"RiduveNativeShortName", "riduve"},
          {"RiduveInstallationName", "Riduve"}};
}

// A null value removes the key instead of storing a JSON null; anything else replaces it, whatever
// its JSON type.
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
  // A number is not text, so the lookup gives nothing and the bundle's own identifier is used, as
  // for a missing key.
  EXPECT_EQ(identityWith("RiduveHostBundleIdentifier", 7)->hostIdentifier, "app.riduve.Riduve.finder");
  // Empty text is still text: it is taken as it stands, without falling back, and the notice names
  // then begin with a dot.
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
  // The two long names sit on either side of the limit: "r23456789abcdef" has 15 characters, and
  // the "g" added to it makes 16.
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
  // The limit counts characters, not bytes or code points: 64 times "e" with a combining accent is
  // 192 bytes and 128 code points, yet passes. The explicit length 7 keeps the zero byte in the
  // string; without it the text would end at "Ri" and be accepted. "\x1f" stands in a literal of
  // its own because the "d" after it would be read as another hex digit.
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
  // A colon is an ordinary character in a path component, so it reaches the folder name unchanged.
  EXPECT_EQ(identityWith("RiduveInstallationName", "Ri:duve")->root, "/home/example/Ri:duve Files");
}

// The table lists every user's FUSE mounts: only the volumes mounted by
// this user from this installation's data folder are its own. Another
// installation's (another home's, or a folder whose name only begins like
// this one's) and another user's never are, whatever their type and place.
TEST(SidebarIdentity, MatchingMountsAreThisInstallationsVolumesOnly) {
  const auto identity = *RiduveSidebarIdentity::fromBundle(Bundle(values(), "/"), std::filesystem::path("/home/u"));
  const std::filesystem::path table = ::testing::TempDir() + "/sidebar-mountinfo";
  const std::filesystem::path data = "/home/u/.local/share/Riduve/group.app";
  // The owner is the user_id among the options. matchingMounts compares it with getuid() too, so
  // the test holds under any account, and adding 1 gives a different user.
  const std::string me = "rw,user_id=" + std::to_string(::getuid()) + ",group_id=0";
  const std::string other = "rw,user_id=" + std::to_string(::getuid() + 1) + ",group_id=0";
  const std::string mine = "/home/u/.local/share/Riduve/group.app/NativeAccount/A/fskit-resource.json";
  // One line in the form of /proc/self/mountinfo. Type, source and the options with the owner
  // stand after the lone "-"; the "rw,nosuid" before it belongs to the mount point and names no
  // owner.
  auto line = [](const char* point, const char* type, const std::string& source, const std::string& options) {
    return std::string("40 22 0:40 / ") + point + " rw,nosuid - " + type + " " + source + " " + options + "\n";
  };
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::filesystem::path> mounts;
  };
  // Most refused lines fail on one condition while the others hold: "fuse.other" has the right
  // source and owner, and "group.app2" shares the data folder's leading text but is a different
  // component. A source with ".." counts by where it leads, and the data folder itself does not
  // lie within itself. In the escapes case \011 is a tab, \134 a backslash and \012 a newline.
  const Case cases[] = {
      {"this installation's volume among the machine's",
       "22 1 0:21 / / rw - ext4 /dev/sda1 rw\n" + line("/home/u/Riduve", "fuse.riduve", mine, me) +
           line("/home/v/Riduve", "fuse.riduve", "/home/v/.local/share/Riduve/group.app/NativeAccount/B/r", me) +
           line("/home/w/Riduve", "fuse.riduve", "/home/w/.local/share/Riduve/group.app/NativeAccount/C/r", other) +
           line("/home/u/Other", "fuse.other", mine, me),
       {"/home/u/Riduve"}},
      {"another user's volume with a source in this folder", line("/home/w/Riduve", "fuse.riduve", mine, other), {}},
      {"no owner in the options", line("/home/u/Riduve", "fuse.riduve", mine, "rw"), {}},
      {"a folder whose name begins like this one's",
       line("/home/u/Riduve", "fuse.riduve", "/home/u/.local/share/Riduve/group.app2/NativeAccount/A/r", me), {}},
      {"the data folder itself", line("/home/u/Riduve", "fuse.riduve", data.string(), me), {}},
      {"a source climbing out of the folder",
       line("/home/u/Riduve", "fuse.riduve", data.string() + "/../group.other/NativeAccount/A/r", me), {}},
      {"a source as a file URL and with repeated slashes",
       line("/home/u/A", "fuse.riduve", "file:///home/u/.local/share/Riduve/group.app/NativeAccount/A/r", me) +
           line("/home/u/B", "fuse.riduve", "/home/u//.local/share/Riduve/group.app//NativeAccount/A/r", me),
       {"/home/u/A", "/home/u/B"}},
      {"octal escapes decoded", line("/home/u/a\\011b\\134c\\012", "fuse.riduve", mine, me), {"/home/u/a\tb\\c\n"}},
      {"the same point twice", line("/m", "fuse.riduve", mine, me) + line("/m", "fuse.riduve", mine, me),
       {"/m", "/m"}},
      {"none", "22 1 0:21 / / rw - ext4 /dev/sda1 rw\n", {}},
  };
  for (const auto& c : cases) {
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the table is read. Opening it also drops the previous case's text.
    std::ofstream(table) << c.text;
    EXPECT_EQ(identity.matchingMounts(data, table), c.mounts) << c.what;
  }
  // An empty table is an error, unlike the last case above, where a table without matching volumes
  // gives an empty list. A caller can thus tell "no volumes" from "could not find out".
  std::ofstream(table) << "";
  EXPECT_THROW(identity.matchingMounts(data, table), PosixError);
  EXPECT_THROW(identity.matchingMounts(data, "/nonexistent/mountinfo"), PosixError);
  // The machine's own table holds whatever is mounted at the time, so only the absence of an error
  // is checked.
  EXPECT_NO_THROW(identity.matchingMounts(data));
}

}  // namespace
}  // namespace riduve

namespace riduve {
namespace {

// Two installations' volumes mounted on this machine, one served from
// each data folder, a blank in every path: only the one mounted from the
// identity's own data folder is found.
TEST(SidebarIdentityMount, OfTwoInstallationsMountedOnlyTheOwnVolumeIsFound) {
  RIDUVE_SKIP_WITHOUT_FUSE();
  // mkdtemp writes over the six X's in place, so this is an array and not a pointer to a literal.
  // The same six characters end the type below: the array has 26 bytes with its final zero, and 26
  // - 7 = 19 is where they start.
  char pattern[] = "/tmp/sidebar mount XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path base = pattern;
  // The mount table is the machine's: a type of its own keeps out the
  // mounts of this test run elsewhere at the same time.
  const std::string type = "riduvesidebartest" + std::string(pattern).substr(sizeof pattern - 7);
  // The thread works through a bare pointer to the session, so it must be joined before the
  // session goes away.
  struct Installation {
    std::filesystem::path data;
    std::filesystem::path point;
    std::unique_ptr<fskit::FuseSession> session;
    std::thread server;
  };
  Installation installations[2];
  for (int at = 0; at < 2; ++at) {
    Installation& one = installations[at];
    const std::filesystem::path home = base / ("home " + std::to_string(at));
    one.data = home / ".local/share/Riduve/group.app";
    one.point = home / "Riduve";
    std::filesystem::create_directories(one.point);
    one.session = std::make_unique<fskit::FuseSession>(
        std::make_shared<fskit::testing::MemoryVolume>(),
        fskit::MountOptions{(one.data / "NativeAccount/A/fskit-resource.json").string(), type});
    // The volume is mounted here, before its serving thread starts, so a failure that throws
    // leaves no thread running for this installation.
    one.session->mount(one.point);
    one.server = std::thread([session = one.session.get()] { session->serve(); });
  }
  const RiduveSidebarIdentity identity{"app.riduve.Riduve", type, base / "home 0/Riduve Files"};
  std::vector<std::filesystem::path> found;
  // An exception must not skip the clean-up below: destroying a thread that was not joined ends
  // the whole process. The list then stays empty and the last check reports the failure.
  try {
    found = identity.matchingMounts(installations[0].data);
  } catch (...) {
  }
  for (Installation& one : installations) {
    // The unmount comes before the join, which waits until serve() returns.
    fskit::unmountFuse(one.point, true);
    one.server.join();
  }
  // Only after both unmounts: remove_all would otherwise walk into the mounted volumes.
  std::filesystem::remove_all(base);
  // Both mounts have the same type and owner, so the data folder alone decides between them.
  EXPECT_EQ(found, std::vector<std::filesystem::path>{installations[0].point});
}

}  // namespace
}  // namespace riduve
