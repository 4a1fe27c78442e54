// The main of test programs that run the quorlin binary: the binary is the
// one built here, unless --quorlin PATH names another (an installed one, say).
#include <cstring>

#include <gtest/gtest.h>

#include "quorlin_runner.h"

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  set_quorlin_path(QUORLIN_BINARY);
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--quorlin") == 0)
      set_quorlin_path(argv[i + 1]);
  }
  return RUN_ALL_TESTS();
}
