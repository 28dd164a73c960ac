/*
 * Runs an assembled test program on a fresh Machine and reads back what its CHECK macros left in
 * check_area. runAsm builds the machine with a capturing host I/O, loads the ELF, lets the
 * caller's setup adjust the loaded machine, runs at most maxInsns instructions and hands over to
 * results. results decodes the pass and failure counters and the failure records into an AsmResult
 * with a printable report, adding a state dump when the run did not end stopped.
 */
#include "harness.h"

#include <sstream>

namespace boardsim::test {

Config testConfig() {
  Config c;
  c.fatalBevException = false;
  c.fatalDoubleFault = false;
  c.watchdogSec = 0;
  return c;
}

std::string asmPath(const std::string& name) { return std::string(BOARDSIM_ASM_DIR) + "/" + name + ".elf"; }

AsmResult results(Machine& m) {
  AsmResult r;
  r.exit = m.exitReason();
  const Symbol* s = m.syms.find("check_area");
  if (!s) {
    r.report = "no check_area symbol";
    return r;
  }
  // Mirrors check_area: word 0 counts passes, word 1 counts failures, and from word 16 (byte 64)
  // come 64 records of four words, each holding line, expected and actual value.
  uint32_t area[16 + 64 * 4];
  if (!m.readVirt(m.cpu[0], s->addr, area, sizeof area)) {
    r.report = "check_area unreadable";
    return r;
  }
  const Symbol* s0 = m.syms.find("__checklist_start");
  const Symbol* s1 = m.syms.find("__checklist_end");
  // Each CHECK expansion adds one word to the .checklist section, so a 40-byte section gives 10
  // sites; without both symbols checkSites stays 0.
  if (s0 && s1) r.checkSites = (s1->addr - s0->addr) / 4;
  r.passes = area[0];
  r.fails = area[1];
  std::ostringstream o;
  o << "exit " << exitName(r.exit) << " (" << m.exitMessage() << "), " << r.passes << " passed, " << r.fails
    << " failed";
  // check_area has only 64 record slots, so at most 64 records are read even when fails is larger.
  for (uint32_t i = 0; i < r.fails && i < 64; ++i) {
    Failure f{area[16 + 4 * i], area[17 + 4 * i], area[18 + 4 * i]};
    r.failures.push_back(f);
    char b[96];
    snprintf(b, sizeof b, "\n  line %u: expected %08x, got %08x", f.line, f.expected, f.actual);
    o << b;
  }
  if (r.exit != ExitReason::Stopped) o << "\n" << m.dumpState();
  r.report = o.str();
  return r;
}

AsmResult runAsm(const std::string& name, const Config& cfg, const std::function<void(Machine&)>& setup,
                 uint64_t maxInsns) {
  Machine m(cfg);
  CaptureIo io;
  m.setHostIo(&io);
  std::string err;
  if (!m.loadKernel(asmPath(name), err)) {
    AsmResult r;
    r.report = err;
    return r;
  }
  if (setup) setup(m);
  m.runFor(maxInsns);
  AsmResult r = results(m);
  return r;
}

}  // namespace boardsim::test
