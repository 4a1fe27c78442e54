// The replay of a recording whose program a signal ended (`killed N`): it
// goes through all that the recording holds, and then the camera ends the
// replayed program by the same signal, where the recorded program was when
// the recording ended: at the end of the last call the recording shows, or,
// when the program wrote to its standard output or error after that call
// (`wrote`), as the next call begins, or as the program exits, whichever
// comes first. A wait that nothing else would end is ended for that call:
// every stream polls readable.
#pragma once

#include "state.h"

namespace vcam {

// One of the recording's events was replayed: a frame fetched, a recorded
// give-back made, the call a rule names come. Returns whether it counted.
bool replayed_recorded_event(State &s);
// A call that turned out not to count (an empty answer the camera made up)
// did not replay the rules it found: they apply to the next such call.
void rules_not_replayed(State &s, guint64 events);

// At the end of each call, with the lock held: whether the signal comes now,
// at the end of this call. Once the recording has been gone through and the
// program wrote after this call, arms the signal for the next call instead.
bool killed_replay_ends_here(State &s);

// Ends the process by the signal, as it ended the recorded program: its
// default action, unblocked; never returns.
[[noreturn]] void end_as_killed(int signal);

}  // namespace vcam
