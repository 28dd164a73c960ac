// The board: both hardware threads, RAM, the chip's register blocks, the
// firmware interface, virtual time and the scheduler that interleaves the
// threads.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../models/chipblocks.h"
#include "../models/l2intc.h"
#include "../models/uart16550.h"
#include "cpu.h"
#include "symbols.h"
#include "testdev.h"

namespace boardsim {

enum class ExitReason {
  None, PowerOff, Restart, FirmwareExit, Stopped, Watchdog, Limit, Fault, Quit, UserExit, Error,
};
const char* exitName(ExitReason r);
int exitCode(ExitReason r, int status);

enum TraceBits : unsigned {
  TR_EXC = 1, TR_IRQ = 2, TR_DEV = 4, TR_CFE = 8, TR_TLB = 16, TR_INSN = 32, TR_CP0 = 64, TR_TIME = 128,
};

struct Config {
  uint32_t ramMB = 256;              // 32 .. 1024, a power of two
  uint64_t clockHz = 750000000;      // undivided processor clock
  uint32_t prid = 0x0002A044;
  uint32_t chipId = 0x73620010;
  uint32_t productOption = 0x08200000;  // SATA (bit 21) and USB (bit 27) left out
  uint32_t cbr = 0x1FF00000;         // core register block (CP0 22 select 6)
  std::vector<std::pair<std::string, std::string>> env;  // firmware variables
  uint64_t seed = 1;
  unsigned quantum = 64;             // mean thread slice when both threads run
  uint64_t maxInsns = 0;             // 0: no limit
  double watchdogSec = 60;           // 0: off
  bool strict = false;               // user mode is release 1 too
  bool busErrorLog = false;          // log bus errors instead of raising them
  bool fatalDoubleFault = true;      // exception with EXL/ERL set ends the run
  bool fatalBevException = true;     // non-interrupt exception with BEV set ends the run
  bool uartPaced = false;            // transmit at the programmed baud rate
  bool loopSkip = true;              // fast-forward pure barrier/delay loops
  bool realtime = false;             // never let virtual time run ahead of the wall clock
  bool testDevice = false;           // map the in-image tests' device (testdev.h)
  std::vector<TestFile> testFiles;   // the test device's file feed (--test-file)
  bool userMode = false;             // --user: run a static user program
  unsigned trace = 0;
  FILE* traceFile = nullptr;         // default stderr
};

// The console and input side of the host, implemented outside the machine.
class HostIo {
 public:
  virtual ~HostIo() = default;
  virtual void consoleOut(unsigned uart, uint8_t byte) = 0;
  virtual void firmwareOut(const uint8_t* data, size_t n) = 0;
  // --user: a write() system call to descriptor 1 or 2.
  virtual void userOut(int fd, const uint8_t* data, size_t n) = 0;
  // Called regularly: deliver pending host input.  Returns true if any input
  // source can still deliver something (used to decide that a run stopped).
  virtual bool poll(class Machine& m) = 0;
  // Earliest virtual time at which a scripted input is due (kNever: none).
  virtual Ticks nextInputEvent() const { return kNever; }
};

class Machine : public PhysMem, public BoardControl {
 public:
  explicit Machine(const Config& cfg);
  ~Machine() override;
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  const Config cfg;
  bool r2User;               // release-2 integer instructions in user mode
  bool userModeRun = false;  // --user: system calls are answered here
  Cpu cpu[2];
  Symbols syms;

  // ---- loading ----
  bool loadKernel(const std::string& path, std::string& err);
  bool loadKernelImage(const std::vector<uint8_t>& elf, std::string& err);
  bool loadUser(const std::string& path, std::string& err);
  bool loadUserImage(const std::vector<uint8_t>& elf, std::string& err);

  // ---- running ----
  ExitReason run();                  // until the run ends
  ExitReason runFor(uint64_t insns); // at most this many more instructions (tests)
  void step(int64_t cap = 0);        // one scheduling round (at most `cap` instructions)
  void requestExit(ExitReason r, int status, const std::string& msg);
  ExitReason exitReason() const { return exit_; }
  int exitStatus() const { return exitStatus_; }
  const std::string& exitMessage() const { return exitMsg_; }
  const std::string& faultReport() const { return faultReport_; }
  void clearExit() { exit_ = ExitReason::None; }
  uint64_t totalInsns() const { return uint64_t(cpu[0].icount + cpu[1].icount); }
  void setHostIo(HostIo* io) { io_ = io; }
  HostIo* hostIo() const { return io_; }
  void noteProgress() { ++progress_; }
  // Keep virtual time behind the wall clock (a device attached to the
  // outside world, such as a network tap, turns this on).
  void setRealtime(bool on) { realtime_ = on; }
  bool realtime() const { return realtime_; }
  // Raise a non-maskable interrupt on a thread at its next instruction.
  void injectNmi(unsigned thread);
  // Ask for a state dump on stderr at the next slice boundary (signal-safe).
  void requestDump() { dumpRequested_ = 1; }
  // Debugger hooks: a stop request is honoured at the next slice boundary.
  void requestStop() { stopRequested_ = true; if (running_) running_->endSlice(); }
  bool stopRequested() const { return stopRequested_; }
  void clearStop() { stopRequested_ = false; }

  // ---- time ----
  Ticks now() const {
    return running_ ? now_ + Ticks(running_->icount - sliceStartIcount_) * sliceDiv_ : now_;
  }
  unsigned cpuDiv() const;
  void eventsDirty() { eventsDirty_ = true; }
  Ticks nextEventTime();

  // ---- memory ----
  uint8_t* ramPtr(uint32_t pa) const {
    uint32_t off;
    if (pa < 0x10000000u) off = pa;
    else if (pa - 0x20000000u < 0x30000000u) off = pa - 0x10000000u;
    else return nullptr;
    return ram_ + (off & ramMask_);
  }
  uint8_t* ram() const { return ram_; }
  uint32_t ramBytes() const { return ramMask_ + 1; }
  bool busRead(uint32_t pa, unsigned size, uint32_t& v);
  bool busWrite(uint32_t pa, unsigned size, uint32_t v);
  bool dmaRead(uint32_t pa, void* buf, uint32_t len) override;
  bool dmaWrite(uint32_t pa, const void* buf, uint32_t len) override;
  // Debug access through a thread's translation, without side effects.
  bool readVirt(const Cpu& c, uint32_t va, void* buf, size_t n);
  bool writeVirt(const Cpu& c, uint32_t va, const void* buf, size_t n);
  bool virtToPhys(const Cpu& c, uint32_t va, uint32_t& pa);
  Device* deviceAt(uint32_t pa, uint32_t& off) const;

  // ---- decoded code ----
  bool isCodePage(const uint8_t* host) const {
    DecodedPage* p = pages_[size_t(host - ram_) >> 12];
    return p && p->active;
  }
  void codeWrite(uint8_t* host, unsigned n);
  DecodedPage* decodedPage(uint8_t* host);
  static DecodedPage* pageOf(const Insn* insns) { return reinterpret_cast<DecodedPage*>(const_cast<Insn*>(insns)); }
  void activatePage(DecodedPage* pg);
  void resetPage(DecodedPage* pg);
  void invalidateAllCode();
  void analyzeLoop(DecodedPage* pg, unsigned idx, Insn& insn);
  DecodedPage firmwarePage;
  static constexpr uint32_t kFirmwareEntry = 0x9FC00500;

  // ---- LL/SC ----
  void linkChanged();
  void breakLinks(const uint8_t* p, unsigned n);

  // ---- interrupts ----
  uint32_t swIrq = 0;  // Cause IP1..IP0, one storage for both threads
  bool l2out[2] = {};
  uint32_t swRoute(unsigned thread) const;
  void setSwIrq(uint32_t bits);

  // ---- BMIPS CP0 register 22 (select 3 lives in each thread) ----
  uint32_t bmips[8] = {};
  uint32_t readBmips(const Cpu& c, unsigned sel) const;
  void writeBmips(Cpu& c, unsigned sel, uint32_t v);

  // ---- firmware and user mode ----
  void firmwareCall(Cpu& c);
  const Insn* userSyscall(Cpu& c, const Insn* d);
  bool userTranslate(uint32_t va, Access acc, uint32_t& pa);
  int userExitStatus() const { return exitStatus_; }

  // ---- hooks and diagnostics ----
  void onException(Cpu& c, Exc code, uint32_t pc, bool bd);
  void fatal(const std::string& why);  // dump and end the run as a fault
  bool tracing(unsigned cat) const { return (cfg.trace & cat) != 0; }
  void trace(unsigned cat, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  // Both threads: registers, CP0, TLB, backtrace and last branches.  The
  // thread `faulting` (if any) is shown at `pc` rather than its saved pc.
  std::string dumpState(int faulting = -1, uint32_t pc = 0);
  std::string backtrace(const Cpu& c, uint32_t pc);
  std::string dumpLog();              // the kernel log buffer, found by its symbols
  std::string describe(uint32_t addr) const;  // symbol+offset

  // ---- BoardControl ----
  void boardRestart() override;
  void boardPowerOff() override;
  void boardPowerRequest(const char* what) override;

  // ---- devices ----
  L2Intc l2;
  std::unique_ptr<Uart16550> uart[3];
  std::unique_ptr<SysCtrl> sysCtrl;
  std::unique_ptr<AonCtrl> aon;
  std::unique_ptr<WakeCtrl> wakeCtrl;
  std::unique_ptr<WakeTimer> wakeTimer;
  std::unique_ptr<UpgMisc> upgMisc;
  std::unique_ptr<CoreRegs> coreRegs;
  std::vector<std::unique_ptr<StorageBlock>> storage;
  std::unique_ptr<TestDevice> testDev;
  // The test device watches instruction addresses: words are decoded with
  // a hook that asks it first.
  bool pcHooks = false;
  Cpu* runningCpu() const { return running_; }
  void addDevice(Device* d);
  const std::vector<Device*>& devices() const { return devices_; }

  // Breakpoints (the debugger's): words at these addresses decode as stops.
  std::vector<uint32_t> breakpoints;
  bool bpActive = false;
  uint32_t bpIgnore = ~0u;  // the breakpoint being stepped over
  int stopThread = -1;      // the thread that hit a breakpoint
  bool isBreakpoint(uint32_t pc) const;
  void breakHit(Cpu& c);
  void stepThread(Cpu& c);  // one instruction (a branch with its delay slot) of thread c

 private:
  void processEvents();
  void runSlice(Cpu& c, int64_t n);
  uint64_t rng();
  void pollHost();
  bool allStopped() const;
  void timeJump(Ticks t);
  void throttle(Ticks t);
  static void l2Hook(void* cookie, bool a, bool b);
  static void devEvents(void* cookie);
  static void devTrace(void* cookie, const char* text);
  bool loadElfSegments(const std::vector<uint8_t>& elf, bool user, uint32_t& entry, uint32_t& top, std::string& err);

  struct UartOut : UartBackend {
    Machine* m = nullptr;
    unsigned idx = 0;
    void txByte(uint8_t b) override {
      if (m->io_) m->io_->consoleOut(idx, b);
    }
  };
  UartOut uartOut_[3];
  HostIo* io_ = nullptr;
  uint8_t* ram_ = nullptr;
  size_t ramAlloc_ = 0;
  uint32_t ramMask_ = 0;
  std::vector<DecodedPage*> pages_;  // per RAM page
  std::vector<Device*> devices_;
  std::vector<std::vector<Device*>> devPages_;  // per 4 KiB page of 0x10000000..0x1FFFFFFF

  Ticks now_ = 0;
  Cpu* running_ = nullptr;
  int64_t sliceStartIcount_ = 0;
  unsigned sliceDiv_ = 1;
  bool eventsDirty_ = true;
  Ticks nextEvent_ = 0;
  uint64_t rngState_;
  unsigned turn_ = 0;
  uint64_t pollCounter_ = 0;

  ExitReason exit_ = ExitReason::None;
  int exitStatus_ = 0;
  std::string exitMsg_, faultReport_;
  bool stopRequested_ = false;
  bool realtime_ = false;
  volatile int dumpRequested_ = 0;
  bool wallStarted_ = false;
  double wallStart_ = 0;
  uint64_t progress_ = 0, lastProgress_ = ~0ull;
  Ticks lastProgressTime_ = 0;

  // user mode
  std::vector<uint32_t> upages_;  // virtual page -> RAM page + 1 (0: unmapped)
  uint32_t uNextFree_ = 0;        // bump allocator over RAM pages
  uint32_t brk_ = 0, brkLimit_ = 0;
  bool umap(uint32_t vpage);

  friend struct Cpu;
};

}  // namespace boardsim
