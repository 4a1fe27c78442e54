// The library variant the binary's tests run under: scenario statements that
// switch the choices the platform interface leaves to the library.
#pragma once

#include <string>

#include "accounting_report.h"

// The statements of QUORLIN_TEST_LIBRARY_VARIANT (separated by commas there),
// one per line, or "" when it is unset. The runners put them before every
// scenario they write, and write them alone where a run would use none.
std::string library_variant_statements();

// Settings maps the run leaves alive at exit: the never_handed ones that
// set-up made but handed to no stream, and, under a library that leaves a
// map handed to zyl_stream_new to the caller, every map so handed (quorlin
// releases none, as it must not where the stream takes the map over). Empty
// when the report agrees, else what differs.
std::string check_maps_alive(const AccountingReport &report, int never_handed);
