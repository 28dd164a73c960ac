// One hardware thread of the BMIPS4380 core: MIPS32 release 1 integer
// state, CP0, its own 32-entry TLB, a software TLB and the decoded-
// instruction page cache it executes from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "../models/device.h"

namespace boardsim {

class Machine;
struct Cpu;
struct Insn;

// An instruction handler: executes `d` and returns the next decoded
// instruction to run, or nullptr when the program counter has been set
// explicitly (an exception, or a transfer out of the current page).
using Handler = const Insn* (*)(Cpu&, const Insn*);

struct Insn {
  Handler fn;
  uint8_t rs, rt, rd, sa;  // rd: destination register (writes to $0 go to the sink, 32)
  uint32_t imm;            // immediate, branch offset in words or jump index
};
static_assert(sizeof(Insn) == 16, "decoded instructions are 16 bytes");

constexpr unsigned kPageInsns = 1024;

// The decoded form of one 4 KiB page of RAM (or of the firmware entry page).
struct DecodedPage {
  Insn insn[kPageInsns + 1];  // the last entry ends the page
  uint8_t* host = nullptr;    // the page's RAM
  uint32_t storagePage = 0;   // index of the page in RAM
  bool active = false;        // stores to the page must invalidate decoded words
  uint32_t writeHits = 0;     // stores seen since the page was last activated
};

struct SoftEntry {
  uint64_t tag;  // (generation << 32) | virtual page | mode bits
  uintptr_t adj;  // host address = adj + virtual address
};
struct FetchEntry {
  uint64_t tag;
  DecodedPage* page;
};

struct TlbEntry {
  uint32_t hi;    // VPN2 (31..13) | ASID (7..0)
  uint32_t lo0;   // EntryLo0 as written (G in bit 0)
  uint32_t lo1;
  uint32_t mask;  // PageMask (28..13)
};

enum class Exc : uint8_t {
  Int = 0, Mod = 1, TLBL = 2, TLBS = 3, AdEL = 4, AdES = 5, IBE = 6, DBE = 7,
  Sys = 8, Bp = 9, RI = 10, CpU = 11, Ov = 12, Tr = 13, MCheck = 24,
};
const char* excName(unsigned code);

enum class Access : uint8_t { Load, Store, Fetch };

// Status bits.
constexpr uint32_t ST_IE = 1u << 0, ST_EXL = 1u << 1, ST_ERL = 1u << 2, ST_UM = 1u << 4,
                   ST_IM = 0xFFu << 8, ST_NMI = 1u << 19, ST_SR = 1u << 20, ST_TS = 1u << 21,
                   ST_BEV = 1u << 22, ST_CU0 = 1u << 28;
// Cause bits kept per thread (the pending bits are computed).
constexpr uint32_t CA_BD = 1u << 31, CA_CE = 3u << 28, CA_IV = 1u << 23, CA_WP = 1u << 22;

constexpr unsigned kSoftEntries = 1024;  // software TLB slots per access kind
constexpr unsigned kTlbEntries = 32;
constexpr unsigned kBranchRing = 64;

struct Cpu {
  // ---- hot state, touched by nearly every instruction ----
  uint32_t r[33];  // general registers; r[32] swallows writes to $0
  uint32_t hi, lo;
  int64_t icount;       // instructions retired
  int64_t icountLimit;  // the current slice ends when icount reaches it
  uint64_t modeKey;     // (soft-TLB generation << 32) | user bit 4 | ERL bit 5
  const Insn* curInsns; // decoded page being executed
  uint32_t curBase;     // its virtual address
  bool inDelay;         // executing a branch delay slot
  bool llWatch;         // some thread holds a load-linked reservation
  uint32_t tempPc;      // pc of a delay slot decoded outside any page
  Machine* m;
  SoftEntry rtlb[kSoftEntries];
  SoftEntry wtlb[kSoftEntries];
  FetchEntry ftlb[kSoftEntries];

  // ---- architectural state ----
  uint32_t pc;
  unsigned id;  // hardware thread number (0 or 1)
  enum class State : uint8_t { Reset, Running, Waiting } state;

  // CP0
  uint32_t index, entrylo0, entrylo1, context, pagemask, pagegrain, wired;
  int64_t wiredIcount;  // icount when Wired was last written (drives Random)
  uint32_t badvaddr, entryhi, compare, status, cause, epc, errorepc, hwrena;
  uint32_t countAdj;    // Count = processor ticks / 2 + countAdj
  bool timerPending;    // Cause IP7
  Ticks timerEvent;     // when Count next equals Compare
  uint32_t config0, config7;
  uint32_t bmips3;      // CP0 22 select 3 (bit 12 XKS01; bit 31 reads the thread)
  TlbEntry tlb[kTlbEntries];

  // LL/SC reservation
  bool llBit;
  uint8_t* llAddr;

  // Diagnostics
  uint32_t branchFrom[kBranchRing], branchTo[kBranchRing];
  unsigned branchHead;
  uint64_t excCount[32];
  uint64_t cacheOps;
  uint32_t softGen;

  void init(Machine* machine, unsigned thread);

  // ---- program counter of a decoded instruction ----
  uint32_t pcOf(const Insn* d) const {
    size_t idx = size_t(d - curInsns);
    return idx <= kPageInsns ? curBase + uint32_t(idx) * 4 : tempPc;
  }

  // ---- mode ----
  bool userMode() const { return (status & (ST_UM | ST_EXL | ST_ERL)) == ST_UM; }
  bool cp0Usable() const { return !userMode() || (status & ST_CU0); }
  void updateMode() {
    uint64_t bits = (userMode() ? 0x10 : 0) | ((status & ST_ERL) ? 0x20 : 0);
    modeKey = (uint64_t(softGen) << 32) | bits;
  }
  void flushSoftTlb() {
    ++softGen;
    updateMode();
  }
  void invalidateSoftPage(uint32_t vpage);

  // ---- memory fast paths (nullptr: take the slow path) ----
  uint8_t* rptr(uint32_t va, uint32_t align) {
    SoftEntry& e = rtlb[(va >> 12) & (kSoftEntries - 1)];
    return e.tag == ((va & (0xFFFFF000u | align)) | modeKey) ? reinterpret_cast<uint8_t*>(e.adj + va) : nullptr;
  }
  uint8_t* wptr(uint32_t va, uint32_t align) {
    SoftEntry& e = wtlb[(va >> 12) & (kSoftEntries - 1)];
    return e.tag == ((va & (0xFFFFF000u | align)) | modeKey) ? reinterpret_cast<uint8_t*>(e.adj + va) : nullptr;
  }
  static uintptr_t adjFor(const uint8_t* hostPage, uint32_t vpage) {
    return reinterpret_cast<uintptr_t>(hostPage) - vpage;
  }

  // ---- slow paths (cpu.cc, mmu.cc) ----
  bool loadSlow(const Insn* d, uint32_t va, unsigned size, uint32_t& out);
  bool storeSlow(const Insn* d, uint32_t va, unsigned size, uint32_t value);
  void storeHook(uint8_t* p, unsigned size);  // breaks reservations on the stored word
  // Translate for an access; false after raising the exception (or, with
  // raise = false, without side effects).  On success `host` is the RAM
  // address or nullptr for a device at `pa`.
  bool translate(uint32_t va, Access acc, uint32_t& pa, bool raise, uint32_t epcPc, bool bd);
  bool tlbLookup(uint32_t va, Access acc, uint32_t& pa, bool raise, uint32_t epcPc, bool bd);
  void tlbFaultRegs(uint32_t va);
  bool riEnabled() const;
  bool xiEnabled() const;

  // ---- execution ----
  void run();  // until icount reaches icountLimit
  void runTraced();
  const Insn* enterPage();
  DecodedPage* fetchSlow(uint32_t va);
  void endSlice() { icountLimit = icount; }
  Ticks now() const;

  // ---- exceptions ----
  void takeException(Exc code, uint32_t epcPc, bool bd, unsigned ce = 0, bool refill = false);
  const Insn* fault(const Insn* d, Exc code, unsigned ce = 0) {
    takeException(code, pcOf(d), inDelay, ce);
    return nullptr;
  }
  const Insn* addressError(const Insn* d, uint32_t va, bool store) {
    badvaddr = va;
    return fault(d, store ? Exc::AdES : Exc::AdEL);
  }
  uint32_t vectorFor(Exc code, bool refill) const;
  // Where this thread's relocation register sends it, as a virtual address
  // reaching the named physical memory even while XKS01 remaps kseg1.
  uint32_t vectorBase() const;
  bool interruptPending() const;
  uint32_t ipPending() const;  // Cause IP7..IP0 as this thread sees them (delivery)
  uint32_t causeRead() const;  // Cause as MFC0 reads it
  bool wakeable() const;       // an enabled interrupt could ever be taken
  // An enabled line other than the software interrupts could be taken:
  // only a running thread raises those.
  bool wakeableByHardware() const;
  void checkInterrupt();

  // ---- CP0 and TLB ----
  uint32_t mfc0(unsigned reg, unsigned sel);
  void mtc0(unsigned reg, unsigned sel, uint32_t value);
  uint32_t count() const;
  void recomputeTimer();
  uint32_t random() const;
  bool tlbWrite(unsigned idx, uint32_t pc, bool bd);  // false: machine check raised
  void tlbProbe();
  void tlbRead();
  void eret();

  void recordBranch(uint32_t from, uint32_t to) {
    branchFrom[branchHead] = from;
    branchTo[branchHead] = to;
    branchHead = (branchHead + 1) & (kBranchRing - 1);
  }
};

// exec.cc
void decodeInsn(uint32_t word, Insn& out);
extern const Handler kDecodeStub;
extern const Handler kPageEnd;
extern const Handler kFirmwareCall;
extern const Handler kBusErrorFetch;

}  // namespace boardsim
