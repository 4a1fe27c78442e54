// The end of an input that broke a rule.
#include "violation.h"

#include <cstdio>
#include <cstdlib>

namespace {

void (*violation_report)(const std::string &) = nullptr;

}  // namespace

void violation(const std::string &what) {
  std::fprintf(stderr, "scripted platform: %s\n", what.c_str());
  if (violation_report != nullptr)
    violation_report(what);
  std::fflush(stderr);
  std::abort();
}

void on_violation(void (*report)(const std::string &what)) { violation_report = report; }
