// Reads a recording with the virtual camera's own reader of the scenario
// language: the same limits and the same messages as a replay, and each
// statement handed on and then dropped, so that no frame is kept.
#pragma once

#include <string>
#include <vector>

#include "recording_events.h"
#include "statements.h"

// Hands each statement of the file at `path` to every listener in turn.
// Returns false when the camera would refuse the file, with `error` its
// message ("FILE:LINE: what", or "FILE: what" for a file it cannot use);
// the listeners have then heard the statements before the fault.
// Read for a reader, `forked` and `reset` are statements; read for a
// replay, the camera's refusals of them.
bool read_recording(const std::string &path, const std::vector<RecordingListener *> &listeners,
                    std::string &error, vcam::ReadFor purpose = vcam::ReadFor::reader);
