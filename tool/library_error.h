// Turns a failed library call into the exception that main reports.
#pragma once

#include <stdexcept>

#include <glib.h>

// The error's message; a library that fails without filling the slot still
// gets a report, naming the operation.
std::runtime_error library_failure(const GError *error, const char *operation);
