// quorlin-record: records what a program's video stream library answers, or
// summarises a recording.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <new>
#include <string>

#include <unistd.h>

#include "recorded_run.h"
#include "recorder_location.h"
#include "recording_commands.h"

namespace {

// Goes to standard output with status 0 when asked for, and to standard error with status 2 when
// the arguments fit no form. The forms listed here have to match the tests in `run`.
const char usage[] =
    "Usage: quorlin-record FILE -- COMMAND [ARG...]\n"
    "       quorlin-record --summary FILE\n"
    "       quorlin-record --check FILE\n"
    "       quorlin-record --plot FILE > PICTURE.svg\n"
    "\n"
    "Runs COMMAND with a recorder in front of its libzylstream.so.1 and writes\n"
    "every answer of the library to FILE, a scenario of the virtual camera:\n"
    "ZYL_VCAM_SCENARIO=FILE replays it. Exits with COMMAND's status (128 plus\n"
    "the signal's number when a signal ended it). Each process that calls the\n"
    "library writes a part of its own: FILE, then FILE.2, FILE.3 and so on;\n"
    "the options below read every part.\n"
    "\n"
    "  --summary FILE  print, per stream, its settings, frames, timestamp\n"
    "                  steps, gaps and failures, and what timestamps the\n"
    "                  streams share\n"
    "  --check FILE    say whether quorlin's replay of FILE would hang, and\n"
    "                  in which wait, or how it ends; status 3 when FILE\n"
    "                  shows a program whose replay it cannot judge\n"
    "  --plot FILE     write an SVG picture of FILE: a lane per stream, a tick\n"
    "                  per frame, the timestamps all streams share, gaps,\n"
    "                  failures, ends and SIGINTs marked\n"
    "  --help          print this help\n";

// Each form is matched by its exact argument count, so an option with a missing or extra argument
// falls through to the usage text.
int run(int argc, char **argv, const sigset_t &before) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(usage, stdout);
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "--summary") == 0)
    return summarise_recording(argv[2], std::cout, std::cerr);
  if (argc == 3 && std::strcmp(argv[1], "--check") == 0)
    return check_recording(argv[2], std::cout, std::cerr);
  if (argc == 3 && std::strcmp(argv[1], "--plot") == 0)
    return plot_recording(argv[2], std::cout, std::cerr);
  // A first argument starting with '-' is never taken as the recording's name, so a mistyped
  // option cannot create a file. For "out -- cam -v", argc is 5 and the command begins at argv[3].
  if (argc >= 4 && argv[1][0] != '-' && std::strcmp(argv[2], "--") == 0) {
    const std::string library = find_recorder_library();
    if (library.empty()) {
      std::fprintf(stderr, "quorlin-record: cannot find the recorder library %s\n", recorder_library_places().c_str());
      // Differs from 126 and 127, which tell that the command could not be executed or was not
      // found.
      return 125;
    }
    // argv ends with a null pointer, so argv + 3 is itself a complete, null-terminated argument
    // list.
    return run_recorded(library, argv[1], argv + 3, before);
  }
  std::fputs(usage, stderr);
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  sigset_t before;
  // Comes before all other work, so that a signal arriving during the library lookup is held for
  // the command too.
  hold_passed_signals(before);
  // This command's own failures are a line and a status, never an abort.
  try {
    // std::bad_alloc derives from std::exception, so its handler has to stand first; it prints a
    // fixed text and builds no message.
    return run(argc, argv, before);
  } catch (const std::bad_alloc &) {
    std::fputs("quorlin-record: out of memory\n", stderr);
  } catch (const std::exception &failure) {
    std::fprintf(stderr, "quorlin-record: %s\n", failure.what());
  }
  return 125;
}
