/*
 * Feeds hand-built reports to the checks and compares the failure number of each refusal, then
 * tries the choice of the item to reveal. The helpers build reports that pass as they stand, so
 * each case breaks one rule and a refusal can be put down to that rule. The reveal test needs no
 * real folder, since it only compares paths.
 */
#include "app/status/status_report.h"

#include <gtest/gtest.h>

#include <limits>

#include "shared/foundation/native_failure.h"

namespace riduve {
namespace {

const Uuid kReportInstallation = *Uuid::parse("6F1C9A2E-3B4D-4E5F-8A9B-0C1D2E3F4A5B");

// The defaults are valid apart from what the caller passes in; the version is a filler that no
// case here varies.
NativeFSStatus::File reportFile(std::string id, std::string name, std::string path, bool deleting = false) {
  NativeFSStatus::File f;
  f.id = std::move(id);
  f.name = std::move(name);
  f.path = std::move(path);
  f.version = "v";
  f.deleting = deleting;
  return f;
}

// The total is taken from the list before the list is moved into the report; read afterwards, the
// size would be that of a moved-from vector.
NativeFSStatus statusOf(std::vector<NativeFSStatus::File> files) {
  NativeFSStatus status;
  status.installationID = kReportInstallation;
  status.totalFileCount = static_cast<std::int64_t>(files.size());
  status.files = std::move(files);
  return status;
}

TEST(StatusReportValidate, RefusalsByRule) {
  auto nine = statusOf({});
  // Nine entries is one over the limit of 8. The total is raised to 9 as well, so that the list
  // length alone causes the refusal.
  for (int i = 0; i < 9; ++i) nine.files.push_back(reportFile("fskit/" + std::to_string(i), "a", "a"));
  nine.totalFileCount = 9;
  auto negative = statusOf({});
  negative.pendingCount = -1;
  auto negativeAllocation = statusOf({});
  negativeAllocation.pendingAllocation = -1;
  auto other = statusOf({});
  other.installationID = Uuid::random();
  auto uncounted = statusOf({reportFile("1", "a", "a"), reportFile("2", "b", "b"), reportFile("3", "c", "c")});
  // Three entries that are not being deleted against a total of 2 break the count rule; the next
  // report has the same total but only one such entry, and passes.
  uncounted.totalFileCount = 2;
  auto mostlyDeleting =
      statusOf({reportFile("1", "a", "a"), reportFile("2", "b", "b", true), reportFile("3", "c", "c", true)});
  mostlyDeleting.totalFileCount = 2;
  auto withSize = [](std::int64_t size) {
    auto f = reportFile("1", "a", "a");
    f.size = size;
    return statusOf({f});
  };
  auto withAdmitted = [](double share) {
    auto f = reportFile("1", "a", "a");
    f.admitted = share;
    return statusOf({f});
  };
  struct Case {
    const char* what;
    NativeFSStatus report;
    // The number the failure must carry, 282 for the report's shape and 288 for a file entry;
    // nullopt means that the report must be accepted.
    std::optional<unsigned> line;
  };
  const Case cases[] = {
      {"nine files", nine, 282},
      {"negative pending count", negative, 282},
      {"negative allocation", negativeAllocation, 282},
      {"another installation", other, 282},
      {"three listed, two counted", uncounted, 282},
      {"three listed, two of them deleting", mostlyDeleting, std::nullopt},
      {"same id twice", statusOf({reportFile("1", "a", "a"), reportFile("1", "b", "b")}), 288},
      {"empty id", statusOf({reportFile("", "a", "a")}), 288},
      {"empty path", statusOf({reportFile("1", "a", "")}), 288},
      {"leading slash", statusOf({reportFile("1", "a", "/a")}), 288},
      {"trailing slash", statusOf({reportFile("1", "a", "d/a/")}), 288},
      {"doubled slash", statusOf({reportFile("1", "a", "d//a")}), 288},
      {"dot-dot component", statusOf({reportFile("1", "a", "../a")}), 288},
      {"invalid name", statusOf({reportFile("1", "a:b", "a")}), 288},
      {"255-byte name", statusOf({reportFile("1", std::string(255, 'n'), std::string(255, 'n'))}), std::nullopt},
      {"256-byte name", statusOf({reportFile("1", std::string(256, 'n'), "a")}), 288},
      {"bidi, markup and ampersand", statusOf({reportFile("1", "\xe2\x80\xae<b>&amp;", "d/\xe2\x80\xae<b>&amp;")}),
       std::nullopt},
      {"negative size", withSize(-1), 288},
      {"admitted 1", withAdmitted(1), std::nullopt},
      {"admitted above 1", withAdmitted(1.01), 288},
      {"admitted below 0", withAdmitted(-0.01), 288},
      {"admitted NaN", withAdmitted(std::numeric_limits<double>::quiet_NaN()), 288},
  };
  for (const auto& c : cases) {
    try {
      StatusReport::validate(c.report, kReportInstallation);
      // Reached only when nothing was thrown, so a case that expects a refusal fails here.
      EXPECT_FALSE(c.line) << c.what;
    } catch (const NativeFailure& failure) {
      // An unexpected refusal fails here too, because a number never equals nullopt.
      EXPECT_EQ(failure.line(), c.line) << c.what;
    }
  }
}

TEST(StatusReportReveal, SmallestVisibleNameInTheRoot) {
  const std::filesystem::path root = "/home/u/Riduve";
  // "A" sorts before "b" by code point, and the hidden name is passed over although "." sorts
  // before both.
  EXPECT_EQ(StatusReport::revealTarget(root, {reportFile("1", ".hidden", ".hidden"),
                                              reportFile("2", "beta.txt", "beta.txt"),
                                              reportFile("3", "Alpha.txt", "Alpha.txt")}),
            root / "Alpha.txt");
  // A file in a subfolder and one being deleted are no candidates, which leaves the root itself.
  EXPECT_EQ(StatusReport::revealTarget(root, {reportFile("1", "a.txt", "Folder/a.txt")}), root);
  EXPECT_EQ(StatusReport::revealTarget(root, {reportFile("1", "a.txt", "a.txt", true)}), root);
  EXPECT_EQ(StatusReport::itemAt(root, "Folder/a.txt"), root / "Folder" / "a.txt");
  EXPECT_EQ(StatusReport::itemAt(root, "Folder/../a.txt"), std::nullopt);
  EXPECT_EQ(StatusReport::itemAt(root, "/a.txt"), std::nullopt);
}

}  // namespace
}  // namespace riduve
