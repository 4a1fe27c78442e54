// The program's prints through wide-character streams (wprintf, fputws,
// putwchar, ...): marked as the narrow ones are (stream_output.cpp), after
// the call returned without failure, when the stream's descriptor is 1 or
// 2; each forwards to the next definition unchanged.

// A definition of wprintf beside the fortified inline one would not compile.
#undef _FORTIFY_SOURCE

#include <cwchar>

#include "stream_output.h"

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

STREAM_OUTPUT(int, vwprintf, (const wchar_t *format, va_list arguments), (format, arguments), stdout, done < 0)
STREAM_OUTPUT(int, vfwprintf, (FILE * to, const wchar_t *format, va_list arguments), (to, format, arguments), to,
              done < 0)
STREAM_OUTPUT(int, __vwprintf_chk, (int flag, const wchar_t *format, va_list arguments), (flag, format, arguments),
              stdout, done < 0)
STREAM_OUTPUT(int, __vfwprintf_chk, (FILE * to, int flag, const wchar_t *format, va_list arguments),
              (to, flag, format, arguments), to, done < 0)
STREAM_OUTPUT(int, fputws, (const wchar_t *text, FILE *to), (text, to), to, done < 0)
STREAM_OUTPUT(int, fputws_unlocked, (const wchar_t *text, FILE *to), (text, to), to, done < 0)
STREAM_OUTPUT(wint_t, fputwc, (wchar_t c, FILE *to), (c, to), to, done == WEOF)
STREAM_OUTPUT(wint_t, fputwc_unlocked, (wchar_t c, FILE *to), (c, to), to, done == WEOF)
STREAM_OUTPUT(wint_t, putwc, (wchar_t c, FILE *to), (c, to), to, done == WEOF)
STREAM_OUTPUT(wint_t, putwc_unlocked, (wchar_t c, FILE *to), (c, to), to, done == WEOF)
STREAM_OUTPUT(wint_t, putwchar, (wchar_t c), (c), stdout, done == WEOF)
STREAM_OUTPUT(wint_t, putwchar_unlocked, (wchar_t c), (c), stdout, done == WEOF)
STREAM_OUTPUT(wint_t, __woverflow, (FILE * to, wint_t c), (to, c), to, done == WEOF)

// The ones taking `...`.
STREAM_PRINT(wprintf, vfwprintf, (const wchar_t *format, ...), format, (stdout, format),
             note_stream_print(stdout, done))
STREAM_PRINT(fwprintf, vfwprintf, (FILE * to, const wchar_t *format, ...), format, (to, format),
             note_stream_print(to, done))
STREAM_PRINT(__wprintf_chk, __vfwprintf_chk, (int flag, const wchar_t *format, ...), format, (stdout, flag, format),
             note_stream_print(stdout, done))
STREAM_PRINT(__fwprintf_chk, __vfwprintf_chk, (FILE * to, int flag, const wchar_t *format, ...), format,
             (to, flag, format), note_stream_print(to, done))
