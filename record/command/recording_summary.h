// The summary of a recording: what a person asks first of a camera that
// misbehaves, above all why nothing comes out.
#pragma once

#include <ostream>

#include "recording_reader.h"

void print_summary(const Recording &recording, std::ostream &out);
