#include "app/status/status_report.h"

#include <gtest/gtest.h>

#include <limits>

#include "shared/foundation/native_failure.h"

namespace riduve {
namespace {

const Uuid kInstallation = *Uuid::parse("6F1C9A2E-3B4D-4E5F-8A9B-0C1D2E3F4A5B");

NativeFSStatus::File file(std::string id, std::string name, std::string path, bool deleting = false) {
  NativeFSStatus::File f;
  f.id = std::move(id);
  f.name = std::move(name);
  f.path = std::move(path);
  f.version = "v";
  f.deleting = deleting;
  return f;
}

NativeFSStatus report(std::vector<NativeFSStatus::File> files) {
  NativeFSStatus status;
  status.installationID = kInstallation;
  status.totalFileCount = static_cast<std::int64_t>(files.size());
  status.files = std::move(files);
  return status;
}

TEST(StatusReportValidate, RefusalsByRule) {
  auto nine = report({});
  for (int i = 0; i < 9; ++i) nine.files.push_back(file("fskit/" + std::to_string(i), "a", "a"));
  nine.totalFileCount = 9;
  auto negative = report({});
  negative.pendingCount = -1;
  auto negativeAllocation = report({});
  negativeAllocation.pendingAllocation = -1;
  auto other = report({});
  other.installationID = Uuid::random();
  auto uncounted = report({file("1", "a", "a"), file("2", "b", "b"), file("3", "c", "c")});
  uncounted.totalFileCount = 2;
  auto mostlyDeleting = report({file("1", "a", "a"), file("2", "b", "b", true), file("3", "c", "c", true)});
  mostlyDeleting.totalFileCount = 2;
  auto withSize = [](std::int64_t size) {
    auto f = file("1", "a", "a");
    f.size = size;
    return report({f});
  };
  auto withAdmitted = [](double share) {
    auto f = file("1", "a", "a");
    f.admitted = share;
    return report({f});
  };
  struct Case {
    const char* what;
    NativeFSStatus report;
    std::optional<unsigned> line;
  };
  const Case cases[] = {
      {"nine files", nine, 282},
      {"negative pending count", negative, 282},
      {"negative allocation", negativeAllocation, 282},
      {"another installation", other, 282},
      {"three listed, two counted", uncounted, 282},
      {"three listed, two of them deleting", mostlyDeleting, std::nullopt},
      {"same id twice", report({file("1", "a", "a"), file("1", "b", "b")}), 288},
      {"empty id", report({file("", "a", "a")}), 288},
      {"empty path", report({file("1", "a", "")}), 288},
      {"leading slash", report({file("1", "a", "/a")}), 288},
      {"trailing slash", report({file("1", "a", "d/a/")}), 288},
      {"doubled slash", report({file("1", "a", "d//a")}), 288},
      {"dot-dot component", report({file("1", "a", "../a")}), 288},
      {"invalid name", report({file("1", "a:b", "a")}), 288},
      {"255-byte name", report({file("1", std::string(255, 'n'), std::string(255, 'n'))}), std::nullopt},
      {"256-byte name", report({file("1", std::string(256, 'n'), "a")}), 288},
      {"bidi, markup and ampersand", report({file("1", "\xe2\x80\xae<b>&amp;", "d/\xe2\x80\xae<b>&amp;")}),
       std::nullopt},
      {"negative size", withSize(-1), 288},
      {"admitted 1", withAdmitted(1), std::nullopt},
      {"admitted above 1", withAdmitted(1.01), 288},
      {"admitted below 0", withAdmitted(-0.01), 288},
      {"admitted NaN", withAdmitted(std::numeric_limits<double>::quiet_NaN()), 288},
  };
  for (const auto& c : cases) {
    try {
      StatusReport::validate(c.report, kInstallation);
      EXPECT_FALSE(c.line) << c.what;
    } catch (const NativeFailure& failure) {
      EXPECT_EQ(failure.line(), c.line) << c.what;
    }
  }
}

TEST(StatusReportReveal, SmallestVisibleNameInTheRoot) {
  const std::filesystem::path root = "/home/u/Riduve";
  EXPECT_EQ(StatusReport::revealTarget(root, {file("1", ".hidden", ".hidden"), file("2", "beta.txt", "beta.txt"),
                                              file("3", "Alpha.txt", "Alpha.txt")}),
            root / "Alpha.txt");
  EXPECT_EQ(StatusReport::revealTarget(root, {file("1", "a.txt", "Folder/a.txt")}), root);
  EXPECT_EQ(StatusReport::revealTarget(root, {file("1", "a.txt", "a.txt", true)}), root);
  EXPECT_EQ(StatusReport::itemAt(root, "Folder/a.txt"), root / "Folder" / "a.txt");
  EXPECT_EQ(StatusReport::itemAt(root, "Folder/../a.txt"), std::nullopt);
  EXPECT_EQ(StatusReport::itemAt(root, "/a.txt"), std::nullopt);
}

}  // namespace
}  // namespace riduve
