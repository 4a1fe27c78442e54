// The summary of a recording, a screenful whatever it holds: what a person
// asks first of a camera that misbehaves, above all why nothing comes out.
#pragma once

#include <ostream>
#include <string>

#include "recording_figures.h"
#include "stream_matching.h"

// Streams told in full; past this, the summary tells the first stream and
// the worst others, and counts the rest.
constexpr std::size_t streams_told_in_full = 4;

void print_summary(const RecordingFigures &figures, const StreamMatching &matching, std::ostream &out);

// How the process ended, as the summary's `ended:` line says it.
std::string ending_of_process(const RecordingFigures &figures);

// Which process a part is: "process N pid P, program X[, forked from part
// M after call C]", as written (to be escaped where shown); "no process
// line" for a hand-made file.
std::string process_of(const RecordingFigures &figures);
