// The summary of a recording, a screenful whatever it holds: what a person
// asks first of a camera that misbehaves, above all why nothing comes out.
#pragma once

#include <ostream>

#include "recording_figures.h"
#include "stream_matching.h"

// Streams told in full; past this, the summary tells the first stream and
// the worst others, and counts the rest.
constexpr std::size_t streams_told_in_full = 4;

void print_summary(const RecordingFigures &figures, const StreamMatching &matching, std::ostream &out);
