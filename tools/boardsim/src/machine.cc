/*
 * Models the board. The constructor reserves RAM, sets up both CPU threads, builds the firmware
 * entry page and registers the memory-mapped devices. Loaders place a kernel or user ELF image,
 * and step/run advance virtual time by running one thread slice at a time up to the next device,
 * timer or host-input event. Memory access paths for devices, the debugger and firmware calls keep
 * decoded-code pages and LL links in step with writes. Firmware calls and a few user-mode system
 * calls are emulated here. Faults, watchdog stalls, limits and board requests all end the run
 * through requestExit, where only the first reason counts.
 */
#include "machine.h"

#include <sys/mman.h>
#include <time.h>

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace boardsim {

const char* exitName(ExitReason r) {
  switch (r) {
    case ExitReason::None: return "none";
    case ExitReason::PowerOff: return "poweroff";
    case ExitReason::Restart: return "restart";
    case ExitReason::FirmwareExit: return "firmware-exit";
    case ExitReason::Stopped: return "stopped";
    case ExitReason::Watchdog: return "watchdog";
    case ExitReason::Limit: return "limit";
    case ExitReason::Fault: return "fault";
    case ExitReason::Quit: return "quit";
    case ExitReason::UserExit: return "user-exit";
    case ExitReason::Error: return "error";
  }
  return "?";
}

// Maps each exit reason to a process status; Quit gives 16, for example. A user exit passes on the
// low byte of the program's status, and None and Error both give 2.
int exitCode(ExitReason r, int status) {
  switch (r) {
    case ExitReason::PowerOff: return 0;
    case ExitReason::Restart: return 10;
    case ExitReason::FirmwareExit: return 11;
    case ExitReason::Stopped: return 12;
    case ExitReason::Watchdog: return 13;
    case ExitReason::Limit: return 14;
    case ExitReason::Fault: return 15;
    case ExitReason::Quit: return 16;
    case ExitReason::UserExit: return status & 0xFF;
    case ExitReason::Error:
    case ExitReason::None: return 2;
  }
  return 2;
}

namespace {
// printf into a std::string; output longer than 511 characters is cut.
std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, f);
  vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}
inline uint32_t ld32(const uint8_t* p) { uint32_t v; memcpy(&v, p, 4); return v; }
constexpr uint32_t kCfeConsoleHandle = 1;
constexpr int64_t kCfeErrNotFound = -1;     // our firmware's status for a missing variable or handle
constexpr int64_t kCfeErrUnsupported = -2;  // and for a function it does not offer
// User stack window: pages in it are mapped on first use even after loading.
constexpr uint32_t kUserStackTop = 0x7FFF0000u, kUserStackLow = 0x7F000000u;
}  // namespace

// ------------------------------------------------------------ set-up

Machine::Machine(const Config& c) : cfg(c), r2User(!c.strict), realtime_(c.realtime) {
  uint32_t mb = cfg.ramMB;
  // The RAM size must be a power of two from 32 to 1024 MiB, and any other value falls back to
  // 256: 100 becomes 256, while 512 stays. The power of two lets ramMask_ = size - 1 wrap
  // addresses.
  if (mb < 32 || mb > 1024 || (mb & (mb - 1))) mb = 256;
  ramAlloc_ = size_t(mb) << 20;
  // An anonymous private mapping starts zeroed. With MAP_NORESERVE, host memory is taken only for
  // pages that are touched.
  void* p = mmap(nullptr, ramAlloc_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) {
    fprintf(stderr, "boardsim: cannot reserve %u MiB of RAM\n", mb);
    abort();
  }
  ram_ = static_cast<uint8_t*>(p);
  ramMask_ = uint32_t(ramAlloc_ - 1);
  // One DecodedPage pointer per 4 KiB page of RAM, created on demand by decodedPage.
  pages_.assign(ramAlloc_ >> 12, nullptr);
  // The seed decides the rng sequence, so the random slice lengths in step repeat for a given
  // seed.
  rngState_ = cfg.seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull;
  cpu[0].init(this, 0);
  cpu[1].init(this, 1);
  // Each word of the firmware page raises a fetch bus error, except the one at kFirmwareEntry's
  // offset, which runs firmwareCall. The extra slot after the last word holds the page-end marker.
  for (auto& i : firmwarePage.insn) i = {kBusErrorFetch, 0, 0, 0, 0, 0};
  firmwarePage.insn[(kFirmwareEntry & 0xFFF) >> 2] = {kFirmwareCall, 0, 0, 0, 0, 0};
  firmwarePage.insn[kPageInsns] = {kPageEnd, 0, 0, 0, 0, 0};
  firmwarePage.active = true;

  // One device list per 4 KiB page of physical 0x10000000-0x1FFFFFFF: 256 MiB / 4 KiB = 0x10000
  // lists.
  devPages_.resize(0x10000);
  l2.setOutputHook(l2Hook, this);
  for (unsigned i = 0; i < 3; ++i) {
    static const char* const names[3] = {"uart0", "uart1", "uart2"};
    uart[i] = std::make_unique<Uart16550>(names[i], 0x10406800 + 0x40 * i, 62 + i, i == 0);
    uart[i]->setPaced(cfg.uartPaced);
    uartOut_[i].m = this;
    uartOut_[i].idx = i;
    uart[i]->setBackend(&uartOut_[i]);
    addDevice(uart[i].get());
  }
  addDevice(&l2.bankA());
  addDevice(&l2.bankB());
  sysCtrl = std::make_unique<SysCtrl>(cfg.chipId, cfg.productOption, this);
  addDevice(sysCtrl.get());
  aon = std::make_unique<AonCtrl>(this);
  addDevice(aon.get());
  wakeCtrl = std::make_unique<WakeCtrl>();
  addDevice(wakeCtrl.get());
  wakeTimer = std::make_unique<WakeTimer>(wakeCtrl.get());
  addDevice(wakeTimer.get());
  upgMisc = std::make_unique<UpgMisc>();
  addDevice(upgMisc.get());
  coreRegs = std::make_unique<CoreRegs>(cfg.cbr & 0x7FFC0000u);
  addDevice(coreRegs.get());
  // Creates a StorageBlock over the range, registers it, and returns it so reset values can be
  // forced.
  auto store = [&](const char* name, uint32_t base, uint32_t size) {
    storage.push_back(std::make_unique<StorageBlock>(name, base, size));
    addDevice(storage.back().get());
    return storage.back().get();
  };
  StorageBlock* memc = store("memc", 0x103B0000, 0x10000);
  memc->force(0x2028, 0x2, 0);  // DRAM not powered down
  memc->force(0x6010, 0x1, 1);  // memory controller ready
  StorageBlock* clk = store("clkgen", 0x10420000, 0x1000);
  clk->force(0x114, 1, 1);  // the two clock-generator status bits that are polled
  clk->force(0x14C, 1, 1);
  store("intc-misc", 0x10411000, 0x100);
  store("ebi", 0x10410800, 0x200);
  store("usb-ctrl", 0x10480200, 0x100);
  if (cfg.testDevice) {
    testDev = std::make_unique<TestDevice>(*this);
    addDevice(testDev.get());
  }

  for (Cpu& k : cpu) k.recomputeTimer();
}

// Frees each decoded page and the RAM mapping.
Machine::~Machine() {
  for (DecodedPage* p : pages_) delete p;
  if (ram_) munmap(ram_, ramAlloc_);
}

// Gives the device the clock rate, the level-2 interrupt controller, this machine as memory, and
// the event and trace callbacks with this as cookie. The device is then listed under every 4 KiB
// page it overlaps inside 0x10000000-0x1FFFFFFF. memc at 0x103B0000 with size 0x10000 lands in
// lists 0x3B0 to 0x3BF. Pages outside that window cannot be reached through deviceAt. The loop
// runs in 64 bits so base + size cannot wrap.
void Machine::addDevice(Device* d) {
  DeviceContext ctx;
  ctx.hz = cfg.clockHz;
  ctx.irq = &l2;
  ctx.mem = this;
  ctx.eventsChanged = devEvents;
  ctx.cookie = this;
  ctx.trace = devTrace;
  ctx.traceCookie = this;
  d->attach(ctx);
  devices_.push_back(d);
  for (uint64_t a = d->base() & ~0xFFFull; a < uint64_t(d->base()) + d->size(); a += 0x1000) {
    if (a < 0x10000000u || a >= 0x20000000u) continue;
    devPages_[(a - 0x10000000u) >> 12].push_back(d);
  }
}

// Records both level-2 outputs and ends the running slice, so the CPU sees the new interrupt
// levels before it executes further.
void Machine::l2Hook(void* cookie, bool a, bool b) {
  Machine* m = static_cast<Machine*>(cookie);
  if (m->tracing(TR_IRQ)) m->trace(TR_IRQ, "level-2 outputs: bank A %d, bank B %d", a, b);
  m->l2out[0] = a;
  m->l2out[1] = b;
  if (m->running_) m->running_->endSlice();
}

// Only marks the cached next event time stale; nextEventTime recomputes it when next asked.
void Machine::devEvents(void* cookie) { static_cast<Machine*>(cookie)->eventsDirty_ = true; }

void Machine::devTrace(void* cookie, const char* text) {
  static_cast<Machine*>(cookie)->trace(TR_DEV, "%s", text);
}

// Prints only categories enabled in cfg.trace, each prefixed with the virtual time. Messages are
// cut at 1023 characters.
void Machine::trace(unsigned cat, const char* f, ...) {
  if (!(cfg.trace & cat)) return;
  FILE* out = cfg.traceFile ? cfg.traceFile : stderr;
  char buf[1024];
  va_list ap;
  va_start(ap, f);
  vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  fprintf(out, "trace %" PRIu64 ": %s\n", uint64_t(now()), buf);
}

// ------------------------------------------------------------ loading

bool Machine::loadElfSegments(const std::vector<uint8_t>& elf, bool user, uint32_t& entry, uint32_t& top,
                              std::string& err) {
  // Copies each loadable segment byte by byte, and bytes past filesz are written as zero. User
  // images go through userTranslate, which maps pages on demand while userModeRun is still false.
  // Kernel images must lie in 0x80000000-0x9FFFFFFF and map to physical va - 0x80000000, within
  // RAM and below 256 MiB. top is the highest segment end. A failure part way leaves earlier bytes
  // written.
  ElfImage img;
  if (!img.parse(elf, err)) return false;
  entry = img.entry;
  top = 0;
  for (const auto& s : img.loads) {
    top = std::max(top, s.vaddr + s.memsz);
    for (uint32_t o = 0; o < s.memsz; ++o) {
      uint32_t va = s.vaddr + o;
      uint8_t* h;
      if (user) {
        uint32_t pa;
        if (!userTranslate(va, Access::Store, pa)) {
          err = fmt("segment at %08x does not fit in the user address space", s.vaddr);
          return false;
        }
        h = ramPtr(pa);
      } else {
        if (va < 0x80000000u || va >= 0xA0000000u) {
          err = fmt("segment at %08x is not in the kernel segment 0x80000000-0x9fffffff", s.vaddr);
          return false;
        }
        uint32_t pa = va - 0x80000000u;
        if (pa >= ramBytes() || pa >= 0x10000000u) {
          err = fmt("segment at %08x does not fit in %u MiB of RAM", s.vaddr, ramBytes() >> 20);
          return false;
        }
        h = ramPtr(pa);
      }
      *h = o < s.filesz ? elf[s.offset + o] : 0;
    }
  }
  syms.load(elf);
  return true;
}

static bool readFile(const std::string& path, std::vector<uint8_t>& out, std::string& err) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    err = "cannot open " + path;
    return false;
  }
  out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

bool Machine::loadKernel(const std::string& path, std::string& err) {
  std::vector<uint8_t> elf;
  if (!readFile(path, elf, err)) return false;
  if (!loadKernelImage(elf, err)) {
    err = path + ": " + err;
    return false;
  }
  return true;
}

bool Machine::loadKernelImage(const std::vector<uint8_t>& elf, std::string& err) {
  uint32_t entry, top;
  if (!loadElfSegments(elf, false, entry, top, err)) return false;
  // The firmware's hand-off: thread 0 at the entry point in kernel mode
  // with CU0 and BEV, a0 = handle, a2 = firmware entry, a3 = seal.
  Cpu& c = cpu[0];
  c.pc = entry;
  c.status = ST_CU0 | ST_BEV;
  c.updateMode();
  c.r[4] = 0x00000001;  // firmware handle
  c.r[5] = 0;
  c.r[6] = kFirmwareEntry;
  c.r[7] = 0x43464531;  // seal
  // The stack sits 64 bytes below the top of RAM as seen in kseg0, and at most 256 MiB is counted.
  // 256 MiB gives 0x8FFFFFC0, and 32 MiB gives 0x81FFFFC0.
  c.r[29] = 0x80000000u + std::min<uint32_t>(ramBytes(), 0x10000000u) - 64;  // a firmware stack
  return true;
}

bool Machine::loadUser(const std::string& path, std::string& err) {
  std::vector<uint8_t> elf;
  if (!readFile(path, elf, err)) return false;
  if (!loadUserImage(elf, err)) {
    err = path + ": " + err;
    return false;
  }
  return true;
}

// Hands out RAM pages in order from page 0, and never frees them. An entry holds the page number +
// 1, so 0 means unmapped; the first call stores 1 for RAM page 0. The page is zeroed because RAM
// may still hold earlier data.
bool Machine::umap(uint32_t vpage) {
  uint32_t limit = std::min<uint32_t>(ramBytes(), 0x10000000u) >> 12;
  if (uNextFree_ >= limit) return false;
  upages_[vpage] = ++uNextFree_;  // RAM page uNextFree_-1, stored +1
  memset(ram_ + (size_t(uNextFree_ - 1) << 12), 0, 4096);
  return true;
}

// The access kind is ignored. Pages at or above 0x80000000 (past upages_) always fail. An unmapped
// page is created during loading anywhere, and afterwards only inside the stack window; everywhere
// else translation fails.
bool Machine::userTranslate(uint32_t va, Access acc, uint32_t& pa) {
  (void)acc;
  uint32_t vp = va >> 12;
  if (vp >= upages_.size()) return false;
  if (!upages_[vp]) {
    bool grow = (va >= kUserStackLow && va < kUserStackTop) || !userModeRun;  // loading maps on demand
    if (!grow || !umap(vp)) return false;
  }
  pa = ((upages_[vp] - 1) << 12) | (va & 0xFFF);
  return true;
}

bool Machine::loadUserImage(const std::vector<uint8_t>& elf, std::string& err) {
  upages_.assign(0x80000, 0);
  uint32_t entry, top;
  if (!loadElfSegments(elf, true, entry, top, err)) return false;
  userModeRun = true;
  // brk starts at the image end rounded up to a page (top 0x00412345 gives 0x00413000) and may
  // grow by up to 256 MiB.
  brk_ = (top + 0xFFF) & ~0xFFFu;
  brkLimit_ = brk_ + 0x10000000u;
  Cpu& c = cpu[0];
  // Initial stack: argc = 1, argv = {"prog", NULL}, envp = {NULL}, auxv = {0, 0}.
  uint32_t sp = kUserStackTop - 0x100;
  // sp is 0x7FFEFF00 and the string sits at 0x7FFEFFC0. Both lie in the stack window, so they
  // still map after userModeRun is set. Word layout: argc, argv[0], argv[1], envp[0], then the two
  // auxv words.
  uint32_t str = kUserStackTop - 0x40;
  const char name[] = "prog";
  uint32_t words[6] = {1, str, 0, 0, 0, 0};
  uint32_t pa;
  for (unsigned i = 0; i < sizeof name; ++i) {
    userTranslate(str + i, Access::Store, pa);
    *ramPtr(pa) = uint8_t(name[i]);
  }
  for (unsigned i = 0; i < 6; ++i) {
    userTranslate(sp + 4 * i, Access::Store, pa);
    memcpy(ramPtr(pa), &words[i], 4);
  }
  c.pc = entry;
  c.r[29] = sp;
  c.status = ST_UM;
  c.updateMode();
  return true;
}

// ------------------------------------------------------------ running

uint64_t Machine::rng() {
  // splitmix64
  uint64_t z = (rngState_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The first reason wins, and later calls change nothing. Ending the running slice makes the CPU
// loop return promptly.
void Machine::requestExit(ExitReason r, int status, const std::string& msg) {
  if (exit_ != ExitReason::None) return;
  exit_ = r;
  exitStatus_ = status;
  exitMsg_ = msg;
  if (running_) running_->endSlice();
}

// Keeps the reason and a state dump in faultReport_ before ending the run as a Fault.
void Machine::fatal(const std::string& why) {
  if (exit_ != ExitReason::None) return;
  faultReport_ = why + "\n" + dumpState();
  requestExit(ExitReason::Fault, 0, why);
}

// Bits 28-30 of bmips[5] set the divider. When their low bit is set, the divider is 2^(f >> 1),
// and otherwise 1. Examples: f = 5 gives 4, f = 3 gives 2, f = 4 gives 1.
unsigned Machine::cpuDiv() const {
  uint32_t f = (bmips[5] >> 28) & 7;
  return (f & 1) ? 1u << (f >> 1) : 1;
}

// Returns the cached earliest event among devices, the timers of threads not in reset, and host
// input. It is recomputed only when eventsDirty_ is set, and it is kNever if nothing is scheduled.
Ticks Machine::nextEventTime() {
  if (!eventsDirty_) return nextEvent_;
  Ticks t = kNever;
  for (Device* d : devices_) t = std::min(t, d->nextEvent());
  for (const Cpu& c : cpu)
    if (c.state != Cpu::State::Reset) t = std::min(t, c.timerEvent);
  if (io_) t = std::min(t, io_->nextInputEvent());
  nextEvent_ = t;
  eventsDirty_ = false;
  return t;
}

// Advances each device whose event is due and marks due timers pending. Each due timer is re-armed
// in steps of 0x200000000 ticks until it lies in the future. The cache is then marked stale
// because devices may have rescheduled.
void Machine::processEvents() {
  Ticks t = now_;
  if (nextEventTime() > t) return;
  for (Device* d : devices_)
    if (d->nextEvent() <= t) d->advance(t);
  for (Cpu& c : cpu) {
    if (c.timerEvent <= t) {
      if (!c.timerPending && tracing(TR_IRQ)) trace(TR_IRQ, "cpu%u: Count reached Compare (%08x)", c.id, c.compare);
      c.timerPending = true;
      while (c.timerEvent <= t) c.timerEvent += 0x200000000ull;
    }
  }
  if (io_ && io_->nextInputEvent() <= t) io_->poll(*this);
  eventsDirty_ = true;
}

// True only when no thread runs and no waiting thread could be woken: neither one that hardware
// can wake nor one with an interrupt already pending. Threads in reset do not count.
bool Machine::allStopped() const {
  // A thread waiting with only its software-interrupt lines enabled (a
  // parked second thread) can be woken only by a thread that runs.
  for (const Cpu& c : cpu) {
    if (c.state == Cpu::State::Running) return false;
    if (c.state != Cpu::State::Waiting || !c.wakeable()) continue;
    if (c.wakeableByHardware() || c.interruptPending()) return false;
  }
  return true;
}

// Runs thread c for at most n instructions and converts the count into ticks with the divider read
// at the start of the slice: 1000 instructions at divider 4 add 4000 ticks. pollCounter_ counts
// instructions toward the next host poll.
void Machine::runSlice(Cpu& c, int64_t n) {
  running_ = &c;
  sliceStartIcount_ = c.icount;
  sliceDiv_ = cpuDiv();
  c.icountLimit = c.icount + n;
  c.run();
  now_ += Ticks(c.icount - sliceStartIcount_) * sliceDiv_;
  pollCounter_ += uint64_t(c.icount - sliceStartIcount_);
  running_ = nullptr;
}

static double wallSeconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

// Sleep until the wall clock reaches virtual time t (realtime runs only).
void Machine::throttle(Ticks t) {
  if (!realtime_) return;
  if (!wallStarted_) {
    // Anchors the wall clock so that the current virtual time matches the moment pacing starts.
    wallStart_ = wallSeconds() - double(now_) / double(cfg.clockHz);
    wallStarted_ = true;
  }
  for (;;) {
    double ahead = double(t) / double(cfg.clockHz) - (wallSeconds() - wallStart_);
    if (ahead <= 0) return;
    // Sleeps at most 20 ms at a time so host input is polled often and an exit request is noticed.
    double wait = std::min(ahead, 0.02);
    timespec ts{time_t(wait), long((wait - double(time_t(wait))) * 1e9)};
    nanosleep(&ts, nullptr);
    if (io_) io_->poll(*this);
    if (exit_ != ExitReason::None) return;
    Ticks ev = nextEventTime();
    if (ev < t) t = std::max(now_, ev);  // input arrived: wake up earlier
  }
}

// Skips idle time to t, or to an earlier event if one is due sooner. Time never moves backward.
void Machine::timeJump(Ticks t) {
  if (t <= now_) return;
  throttle(t);
  Ticks ev = nextEventTime();
  if (ev < t) t = std::max(now_, ev);
  if (tracing(TR_TIME)) trace(TR_TIME, "idle: time advances by %" PRIu64 " ticks", uint64_t(t - now_));
  now_ = t;
}

// Called about every 2^20 instructions from step and whenever the machine is idle. It reads host
// input, paces to wall time, and prints a state dump if one was requested.
void Machine::pollHost() {
  pollCounter_ = 0;
  if (io_) io_->poll(*this);
  throttle(now_);
  if (dumpRequested_) {
    dumpRequested_ = 0;
    fprintf(stderr, "%s", dumpState().c_str());
  }
}

// Makes one scheduling decision. It processes due events, wakes waiting threads that have a
// pending interrupt, checks the watchdog, and then either runs one slice of a thread or jumps idle
// time forward. cap limits the slice when it is above 0.
void Machine::step(int64_t cap) {
  processEvents();
  for (Cpu& c : cpu) {
    if (c.state == Cpu::State::Waiting && c.interruptPending()) {
      c.state = Cpu::State::Running;
      if (tracing(TR_IRQ)) trace(TR_IRQ, "cpu%u: leaves WAIT", c.id);
    }
  }
  // Watchdog: no console traffic for too long.
  uint64_t prog = progress_;
  // progress_ counts other progress, such as firmware console writes through noteProgress.
  for (auto& u : uart) prog += u->bytesRead() + u->bytesWritten();
  if (prog != lastProgress_) {
    lastProgress_ = prog;
    lastProgressTime_ = now_;
  } else if (cfg.watchdogSec > 0 && now_ - lastProgressTime_ > Ticks(cfg.watchdogSec * double(cfg.clockHz))) {
    faultReport_ = fmt("no progress for %g virtual seconds\n", cfg.watchdogSec) + dumpState();
    requestExit(ExitReason::Watchdog, 0, fmt("no progress for %g virtual seconds", cfg.watchdogSec));
    return;
  }

  Cpu* runnable[2];
  unsigned n = 0;
  for (Cpu& c : cpu)
    if (c.state == Cpu::State::Running) runnable[n++] = &c;
  if (n == 0) {
    if (allStopped()) {
      requestExit(ExitReason::Stopped, 0, "every thread waits with interrupts disabled or is held in reset");
      return;
    }
    // Collect host input first: it may be due now rather than after the jump.
    pollHost();
    if (exit_ != ExitReason::None) return;
    Ticks t = nextEventTime();
    if (t <= now_) return;
    if (t == kNever) {
      requestExit(ExitReason::Stopped, 0, "no event can wake the waiting threads");
      return;
    }
    if (cfg.watchdogSec > 0) {
      // The jump is capped at one tick past the watchdog deadline, so the watchdog fires at its
      // virtual time rather than after a long idle jump.
      Ticks deadline = lastProgressTime_ + Ticks(cfg.watchdogSec * double(cfg.clockHz)) + 1;
      t = std::min(t, deadline);
    }
    timeJump(t);
    return;
  }
  Cpu* c = runnable[0];
  // A single runnable thread gets up to 2^20 instructions.
  int64_t budget = 1 << 20;
  if (n == 2) {
    c = runnable[turn_];
    turn_ ^= 1;
    unsigned q = std::max(1u, cfg.quantum);
    // With two runnable threads they take turns, and each slice has a random length from 1 to 2q -
    // 1; q = 100 gives 1 to 199.
    budget = 1 + int64_t(rng() % (2 * q - 1));
  }
  Ticks ev = nextEventTime();
  unsigned div = cpuDiv();
  if (ev != kNever) {
    Ticks gap = ev > now_ ? ev - now_ : 0;
    // The slice stops at the next event: the tick gap is divided by the divider, rounded up, with
    // a floor of 1. A gap of 10 ticks at divider 4 allows 3 instructions.
    budget = std::min<int64_t>(budget, std::max<int64_t>(1, int64_t((gap + div - 1) / div)));
  }
  if (cfg.maxInsns) {
    uint64_t total = totalInsns();
    if (total >= cfg.maxInsns) {
      faultReport_ = dumpState();
      requestExit(ExitReason::Limit, 0, fmt("instruction limit %" PRIu64 " reached", cfg.maxInsns));
      return;
    }
    // The slice never crosses the instruction limit, so the limit is hit exactly.
    budget = std::min<int64_t>(budget, int64_t(cfg.maxInsns - total));
  }
  if (cap > 0) budget = std::min(budget, cap);
  runSlice(*c, budget);
  if (pollCounter_ >= (1u << 20)) pollHost();
}

// Runs until an exit reason is set or a breakpoint or debugger stop is requested.
ExitReason Machine::run() {
  while (exit_ == ExitReason::None && !stopRequested_) step();
  return exit_;
}

ExitReason Machine::runFor(uint64_t insns) {
  uint64_t end = totalInsns() + insns;
  while (exit_ == ExitReason::None && !stopRequested_ && totalInsns() < end) step(int64_t(end - totalInsns()));
  return exit_;
}

// ------------------------------------------------------------ bus

Device* Machine::deviceAt(uint32_t pa, uint32_t& off) const {
  // The unsigned subtraction makes one compare accept only 0x10000000-0x1FFFFFFF. The first listed
  // device whose range covers pa wins, and off is pa's offset into it.
  if (pa - 0x10000000u >= 0x10000000u) return nullptr;
  for (Device* d : devPages_[(pa - 0x10000000u) >> 12]) {
    if (pa - d->base() < d->size()) {
      off = pa - d->base();
      return d;
    }
  }
  return nullptr;
}

bool Machine::busRead(uint32_t pa, unsigned size, uint32_t& v) {
  uint32_t off;
  Device* d = deviceAt(pa, off);
  // Any device access may reschedule device events, so the cache is marked stale, even on a bus
  // error.
  eventsDirty_ = true;
  if (!d) {
    trace(TR_DEV | TR_EXC, "bus error: read of %u bytes at physical %08x", size, pa);
    if (cfg.busErrorLog) fprintf(stderr, "boardsim: bus error: read at physical %08x (logged)\n", pa);
    return false;
  }
  v = d->read(off, size, now());
  if (tracing(TR_DEV)) trace(TR_DEV, "%s+%03x read%u -> %08x", d->name(), off, size * 8, v);
  return true;
}

bool Machine::busWrite(uint32_t pa, unsigned size, uint32_t v) {
  uint32_t off;
  Device* d = deviceAt(pa, off);
  eventsDirty_ = true;
  if (!d) {
    trace(TR_DEV | TR_EXC, "bus error: write of %u bytes at physical %08x", size, pa);
    if (cfg.busErrorLog) fprintf(stderr, "boardsim: bus error: write at physical %08x (logged)\n", pa);
    return false;
  }
  if (tracing(TR_DEV)) trace(TR_DEV, "%s+%03x write%u <- %08x", d->name(), off, size * 8, v);
  d->write(off, v, size, now());
  return true;
}

// Works in 4 KiB chunks so ramPtr checks every page. It fails at the first page outside RAM,
// leaving the earlier bytes copied.
bool Machine::dmaRead(uint32_t pa, void* buf, uint32_t len) {
  uint8_t* out = static_cast<uint8_t*>(buf);
  while (len) {
    uint8_t* h = ramPtr(pa);
    if (!h) return false;
    uint32_t n = std::min<uint32_t>(len, 0x1000 - (pa & 0xFFF));
    memcpy(out, h, n);
    out += n;
    pa += n;
    len -= n;
  }
  return true;
}

bool Machine::dmaWrite(uint32_t pa, const void* buf, uint32_t len) {
  const uint8_t* in = static_cast<const uint8_t*>(buf);
  while (len) {
    uint8_t* h = ramPtr(pa);
    if (!h) return false;
    uint32_t n = std::min<uint32_t>(len, 0x1000 - (pa & 0xFFF));
    // Before the copy, decoded words on code pages are invalidated and any LL link on the bytes is
    // broken.
    if (isCodePage(h - (pa & 0xFFF))) codeWrite(h, n);
    breakLinks(h, n);
    memcpy(h, in, n);
    in += n;
    pa += n;
    len -= n;
  }
  return true;
}

// Uses the thread's own translation as a load.
bool Machine::virtToPhys(const Cpu& c, uint32_t va, uint32_t& pa) {
  return const_cast<Cpu&>(c).translate(va, Access::Load, pa, false, 0, false);
}

// Translates each byte on its own, so a buffer may cross pages with different mappings. Only RAM
// is reachable, and the first untranslatable or non-RAM byte fails the call.
bool Machine::readVirt(const Cpu& c, uint32_t va, void* buf, size_t n) {
  uint8_t* out = static_cast<uint8_t*>(buf);
  for (size_t i = 0; i < n; ++i) {
    uint32_t pa;
    if (!virtToPhys(c, va + uint32_t(i), pa)) return false;
    uint8_t* h = ramPtr(pa);
    if (!h) return false;
    out[i] = *h;
  }
  return true;
}

bool Machine::writeVirt(const Cpu& c, uint32_t va, const void* buf, size_t n) {
  const uint8_t* in = static_cast<const uint8_t*>(buf);
  for (size_t i = 0; i < n; ++i) {
    uint32_t pa;
    if (!virtToPhys(c, va + uint32_t(i), pa)) return false;
    uint8_t* h = ramPtr(pa);
    if (!h) return false;
    // Same decoded-code and LL upkeep as dmaWrite, per byte.
    if (isCodePage(h - (pa & 0xFFF))) codeWrite(h, 1);
    breakLinks(h, 1);
    *h = in[i];
  }
  return true;
}

// ------------------------------------------------------------ decoded code

void Machine::resetPage(DecodedPage* pg) {
  for (unsigned i = 0; i < kPageInsns; ++i) pg->insn[i] = {kDecodeStub, 0, 0, 0, 0, 0};
  pg->insn[kPageInsns] = {kPageEnd, 0, 0, 0, 0, 0};
  pg->active = false;
  pg->writeHits = 0;
}

// Creates the page's record on first use, with every word reset.
DecodedPage* Machine::decodedPage(uint8_t* host) {
  size_t idx = size_t(host - ram_) >> 12;
  DecodedPage*& p = pages_[idx];
  if (!p) {
    p = new DecodedPage;
    p->host = ram_ + (idx << 12);
    p->storagePage = uint32_t(idx);
    resetPage(p);
  }
  return p;
}

void Machine::activatePage(DecodedPage* pg) {
  pg->active = true;
  pg->writeHits = 0;
  // Stores to the page must now take the slow path, which keeps the
  // decoded words in step with memory.
  for (Cpu& c : cpu) {
    for (SoftEntry& e : c.wtlb) {
      if (e.tag == ~0ull) continue;
      uintptr_t page = e.adj + (e.tag & 0xFFFFF000u);
      // A tag of ~0 marks an empty entry. Any write entry of either thread that maps onto this
      // page is emptied.
      if (page == reinterpret_cast<uintptr_t>(pg->host)) e.tag = ~0ull;
    }
  }
}

void Machine::codeWrite(uint8_t* host, unsigned n) {
  size_t off = size_t(host - ram_);
  DecodedPage* pg = pages_[off >> 12];
  if (!pg || !pg->active) return;
  // Example: a 4-byte write at page offset 0x10 gives first = last = 4. Words 3 to 13 are then
  // reset.
  unsigned first = unsigned(off & 0xFFF) >> 2, last = unsigned((off & 0xFFF) + n - 1) >> 2;
  // Also the branches whose fast-forwarded loop body may contain the word
  // (a loop branch sits at most 8 words after its body's first word and
  // one before its delay slot).
  unsigned lo = first ? first - 1 : 0, hi = std::min(last + 9, kPageInsns - 1);
  for (unsigned i = lo; i <= hi; ++i) pg->insn[i].fn = kDecodeStub;
  // A page that is written far more than it is run has become data again.
  if (++pg->writeHits > 4096) resetPage(pg);
}

void Machine::invalidateAllCode() {
  for (DecodedPage* p : pages_)
    if (p) resetPage(p);
}

// ------------------------------------------------------------ LL/SC

void Machine::linkChanged() {
  // Both threads' llWatch flags mirror whether either thread holds a link.
  bool any = cpu[0].llBit || cpu[1].llBit;
  cpu[0].llWatch = cpu[1].llWatch = any;
}

// Clears the link of any thread whose 4-byte linked word overlaps [p, p + n).
void Machine::breakLinks(const uint8_t* p, unsigned n) {
  for (Cpu& c : cpu)
    if (c.llBit && c.llAddr + 4 > p && c.llAddr < p + n) c.llBit = false;
  linkChanged();
}

// ------------------------------------------------------------ interrupts, register 22

uint32_t Machine::swRoute(unsigned thread) const {
  // Software interrupt 0 goes to the thread that is CPU 0; the routing
  // value written when booting on thread 1 swaps them.
  bool swapped = ((bmips[1] >> 27) & 0x1F) == 0x1D;
  return (thread == 0) != swapped ? 0x1 : 0x2;
}

// Keeps only two bits. The slice ends so the change is seen before the next instruction.
void Machine::setSwIrq(uint32_t bits) {
  if (tracing(TR_IRQ) && bits != swIrq) trace(TR_IRQ, "software interrupts now %u%u", (bits >> 1) & 1, bits & 1);
  swIrq = bits & 3;
  if (running_) running_->endSlice();
}

// sel 3 is per thread and carries the thread id in bit 31. sel 6 returns the configured cbr.
uint32_t Machine::readBmips(const Cpu& c, unsigned sel) const {
  switch (sel) {
    case 0: return bmips[0] | 0x40;  // Count does not follow the clock divider
    case 3: return (c.bmips3 & 0x7FFFFFFFu) | (uint32_t(c.id) << 31);
    case 6: return cfg.cbr;
  }
  return bmips[sel & 7];
}

void Machine::writeBmips(Cpu& c, unsigned sel, uint32_t v) {
  switch (sel) {
    case 0:
      bmips[0] = v & ~0x40u;
      for (Cpu& k : cpu) k.flushSoftTlb();  // RI/XI enable may have changed
      return;
    case 2: {
      bmips[2] = v;
      Cpu& t1 = cpu[1];
      // Only a set bit 0 while thread 1 is still in reset has an effect. The thread then starts at
      // its vector base with BEV and ERL set.
      if ((v & 1) && t1.state == Cpu::State::Reset) {
        t1.state = Cpu::State::Running;
        t1.status = ST_BEV | ST_ERL;
        t1.updateMode();
        t1.pc = t1.vectorBase();
        t1.recomputeTimer();
        trace(TR_EXC, "thread 1 released from reset, starts at %08x", t1.pc);
        if (running_) running_->endSlice();
      }
      return;
    }
    case 3: {
      uint32_t old = c.bmips3;
      c.bmips3 = v & 0x7FFFFFFFu;
      // Flushes the soft TLB only when bit 12 changes.
      if ((old ^ c.bmips3) & (1u << 12)) c.flushSoftTlb();
      return;
    }
    case 5:
      bmips[5] = v;
      // The divider changes ticks per instruction, so the slice ends and the event cache is
      // refreshed.
      if (running_) running_->endSlice();
      eventsDirty_ = true;
      return;
    case 6:
      return;
  }
  bmips[sel & 7] = v;
}

// ------------------------------------------------------------ firmware

void Machine::firmwareCall(Cpu& c) {
  uint32_t blk = c.r[5];
  uint8_t req[120];
  c.r[2] = 0;
  if (!readVirt(c, blk, req, sizeof req)) {
    trace(TR_CFE, "firmware call with an unreadable request block at %08x", blk);
    return;
  }
  auto q = [&](unsigned off) { uint64_t v; memcpy(&v, req + off, 8); return v; };
  auto put = [&](unsigned off, uint64_t v) { memcpy(req + off, &v, 8); };
  uint32_t code = uint32_t(q(0));
  int64_t status = kCfeErrUnsupported;
  std::string note;
  switch (code) {
    case 22: {  // read an environment variable
      // The name length is capped at 256. The value is cut to bufLen - 1 bytes and followed by a
      // NUL. If several entries match, each is written in turn and the last one stays.
      uint32_t name = uint32_t(q(48)), nameLen = uint32_t(std::min<uint64_t>(q(56), 256));
      uint32_t buf = uint32_t(q(64)), bufLen = uint32_t(q(72));
      std::string key(nameLen, '\0');
      if (!readVirt(c, name, key.data(), nameLen)) break;
      note = "getenv " + key;
      status = kCfeErrNotFound;
      for (const auto& kv : cfg.env) {
        if (kv.first != key) continue;
        if (bufLen) {
          size_t n = std::min<size_t>(kv.second.size(), bufLen - 1);
          writeVirt(c, buf, kv.second.data(), n);
          uint8_t nul = 0;
          writeVirt(c, buf + uint32_t(n), &nul, 1);
        }
        note += " = \"" + kv.second + "\"";
        status = 0;
      }
      break;
    }
    case 9:  // standard handle
      note = fmt("getstdhandle %u", uint32_t(q(24)));
      // Only handle 0 is known, and it maps to the console handle.
      if (q(24) == 0) {
        put(16, kCfeConsoleHandle);
        status = 0;
      } else {
        status = kCfeErrNotFound;
      }
      break;
    case 14: {  // write
      // Only the console handle is accepted, with at most 1 MiB per call. The write counts as
      // progress for the watchdog, and the byte count goes to offset 64.
      uint32_t h = uint32_t(q(16)), buf = uint32_t(q(48)), len = uint32_t(std::min<uint64_t>(q(56), 1 << 20));
      note = fmt("write handle %u, %u bytes", h, len);
      if (h != kCfeConsoleHandle) {
        status = kCfeErrNotFound;
        break;
      }
      std::vector<uint8_t> data(len);
      if (!readVirt(c, buf, data.data(), len)) break;
      if (io_) io_->firmwareOut(data.data(), len);
      noteProgress();
      put(64, len);
      status = 0;
      break;
    }
    case 1: {  // exit
      // Bit 0 of the field at 24 selects a warm exit, and the status comes from the field at 40.
      int32_t st = int32_t(q(40));
      note = fmt("exit %s, status %d", (q(24) & 1) ? "warm" : "cold", st);
      requestExit(ExitReason::FirmwareExit, st, (q(24) & 1) ? "warm firmware exit" : "firmware exit");
      status = 0;
      break;
    }
    default:
      note = fmt("function %u (not offered)", code);
      break;
  }
  put(8, uint64_t(status));
  writeVirt(c, blk + 8, req + 8, 8);
  writeVirt(c, blk + 16, req + 16, 8);
  writeVirt(c, blk + 64, req + 64, 8);
  trace(TR_CFE, "cpu%u: firmware %s -> status %" PRId64, c.id, note.c_str(), status);
}

// ------------------------------------------------------------ user mode

const Insn* Machine::userSyscall(Cpu& c, const Insn* d) {
  uint32_t nr = c.r[2], a0 = c.r[4], a1 = c.r[5], a2 = c.r[6];
  int64_t ret;
  switch (nr) {
    case 4001:  // exit
    case 4246:  // exit_group
      requestExit(ExitReason::UserExit, int(a0 & 0xFF), "");
      c.pc = c.pcOf(d) + 4;
      c.endSlice();
      return nullptr;
    case 4004: {  // write
      if (a0 != 1 && a0 != 2) {
        ret = -9;  // EBADF
        break;
      }
      std::vector<uint8_t> data(std::min<uint32_t>(a2, 1 << 24));
      if (!readVirt(c, a1, data.data(), data.size())) {
        ret = -14;  // EFAULT
        break;
      }
      if (io_) io_->userOut(int(a0), data.data(), data.size());
      ret = int64_t(data.size());
      break;
    }
    case 4045:  // brk
      // A request inside [brk_, brkLimit_] maps pages up to it. Anything else, including
      // shrinking, leaves brk unchanged, and the current value is returned.
      if (a0 >= brk_ && a0 <= brkLimit_) {
        for (uint32_t p = brk_; p < a0; p += 4096) {
          uint32_t pa;
          if (!upages_[p >> 12] && !umap(p >> 12)) break;
          (void)pa;
        }
        brk_ = a0;
      }
      ret = brk_;
      break;
    default:
      ret = -89;  // ENOSYS
      trace(TR_EXC, "user program: system call %u not offered", nr);
      break;
  }
  if (ret < 0 && ret >= -1133) {
    c.r[2] = uint32_t(-ret);
    c.r[7] = 1;
  } else {
    c.r[2] = uint32_t(ret);
    c.r[7] = 0;
  }
  return d + 1;
}

// ------------------------------------------------------------ exceptions, board

void Machine::onException(Cpu& c, Exc code, uint32_t pc, bool bd) {
  unsigned ec = unsigned(code);
  if (tracing(TR_EXC) && code != Exc::Int)
    trace(TR_EXC, "cpu%u: %s exception at %08x%s BadVAddr %08x Status %08x", c.id, excName(ec), pc,
          bd ? " (delay slot)" : "", c.badvaddr, c.status);
  if (userModeRun) {
    std::string why = fmt("user program: %s exception at %08x (BadVAddr %08x)", excName(ec), pc, c.badvaddr);
    faultReport_ = why + "\n" + dumpState(int(c.id), pc);
    requestExit(ExitReason::Fault, 0, why);
    return;
  }
  if (code == Exc::Int) return;
  bool nested = c.status & (ST_EXL | ST_ERL);
  std::string where = fmt("cpu%u: %s exception at %08x %s", c.id, excName(ec), pc, describe(pc).c_str());
  if (cfg.fatalBevException && (c.status & ST_BEV)) {
    std::string why = where + ": exception before the vectors are installed (Status.BEV set)";
    faultReport_ = why + "\n" + dumpState(int(c.id), pc);
    requestExit(ExitReason::Fault, 0, why);
  } else if (cfg.fatalDoubleFault && nested) {
    std::string why = where + ": double fault (exception with Status.EXL or ERL set)";
    faultReport_ = why + "\n" + dumpState(int(c.id), pc);
    requestExit(ExitReason::Fault, 0, why);
  }
}

void Machine::injectNmi(unsigned thread) {
  // As on reset, but with Status.NMI set: the thread enters its reset
  // vector with ERL and BEV set and ErrorEPC holding the interrupted pc.
  Cpu& c = cpu[thread & 1];
  if (c.state == Cpu::State::Reset) return;
  trace(TR_EXC, "cpu%u: NMI at %08x", c.id, c.pc);
  c.errorepc = c.pc;
  // SR and TS are cleared.
  c.status = (c.status & ~(ST_SR | ST_TS)) | ST_NMI | ST_ERL | ST_BEV;
  c.state = Cpu::State::Running;
  c.pc = c.vectorBase();
  c.updateMode();
  if (running_) running_->endSlice();
}

void Machine::boardRestart() {
  trace(TR_DEV, "software master reset");
  requestExit(ExitReason::Restart, 0, "software master reset");
}

void Machine::boardPowerOff() {
  trace(TR_DEV, "deep power-down request");
  requestExit(ExitReason::PowerOff, 0, "halt: deep power-down request");
}

void Machine::boardPowerRequest(const char* what) {
  fprintf(stderr, "boardsim: %s requested; not modelled yet, ignored\n", what);
  trace(TR_DEV, "%s requested (ignored)", what);
}

bool Machine::isBreakpoint(uint32_t pc) const {
  return std::find(breakpoints.begin(), breakpoints.end(), pc) != breakpoints.end();
}

// Sets the stop request and the stopping thread and ends the slice. The run loops and
// resumeAndWait then stop on stopRequested.
void Machine::breakHit(Cpu& c) {
  stopRequested_ = true;
  stopThread = int(c.id);
  c.endSlice();
}

// First steps the whole machine, at most a million times, until c is running; a waiting thread may
// need an interrupt. It then runs exactly one instruction of c. bpIgnore is set to the pc so a
// breakpoint there does not stop it.
void Machine::stepThread(Cpu& c) {
  for (int i = 0; i < 1000000 && c.state != Cpu::State::Running && exit_ == ExitReason::None && !stopRequested_;
       ++i)
    step();
  if (c.state != Cpu::State::Running || exit_ != ExitReason::None) return;
  processEvents();
  uint32_t pc = c.pc;
  bool onBp = isBreakpoint(pc);
  bpIgnore = pc;
  runSlice(c, 1);
  bpIgnore = ~0u;
  if (onBp) invalidateAllCode();  // the word ran undecorated; make it a stop again
}

}  // namespace boardsim
