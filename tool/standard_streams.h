// The run loop's own input and output: standard descriptors that are open,
// lines that either reach standard output or fail the run, and the report.
#pragma once

#include <string>

// Makes sure descriptors 0-2 are open before anything else opens a file, so
// that no library descriptor takes the number of a standard stream: a closed
// standard input or error is reopened on /dev/null. Throws ErrnoException
// ("standard output: Bad file descriptor") when standard output is closed,
// since no line could ever be delivered.
void ensure_standard_descriptors();

// Writes all of bytes to standard output and empties it, also when the write
// fails: what did not get through is lost either way. A standard output that
// is non-blocking and full is waited for. Throws ErrnoException with the
// context "standard output".
void write_standard_output(std::string &bytes);

// Writes one failure report line, "quorlin: <text>", to standard error in a
// single write, so that it cannot interleave with other writers of a shared
// standard error, and without allocating. Nothing is left to report a failure
// of this write to.
void write_failure_report(const char *text) noexcept;
