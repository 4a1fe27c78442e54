/* Preloaded behind the recorder: zyl_stream_start answers with a failure
 * the interface allows but a library seldom gives, chosen by
 * QUORLIN_TEST_ODD_ANSWER, so that the recording must carry it exactly. */
#include <stdlib.h>
#include <string.h>

#include "zylstream.h"

gboolean zyl_stream_start(ZylStream *stream, GError **error) {
  (void)stream;
  const char *which = getenv("QUORLIN_TEST_ODD_ANSWER");
  static char long_message[3001];
  const char *domain = "odd-error-quark";
  gint code = ZYL_ERROR_BAD_STATE;
  const char *message = "busy";
  if (which == NULL) {
  } else if (strcmp(which, "empty") == 0) {
    message = "";
  } else if (strcmp(which, "code-0") == 0) {
    code = 0;
  } else if (strcmp(which, "negative") == 0) {
    code = -7;
  } else if (strcmp(which, "blank") == 0) {
    message = " ";
  } else if (strcmp(which, "trailing") == 0) {
    message = "sensor busy  ";
  } else if (strcmp(which, "controls") == 0) {
    message = "line one\nline \"two\"\t\\";
  } else if (strcmp(which, "domain") == 0) {
    domain = "a domain with blanks";
  } else if (strcmp(which, "long") == 0) {
    memset(long_message, 'x', sizeof long_message - 1);
    message = long_message;
  }
  g_set_error_literal(error, g_quark_from_string(domain), code, message);
  return FALSE;
}
