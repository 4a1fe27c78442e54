// The reading commands of quorlin-record: each reads a recording as the
// virtual camera does and writes what it finds, and returns the exit status.
// Each reads every part of the recording (FILE, FILE.2, ...: a process
// each), says which process each part is, and gives each part its own
// summary, check or lanes; of many parts it tells the first and the worst
// and counts the rest.
#pragma once

#include <ostream>
#include <string>

// --summary: the summary on `out`; the camera's message for a recording it
// would refuse on `err`, and status 1 then. Each command says on `err` that
// its memory ran out, with status 125.
int summarise_recording(const std::string &path, std::ostream &out, std::ostream &err);

// --check: one line on `out` (a line a part), what quorlin's replay of the
// recording would do: how it ends, or the wait it hangs in and what that
// wait waits for; or, of another program's recording, that it cannot be
// judged and why. Status 0 when every replay ends, 1 when one hangs or the
// camera would refuse a part (its message then on `err`), else 3 when one
// cannot be judged.
int check_recording(const std::string &path, std::ostream &out, std::ostream &err);

// --plot: the picture of the recording, an SVG, on `out`; status 1 and the
// camera's message on `err` for a recording it would refuse.
int plot_recording(const std::string &path, std::ostream &out, std::ostream &err);
