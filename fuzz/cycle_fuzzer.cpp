// libFuzzer entry: runs synchronisation cycles on streams whose every answer
// comes from the input, as quorlin's run loop does, until one fails.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>

#include "errno_exception.h"
#include "scripted_platform.h"
#include "synchronization_cycle.h"

// Every cycle waits at least once and every wait takes a byte of the script
// or, past its end, fails: so each input ends after at most one cycle per byte.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  ScriptedPlatform platform(data, size);
  while (true) {
    platform.begin_cycle();
    try {
      const FrameSet frames = collect_synchronized_frames(platform.streams(), nullptr);
      platform.end_cycle_returned(frames);
    } catch (const ErrnoException &failure) {
      platform.end_cycle_failed_wait(failure.code().value(), failure.what());
      return 0;
    } catch (const std::runtime_error &failure) {
      platform.end_cycle_library_failure(failure.what());
      return 0;
    } catch (const std::exception &failure) {
      std::fprintf(stderr, "cycle fuzzer: the cycle threw an unexpected exception: %s\n", failure.what());
      std::abort();
    }
    // Without streams a cycle neither waits nor reads the script.
    if (platform.streams().empty())
      return 0;
  }
}
