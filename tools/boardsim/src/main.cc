// boardsim: runs the varnu image as the set-top box would (or, with --user,
// a static MIPS user program).  See docs/boardsim.md.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "console.h"
#include "gdbstub.h"
#include "machine.h"

using namespace boardsim;

namespace {

// Set by main just before the SIGUSR1 handler is installed, so a signal arriving earlier finds it
// null and is ignored. The handler does no work itself; it only asks the machine for a dump.
Machine* gMachine;
void onUsr1(int) {
  if (gMachine) gMachine->requestDump();
}

// Printed to stdout by --help, which then exits with status 0, and to stderr when no image is
// given.
const char kUsage[] =
    "usage: boardsim [options] IMAGE\n"
    "Runs the ELF image IMAGE on the simulated board (thread 0 enters it as the\n"
    "boot firmware would), or with --user a static MIPS user program.\n"
    "\n"
    "board:\n"
    "  --ram MB               RAM size: 32, 64, 128, 256 (default), 512 or 1024\n"
    "  --clock MHZ            undivided processor clock (default 750)\n"
    "  --prid VALUE           CP0 PRId (default 0x0002a044)\n"
    "  --chip-id VALUE        chip identification register (default 0x73620010)\n"
    "  --product-option VALUE product option straps (default 0x08200000: no SATA, no USB)\n"
    "firmware:\n"
    "  --env NAME=VALUE       a firmware environment variable (repeatable)\n"
    "  --env-file FILE        variables, one NAME=VALUE per line\n"
    "  --boot-flags TEXT      the same as --env BOOT_FLAGS=TEXT\n"
    "  --no-default-env       do not predefine DRAM0_SIZE and CFE_BOARDNAME\n"
    "run:\n"
    "  --seed N               thread interleaving seed (default 1)\n"
    "  --quantum N            mean thread slice in instructions (default 64)\n"
    "  --max-insns N          end the run after N instructions (default: no limit)\n"
    "  --watchdog SECONDS     end the run after this many virtual seconds without\n"
    "                         console traffic (default 60, 0 = off; off when interactive)\n"
    "  --realtime, --no-realtime  keep virtual time behind the wall clock (default:\n"
    "                         on when the console is interactive)\n"
    "  --strict               user mode is release 1 as well (no release-2 instructions)\n"
    "  --test-device          map the in-image tests' device at 0x1FE00000 (docs/boardsim.md)\n"
    "  --test-file HOST=GUEST feed the host file HOST to the test device as the guest\n"
    "                         path GUEST (repeatable; implies --test-device)\n"
    "  --bus-error raise|log  raise bus errors (default) or log them and continue\n"
    "  --double-fault fatal|continue, --bev-exception fatal|continue\n"
    "                         end the run on an exception with EXL/ERL set, or on a\n"
    "                         non-interrupt exception with BEV set (default: fatal)\n"
    "  --uart-paced           transmit at the programmed baud rate (default: at once)\n"
    "  --no-loop-skip         execute pure barrier/delay loops instruction by instruction\n"
    "console:\n"
    "  --input FILE           bytes for UART 0's receiver\n"
    "  --script FILE          console script: expect TEXT / send TEXT / wait MS\n"
    "  --uart1 FILE, --uart2 FILE  where UART 1 and 2 output goes\n"
    "  --interactive, --no-interactive  terminal input (default when stdin is a terminal)\n"
    "debugging:\n"
    "  --gdb PORT             wait for gdb-multiarch on localhost:PORT\n"
    "  --trace LIST           exc,irq,dev,cfe,tlb,insn,cp0,time or all\n"
    "  --trace-file FILE      trace output (default stderr)\n"
    "  --dump-log never|fault|always  print the kernel log buffer at exit (default fault)\n"
    "  --dump-state           print both threads' state at exit\n"
    "other:\n"
    "  --user                 IMAGE is a static user program; write, exit and brk are served\n"
    "  --config FILE          read options from FILE, one per line, without the leading --\n"
    "  --help\n";

// Base 0 lets strtoull take "0x10" as 16, "010" as 8 and "10" as 10. The call fails on an empty
// string, on trailing characters ("12abc" stops at 'a'), and when errno reports an out-of-range
// value.
bool parseU64(const std::string& s, uint64_t& v) {
  char* end;
  errno = 0;
  v = strtoull(s.c_str(), &end, 0);
  return !s.empty() && *end == 0 && errno == 0;
}

// Everything gathered from the command line and config files before the machine is built. cfg goes
// to the Machine, and the other fields are used by main. interactive and realtime are -1 when not
// given, and main then decides them. dumpLog is 0 for never, 1 for fault and 2 for always. A
// gdbPort of 0 means no debugger. uartFile[0] is never set. watchdogSet records an explicit
// --watchdog so main does not turn the watchdog off.
struct Options {
  Config cfg;
  std::string image, input, script, traceFile, uartFile[3];
  bool defaultEnv = true, dumpState = false, user = false;
  int interactive = -1, realtime = -1;
  int dumpLog = 1;
  int gdbPort = 0;
  bool watchdogSet = false;
  std::vector<std::pair<std::string, std::string>> env;
};

// Declared ahead because readConfig calls parseArgs, and parseArgs calls readConfig for --config.
bool parseArgs(std::vector<std::string> args, Options& o, std::string& err);

// Each line that is not blank and does not start with '#' becomes "--" plus its first word, and
// the rest of the line, from its first non-blank character, becomes one separate argument. So "ram
// 512" gives "--ram", "512", and "env A=b c" gives "--env", "A=b c". A bare word such as "strict"
// is just "--strict". A bare image name would become an unknown option, so the image can only come
// from the command line.
bool readConfig(const std::string& path, Options& o, std::string& err) {
  std::ifstream f(path);
  if (!f) {
    err = "cannot open " + path;
    return false;
  }
  std::vector<std::string> args;
  std::string line;
  while (std::getline(f, line)) {
    size_t a = line.find_first_not_of(" \t");
    if (a == std::string::npos || line[a] == '#') continue;
    size_t sp = line.find_first_of(" \t", a);
    args.push_back("--" + line.substr(a, sp == std::string::npos ? std::string::npos : sp - a));
    if (sp != std::string::npos) {
      size_t b = line.find_first_not_of(" \t", sp);
      if (b != std::string::npos) args.push_back(line.substr(b));
    }
  }
  // Parsing goes into the caller's Options, so settings from the file take effect at the point
  // where --config appears. Options given after it override them.
  return parseArgs(args, o, err);
}

// Splits at the first '=', so "A=b=c" gives name A and value "b=c". An empty value ("A=") is
// allowed, and an empty name is rejected. Duplicate names are appended here, and main keeps the
// last one.
bool addEnv(const std::string& kv, Options& o, std::string& err) {
  size_t eq = kv.find('=');
  if (eq == std::string::npos || eq == 0) {
    err = "firmware variable \"" + kv + "\" is not NAME=VALUE";
    return false;
  }
  o.env.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
  return true;
}

// --test-file HOST=GUEST: the host file's contents and permission bits,
// read now, so the run does not depend on the file afterwards.
bool addTestFile(const std::string& pair, Options& o, std::string& err) {
  size_t eq = pair.find('=');
  // Both sides must be non-empty. This also makes f.guestPath[0] below a valid index.
  if (eq == std::string::npos || eq == 0 || eq + 1 >= pair.size()) {
    err = "--test-file \"" + pair + "\" is not HOSTPATH=GUESTPATH";
    return false;
  }
  TestFile f;
  std::string host = pair.substr(0, eq);
  f.guestPath = pair.substr(eq + 1);
  if (f.guestPath[0] != '/' || f.guestPath.back() == '/') {
    err = "--test-file: the guest path \"" + f.guestPath + "\" must be absolute and name a file";
    return false;
  }
  struct stat st;
  std::ifstream in(host, std::ios::binary);
  // stat follows symbolic links, and anything that is not a regular file, such as a directory, is
  // rejected.
  if (!in || stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    err = "--test-file: cannot open " + host;
    return false;
  }
  f.data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // Keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
  f.mode = st.st_mode & 07777;
  o.cfg.testFiles.push_back(std::move(f));
  // A test file implies the test device, the same as --test-device.
  o.cfg.testDevice = true;
  return true;
}

// Walks the arguments left to right, so for most options the last occurrence wins. --env,
// --test-file and --trace accumulate instead. Any argument that does not start with '-', or is a
// lone "-", is taken as the image, and only one image is allowed.
bool parseArgs(std::vector<std::string> args, Options& o, std::string& err) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    if (a.size() < 2 || a[0] != '-') {
      if (!o.image.empty()) {
        err = "more than one image given";
        return false;
      }
      o.image = a;
      continue;
    }
    std::string val;
    size_t eq = a.find('=');
    // Only "--name=value" is split, and "-h" never takes an inline value. A flag that takes no
    // value, given as "--strict=1", has its value silently dropped.
    bool hasEq = a.rfind("--", 0) == 0 && eq != std::string::npos;
    if (hasEq) {
      val = a.substr(eq + 1);
      a = a.substr(0, eq);
    }
    // Returns the inline value, or else takes the next argument even if it starts with '-'. So
    // "--input --strict" reads a file named "--strict".
    auto need = [&]() -> bool {
      if (hasEq) return true;
      if (i + 1 >= args.size()) {
        err = a + " needs a value";
        return false;
      }
      val = args[++i];
      return true;
    };
    auto num = [&](uint64_t& v) -> bool {
      if (!need()) return false;
      if (!parseU64(val, v)) {
        err = a + ": \"" + val + "\" is not a number";
        return false;
      }
      return true;
    };
    uint64_t v;
    if (a == "--help" || a == "-h") {
      fputs(kUsage, stdout);
      exit(0);
    } else if (a == "--ram") {
      if (!num(v)) return false;
      // v & (v - 1) is zero only for powers of two. 256 & 255 == 0 is accepted, while 96 & 95 ==
      // 64 is rejected.
      if (v < 32 || v > 1024 || (v & (v - 1))) {
        err = "--ram must be a power of two from 32 to 1024";
        return false;
      }
      o.cfg.ramMB = uint32_t(v);
    } else if (a == "--clock") {
      if (!num(v)) return false;
      if (v < 1 || v > 4000) {
        err = "--clock must be 1..4000 MHz";
        return false;
      }
      // The option is in MHz and is stored in Hz: the default 750 becomes 750000000.
      o.cfg.clockHz = v * 1000000;
    } else if (a == "--prid") {
      if (!num(v)) return false;
      o.cfg.prid = uint32_t(v);
    } else if (a == "--chip-id") {
      if (!num(v)) return false;
      o.cfg.chipId = uint32_t(v);
    } else if (a == "--product-option") {
      if (!num(v)) return false;
      o.cfg.productOption = uint32_t(v);
    } else if (a == "--env") {
      if (!need() || !addEnv(val, o, err)) return false;
    } else if (a == "--env-file") {
      // The file is read while parsing, and each line is checked with addEnv. Lines are not
      // trimmed, and only empty lines and lines starting with '#' are skipped.
      if (!need()) return false;
      std::ifstream f(val);
      if (!f) {
        err = "cannot open " + val;
        return false;
      }
      std::string line;
      while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (!addEnv(line, o, err)) return false;
      }
    } else if (a == "--boot-flags") {
      if (!need()) return false;
      // Appended in order like --env, so whichever of --boot-flags and --env BOOT_FLAGS=... comes
      // later wins in main.
      o.env.emplace_back("BOOT_FLAGS", val);
    } else if (a == "--no-default-env") {
      o.defaultEnv = false;
    } else if (a == "--seed") {
      if (!num(v)) return false;
      o.cfg.seed = v;
    } else if (a == "--quantum") {
      if (!num(v)) return false;
      if (v < 1 || v > 1000000) {
        err = "--quantum must be 1..1000000";
        return false;
      }
      o.cfg.quantum = unsigned(v);
    } else if (a == "--max-insns") {
      if (!num(v)) return false;
      o.cfg.maxInsns = v;
    } else if (a == "--watchdog") {
      if (!need()) return false;
      char* end;
      // Fractional seconds such as "0.5" are accepted. Any trailing text, or a negative number, is
      // rejected.
      double s = strtod(val.c_str(), &end);
      if (*end || s < 0) {
        err = "--watchdog needs a number of seconds";
        return false;
      }
      o.cfg.watchdogSec = s;
      o.watchdogSet = true;
    } else if (a == "--realtime") {
      o.realtime = 1;
    } else if (a == "--no-realtime") {
      o.realtime = 0;
    } else if (a == "--strict") {
      o.cfg.strict = true;
    } else if (a == "--bus-error") {
      if (!need()) return false;
      if (val != "raise" && val != "log") {
        err = "--bus-error takes raise or log";
        return false;
      }
      o.cfg.busErrorLog = val == "log";
    } else if (a == "--double-fault" || a == "--bev-exception") {
      if (!need()) return false;
      // Both options share this check. The ternary below picks which flag to set, and it is true
      // only for "fatal".
      if (val != "fatal" && val != "continue") {
        err = a + " takes fatal or continue";
        return false;
      }
      (a == "--double-fault" ? o.cfg.fatalDoubleFault : o.cfg.fatalBevException) = val == "fatal";
    } else if (a == "--test-device") {
      o.cfg.testDevice = true;
    } else if (a == "--test-file") {
      if (!need() || !addTestFile(val, o, err)) return false;
    } else if (a == "--uart-paced") {
      o.cfg.uartPaced = true;
    } else if (a == "--no-loop-skip") {
      o.cfg.loopSkip = false;
    } else if (a == "--input") {
      if (!need()) return false;
      o.input = val;
    } else if (a == "--script") {
      if (!need()) return false;
      o.script = val;
    } else if (a == "--uart1" || a == "--uart2") {
      if (!need()) return false;
      // Only indices 1 and 2 are written here. UART 0 is the console.
      o.uartFile[a == "--uart1" ? 1 : 2] = val;
    } else if (a == "--interactive") {
      o.interactive = 1;
    } else if (a == "--no-interactive") {
      o.interactive = 0;
    } else if (a == "--gdb") {
      if (!num(v)) return false;
      if (v < 1 || v > 65535) {
        err = "--gdb needs a TCP port";
        return false;
      }
      o.gdbPort = int(v);
    } else if (a == "--trace") {
      if (!need()) return false;
      std::stringstream ss(val);
      std::string item;
      while (std::getline(ss, item, ',')) {
        // Categories accumulate across items and across repeated --trace. "all" sets every bit of
        // the low byte except TR_INSN, so instruction tracing must be named separately, as in
        // "all,insn". An empty item, as in "exc,,irq", matches nothing and is an error.
        static const struct { const char* name; unsigned bit; } cats[] = {
            {"exc", TR_EXC}, {"irq", TR_IRQ}, {"dev", TR_DEV}, {"cfe", TR_CFE}, {"tlb", TR_TLB},
            {"insn", TR_INSN}, {"cp0", TR_CP0}, {"time", TR_TIME}, {"all", ~TR_INSN & 0xFFu}};
        bool found = false;
        for (auto& c : cats)
          if (item == c.name) {
            o.cfg.trace |= c.bit;
            found = true;
          }
        if (!found) {
          err = "--trace: unknown category \"" + item + "\"";
          return false;
        }
      }
    } else if (a == "--trace-file") {
      if (!need()) return false;
      o.traceFile = val;
    } else if (a == "--dump-log") {
      if (!need()) return false;
      // The values map to 0, 1 and 2, which main compares against.
      if (val == "never") o.dumpLog = 0;
      else if (val == "fault") o.dumpLog = 1;
      else if (val == "always") o.dumpLog = 2;
      else {
        err = "--dump-log takes never, fault or always";
        return false;
      }
    } else if (a == "--dump-state") {
      o.dumpState = true;
    } else if (a == "--user") {
      o.user = true;
    } else if (a == "--config") {
      // Recurses with the same Options, so a config file can itself use --config.
      if (!need() || !readConfig(val, o, err)) return false;
    } else {
      err = "unknown option " + a + " (see --help)";
      return false;
    }
  }
  return true;
}

// Statistics are printed only when a machine exists. Errors before the machine is built pass null,
// so only the message and the exit line appear. Virtual seconds are now() divided by clockHz:
// 375000000 at 750 MHz prints 0.500000. The status is shown only for firmware and user exits. The
// process exit code comes from exitCode.
int finish(Machine* m, ExitReason r, int status, const std::string& msg) {
  // Flushes buffered stdout so it comes before the summary on the unbuffered stderr when both go
  // to one terminal.
  fflush(stdout);
  if (m) {
    fprintf(stderr, "boardsim: cpu0 %" PRId64 " instructions, cpu1 %" PRId64
                    " instructions, %.6f virtual seconds, %" PRIu64 " cache operations\n",
            m->cpu[0].icount, m->cpu[1].icount, double(m->now()) / double(m->cfg.clockHz),
            m->cpu[0].cacheOps + m->cpu[1].cacheOps);
  }
  if (!msg.empty()) fprintf(stderr, "boardsim: %s\n", msg.c_str());
  if (r == ExitReason::FirmwareExit || r == ExitReason::UserExit)
    fprintf(stderr, "boardsim: exit %s %d\n", exitName(r), status);
  else
    fprintf(stderr, "boardsim: exit %s\n", exitName(r));
  return exitCode(r, status);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::string err;
  // argv + 1 skips the program name.
  if (!parseArgs(std::vector<std::string>(argv + 1, argv + argc), o, err)) {
    fprintf(stderr, "boardsim: %s\n", err.c_str());
    // The reason has already been printed, so the message is empty.
    return finish(nullptr, ExitReason::Error, 0, "");
  }
  if (o.image.empty()) {
    fputs(kUsage, stderr);
    return finish(nullptr, ExitReason::Error, 0, "no image given");
  }
  HostConsole console;
  // Explicit --interactive or --no-interactive wins. Otherwise the run is interactive only when
  // stdin is a terminal and neither --input, --script nor --user is given.
  bool interactive = o.interactive >= 0 ? o.interactive == 1
                                        : (isatty(0) && o.input.empty() && o.script.empty() && !o.user);
  // Input and script files are read before the machine is built, so a bad file fails before any
  // simulation.
  if (!o.input.empty() && !console.loadInput(o.input, err)) return finish(nullptr, ExitReason::Error, 0, err);
  if (!o.script.empty() && !console.loadScript(o.script, err)) return finish(nullptr, ExitReason::Error, 0, err);
  for (unsigned i = 1; i < 3; ++i) {
    if (o.uartFile[i].empty()) continue;
    // Opened for writing, which truncates an existing file.
    FILE* f = fopen(o.uartFile[i].c_str(), "w");
    if (!f) return finish(nullptr, ExitReason::Error, 0, "cannot open " + o.uartFile[i]);
    console.setUartFile(i, f);
  }
  if (!o.traceFile.empty()) {
    // The opened stream is handed to the machine through its config.
    o.cfg.traceFile = fopen(o.traceFile.c_str(), "w");
    if (!o.cfg.traceFile) return finish(nullptr, ExitReason::Error, 0, "cannot open " + o.traceFile);
  }
  // Uses the interactive decision made above. An explicit --watchdog is kept even for interactive
  // and user runs.
  if (interactive && !o.watchdogSet) o.cfg.watchdogSec = 0;
  if (o.user && !o.watchdogSet) o.cfg.watchdogSec = 0;
  // Realtime follows the interactive decision unless --realtime or --no-realtime was given.
  o.cfg.realtime = o.realtime >= 0 ? o.realtime == 1 : interactive;
  o.cfg.userMode = o.user;
  // The defaults are placed in cfg.env first and only for names the user did not give. DRAM0_SIZE
  // is the RAM size in MB, so --ram 512 gives "512".
  if (o.defaultEnv) {
    auto has = [&](const char* n) {
      for (auto& kv : o.env)
        if (kv.first == n) return true;
      return false;
    };
    if (!has("DRAM0_SIZE")) o.cfg.env.emplace_back("DRAM0_SIZE", std::to_string(o.cfg.ramMB));
    if (!has("CFE_BOARDNAME")) o.cfg.env.emplace_back("CFE_BOARDNAME", "BOARDSIM");
  }
  // Later definitions of a name win.
  for (auto& kv : o.env) {
    bool replaced = false;
    for (auto& e : o.cfg.env)
      if (e.first == kv.first) {
        e.second = kv.second;
        replaced = true;
      }
    if (!replaced) o.cfg.env.push_back(kv);
  }

  Machine m(o.cfg);
  m.setHostIo(&console);
  // Set before the signal handler is installed, so a SIGUSR1 from then on reaches this machine.
  gMachine = &m;
  signal(SIGUSR1, onUsr1);
  // --user chooses the user-program loader; otherwise the image is loaded as the kernel.
  bool ok = o.user ? m.loadUser(o.image, err) : m.loadKernel(o.image, err);
  // A load failure is reported like an argument error, without statistics.
  if (!ok) return finish(nullptr, ExitReason::Error, 0, err);
  // Interactive console input is turned on only after the image has loaded.
  if (interactive) console.setInteractive(true);

  ExitReason r;
  // With --gdb, the stub must listen successfully before serve runs the machine and returns its
  // exit reason. Otherwise the machine runs directly.
  if (o.gdbPort) {
    GdbStub gdb(m, o.gdbPort);
    if (!gdb.listen(err)) return finish(&m, ExitReason::Error, 0, err);
    r = gdb.serve();
  } else {
    r = m.run();
  }
  // Console output is flushed before any report, so guest output comes first.
  console.flush();
  // A fault report is printed only for Fault, Watchdog and Limit exits.
  if (!m.faultReport().empty() && (r == ExitReason::Fault || r == ExitReason::Watchdog || r == ExitReason::Limit))
    fprintf(stderr, "%s", m.faultReport().c_str());
  // The state dump is printed only when there is no fault report.
  if (o.dumpState && m.faultReport().empty()) fprintf(stderr, "%s", m.dumpState().c_str());
  // Never done for user programs. "always" prints any log text. "fault" prints only after a Fault
  // or Watchdog, and not when the text says there is no kernel log buffer.
  if (!o.user && (o.dumpLog == 2 || (o.dumpLog == 1 && (r == ExitReason::Fault || r == ExitReason::Watchdog)))) {
    std::string log = m.dumpLog();
    if (o.dumpLog == 2 || log.find("no kernel log buffer") == std::string::npos) fprintf(stderr, "%s", log.c_str());
  }
  // The guest's exit status and message become the final summary and exit code.
  return finish(&m, r, m.exitStatus(), m.exitMessage());
}
