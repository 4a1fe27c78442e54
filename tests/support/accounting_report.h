// Reads the virtual camera's accounting report: key=value lines.
#pragma once

#include <istream>
#include <map>
#include <string>

using AccountingReport = std::map<std::string, std::string>;

AccountingReport parse_accounting_report(std::istream &in);

// Empty when the file does not exist, as when the run wrote no report.
AccountingReport read_accounting_report(const std::string &path);
