// The library variant the binary's tests run under.
#include "library_variant.h"

#include <cstdlib>
#include <sstream>

namespace {

// A missing key becomes text that equals no number, so the comparisons in check_maps_alive report
// it as a mismatch.
std::string value_of(const AccountingReport &report, const std::string &key) {
  const auto found = report.find(key);
  return found == report.end() ? std::string("(absent)") : found->second;
}

}  // namespace

std::string library_variant_statements() {
  const char *variant = std::getenv("QUORLIN_TEST_LIBRARY_VARIANT");
  if (variant == nullptr)
    return "";
  std::string statements;
  std::istringstream in(variant);
  for (std::string statement; std::getline(in, statement, ',');) {
    // Blank pieces are dropped, so "a,,b" gives "a\nb\n"; spaces around a kept piece stay in its
    // statement.
    if (statement.find_first_not_of(' ') != std::string::npos)
      statements += statement + "\n";
  }
  return statements;
}

std::string check_maps_alive(const AccountingReport &report, int never_handed) {
  const bool left_to_caller = library_variant_statements().find("library settings caller") != std::string::npos;
  // Each zyl_stream_new call was handed one settings map, the failing ones too.
  const std::string handed_text = value_of(report, "calls.stream_new");
  // atoi turns "(absent)" into 0, so a report without the call count is held to zero maps left to
  // the caller.
  const int handed = left_to_caller ? std::atoi(handed_text.c_str()) : 0;
  const std::string expected_left = std::to_string(handed);
  // With never_handed 1 and three stream_new calls, 4 maps must be alive when the caller keeps
  // them, and 1 otherwise. Both counters are checked, so one message can name two differences.
  const std::string expected_alive = std::to_string(never_handed + handed);
  std::string problem;
  if (value_of(report, "maps.left_to_caller") != expected_left)
    problem += "maps.left_to_caller=" + value_of(report, "maps.left_to_caller") + ", expected " + expected_left + " ";
  if (value_of(report, "maps.alive") != expected_alive)
    problem += "maps.alive=" + value_of(report, "maps.alive") + ", expected " + expected_alive + " (" +
               std::to_string(never_handed) + " never handed to a stream, " + std::to_string(handed) +
               " left to the caller)";
  return problem;
}
