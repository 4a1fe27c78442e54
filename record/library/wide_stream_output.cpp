// The program's prints through wide-character streams (wprintf, fputws,
// putwchar, ...): marked as the narrow ones are (stream_output.cpp), after
// the call returned without failure, when the stream's descriptor is 1 or
// 2; each forwards to the next definition unchanged.

// A definition of wprintf beside the fortified inline one would not compile.
#undef _FORTIFY_SOURCE

#include <cstdarg>
#include <cstdio>
#include <cwchar>

#include "next_definition.h"
#include "program_output.h"

#define RECORDER_EXPORT extern "C" __attribute__((visibility("default")))

// What a program built with -D_FORTIFY_SOURCE calls instead, and what the
// wide inline putwc_unlocked calls once the buffer is full: the headers
// declare them only for such a build, or not at all.
extern "C" {
int __wprintf_chk(int flag, const wchar_t *format, ...);
int __fwprintf_chk(FILE *stream, int flag, const wchar_t *format, ...);
int __vwprintf_chk(int flag, const wchar_t *format, va_list arguments);
int __vfwprintf_chk(FILE *stream, int flag, const wchar_t *format, va_list arguments);
wint_t __woverflow(FILE *stream, wint_t c);
}

// The ones whose arguments pass on as they are. `failed` tests the answer
// `done`; `stream` is read after the call, as the C library read it.
#define WIDE_OUTPUT(type, name, params, args, stream, failed) \
  RECORDER_EXPORT type name params {                          \
    RECORDER_NEXT(name);                                      \
    const type done = real args;                              \
    if (!(failed))                                            \
      note_stream_output(stream);                             \
    return done;                                              \
  }

WIDE_OUTPUT(int, vwprintf, (const wchar_t *format, va_list arguments), (format, arguments), stdout, done < 0)
WIDE_OUTPUT(int, vfwprintf, (FILE *to, const wchar_t *format, va_list arguments), (to, format, arguments), to,
            done < 0)
WIDE_OUTPUT(int, __vwprintf_chk, (int flag, const wchar_t *format, va_list arguments), (flag, format, arguments),
            stdout, done < 0)
WIDE_OUTPUT(int, __vfwprintf_chk, (FILE *to, int flag, const wchar_t *format, va_list arguments),
            (to, flag, format, arguments), to, done < 0)
WIDE_OUTPUT(int, fputws, (const wchar_t *text, FILE *to), (text, to), to, done < 0)
WIDE_OUTPUT(int, fputws_unlocked, (const wchar_t *text, FILE *to), (text, to), to, done < 0)
WIDE_OUTPUT(wint_t, fputwc, (wchar_t c, FILE *to), (c, to), to, done == WEOF)
WIDE_OUTPUT(wint_t, fputwc_unlocked, (wchar_t c, FILE *to), (c, to), to, done == WEOF)
WIDE_OUTPUT(wint_t, putwc, (wchar_t c, FILE *to), (c, to), to, done == WEOF)
WIDE_OUTPUT(wint_t, putwc_unlocked, (wchar_t c, FILE *to), (c, to), to, done == WEOF)
WIDE_OUTPUT(wint_t, putwchar, (wchar_t c), (c), stdout, done == WEOF)
WIDE_OUTPUT(wint_t, putwchar_unlocked, (wchar_t c), (c), stdout, done == WEOF)
WIDE_OUTPUT(wint_t, __woverflow, (FILE * to, wint_t c), (to, c), to, done == WEOF)

// The ones taking `...`, through the next definition of their va_list form.
RECORDER_EXPORT int wprintf(const wchar_t *format, ...) {
  RECORDER_NEXT(vfwprintf);
  FILE *const to = stdout;
  va_list arguments;
  va_start(arguments, format);
  const int done = real(to, format, arguments);
  va_end(arguments);
  if (done >= 0)
    note_stream_output(to);
  return done;
}

RECORDER_EXPORT int fwprintf(FILE *to, const wchar_t *format, ...) {
  RECORDER_NEXT(vfwprintf);
  va_list arguments;
  va_start(arguments, format);
  const int done = real(to, format, arguments);
  va_end(arguments);
  if (done >= 0)
    note_stream_output(to);
  return done;
}

RECORDER_EXPORT int __wprintf_chk(int flag, const wchar_t *format, ...) {
  RECORDER_NEXT(__vfwprintf_chk);
  FILE *const to = stdout;
  va_list arguments;
  va_start(arguments, format);
  const int done = real(to, flag, format, arguments);
  va_end(arguments);
  if (done >= 0)
    note_stream_output(to);
  return done;
}

RECORDER_EXPORT int __fwprintf_chk(FILE *to, int flag, const wchar_t *format, ...) {
  RECORDER_NEXT(__vfwprintf_chk);
  va_list arguments;
  va_start(arguments, format);
  const int done = real(to, flag, format, arguments);
  va_end(arguments);
  if (done >= 0)
    note_stream_output(to);
  return done;
}
