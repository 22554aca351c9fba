/*
 * Runs errorNumberOf over a table of stored failures, covering both the numbers it passes through
 * and the cases that fall back to EIO.
 */
#include "platform/fs/error_number.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <system_error>

namespace riduve::posix {
namespace {

TEST(ErrorNumber, OnlyAPositiveValueOfAnErrnoCategoryIsTaken) {
  struct Case {
    const char* what;
    std::exception_ptr failure;
    int expected;
  };
  // The file-system error passes because filesystem_error derives from std::system_error and its
  // code is of the generic category. The thrown 42 is no std::exception, so only the catch-all
  // handler takes it, and the null pointer has to be turned away before any rethrow.
  const Case cases[] = {
      {"generic category", std::make_exception_ptr(std::system_error(ENOSPC, std::generic_category())), ENOSPC},
      {"system category", std::make_exception_ptr(std::system_error(EACCES, std::system_category())), EACCES},
      {"a file-system error",
       std::make_exception_ptr(std::filesystem::filesystem_error("x", std::make_error_code(std::errc::not_a_directory))),
       ENOTDIR},
      {"zero", std::make_exception_ptr(std::system_error(0, std::generic_category())), EIO},
      {"negative", std::make_exception_ptr(std::system_error(-ENOENT, std::system_category())), EIO},
      {"another category", std::make_exception_ptr(std::system_error(make_error_code(std::future_errc::no_state))),
       EIO},
      {"not a system error", std::make_exception_ptr(std::runtime_error("x")), EIO},
      {"not even an exception", std::make_exception_ptr(42), EIO},
      {"nothing", nullptr, EIO},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and `what` names the failing row.
  for (const Case& c : cases) EXPECT_EQ(errorNumberOf(c.failure), c.expected) << c.what;
}

}  // namespace
}  // namespace riduve::posix
