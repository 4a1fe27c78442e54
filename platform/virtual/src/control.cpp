// The virtual camera's own control API, for in-process tests.
#include "zylstream_virtual.h"

#include <cstdlib>
#include <stdexcept>

#include "exception_barrier.h"
#include "scenario_in_force.h"
#include "state.h"

namespace {

// A program replayed from a recording that resets the camera would go on
// with its own script instead, as if the recording still held.
bool replaying_recording(const vcam::State &s) {
  const char *file = std::getenv("ZYL_VCAM_SCENARIO");
  return s.loaded && s.scenario.recording && file != nullptr && s.scenario.origin == file;
}

gboolean reset_to(vcam::LoadedScenario loaded, GError **error) {
  vcam::State &s = vcam::state();
  std::lock_guard<std::mutex> guard(s.mutex);
  if (replaying_recording(s)) {
    g_set_error(error, vcam::error_quark(), ZYL_ERROR_INVALID_ARGUMENT,
                "%s: the program resets the camera during the replay of a recording, which no longer applies",
                s.scenario.origin.c_str());
    return FALSE;
  }
  const bool usable = loaded.error.empty();
  if (!usable)
    g_set_error_literal(error, vcam::error_quark(), ZYL_ERROR_INVALID_ARGUMENT, loaded.error.c_str());
  vcam::put_in_force(s, std::move(loaded.scenario), std::move(loaded.error));
  return usable ? TRUE : FALSE;
}

}  // namespace

ZYL_EXPORT gboolean zyl_virtual_reset(const gchar *scenario_text, GError **error) {
  return vcam::guarded("zyl_virtual_reset", error, gboolean{FALSE}, [&]() -> gboolean {
    vcam::LoadedScenario loaded;
    if (scenario_text != nullptr && !vcam::parse_scenario(scenario_text, "<scenario>", loaded.scenario, loaded.error)) {
      loaded.scenario = vcam::Scenario();
      loaded.scenario.origin = "<scenario>";
    }
    return reset_to(std::move(loaded), error);
  });
}

ZYL_EXPORT gboolean zyl_virtual_reset_from_file(const gchar *path, GError **error) {
  return vcam::guarded("zyl_virtual_reset_from_file", error, gboolean{FALSE}, [&]() -> gboolean {
    if (path == nullptr)
      throw std::invalid_argument("null path");
    return reset_to(vcam::load_scenario(path), error);
  });
}

ZYL_EXPORT void zyl_virtual_unload(void) {
  vcam::guarded("zyl_virtual_unload", nullptr, 0, [&]() {
    vcam::State &s = vcam::state();
    std::lock_guard<std::mutex> guard(s.mutex);
    s.loaded = false;
    return 0;
  });
}

ZYL_EXPORT gchar *zyl_virtual_report(void) {
  return vcam::guarded("zyl_virtual_report", nullptr, static_cast<gchar *>(nullptr), [&]() -> gchar * {
    vcam::State &s = vcam::state();
    std::lock_guard<std::mutex> guard(s.mutex);
    vcam::ensure_loaded(s);
    vcam::StringSink out;
    s.report(out);
    return g_strdup(out.text.c_str());
  });
}
