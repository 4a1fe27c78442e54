// The program's prints through the C library's streams (printf, puts,
// fwrite, putchar, fflush, ..., C++ iostreams in sync with stdio): the C
// library writes them from inside itself, where write() is not seen, so
// each stream function that puts output is followed here and marked as
// write() is (note_stream_output), once it returned without failure, when
// the stream's descriptor is 1 or 2. Each forwards to the next definition
// unchanged: the same arguments, answer and errno, the _unlocked forms to
// the next _unlocked ones (the stream's lock stays the C library's); the
// ones taking `...` to the next definition of their va_list form.
//
// A print that stayed in the stream's buffer is marked too. That is
// harmless: the mark only says where a killed replay ends the program, as
// the call after the mark begins rather than at the end of the call before
// it, and the program's code between the two calls is the same in the
// replay; what it printed into the buffer there is in the buffer when the
// replay ends it, as it was when the run was killed, and lost in both. A
// run killed in its own code between such a print and a flush before the
// next call (not in a call or a wait) replays with the flushed line: the
// stretch between two calls is replayed whole or not at all, as it is for
// a run killed between two write()s.
//
// Left out: error() and error_at_line(), which have no va_list form to
// forward to, and err() and its kin, which exit after printing.
// Wide-character streams: wide_stream_output.cpp.

// Definitions of printf, vprintf, putchar, putc_unlocked, ... beside the
// headers' inline ones (fortified, or for an optimized build) would not
// compile: the headers are read without them.
#undef _FORTIFY_SOURCE
#include <features.h>
#undef __USE_EXTERN_INLINES

#include <cerrno>
#include <err.h>

#include "stream_output.h"

// What a program built with -D_FORTIFY_SOURCE calls instead; the headers
// declare them only for such a build.
extern "C" {
int __printf_chk(int flag, const char *format, ...);
int __fprintf_chk(FILE *stream, int flag, const char *format, ...);
int __vprintf_chk(int flag, const char *format, va_list arguments);
int __vfprintf_chk(FILE *stream, int flag, const char *format, va_list arguments);
int __dprintf_chk(int fd, int flag, const char *format, ...);
int __vdprintf_chk(int fd, int flag, const char *format, va_list arguments);
}

namespace {

// A print to a descriptor itself, as dprintf makes.
void note_descriptor_output(int fd, int printed) {
  if (printed > 0 && is_standard_output(fd))
    note_program_output(fd);
}

}  // namespace

STREAM_OUTPUT(int, vprintf, (const char *format, va_list arguments), (format, arguments), stdout, done < 0)
STREAM_OUTPUT(int, vfprintf, (FILE * to, const char *format, va_list arguments), (to, format, arguments), to, done < 0)
STREAM_OUTPUT(int, __vprintf_chk, (int flag, const char *format, va_list arguments), (flag, format, arguments), stdout,
              done < 0)
STREAM_OUTPUT(int, __vfprintf_chk, (FILE * to, int flag, const char *format, va_list arguments),
              (to, flag, format, arguments), to, done < 0)
STREAM_OUTPUT(int, puts, (const char *text), (text), stdout, done == EOF)
STREAM_OUTPUT(int, fputs, (const char *text, FILE *to), (text, to), to, done == EOF)
STREAM_OUTPUT(int, fputs_unlocked, (const char *text, FILE *to), (text, to), to, done == EOF)
STREAM_OUTPUT(int, fputc, (int c, FILE *to), (c, to), to, done == EOF)
STREAM_OUTPUT(int, fputc_unlocked, (int c, FILE *to), (c, to), to, done == EOF)
STREAM_OUTPUT(int, putc, (int c, FILE *to), (c, to), to, done == EOF)
STREAM_OUTPUT(int, putc_unlocked, (int c, FILE *to), (c, to), to, done == EOF)
STREAM_OUTPUT(int, putchar, (int c), (c), stdout, done == EOF)
STREAM_OUTPUT(int, putchar_unlocked, (int c), (c), stdout, done == EOF)
// Any item taken counts, as any byte a short write() wrote does.
STREAM_OUTPUT(size_t, fwrite, (const void *data, size_t size, size_t count, FILE *to), (data, size, count, to), to,
              done == 0)
STREAM_OUTPUT(size_t, fwrite_unlocked, (const void *data, size_t size, size_t count, FILE *to), (data, size, count, to),
              to, done == 0)
// What the inline putc_unlocked of the headers calls once the buffer is
// full (or for every character of a line-buffered stream).
STREAM_OUTPUT(int, __overflow, (FILE * to, int c), (to, c), to, done == EOF)

// fflush(NULL) flushes every stream: the standard output and error among them.
#define FLUSH(name)                        \
  RECORDER_EXPORT int name(FILE *stream) { \
    RECORDER_NEXT(name);                   \
    const int done = real(stream);         \
    if (done == EOF)                       \
      return done;                         \
    if (stream != nullptr) {               \
      note_stream_output(stream);          \
    } else {                               \
      note_program_output(1);              \
      note_program_output(2);              \
    }                                      \
    return done;                           \
  }

FLUSH(fflush)
FLUSH(fflush_unlocked)

// The ones taking `...`.
STREAM_PRINT(printf, vfprintf, (const char *format, ...), format, (stdout, format), note_stream_print(stdout, done))
STREAM_PRINT(fprintf, vfprintf, (FILE * to, const char *format, ...), format, (to, format), note_stream_print(to, done))
STREAM_PRINT(__printf_chk, __vfprintf_chk, (int flag, const char *format, ...), format, (stdout, flag, format),
             note_stream_print(stdout, done))
STREAM_PRINT(__fprintf_chk, __vfprintf_chk, (FILE * to, int flag, const char *format, ...), format, (to, flag, format),
             note_stream_print(to, done))

// Prints to a descriptor, through a stream of the C library's own.
RECORDER_EXPORT int vdprintf(int fd, const char *format, va_list arguments) {
  RECORDER_NEXT(vdprintf);
  const int done = real(fd, format, arguments);
  note_descriptor_output(fd, done);
  return done;
}

RECORDER_EXPORT int __vdprintf_chk(int fd, int flag, const char *format, va_list arguments) {
  RECORDER_NEXT(__vdprintf_chk);
  const int done = real(fd, flag, format, arguments);
  note_descriptor_output(fd, done);
  return done;
}

STREAM_PRINT(dprintf, vdprintf, (int fd, const char *format, ...), format, (fd, format),
             note_descriptor_output(fd, done))
STREAM_PRINT(__dprintf_chk, __vdprintf_chk, (int fd, int flag, const char *format, ...), format, (fd, flag, format),
             note_descriptor_output(fd, done))

// Messages to the standard error that answer nothing: whatever they put
// out is marked (a mark for a message that failed is the harmless kind
// above).
RECORDER_EXPORT void perror(const char *text) {
  RECORDER_NEXT(perror);
  real(text);
  note_stream_output(stderr);
}

RECORDER_EXPORT void vwarn(const char *format, va_list arguments) {
  RECORDER_NEXT(vwarn);
  real(format, arguments);
  note_stream_output(stderr);
}

RECORDER_EXPORT void vwarnx(const char *format, va_list arguments) {
  RECORDER_NEXT(vwarnx);
  real(format, arguments);
  note_stream_output(stderr);
}

RECORDER_EXPORT void warn(const char *format, ...) {
  RECORDER_NEXT(vwarn);
  va_list arguments;
  va_start(arguments, format);
  real(format, arguments);
  va_end(arguments);
  note_stream_output(stderr);
}

RECORDER_EXPORT void warnx(const char *format, ...) {
  RECORDER_NEXT(vwarnx);
  va_list arguments;
  va_start(arguments, format);
  real(format, arguments);
  va_end(arguments);
  note_stream_output(stderr);
}
