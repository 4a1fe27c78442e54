// g_steal_pointer (2.44) reaches the code through a macro of GLib's headers.
#include <glib-object.h>

void release(GObject *object) { g_object_unref(g_steal_pointer(&object)); }
