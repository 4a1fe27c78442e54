// Prints the versions of the C library and GLib this program runs on, and
// fails when they are not the ones it was built against. Under an emulator the
// loader can quietly take the build machine's libraries for the userland's:
// then a test run proves nothing about that userland, and this says so.
#include <cstdio>
#include <cstring>

#include <glib.h>
#include <gnu/libc-version.h>

int main() {
  char built_libc[16];
  std::snprintf(built_libc, sizeof built_libc, "%d.%d", __GLIBC__, __GLIBC_MINOR__);
  const char *running_libc = gnu_get_libc_version();
  std::printf("C library %s (built against %s), GLib %u.%u.%u (built against %d.%d.%d)\n", running_libc, built_libc,
              glib_major_version, glib_minor_version, glib_micro_version, GLIB_MAJOR_VERSION, GLIB_MINOR_VERSION,
              GLIB_MICRO_VERSION);
  int status = 0;
  if (std::strcmp(running_libc, built_libc) != 0) {
    std::fprintf(stderr, "runtime_versions: running on the C library %s, not on %s\n", running_libc, built_libc);
    status = 1;
  }
  if (glib_major_version != GLIB_MAJOR_VERSION || glib_minor_version != GLIB_MINOR_VERSION) {
    std::fprintf(stderr, "runtime_versions: running on GLib %u.%u, not on %d.%d\n", glib_major_version,
                 glib_minor_version, GLIB_MAJOR_VERSION, GLIB_MINOR_VERSION);
    status = 1;
  }
  return status;
}
