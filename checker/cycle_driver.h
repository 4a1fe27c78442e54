// Runs the real synchronisation cycle on a scripted platform, as quorlin's run
// loop does: one cycle after another on the same streams, until one fails.
#pragma once

#include "scripted_platform.h"

// Every cycle waits at least once and every wait takes an answer of the script
// or, past its end, fails: so the run ends after at most one cycle per answer.
// The platform checks each cycle's end; a broken rule aborts the process.
void run_cycles(ScriptedPlatform &platform);
