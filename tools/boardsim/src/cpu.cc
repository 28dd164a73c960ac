// Processor thread: exceptions, CP0, the TLB, address translation and the
// slow paths of loads, stores and instruction fetch.
#include "cpu.h"

#include "machine.h"

namespace boardsim {

namespace {
// memcpy reads through possibly unaligned host pointers without undefined behaviour, in host byte
// order.
inline uint32_t ld32(const uint8_t* p) { uint32_t v; memcpy(&v, p, 4); return v; }
inline uint16_t ld16(const uint8_t* p) { uint16_t v; memcpy(&v, p, 2); return v; }

// These are the Status bits mtc0 can change; any other bit written is dropped.
constexpr uint32_t kStatusWritable = ST_CU0 | ST_BEV | ST_TS | ST_SR | ST_NMI | ST_IM | ST_UM | ST_ERL | ST_EXL | ST_IE;
// Keeps EntryLo bits 31 and 30 (RI, XI) and bits 25..0, and clears bits 29..26.
constexpr uint32_t kEntryLoWritable = 0xC3FFFFFFu;
constexpr uint32_t kConfig1 = 0x80000000u | (31u << 25) | (2u << 22) | (5u << 19) | (3u << 16) | (1u << 13) |
                              (5u << 10) | (3u << 7);
}  // namespace

const char* excName(unsigned code) {
  static const char* const names[32] = {
      "Int", "Mod", "TLBL", "TLBS", "AdEL", "AdES", "IBE", "DBE", "Sys", "Bp", "RI", "CpU", "Ov", "Tr",
      "exc14", "FPE", "exc16", "exc17", "C2E", "exc19", "exc20", "exc21", "MDMX", "WATCH", "MCheck",
      "Thread", "DSPDis", "exc27", "exc28", "exc29", "CacheErr", "exc31"};
  // Masking with 31 keeps any code inside the table.
  return names[code & 31];
}

void Cpu::init(Machine* machine, unsigned thread) {
  // Zeroes every field before the non-zero defaults below are set.
  memset(static_cast<void*>(this), 0, sizeof(*this));
  m = machine;
  id = thread;
  // An all-ones tag marks each soft TLB slot as empty.
  for (unsigned i = 0; i < kSoftEntries; ++i) rtlb[i].tag = wtlb[i].tag = ftlb[i].tag = ~0ull;
  // Only thread 0 starts running; every other thread stays in Reset.
  state = thread == 0 ? State::Running : State::Reset;
  // BEV selects the boot vectors, and ERL leaves kuseg unmapped until it is cleared.
  status = ST_BEV | ST_ERL;
  config0 = 0x80000000u | (1u << 7) | 3;
  // As the firmware leaves it: every entry unique and invalid.
  for (unsigned i = 0; i < kTlbEntries; ++i) tlb[i] = {0x80000000u + i * 0x2000u, 0, 0, 0};
  softGen = 1;
  timerEvent = kNever;
  updateMode();
}

Ticks Cpu::now() const { return m->now(); }

void Cpu::invalidateSoftPage(uint32_t vpage) {
  // The slot comes from the low bits of the page number. A slot is cleared only if it holds this
  // page, ignoring the tag's low 12 bits.
  unsigned slot = (vpage >> 12) & (kSoftEntries - 1);
  if ((rtlb[slot].tag & 0xFFFFF000u) == vpage) rtlb[slot].tag = ~0ull;
  if ((wtlb[slot].tag & 0xFFFFF000u) == vpage) wtlb[slot].tag = ~0ull;
  if ((ftlb[slot].tag & 0xFFFFF000u) == vpage) ftlb[slot].tag = ~0ull;
}

// ------------------------------------------------------------ translation

bool Cpu::riEnabled() const { return (pagegrain >> 31) & (m->bmips[0] >> 23) & 1; }
// RI and XI checks need both the PageGrain enable bit and bit 23 of bmips[0].
bool Cpu::xiEnabled() const { return (pagegrain >> 30) & (m->bmips[0] >> 23) & 1; }

void Cpu::tlbFaultRegs(uint32_t va) {
  badvaddr = va;
  // Context keeps PTEBase (bits 31..23) and takes va bits 31..13 into bits 22..4. EntryHi takes
  // the VPN2 and keeps the ASID. For example, va 0x00403ABC gives Context low bits 0x2010 and
  // EntryHi 0x00402000 | ASID.
  context = (context & 0xFF800000u) | ((va >> 9) & 0x007FFFF0u);
  entryhi = (va & 0xFFFFE000u) | (entryhi & 0xFFu);
}

bool Cpu::translate(uint32_t va, Access acc, uint32_t& pa, bool raise, uint32_t epcPc, bool bd) {
  // With no kernel, the machine maps kuseg. A miss or a kernel address raises an exception, which
  // takeException turns into the end of the slice.
  if (m->userModeRun) {
    if (va < 0x80000000u && m->userTranslate(va, acc, pa)) return true;
    if (raise) {
      badvaddr = va;
      Exc code = va >= 0x80000000u ? (acc == Access::Store ? Exc::AdES : Exc::AdEL)
                                   : (acc == Access::Store ? Exc::TLBS : Exc::TLBL);
      takeException(code, epcPc, bd);
    }
    return false;
  }
  // User mode may not reach kernel segments.
  if (va >= 0x80000000u && userMode()) {
    if (raise) {
      badvaddr = va;
      takeException(acc == Access::Store ? Exc::AdES : Exc::AdEL, epcPc, bd);
    }
    return false;
  }
  if (va < 0x80000000u) {
    if (status & ST_ERL) {  // kuseg is unmapped while ERL is set
      pa = va;
      return true;
    }
    return tlbLookup(va, acc, pa, raise, epcPc, bd);
  }
  // kseg0 is unmapped, so 0x80001000 is physical 0x1000.
  if (va < 0xA0000000u) {
    pa = va - 0x80000000u;
    return true;
  }
  if (va < 0xC0000000u) {
    // XKS01 turns this segment into a cached window onto 0x20000000..
    pa = (bmips3 & (1u << 12)) ? va - 0x80000000u : va - 0xA0000000u;
    return true;
  }
  return tlbLookup(va, acc, pa, raise, epcPc, bd);
}

bool Cpu::tlbLookup(uint32_t va, Access acc, uint32_t& pa, bool raise, uint32_t epcPc, bool bd) {
  uint32_t asid = entryhi & 0xFF;
  for (unsigned i = 0; i < kTlbEntries; ++i) {
    const TlbEntry& e = tlb[i];
    uint32_t mask = e.mask | 0x1FFF;
    // The page mask widens the ignored low bits. With mask 0, bits 12..0 are ignored, so one entry
    // covers an even/odd pair of 4 KiB pages.
    if ((va ^ e.hi) & ~mask) continue;
    // Entries that are global in both halves match any ASID.
    if (!(e.lo0 & e.lo1 & 1) && (e.hi & 0xFF) != asid) continue;
    uint32_t half = (mask + 1) >> 1;
    // half is the address bit that chooses the odd page: 0x1000 for 4 KiB pages.
    uint32_t lo = (va & half) ? e.lo1 : e.lo0;
    Exc code;
    // Checks run in order: V (bit 1), D (bit 2) for stores, RI for loads, XI for fetches. A
    // faulting match is not a refill, so it goes to the general vector.
    if (!(lo & 2))
      code = acc == Access::Store ? Exc::TLBS : Exc::TLBL;
    else if (acc == Access::Store && !(lo & 4))
      code = Exc::Mod;
    else if (acc == Access::Load && (lo & 0x80000000u) && riEnabled())
      code = Exc::TLBL;
    else if (acc == Access::Fetch && (lo & 0x40000000u) && xiEnabled())
      code = Exc::TLBL;
    else {
      // PFN (bits 25..6) gives the frame above the half bit. For example, PFN 0x1234 with va
      // 0x00401ABC gives pa 0x01234ABC.
      pa = ((((lo >> 6) & 0xFFFFFu) << 12) & ~(half - 1)) | (va & (half - 1));
      return true;
    }
    if (raise) {
      tlbFaultRegs(va);
      takeException(code, epcPc, bd);
    }
    return false;
  }
  if (raise) {
    tlbFaultRegs(va);
    // No entry matched, so this is a refill. takeException sends it to the refill vector unless
    // EXL is already set.
    takeException(acc == Access::Store ? Exc::TLBS : Exc::TLBL, epcPc, bd, 0, true);
  }
  return false;
}

// ------------------------------------------------------------ memory slow paths

bool Cpu::loadSlow(const Insn* d, uint32_t va, unsigned size, uint32_t& out) {
  // Size 0 marks LWL/LWR, which read the whole aligned word containing va.
  bool unaligned = size == 0;  // LWL/LWR: the aligned word around va
  unsigned n = unaligned ? 4 : size;
  if (!unaligned && (va & (size - 1))) {
    addressError(d, va, false);
    return false;
  }
  uint32_t pc = pcOf(d), pa;
  bool bd = inDelay;
  if (!translate(va, Access::Load, pa, true, pc, bd)) return false;
  if (unaligned) pa &= ~3u;
  // RAM pages enter the read soft TLB so later loads from the page skip this path. Device
  // addresses never do, so each device access reaches busRead.
  if (uint8_t* h = m->ramPtr(pa)) {
    SoftEntry& e = rtlb[(va >> 12) & (kSoftEntries - 1)];
    e.tag = (va & 0xFFFFF000u) | modeKey;
    e.adj = adjFor(h - (pa & 0xFFF), va & 0xFFFFF000u);
    out = n == 1 ? *h : n == 2 ? ld16(h) : ld32(h);
    return true;
  }
  if (m->busRead(pa, n, out)) return true;
  // With busErrorLog set, a failed bus read yields 0 instead of a bus error exception.
  if (m->cfg.busErrorLog) {
    out = 0;
    return true;
  }
  takeException(Exc::DBE, pc, bd);
  return false;
}

bool Cpu::storeSlow(const Insn* d, uint32_t va, unsigned size, uint32_t value) {
  // size carries the access width for plain stores, or 0x10/0x20 plus the byte offset b for
  // SWL/SWR, which write into the aligned word.
  unsigned part = size & 0x30, b = size & 3;  // 0x10: SWL, 0x20: SWR of byte b
  unsigned n = part ? 4 : size;
  if (!part && (va & (size - 1))) {
    addressError(d, va, true);
    return false;
  }
  uint32_t pc = pcOf(d), pa;
  bool bd = inDelay;
  if (!translate(va, Access::Store, pa, true, pc, bd)) return false;
  if (part) pa &= ~3u;
  if (uint8_t* h = m->ramPtr(pa)) {
    uint8_t* page = h - (pa & 0xFFF);
    // Pages that isCodePage reports never enter the write soft TLB, so every store to them returns
    // here and reaches codeWrite before the bytes change.
    if (m->isCodePage(page)) {
      m->codeWrite(h, n);
    } else {
      SoftEntry& e = wtlb[(va >> 12) & (kSoftEntries - 1)];
      e.tag = (va & 0xFFFFF000u) | modeKey;
      e.adj = adjFor(page, va & 0xFFFFF000u);
    }
    // With llWatch set, stores are reported to breakLinks.
    if (llWatch) storeHook(h, n);
    if (part == 0x10) {
      // SWL fills bytes 0..b with the register's top b+1 bytes. For b = 1, h[0] gets bits 23..16
      // and h[1] gets bits 31..24.
      for (unsigned i = 0; i <= b; ++i) h[i] = uint8_t(value >> (8 * (3 - b + i)));
    } else if (part == 0x20) {
      // SWR fills bytes b..3 with the register's low bytes. For b = 2, h[2] gets bits 7..0 and
      // h[3] gets bits 15..8.
      for (unsigned i = b; i < 4; ++i) h[i] = uint8_t(value >> (8 * (i - b)));
    } else {
      memcpy(h, &value, n);  // little-endian host
    }
    return true;
  }
  bool ok;
  // For devices, SWL/SWR read the word, merge the same bytes as above and write the word back.
  if (part) {
    uint32_t w = 0;
    ok = m->busRead(pa, 4, w);
    if (ok) {
      for (unsigned i = 0; i < 4; ++i) {
        bool mine = part == 0x10 ? i <= b : i >= b;
        if (!mine) continue;
        uint8_t byte = uint8_t(part == 0x10 ? value >> (8 * (3 - b + i)) : value >> (8 * (i - b)));
        w = (w & ~(0xFFu << (8 * i))) | (uint32_t(byte) << (8 * i));
      }
      ok = m->busWrite(pa, 4, w);
    }
  } else {
    ok = m->busWrite(pa, n, value);
  }
  // With busErrorLog set, a failed bus write is ignored.
  if (ok || m->cfg.busErrorLog) return true;
  takeException(Exc::DBE, pc, bd);
  return false;
}

void Cpu::storeHook(uint8_t* p, unsigned size) { m->breakLinks(p, size); }

// ------------------------------------------------------------ execution

void Cpu::run() {
  // Tracing uses a separate loop, so the untraced loop carries no per-instruction check.
  if (m->tracing(TR_INSN)) return runTraced();
  while (icount < icountLimit && state == State::Running) {
    // Interrupts are checked only here, before each entry into decoded code, never inside the
    // inner loop.
    checkInterrupt();
    const Insn* d = enterPage();
    if (!d) {
      ++icount;  // the failed fetch costs a cycle (and bounds exception loops)
      continue;
    }
    while (icount < icountLimit) {
      ++icount;
      // Each handler returns the next decoded instruction, or null, in which case the outer loop
      // resumes from pc.
      d = d->fn(*this, d);
      if (!d) break;
    }
    // When the instruction limit stops execution mid-page, pc is rebuilt from the decoded
    // instruction so the next run resumes there.
    if (d) pc = pcOf(d);
  }
}

// The same loop as run(), printing each instruction before it executes (a
// delay slot runs inside its branch and is not printed separately), so a
// traced run takes the same course as an untraced one.
void Cpu::runTraced() {
  while (icount < icountLimit && state == State::Running) {
    checkInterrupt();
    const Insn* d = enterPage();
    if (!d) {
      ++icount;
      continue;
    }
    while (icount < icountLimit) {
      uint32_t at = pcOf(d), w = 0;
      // The instruction word is read again through its virtual address, only for printing.
      m->readVirt(*this, at, &w, 4);
      m->trace(TR_INSN, "cpu%u %08x: %08x %s", id, at, w, m->describe(at).c_str());
      ++icount;
      d = d->fn(*this, d);
      if (!d) break;
    }
    if (d) pc = pcOf(d);
  }
}

const Insn* Cpu::enterPage() {
  uint32_t va = pc;
  FetchEntry& e = ftlb[(va >> 12) & (kSoftEntries - 1)];
  DecodedPage* pg;
  if (e.tag == ((va & 0xFFFFF003u) | modeKey))
    pg = e.page;
  else if (!(pg = fetchSlow(va)))
    return nullptr;
  curInsns = pg->insn;
  curBase = va & 0xFFFFF000u;
  // Each 4-byte word of the page has one decoded slot.
  return pg->insn + ((va & 0xFFF) >> 2);
}

DecodedPage* Cpu::fetchSlow(uint32_t va) {
  FetchEntry& e = ftlb[(va >> 12) & (kSoftEntries - 1)];
  // Kernel fetches from the firmware entry page run the machine's firmwarePage, whatever memory
  // lies at that address.
  if ((va & 0xFFFFF000u) == (Machine::kFirmwareEntry & 0xFFFFF000u) && !m->userModeRun && !userMode() &&
      !(va & 3)) {
    e.tag = (va & 0xFFFFF000u) | modeKey;
    e.page = &m->firmwarePage;
    return &m->firmwarePage;
  }
  if (va & 3) {
    badvaddr = va;
    takeException(Exc::AdEL, va, false);
    return nullptr;
  }
  uint32_t pa;
  if (!translate(va, Access::Fetch, pa, true, va, false)) return nullptr;
  uint8_t* h = m->ramPtr(pa);
  // Fetching where no RAM lies raises an instruction bus error.
  if (!h) {
    m->trace(TR_EXC, "cpu%u: instruction fetch at %08x: no memory at physical %08x", id, va, pa);
    takeException(Exc::IBE, va, false);
    return nullptr;
  }
  DecodedPage* pg = m->decodedPage(h - (pa & 0xFFF));
  e.tag = (va & 0xFFFFF000u) | modeKey;
  e.page = pg;
  return pg;
}

// ------------------------------------------------------------ exceptions

// A relocation value names physical memory: 0xA0080800 is the uncached
// view of physical 0.  While XKS01 turns kseg1 into a window onto upper
// memory that view no longer exists, so the vector is fetched through the
// cached segment instead (the same memory: there is no cache model).
uint32_t Cpu::vectorBase() const {
  uint32_t base = CoreRegs::vectorBase(m->coreRegs->reloc(id));
  // For example, a base of 0xA0080800 becomes 0x80080800.
  if (base >= 0xA0000000u && base < 0xC0000000u && (bmips3 & (1u << 12))) base -= 0x20000000u;
  return base;
}

uint32_t Cpu::vectorFor(Exc code, bool refill) const {
  uint32_t base = vectorBase();
  bool iv = code == Exc::Int && (cause & CA_IV);
  // With BEV, refill goes to base+0x200, vectored interrupts to +0x400 and everything else to
  // +0x380. Without BEV, refill goes to +0x400, vectored interrupts to +0x600 and everything else
  // to +0x580.
  if (status & ST_BEV) return base + (refill ? 0x200 : iv ? 0x400 : 0x380);
  return base + 0x400 + (refill ? 0 : iv ? 0x200 : 0x180);
}

void Cpu::takeException(Exc code, uint32_t epcPc, bool bd, unsigned ce, bool refill) {
  unsigned c = unsigned(code);
  ++excCount[c & 31];
  // The machine sees every exception first, which is how a user-mode run learns to end.
  m->onException(*this, code, epcPc, bd);
  if (m->userModeRun) {  // no kernel: the machine ended the run
    pc = epcPc;
    endSlice();
    return;
  }
  // A nested exception (EXL already set) leaves EPC and Cause.BD alone and never uses the refill
  // vector.
  bool exl = status & ST_EXL;
  if (!exl) {
    // In a delay slot, EPC names the branch, 4 bytes earlier.
    epc = bd ? epcPc - 4 : epcPc;
    cause = bd ? (cause | CA_BD) : (cause & ~CA_BD);
  }
  // ExcCode goes to bits 6..2, and the coprocessor number goes to CE, bits 29..28.
  cause = (cause & ~(0x7Cu | CA_CE)) | (c << 2) | (uint32_t(ce & 3) << 28);
  if (code == Exc::MCheck) status |= ST_TS;
  pc = vectorFor(code, refill && !exl);
  status |= ST_EXL;
  updateMode();
}

uint32_t Cpu::ipPending() const {
  uint32_t ip = m->swIrq & m->swRoute(id);
  // Level-2 outputs 0 and 1 drive IP2 and IP3, the timer drives IP7, and software bits come from
  // swIrq as routed to this thread.
  if (m->l2out[0]) ip |= 0x04;
  if (m->l2out[1]) ip |= 0x08;
  if (timerPending) ip |= 0x80;
  return ip;
}

uint32_t Cpu::causeRead() const {
  // IP1..0 read back from swIrq even when they are not routed to this thread.
  uint32_t ip = (ipPending() & 0xFC) | (m->swIrq & 3);
  return (cause & (CA_BD | CA_CE | CA_IV | CA_WP | 0x7Cu)) | (ip << 8);
}

bool Cpu::interruptPending() const {
  // An interrupt needs IE set with EXL and ERL clear, and a pending IP bit enabled in IM (Status
  // 15..8).
  return (status & (ST_IE | ST_EXL | ST_ERL)) == ST_IE && (ipPending() & (status >> 8) & 0xFF);
}

bool Cpu::wakeable() const { return (status & (ST_IE | ST_EXL | ST_ERL)) == ST_IE && (status & ST_IM); }

bool Cpu::wakeableByHardware() const {
  // Same as wakeable, except that software interrupt masks IM1..0 do not count.
  return (status & (ST_IE | ST_EXL | ST_ERL)) == ST_IE && (status & ST_IM & ~0x300u);
}

void Cpu::checkInterrupt() {
  if (!interruptPending()) return;
  if (m->tracing(TR_IRQ))
    m->trace(TR_IRQ, "cpu%u: interrupt IP=%02x IM=%02x at %08x", id, ipPending(), (status >> 8) & 0xFF, pc);
  // Interrupts are taken between blocks, so EPC is pc and never a delay slot.
  takeException(Exc::Int, pc, false);
}

// ------------------------------------------------------------ CP0

uint32_t Cpu::count() const { return uint32_t(m->now() / 2) + countAdj; }

void Cpu::recomputeTimer() {
  uint64_t cur = m->now() / 2;
  // d counts Count steps until Count equals Compare, modulo 2^32. If they are equal now, the next
  // match is 2^32 steps away. Count advances once per two ticks, so Count 100 and Compare 150 give
  // d = 50, an event 100 ticks after now rounded down to even.
  uint32_t d = compare - (uint32_t(cur) + countAdj);
  timerEvent = 2 * (cur + (d ? d : 0x100000000ull));
  m->eventsDirty();
}

uint32_t Cpu::random() const {
  // Random counts down from kTlbEntries - 1 toward wired as instructions execute, restarting when
  // Wired is written. Once wired reaches the last index, Random stays there.
  if (wired >= kTlbEntries - 1) return kTlbEntries - 1;
  uint32_t n = kTlbEntries - wired;
  return kTlbEntries - 1 - uint32_t(uint64_t(icount - wiredIcount) % n);
}

uint32_t Cpu::mfc0(unsigned reg, unsigned sel) {
  // Registers are keyed by number × 8 + select.
  switch (reg << 3 | sel) {
    case 0 << 3: return index;
    case 1 << 3: return random();
    case 2 << 3: return entrylo0;
    case 3 << 3: return entrylo1;
    case 4 << 3: return context;
    case 5 << 3: return pagemask;
    case 5 << 3 | 1: return pagegrain;
    case 6 << 3: return wired;
    case 7 << 3: return hwrena;
    case 8 << 3: return badvaddr;
    case 9 << 3: return count();
    case 10 << 3: return entryhi;
    case 11 << 3: return compare;
    case 12 << 3: return status;
    case 13 << 3: return causeRead();
    case 14 << 3: return epc;
    case 15 << 3: return m->cfg.prid;
    case 16 << 3: return config0;
    case 16 << 3 | 1: return kConfig1;
    case 16 << 3 | 2: return 0x80000000u;  // Config3 follows; no secondary cache
    case 16 << 3 | 3: return 0;            // no Config4, no optional features
    case 16 << 3 | 7: return config7;
    case 30 << 3: return errorepc;
  }
  // Register 22 holds the BMIPS registers, which the machine handles.
  if (reg == 22) return m->readBmips(*this, sel);
  if (m->cfg.strict || m->tracing(TR_CP0))
    m->trace(TR_CP0, "cpu%u: read of unmodelled CP0 register %u select %u at %08x reads 0", id, reg, sel, pc);
  // Unmodelled registers read 0; the read is logged when strict mode or CP0 tracing is on.
  return 0;
}

void Cpu::mtc0(unsigned reg, unsigned sel, uint32_t v) {
  switch (reg << 3 | sel) {
    // Bit 31, the probe-failure flag, is kept; only the index bits are writable.
    case 0 << 3: index = (index & 0x80000000u) | (v & (kTlbEntries - 1)); return;
    case 2 << 3: entrylo0 = v & kEntryLoWritable; return;
    case 3 << 3: entrylo1 = v & kEntryLoWritable; return;
    // Only PTEBase is writable; BadVPN2 is filled in by TLB faults.
    case 4 << 3: context = (context & 0x007FFFFFu) | (v & 0xFF800000u); return;
    case 5 << 3: pagemask = v & 0x1FFFE000u; return;
    case 5 << 3 | 1:
      pagegrain = v & 0xC0000000u;
      // The RI/XI enables change permission results, so cached soft translations are dropped.
      flushSoftTlb();
      return;
    case 6 << 3:
      wired = v & 0x3F;
      wiredIcount = icount;
      return;
    case 7 << 3: hwrena = v & 0x2000000Fu; return;
    case 9 << 3:
      // Chooses countAdj so that count() reads v at this moment.
      countAdj = v - uint32_t(m->now() / 2);
      recomputeTimer();
      return;
    case 10 << 3: {
      uint32_t old = entryhi;
      entryhi = v & 0xFFFFE0FFu;
      // A change of ASID drops the soft translations, which were made under the old ASID.
      if ((old ^ entryhi) & 0xFF) flushSoftTlb();
      return;
    }
    case 11 << 3:
      compare = v;
      // Writing Compare acknowledges the timer interrupt.
      timerPending = false;
      recomputeTimer();
      return;
    case 12 << 3:
      status = v & kStatusWritable;
      updateMode();
      return;
    case 13 << 3:
      // Only IV and WP are writable; IP1..0 go to the machine's shared swIrq.
      cause = (cause & ~(CA_IV | CA_WP)) | (v & (CA_IV | CA_WP));
      m->setSwIrq((v >> 8) & 3);
      return;
    case 14 << 3: epc = v; return;
    // Only K0 (bits 2..0) is writable.
    case 16 << 3: config0 = (config0 & ~7u) | (v & 7); return;
    case 16 << 3 | 7: config7 = v; return;
    case 30 << 3: errorepc = v; return;
    case 1 << 3: case 8 << 3: case 15 << 3: case 16 << 3 | 1: case 16 << 3 | 2: case 16 << 3 | 3:
      return;  // read-only
  }
  if (reg == 22) {
    m->writeBmips(*this, sel, v);
    return;
  }
  // Writes to unmodelled registers are ignored; they are logged when strict mode or CP0 tracing is
  // on.
  if (m->cfg.strict || m->tracing(TR_CP0))
    m->trace(TR_CP0, "cpu%u: write %08x to unmodelled CP0 register %u select %u at %08x ignored", id, v, reg, sel,
             pc);
}

// ------------------------------------------------------------ TLB

bool Cpu::tlbWrite(unsigned idx, uint32_t pc_, bool bd) {
  TlbEntry ne;
  // EntryHi keeps VPN2 and ASID. G is set in both halves only if both EntryLo registers have it.
  ne.mask = pagemask & 0x1FFFE000u;
  ne.hi = entryhi & (0xFFFFE000u | 0xFFu);
  uint32_t g = entrylo0 & entrylo1 & 1;
  ne.lo0 = (entrylo0 & ~1u) | g;
  ne.lo1 = (entrylo1 & ~1u) | g;
  for (unsigned j = 0; j < kTlbEntries; ++j) {
    if (j == idx) continue;
    const TlbEntry& o = tlb[j];
    // Two entries conflict when their VPN2 agree above the larger mask, unless their ASIDs differ
    // and neither entry is global.
    uint32_t mask = ne.mask | o.mask | 0x1FFF;
    if ((ne.hi ^ o.hi) & ~mask) continue;
    if (!g && !(o.lo0 & o.lo1 & 1) && ((ne.hi ^ o.hi) & 0xFF)) continue;
    // Two entries would match one address: the core raises a machine check.
    m->trace(TR_TLB | TR_EXC, "cpu%u: TLB write at index %u (EntryHi %08x) duplicates entry %u (EntryHi %08x)",
             id, idx, ne.hi, j, o.hi);
    // When the machine check is raised, the entry is not written.
    takeException(Exc::MCheck, pc_, bd);
    return false;
  }
  TlbEntry old = tlb[idx];
  tlb[idx] = ne;
  if (m->tracing(TR_TLB))
    m->trace(TR_TLB, "cpu%u: tlbw[%u] hi=%08x lo0=%08x lo1=%08x mask=%08x", id, idx, ne.hi, ne.lo0, ne.lo1, ne.mask);
  // Soft TLB pages of both the replaced and the new mapping are invalidated; mask 0 spans 0x2000,
  // two 4 KiB pages. A span over 64 pages flushes the whole soft TLB instead.
  for (const TlbEntry* e : {&old, &ne}) {
    uint32_t span = (e->mask | 0x1FFF) + 1;
    if (span > 64 * 4096) {
      flushSoftTlb();
      break;
    }
    uint32_t base = e->hi & ~(span - 1) & 0xFFFFF000u;
    for (uint32_t off = 0; off < span; off += 4096) invalidateSoftPage(base + off);
  }
  return true;
}

void Cpu::tlbProbe() {
  uint32_t asid = entryhi & 0xFF;
  for (unsigned i = 0; i < kTlbEntries; ++i) {
    const TlbEntry& e = tlb[i];
    uint32_t mask = e.mask | 0x1FFF;
    if ((entryhi ^ e.hi) & ~mask) continue;
    if (!(e.lo0 & e.lo1 & 1) && (e.hi & 0xFF) != asid) continue;
    index = i;
    return;
  }
  // With no match, bit 31 is set and the old index bits are kept.
  index = 0x80000000u | (index & (kTlbEntries - 1));
}

void Cpu::tlbRead() {
  // Index is masked, so after a failed probe this reads the entry named by the low bits.
  const TlbEntry& e = tlb[index & (kTlbEntries - 1)];
  uint32_t old = entryhi;
  entryhi = e.hi;
  entrylo0 = e.lo0;
  entrylo1 = e.lo1;
  pagemask = e.mask;
  if ((old ^ entryhi) & 0xFF) flushSoftTlb();
}

void Cpu::eret() {
  // ERL takes priority over EXL, so an error return uses ErrorEPC.
  if (status & ST_ERL) {
    pc = errorepc;
    status &= ~ST_ERL;
  } else {
    pc = epc;
    status &= ~ST_EXL;
  }
  // An exception return breaks any LL/SC link, and the machine is told.
  if (llBit) {
    llBit = false;
    m->linkChanged();
  }
  updateMode();
}

}  // namespace boardsim
