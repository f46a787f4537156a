/*
 * Runs MainGuard on bodies that return or throw, and checks the status and exact stderr text
 * against a table.
 */
#include "common/MainGuard.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>

namespace {

struct Escape {
  const char* name;
  int (*body)();
  // The returning row uses 2, which tells a passed-through value from the 1 expected after a
  // throw.
  int status;
  std::string line;  // on stderr; empty: nothing
};

TEST(MainGuard, EveryEscapeIsOneLineAndStatusOne) {
  const Escape cases[] = {
      {"returns", [] { return 2; }, 2, ""},
      {"memory", []() -> int { throw std::bad_alloc(); }, 1, "prog: not enough memory\n"},
      {"library error", []() -> int { throw std::runtime_error("a reason"); }, 1, "prog: a reason\n"},
      {"anything else", []() -> int { throw 42; }, 1, "prog: an unexpected error ended the program\n"},
  };
  for (const Escape& c : cases) {
    // GetCapturedStderr below must end this capture before the next row starts one; gtest aborts
    // on overlapping captures.
    testing::internal::CaptureStderr();
    const int status = MainGuard("prog", c.body);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line) << c.name;
    EXPECT_EQ(status, c.status) << c.name;
  }
}

}  // namespace
