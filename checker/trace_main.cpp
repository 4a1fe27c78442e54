// Runs the real cycle on one fuzz input and prints the scripted platform's
// trace: every wait, the streams it reported, every fetch and give-back, and
// the set returned. scripts/draw-cycle-timeline.sh draws docs' picture from it.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cycle_driver.h"
#include "scripted_platform.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: quorlin_cycle_trace INPUT\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  const std::vector<std::uint8_t> tape((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ScriptedPlatform platform(tape.data(), tape.size());
  platform.trace_to([](const std::string &line) { std::printf("%s\n", line.c_str()); });
  run_cycles(platform);
  return 0;
}
