// Helpers shared by the simulator's tests: run an assembled test program
// and collect its CHECK results.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "machine.h"

namespace boardsim::test {

// A configuration for test programs: exceptions with BEV or EXL set are
// part of what they test, so they do not end the run.
Config testConfig();

struct Failure {
  uint32_t line, expected, actual;
};
struct AsmResult {
  ExitReason exit = ExitReason::None;
  uint32_t passes = 0, fails = 0;
  uint32_t checkSites = 0;  // CHECK expansions in the program
  std::vector<Failure> failures;
  std::string report;  // printable summary of the failures
};

std::string asmPath(const std::string& name);
// Runs tests/asm/<name>.S to its end.  `setup` may adjust the machine after
// loading.
AsmResult runAsm(const std::string& name, const Config& cfg = testConfig(),
                 const std::function<void(Machine&)>& setup = {}, uint64_t maxInsns = 200000000);
AsmResult results(Machine& m);

// Collects console output.
class CaptureIo : public HostIo {
 public:
  std::string uart[3], firmware, user;
  void consoleOut(unsigned u, uint8_t b) override { uart[u] += char(b); }
  void firmwareOut(const uint8_t* d, size_t n) override { firmware.append(reinterpret_cast<const char*>(d), n); }
  void userOut(int fd, const uint8_t* d, size_t n) override { user.append(reinterpret_cast<const char*>(d), n); }
  bool poll(Machine&) override { return false; }
};

// Every CHECK in the source ran once and passed (programs whose checks
// run in loops compare passes themselves).
#define EXPECT_ASM_PASSES(r)                                              \
  do {                                                                    \
    EXPECT_EQ((r).exit, ::boardsim::ExitReason::Stopped) << (r).report;   \
    EXPECT_EQ((r).fails, 0u) << (r).report;                               \
    EXPECT_EQ((r).passes, (r).checkSites) << (r).report;              \
  } while (0)

}  // namespace boardsim::test
