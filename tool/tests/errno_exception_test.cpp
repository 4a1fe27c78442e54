// The failure report of a failed system call.
#include <cerrno>

#include <gtest/gtest.h>

#include "errno_exception.h"

TEST(ErrnoException, ReadsErrnoAndDescribesIt) {
  struct Case {
    int error_number;
    const char *context;
    const char *expected;
  };
  // An empty context, as the cycle passes when poll fails, still leaves the colon and space in
  // front.
  const Case cases[] = {
      {EINTR, "", ": Interrupted system call"},
      {EBADF, "poll", "poll: Bad file descriptor"},
  };
  for (const Case &c : cases) {
    errno = c.error_number;
    const ErrnoException failure(c.context);
    EXPECT_STREQ(failure.what(), c.expected);
    // Error codes compare by category as well as number, so a switch to system_category would fail
    // here.
    EXPECT_EQ(failure.code(), std::error_code(c.error_number, std::generic_category()));
  }
}
