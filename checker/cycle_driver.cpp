// Runs the real synchronisation cycle on a scripted platform until it fails.
#include "cycle_driver.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>

#include "errno_exception.h"
#include "synchronization_cycle.h"

void run_cycles(ScriptedPlatform &platform) {
  while (true) {
    platform.begin_cycle();
    try {
      const FrameSet frames = collect_synchronized_frames(platform.streams(), nullptr);
      platform.end_cycle_returned(frames);
    } catch (const ErrnoException &failure) {
      platform.end_cycle_failed_wait(failure.code().value(), failure.what());
      return;
    } catch (const std::runtime_error &failure) {
      platform.end_cycle_library_failure(failure.what());
      return;
    } catch (const std::exception &failure) {
      std::fprintf(stderr, "scripted platform: the cycle threw an unexpected exception: %s\n", failure.what());
      std::abort();
    }
    // Without streams a cycle neither waits nor reads the script.
    if (platform.streams().empty())
      return;
  }
}
