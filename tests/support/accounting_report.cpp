// Reads the virtual camera's accounting report: key=value lines.
#include "accounting_report.h"

#include <fstream>

// Splits each line at its first '=', so "a=b=c" gives key "a" and value "b=c"; lines without one
// are skipped, and a repeated key keeps its last value.
AccountingReport parse_accounting_report(std::istream &in) {
  AccountingReport report;
  std::string line;
  while (std::getline(in, line)) {
    const auto equals = line.find('=');
    if (equals != std::string::npos)
      report[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return report;
}

AccountingReport read_accounting_report(const std::string &path) {
  std::ifstream in(path);
  return parse_accounting_report(in);
}
