// What tests that preload a library of their own into quorlin share.
#include "preload.h"

#include <cstdlib>
#include <string>

// Returns the reason as text, empty when preloading works; an empty variable counts as unset.
std::string preload_unreachable() {
  const char *emulator = std::getenv("QUORLIN_EMULATOR");
  if (emulator == nullptr || *emulator == '\0')
    return "";
  return std::string("quorlin runs behind QUORLIN_EMULATOR (") + emulator +
         "), which the preload library would not reach";
}

std::vector<std::string> preload_environment(const std::string &library) {
  const char *asan = std::getenv("ASAN_OPTIONS");
  // The caller's own options come first, so the appended setting wins; without it the sanitizer
  // runtime may refuse to start behind a preloaded library.
  return {"LD_PRELOAD=" + library,
          std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":verify_asan_link_order=0"};
}

std::vector<std::string> recorder_environment(const std::string &recorder, const std::string &recording,
                                              const std::string &preload) {
  // The recorder is listed first, so its symbols are found before those of the other library.
  const std::string preloads = recorder + (preload.empty() ? "" : ":" + preload);
  const char *emulator = std::getenv("QUORLIN_EMULATOR");
  // QEMU hands these variables to the emulated program; commas separate them, while colons
  // separate the libraries.
  if (emulator != nullptr && std::string(emulator).find("qemu") != std::string::npos)
    return {"QEMU_SET_ENV=LD_PRELOAD=" + preloads + ",QUORLIN_RECORD=" + recording};
  std::vector<std::string> env = preload_environment(preloads);
  env.push_back("QUORLIN_RECORD=" + recording);
  return env;
}
