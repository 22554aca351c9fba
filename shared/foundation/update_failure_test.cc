/*
 * Checks what a NativeUpdateFailure works out from a stage, a caught exception and a request to
 * defer: its category and code, the deferral flag, the user text, the error dictionary and the
 * line it logs while being built. Most tests hand it an exception pointer directly; the last one
 * throws through nested asUpdateStage calls instead. Stage names are checked both ways, from text
 * with updateStage and to text with to_string.
 */
#include "shared/foundation/update_failure.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>

#include "platform/crypto/security_failure.h"
#include "platform/log/log.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/posix_error.h"

namespace riduve {
namespace {

using Stage = NativeUpdateFailure::Stage;

TEST(NativeUpdateFailure, CategoryCodeAndDeferral) {
  struct Case {
    const char* what;
    std::exception_ptr error;
    bool askedDeferred;
    // Compared with the category the failure derives from the exception's type and, for a
    // std::system_error, from its error category as well.
    std::string category;
    std::int64_t code;
    bool deferred;
  };
  // EBUSY from the POSIX side defers even when the caller did not ask, while EIO does not. A
  // filesystem_error is itself a std::system_error, so its row proves the two are told apart: it
  // keeps the code EBUSY but reads "cocoa" and is not deferred. On Linux and macOS EBUSY is 16, so
  // the security row shows that an equal number from another layer does not defer either. Types
  // with no category of their own give "other" and code 0.
  const Case cases[] = {
      {"POSIX EBUSY", std::make_exception_ptr(PosixError(EBUSY, "x")), false, "posix", EBUSY, true},
      {"POSIX EIO", std::make_exception_ptr(PosixError(EIO, "x")), false, "posix", EIO, false},
      {"other, asked", std::make_exception_ptr(NativeFailure::unavailable()), true, "other", 0, true},
      {"other", std::make_exception_ptr(NativeFailure::unavailable()), false, "other", 0, false},
      {"system category", std::make_exception_ptr(std::system_error(EBUSY, std::system_category(), "x")), false,
       "posix", EBUSY, true},
      {"file layer EBUSY",
       std::make_exception_ptr(std::filesystem::filesystem_error("x", std::error_code(EBUSY, std::generic_category()))),
       false, "cocoa", EBUSY, false},
      {"another category", std::make_exception_ptr(std::system_error(std::make_error_code(std::future_errc::broken_promise))),
       false, "other", 0, false},
      {"security layer, status 16", std::make_exception_ptr(SecurityFailure(16, "x")), false, "security", 16, false},
      {"not an exception type", std::make_exception_ptr(42), true, "other", 0, true},
  };
  for (const Case& c : cases) {
    const NativeUpdateFailure failure(Stage::lease, c.error, c.askedDeferred);
    EXPECT_EQ(failure.stage(), Stage::lease) << c.what;
    EXPECT_EQ(failure.category(), c.category) << c.what;
    EXPECT_EQ(failure.sourceCode(), c.code) << c.what;
    EXPECT_EQ(failure.deferred(), c.deferred) << c.what;
  }
}

TEST(NativeUpdateFailure, EachStageHasItsUserText) {
  const std::string safety =
      "Riduve couldn’t save its update safety state. Your files and keys are kept. Reopen Riduve and try again.";
  const std::string access =
      "Riduve couldn’t verify that setup and account access are ready. Your files and keys are kept. Reopen Riduve "
      "and try again.";
  const std::string finishing =
      "Riduve is finishing another operation. Let it finish and try again. Your files and keys are kept.";
  const std::string saved =
      "Riduve couldn’t verify that saved changes are safe. Your files and keys are kept. Try again after syncing "
      "finishes.";
  // Stages share texts: lock, marker and receipt tell of the safety state, setup and credentials
  // of access, storage and lease of another operation, and quiesce, journal and recheck of saved
  // changes. Only module, pending and unmount have wording of their own.
  const std::pair<Stage, std::string> cases[] = {
      {Stage::lock, safety},
      {Stage::setup, access},
      {Stage::storage, finishing},
      {Stage::module,
       "Riduve couldn’t verify its volume access before updating. Finish connecting the volume, then try again. Your "
       "files and keys are kept."},
      {Stage::quiesce, saved},
      {Stage::pending, "Let pending changes upload before retrying the update. Your files and keys are kept."},
      {Stage::unmount,
       "Riduve couldn’t disconnect the volume safely. Close files in Riduve and try again. Your files and keys are kept."},
      {Stage::journal, saved},
      {Stage::lease, finishing},
      {Stage::recheck, saved},
      {Stage::credentials, access},
      {Stage::marker, safety},
      {Stage::receipt, safety},
  };
  for (const auto& [stage, text] : cases) {
    const NativeUpdateFailure failure(stage, std::make_exception_ptr(PosixError(EIO, "x")), false);
    EXPECT_EQ(failure.userText(), text) << to_string(stage);
    EXPECT_EQ(std::string(failure.what()), text);
    const nlohmann::json info = failure.errorUserInfo();
    // Whole-object equality, so an added, missing or differently typed key fails too; sourceCode
    // must be a number and deferred a boolean, not text.
    EXPECT_EQ(info, (nlohmann::json{{"stage", std::string(to_string(stage))},
                                    {"category", "posix"},
                                    {"sourceCode", EIO},
                                    {"deferred", false},
                                    {"description", text}}));
  }
  // The domain and code are constants of the class, the same whatever the stage or cause.
  EXPECT_EQ(NativeUpdateFailure::kErrorDomain, "app.riduve.Riduve.update-preparation");
  EXPECT_EQ(NativeUpdateFailure::kErrorCode, 1);
}

TEST(NativeUpdateFailure, BuildingOneLogsOneLine) {
  // Configured before the capture starts, so that only output from building the failure is counted
  // below.
  Logger::configure("riduve-test", true);
  ::testing::internal::CaptureStderr();
  const NativeUpdateFailure failure(Stage::lease, std::make_exception_ptr(NativeFailure::unavailable()), false);
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("Update preparation blocked: stage=lease category=other code=0"), std::string::npos) << logged;
  // One newline means one log entry; a second line from the constructor would break this even if
  // the expected text were present.
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1);
}

TEST(NativeUpdateFailure, StagesByTheirExactText) {
  EXPECT_EQ(updateStage("receipt"), Stage::receipt);
  EXPECT_EQ(to_string(Stage::recheck), "recheck");
  // Matching is case-sensitive and covers the whole word, so neither a capital nor a trailing
  // letter is forgiven, and an unknown name gives nothing rather than a throw.
  EXPECT_EQ(updateStage("Lock"), std::nullopt);
  EXPECT_EQ(updateStage("receipts"), std::nullopt);
}

TEST(NativeUpdateFailure, AStepsFailureIsWrappedOnce) {
  try {
    // The inner call turns the PosixError into a failure at journal; the outer call must let that
    // pass unchanged. Wrapping it again would report unmount and hide the step that really failed.
    asUpdateStage(Stage::unmount, [] { asUpdateStage(Stage::journal, [] { throw PosixError(EIO, "x"); }); });
    // Reached only when nothing was thrown, which would otherwise let the test pass without
    // checking anything.
    ADD_FAILURE();
  } catch (const NativeUpdateFailure& failure) {
    EXPECT_EQ(failure.stage(), Stage::journal);
  }
}

}  // namespace
}  // namespace riduve
