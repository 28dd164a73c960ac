// The reports the code generators make, as the tests see them: the
// kernel's own panic, warning report and BUG run, and the host port
// captures them (host::catch_panic, host::take_warning_texts,
// host::catch_bug).  stops() leaves the generator at a panic or a BUG.
// Included by exactly one file of each test program.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "host/standins.h"

#include <varnu/bug.h>
#include <varnu/panic.h>

namespace codegen_test {

// The formatted messages of the warning reports since the last clear().
struct warning_log {
  mutable std::vector<std::string> seen;
  const std::vector<std::string> &get() const {
    for (const std::string &t : varnu::host::take_warning_texts()) {
      // "file:line: message"
      size_t colon = t.find(": ");
      seen.push_back(colon == std::string::npos ? t : t.substr(colon + 2));
    }
    return seen;
  }
  void clear() const {
    get();
    seen.clear();
  }
  bool empty() const { return get().empty(); }
};
inline warning_log warnings;
inline bool operator==(const warning_log &w, const std::vector<std::string> &v) { return w.get() == v; }
inline void PrintTo(const warning_log &w, std::ostream *os) {
  *os << "{";
  for (const std::string &t : w.get()) *os << " \"" << t << "\"";
  *os << " }";
}

inline std::string stop_message;  // the panic text, or "BUG at file:line"

// Runs f; true when it stopped the system (panic or BUG), with the reason
// in stop_message.
template <typename F>
bool stops(F f) {
  stop_message.clear();
  std::optional<std::string> panicked;
  std::optional<varnu::host::bug_report> bug =
      varnu::host::catch_bug([&] { panicked = varnu::host::catch_panic([&] { f(); }); });
  if (bug) {
    stop_message = "BUG at " + bug->file + ":" + std::to_string(bug->line);
    return true;
  }
  if (panicked) {
    stop_message = *panicked;
    return true;
  }
  return false;
}

}  // namespace codegen_test
