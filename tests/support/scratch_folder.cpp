// A folder of the test's own under /tmp, removed with what is in it.
#include "scratch_folder.h"

#include <cstdio>
#include <stdexcept>

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

ScratchFolder::ScratchFolder() {
  char pattern[] = "/tmp/quorlin-test-XXXXXX";
  if (mkdtemp(pattern) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
  if (DIR *folder = opendir(path_.c_str())) {
    while (const dirent *entry = readdir(folder)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..")
        std::remove((path_ + "/" + name).c_str());
    }
    closedir(folder);
  }
  rmdir(path_.c_str());
}
