// The virtual camera's own control API, for in-process tests.
#include "zylstream_virtual.h"

#include "boundary.h"
#include "state.h"

namespace {

gboolean apply(bool parsed, vcam::Scenario scenario, std::string problem, const std::string &origin, GError **error) {
  vcam::State &s = vcam::state();
  std::lock_guard<std::mutex> guard(s.mutex);
  if (!parsed) {
    scenario = vcam::Scenario();
    scenario.origin = origin;
    g_set_error_literal(error, vcam::error_quark(), ZYL_ERROR_INVALID_ARGUMENT, problem.c_str());
  }
  s.apply(std::move(scenario), parsed ? std::string() : std::move(problem));
  return parsed ? TRUE : FALSE;
}

}  // namespace

ZYL_EXPORT gboolean zyl_virtual_reset(const gchar *scenario_text, GError **error) {
  return vcam::guarded("zyl_virtual_reset", error, gboolean{FALSE}, [&]() -> gboolean {
    vcam::Scenario scenario;
    std::string problem;
    bool parsed = scenario_text == nullptr || vcam::parse_scenario(scenario_text, "<scenario>", scenario, problem);
    return apply(parsed, std::move(scenario), std::move(problem), "<scenario>", error);
  });
}

ZYL_EXPORT gboolean zyl_virtual_reset_from_file(const gchar *path, GError **error) {
  return vcam::guarded("zyl_virtual_reset_from_file", error, gboolean{FALSE}, [&]() -> gboolean {
    vcam::Scenario scenario;
    std::string problem;
    bool parsed = vcam::load_scenario_file(path, scenario, problem);
    return apply(parsed, std::move(scenario), std::move(problem), path, error);
  });
}

ZYL_EXPORT gchar *zyl_virtual_report(void) {
  return vcam::guarded("zyl_virtual_report", nullptr, static_cast<gchar *>(nullptr), [&]() -> gchar * {
    vcam::State &s = vcam::state();
    std::lock_guard<std::mutex> guard(s.mutex);
    s.ensure_loaded();
    return g_strdup(s.report().c_str());
  });
}
