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
