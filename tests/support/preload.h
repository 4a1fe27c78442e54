// What tests that preload a library of their own into quorlin share.
#pragma once

#include <string>
#include <vector>

// Why a preloaded library would not reach quorlin here (it runs behind
// QUORLIN_EMULATOR), or "" when it would.
std::string preload_unreachable();

// The variables that preload library into quorlin. A sanitized quorlin wants
// its runtime loaded first; the preloaded library comes before it and only
// passes calls on, so the runtime is told not to mind.
std::vector<std::string> preload_environment(const std::string &library);

// The variables that put the recorder library in front of quorlin's video
// stream library, writing the recording to `recording`; `preload` is what
// else the run preloads ("" for nothing). Behind qemu-user they reach the
// guest through QEMU_SET_ENV, so that qemu's own loader never sees them.
std::vector<std::string> recorder_environment(const std::string &recorder, const std::string &recording,
                                              const std::string &preload = "");
