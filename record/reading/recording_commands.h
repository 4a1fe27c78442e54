// The reading commands of quorlin-record: each reads a recording as the
// virtual camera does and writes what it finds, and returns the exit status.
#pragma once

#include <ostream>
#include <string>

// --summary: the summary on `out`; the camera's message for a recording it
// would refuse on `err`, and status 1 then.
int summarise_recording(const std::string &path, std::ostream &out, std::ostream &err);

// --check: one line on `out`, what quorlin's replay of the recording would
// do: how it ends, or the wait it hangs in and what that wait waits for.
// Status 0 when the replay ends, 1 when it hangs or the camera would
// refuse the recording (its message then on `err`).
int check_recording(const std::string &path, std::ostream &out, std::ostream &err);

// --plot: the picture of the recording, an SVG, on `out`; status 1 and the
// camera's message on `err` for a recording it would refuse.
int plot_recording(const std::string &path, std::ostream &out, std::ostream &err);
