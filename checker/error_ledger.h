// The errors the tape library has handed out and the process has not freed
// yet. This unit replaces GLib's g_error_free and g_clear_error in every
// binary that links it, so it sees each free, then frees for real.
#pragma once

#include <vector>

#include <glib.h>

namespace error_ledger {

// An error handed out: it is live until freed.
void handed_out(GError *error);

// Live errors, oldest first.
const std::vector<GError *> &live();

}  // namespace error_ledger
