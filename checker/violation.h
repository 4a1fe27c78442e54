// The end of an input that broke a rule: the report, then abort. Every unit
// of the scripted platform may end an input this way.
#pragma once

#include <string>

// Reports a broken rule and ends the process.
[[noreturn]] void violation(const std::string &what);

// Called with the rule broken just before a violation aborts the process, so a
// search can say which answers led there.
void on_violation(void (*report)(const std::string &what));
