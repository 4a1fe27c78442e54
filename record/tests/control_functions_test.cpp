// The recorder stands in front of the virtual camera's control functions as
// well. In front of a library that has none (a camera's own), a program that
// finds them must get a failure it can read, as from any function with an
// error slot, never FALSE with the slot left empty.
#include <dlfcn.h>

#include <glib.h>
#include <gtest/gtest.h>

#include "recorded_quorlin.h"

namespace {

using ResetFunction = gboolean (*)(const gchar *, GError **);

TEST(ControlFunctions, WithoutTheVirtualCameraBehindFailWithAnError) {
  // Nothing here loads the virtual camera, so the recorder finds no next
  // definition of the control functions.
  ASSERT_EQ(dlsym(RTLD_DEFAULT, "zyl_virtual_reset"), nullptr) << "the test program has the virtual camera";
  void *recorder = dlopen(recorder_library().c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(recorder, nullptr) << dlerror();
  for (const char *name : {"zyl_virtual_reset", "zyl_virtual_reset_from_file"}) {
    SCOPED_TRACE(name);
    const auto reset = reinterpret_cast<ResetFunction>(dlsym(recorder, name));
    ASSERT_NE(reset, nullptr);
    GError *error = nullptr;
    EXPECT_FALSE(reset("mode scripted\n", &error));
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(error->message, "the platform's library is not the virtual camera");
    g_error_free(error);
    // A caller that passes no slot gets the same answer.
    EXPECT_FALSE(reset("mode scripted\n", nullptr));
  }
  dlclose(recorder);
}

}  // namespace
