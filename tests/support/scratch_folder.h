// A folder of the test's own under /tmp, removed with what is in it.
#pragma once

#include <string>

class ScratchFolder {
public:
  // Throws std::runtime_error when the folder cannot be made.
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder &) = delete;
  ScratchFolder &operator=(const ScratchFolder &) = delete;
  const std::string &path() const { return path_; }

private:
  std::string path_;
};
