// The reading commands of quorlin-record: each reads a recording as the
// virtual camera does and writes what it finds, and returns the exit status.
#pragma once

#include <ostream>
#include <string>

// --summary: the summary on `out`; the camera's message for a recording it
// would refuse on `err`, and status 1 then.
int summarise_recording(const std::string &path, std::ostream &out, std::ostream &err);
