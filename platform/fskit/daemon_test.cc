#include "platform/fskit/daemon.h"

#include "platform/fskit/fuse_session.h"

#include <gtest/gtest.h>

namespace riduve::fskit {
namespace {

TEST(DaemonArguments, TheTwoFormsAndNothingElse) {
  const char* probe[] = {"riduve-fs", "--probe", "/s/fskit-resource.json"};
  const auto probing = parseDaemonArguments(3, probe);
  ASSERT_TRUE(probing);
  EXPECT_TRUE(probing->probe);
  EXPECT_EQ(probing->resource.path, "/s/fskit-resource.json");

  const std::string list = mountOptionList({"/s/a,b\\c.json", "riduve"}) + ",allow_other";
  const char* serve[] = {"riduve-fs", "/home/u/Riduve", "-o", list.c_str()};
  const auto serving = parseDaemonArguments(4, serve);
  ASSERT_TRUE(serving);
  EXPECT_FALSE(serving->probe);
  EXPECT_EQ(serving->resource.path, "/s/a,b\\c.json");
  EXPECT_EQ(serving->subtype, "riduve");
  EXPECT_EQ(serving->mountPoint, "/home/u/Riduve");

  const char* noSource[] = {"riduve-fs", "/m", "-o", "subtype=riduve"};
  const char* noType[] = {"riduve-fs", "/m", "-o", "fsname=/r"};
  const char* extra[] = {"riduve-fs", "--probe", "/r", "more"};
  EXPECT_FALSE(parseDaemonArguments(4, noSource));
  EXPECT_FALSE(parseDaemonArguments(4, noType));
  EXPECT_FALSE(parseDaemonArguments(4, extra));
}

TEST(DaemonArguments, AnEscapedCommaCannotStartAnOption) {
  EXPECT_EQ(optionValue("fsname=/x\\,allow_other,subtype=t", "fsname"), "/x,allow_other");
  EXPECT_EQ(optionValue("fsname=/x\\,allow_other,subtype=t", "allow_other"), std::nullopt);
  EXPECT_EQ(optionValue("fsname=/a=b", "fsname"), "/a=b");
}

}  // namespace
}  // namespace riduve::fskit
