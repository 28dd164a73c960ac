// Host port: control and inspection of the stand-ins for kernel services
// that are not built yet.
//
// PLACEHOLDER: an interim subset of the host port's header of the same name
// (the printk and WARN/BUG parts, with the same interface), so that the
// library's tests can be written against the port's interface before the
// port is merged.  When both are merged, the port's version of this file
// and of tests/host/bug_standin.cc and tests/host/printk_standin.cc replace
// these.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <varnu/types.h>

namespace varnu::host {

// --- printk -------------------------------------------------------------------

struct printk_record {
  int level;  // 0 to 7, or -1 for a message without a level marker
  std::string text;
};
const std::vector<printk_record> &printk_log();
bool printk_contains(const std::string &text);
void printk_clear();

// --- WARN and BUG -------------------------------------------------------------

struct bug_report {
  std::string file;
  int line = 0;
};
// The warnings given since the last call.
std::vector<bug_report> take_warnings();
// Runs fn; returns where it hit BUG(), or nothing if it returned normally.
std::optional<bug_report> catch_bug(const std::function<void()> &fn);

}  // namespace varnu::host
