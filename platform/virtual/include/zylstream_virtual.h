/* Control of the virtual camera, for tests that run it in their own process.
 * The tool never includes this; it sees only zylstream.h. */
#ifndef ZYLSTREAM_VIRTUAL_H
#define ZYLSTREAM_VIRTUAL_H

#include <glib.h>

G_BEGIN_DECLS

/* Replaces the scenario with scenario_text (null: the live default) and zeroes
 * the accounting, so each test starts clean. The text is named "<scenario>" in
 * error messages. On a bad text, returns FALSE with the error set, and the
 * library then fails every call that takes an error slot with that message,
 * as it does for a bad scenario file.
 *
 * Objects alive at the reset stay valid: they can be used, given back to and
 * released without misuse, but their streams deliver no more frames (frames
 * already ready can still be fetched), and none of them appears in the new
 * accounting. */
gboolean zyl_virtual_reset(const gchar *scenario_text, GError **error);

/* As zyl_virtual_reset, with the scenario read from a file, as the library
 * does with ZYL_VCAM_SCENARIO. */
gboolean zyl_virtual_reset_from_file(const gchar *path, GError **error);

/* Forgets the scenario in force: the next call loads the one that
 * ZYL_VCAM_SCENARIO names, or runs the live default, as the first call of a
 * process does. Objects alive stay valid, as at a reset. */
void zyl_virtual_unload(void);

/* The accounting report: the same key=value lines as the report file written
 * at exit when ZYL_VCAM_REPORT names one. Free with g_free. */
gchar *zyl_virtual_report(void);

G_END_DECLS

#endif /* ZYLSTREAM_VIRTUAL_H */
