// g_strv_contains (2.44) is a plain function.
#include <glib.h>

bool holds(const gchar *const *words, const gchar *word) { return g_strv_contains(words, word) != FALSE; }
