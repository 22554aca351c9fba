/*
 * Pins the raw text, severity and equality of notices against a second copy of the kind table, so
 * that a changed row in the source shows up here.
 */
#include "app/notice/storage_notice.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace riduve {
namespace {

using Kind = RiduveStorageNotice::Kind;
using Severity = RiduveStorageNotice::Severity;

TEST(StorageNoticeTest, KindsHaveTheirRawValuesAndSeverities) {
  const std::vector<std::tuple<Kind, std::string_view, Severity>> kinds{
      {Kind::connection, "connection", Severity::error},   {Kind::account, "account", Severity::error},
      {Kind::provider, "provider", Severity::warning},     {Kind::ending, "ending", Severity::warning},
      {Kind::overLimit, "overLimit", Severity::error},     {Kind::capacity, "capacity", Severity::warning},
      {Kind::maintenance, "maintenance", Severity::warning}, {Kind::busy, "busy", Severity::warning},
      {Kind::uncertain, "uncertain", Severity::warning},
  };
  std::unordered_set<Kind> seen;
  // Each row goes from kind to text and back; the set insert runs the std::hash specialisation and
  // fails if a kind is listed twice.
  for (const auto& [kind, raw, level] : kinds) {
    EXPECT_EQ(to_string(kind), raw);
    EXPECT_EQ(noticeKindFromText(raw), kind);
    EXPECT_EQ(severity(kind), level) << raw;
    EXPECT_TRUE(seen.insert(kind).second);
  }
  // Wrong case, an action's name and a trailing blank must not match, since the comparison is
  // exact.
  for (const std::string_view raw : {"", "Connection", "overlimit", "signOut", "connection "}) {
    EXPECT_EQ(noticeKindFromText(raw), std::nullopt) << raw;
  }
}

TEST(StorageNoticeTest, NoticesAreEqualWhenEveryFieldIs) {
  const RiduveStorageNotice notice{Kind::account, "Account needs attention", "Text.",
                                   {RiduveStorageNotice::Action::recoverAccount}};
  RiduveStorageNotice other = notice;
  EXPECT_EQ(other, notice);
  // One more action is enough to break equality, as the defaulted operator compares the vectors
  // too.
  other.actions.push_back(RiduveStorageNotice::Action::signOut);
  EXPECT_NE(other, notice);
}

}  // namespace
}  // namespace riduve
