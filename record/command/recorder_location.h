// Where the recorder library lies: beside this program in the build tree,
// and in the library folder of its own prefix once installed or unpacked.
#pragma once

#include <string>

// The library's path, or "" when it is in none of its places.
std::string find_recorder_library();

// The places looked in, for a message ("beside ... or in ...").
std::string recorder_library_places();
