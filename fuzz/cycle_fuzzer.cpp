// libFuzzer entry: runs synchronisation cycles on streams whose every answer
// comes from the input, as quorlin's run loop does, until one fails.
#include <cstddef>
#include <cstdint>

#include "cycle_driver.h"
#include "scripted_platform.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  ScriptedPlatform platform(data, size);
  run_cycles(platform);
  return 0;
}
