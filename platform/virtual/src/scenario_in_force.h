// Putting a scenario in force, which ends what the streams of the one before
// it still deliver and zeroes the accounting.
#pragma once

#include <string>

#include "scenario.h"
#include "state.h"

namespace vcam {

// Loads the scenario ZYL_VCAM_SCENARIO names, unless one is in force.
void ensure_loaded(State &s);
// Puts a scenario in force, a bad one when error is set, and zeroes the
// accounting. Throws nothing and allocates nothing but GLib's record of a
// new error domain, so an outcome once decided always lands.
void put_in_force(State &s, Scenario next, std::string error);

}  // namespace vcam
