// A folder of the test's own under /tmp, removed with what is in it.
#include "scratch_folder.h"

#include <cstdio>
#include <stdexcept>

#include <ftw.h>
#include <stdlib.h>

ScratchFolder::ScratchFolder() {
  char pattern[] = "/tmp/quorlin-test-XXXXXX";
  if (mkdtemp(pattern) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
  // Depth first, links themselves and not what they name; what cannot be
  // removed stays, and the rest goes on.
  nftw(
      path_.c_str(),
      [](const char *path, const struct stat *, int, FTW *) {
        std::remove(path);
        return 0;
      },
      16, FTW_DEPTH | FTW_PHYS);
}
