// The forms the followers of the C library's streams take (stream_output.cpp,
// wide_stream_output.cpp): each forwards to the next definition unchanged,
// then marks the program's output where the call did not fail. The stream
// is read after the call, as the C library read it.
#pragma once

#include <cstdarg>
#include <cstdio>

#include "next_definition.h"
#include "program_output.h"

#define RECORDER_EXPORT extern "C" __attribute__((visibility("default")))

// The ones whose arguments pass on as they are; `failed` tests the answer
// `done`.
#define STREAM_OUTPUT(type, name, params, args, stream, failed) \
  RECORDER_EXPORT type name params {                            \
    RECORDER_NEXT(name);                                        \
    const type done = real args;                                \
    if (!(failed))                                              \
      note_stream_output(stream);                               \
    return done;                                                \
  }

// The ones taking `...`: through the next definition of their va_list form
// `next`, given the arguments before the list (`leading`, the format last);
// then `mark`, which may read the answer `done`.
#define STREAM_PRINT(name, next, params, format, leading, mark)   \
  RECORDER_EXPORT int name params {                               \
    RECORDER_NEXT(next);                                          \
    va_list arguments;                                            \
    va_start(arguments, format);                                  \
    const int done = real(STREAM_PRINT_WORDS leading, arguments); \
    va_end(arguments);                                            \
    mark;                                                         \
    return done;                                                  \
  }
#define STREAM_PRINT_WORDS(...) __VA_ARGS__

// A print to a stream that did not fail.
inline void note_stream_print(FILE *stream, int done) {
  if (done >= 0)
    note_stream_output(stream);
}
