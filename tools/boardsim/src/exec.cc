// Instruction decoding and the handlers the interpreter runs.
//
// A 4 KiB page of code is decoded lazily into an array of `Insn` records,
// one per word; every handler returns the next record to run.  Straight-line
// code and branches that stay inside the page never leave the array.  A
// branch executes its own delay slot (so an exception there sees BD set) and
// then continues at the target.
#include <algorithm>

#include "cpu.h"
#include "machine.h"

namespace boardsim {

namespace {

// Every handler has the Handler signature; RS, RT and RD index the register file directly, and RD
// may be the sink register 32 for a $0 destination.
#define H(name) const Insn* name(Cpu& c, const Insn* d)
#define RS c.r[d->rs]
#define RT c.r[d->rt]
#define RD c.r[d->rd]
#define NEXT return d + 1

// memcpy keeps these loads and stores free of alignment requirements on the host pointer; values
// keep the host byte order of guest RAM.
inline uint32_t ld32(const uint8_t* p) { uint32_t v; memcpy(&v, p, 4); return v; }
inline uint16_t ld16(const uint8_t* p) { uint16_t v; memcpy(&v, p, 2); return v; }
inline void st32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }
inline void st16(uint8_t* p, uint16_t v) { memcpy(p, &v, 2); }

// ---------------------------------------------------------------- control

// Reserved-instruction exception for a jump or branch in a delay slot (the
// architecture leaves it unpredictable) and for the other forms that cannot
// run there.
inline const Insn* inDelayRI(Cpu& c, const Insn* d) { return c.fault(d, Exc::RI); }

// Run the delay slot of the branch or jump `d`; false if it raised an
// exception.
inline bool runDelaySlot(Cpu& c, const Insn* d) {
  // The slot is the next record of the same page; callers first check that it is not the page-end
  // record.
  const Insn* ds = d + 1;
  c.inDelay = true;
  // The slot runs from inside the branch's handler rather than from the run loop, so it is counted
  // here; inDelay makes it reject branches and report BD on an exception.
  ++c.icount;
  const Insn* r = ds->fn(c, ds);
  c.inDelay = false;
  // A null result means the slot took an exception or set pc itself, so the branch must not go on
  // to its target.
  return r != nullptr;
}

// Used when the branch is the last word of its page, so its delay slot lives on the next page and
// is translated as a fetch with EPC at the branch and BD set.
const Insn* crossPageDelay(Cpu& c, const Insn* d, bool taken, uint32_t target) {
  uint32_t bpc = c.pcOf(d), dspc = bpc + 4;
  uint32_t pa;
  if (!c.translate(dspc, Access::Fetch, pa, true, bpc, true)) return nullptr;
  uint8_t* h = c.m->ramPtr(pa);
  // A slot that translates to something other than RAM raises an instruction bus error with EPC at
  // the branch.
  if (!h) {
    c.takeException(Exc::IBE, bpc, true);
    return nullptr;
  }
  Insn tmp;
  decodeInsn(ld32(h), tmp);
  // The temporary record lies outside curInsns, so pcOf reports tempPc for it.
  c.tempPc = dspc;
  c.inDelay = true;
  ++c.icount;
  const Insn* r = tmp.fn(c, &tmp);
  c.inDelay = false;
  if (!r) return nullptr;
  if (taken) c.recordBranch(bpc, target);
  // Always returns null: whether taken or not, execution resumes at pc on another page.
  c.pc = taken ? target : dspc + 4;
  return nullptr;
}

// Continue at `target` after the delay slot.
inline const Insn* jumpTo(Cpu& c, const Insn* d, uint32_t target) {
  // d + 1 being the page-end record means the delay slot is on the following page.
  if (__builtin_expect(d + 1 == c.curInsns + kPageInsns, 0)) return crossPageDelay(c, d, true, target);
  if (!runDelaySlot(c, d)) return nullptr;
  c.recordBranch(c.pcOf(d), target);
  // Masking keeps the low two bits, so only a word-aligned target inside the current page stays in
  // the array: with curBase 0x80012000, target 0x80012abc resumes at record 0x2af; a misaligned or
  // off-page target goes through pc.
  if ((target & 0xFFFFF003u) == c.curBase) return c.curInsns + ((target & 0xFFF) >> 2);
  c.pc = target;
  return nullptr;
}

// A conditional branch with a word offset in d->imm.
inline const Insn* condBranch(Cpu& c, const Insn* d, bool taken) {
  if (__builtin_expect(d + 1 == c.curInsns + kPageInsns, 0))
    return crossPageDelay(c, d, taken, c.pcOf(d) + 4 + (d->imm << 2));
  if (!runDelaySlot(c, d)) return nullptr;
  if (!taken) return d + 2;
  // A negative offset can make idx wrap below zero as a size_t: a branch at record 5 with imm -10
  // gives idx -4, target curBase - 16, and the idx < kPageInsns test sends it through pc.
  size_t idx = size_t(d - c.curInsns) + 1 + size_t(int32_t(d->imm));
  uint32_t target = c.curBase + uint32_t(idx) * 4;
  c.recordBranch(c.pcOf(d), target);
  // idx equal to kPageInsns, the next page's first word, also leaves through pc.
  if (idx < kPageInsns) return c.curInsns + idx;
  c.pc = target;
  return nullptr;
}

// Branch likely: the delay slot runs only when the branch is taken.
inline const Insn* likelyBranch(Cpu& c, const Insn* d, bool taken) {
  if (taken) return condBranch(c, d, true);
  // A not-taken likely branch nullifies its slot, so execution skips two records; idx 1024 lands
  // on the page-end record, while a branch at record 1023 gives 1025 and pc = curBase + 4100.
  size_t idx = size_t(d - c.curInsns) + 2;
  if (idx <= kPageInsns) return c.curInsns + idx;
  c.pc = c.curBase + uint32_t(idx) * 4;
  return nullptr;
}

#define BRANCH(name, cond)                      \
  H(name) {                                     \
    if (c.inDelay) return inDelayRI(c, d);      \
    return condBranch(c, d, cond);              \
  }
#define BRANCHL(name, cond)                     \
  H(name) {                                     \
    if (c.inDelay) return inDelayRI(c, d);      \
    return likelyBranch(c, d, cond);            \
  }
// The condition is evaluated before r31 is written, so a branch-and-link testing $ra sees its old
// value.
#define BRANCHAL(name, cond, likely)                          \
  H(name) {                                                   \
    if (c.inDelay) return inDelayRI(c, d);                    \
    bool t = cond;                                            \
    c.r[31] = c.pcOf(d) + 8;                                  \
    return likely ? likelyBranch(c, d, t) : condBranch(c, d, t); \
  }

BRANCH(op_beq, RS == RT)
BRANCH(op_bne, RS != RT)
BRANCH(op_blez, int32_t(RS) <= 0)
BRANCH(op_bgtz, int32_t(RS) > 0)
BRANCH(op_bltz, int32_t(RS) < 0)
BRANCH(op_bgez, int32_t(RS) >= 0)
BRANCHL(op_beql, RS == RT)
BRANCHL(op_bnel, RS != RT)
BRANCHL(op_blezl, int32_t(RS) <= 0)
BRANCHL(op_bgtzl, int32_t(RS) > 0)
BRANCHL(op_bltzl, int32_t(RS) < 0)
BRANCHL(op_bgezl, int32_t(RS) >= 0)
BRANCHAL(op_bltzal, int32_t(RS) < 0, false)
BRANCHAL(op_bgezal, int32_t(RS) >= 0, false)
BRANCHAL(op_bltzall, int32_t(RS) < 0, true)
BRANCHAL(op_bgezall, int32_t(RS) >= 0, true)

// Unconditional "b" (beq $0,$0) is common enough for its own handler.
H(op_b) {
  if (c.inDelay) return inDelayRI(c, d);
  return condBranch(c, d, true);
}

H(op_j) {
  if (c.inDelay) return inDelayRI(c, d);
  uint32_t pc = c.pcOf(d);
  // The target keeps the top four bits of the delay slot's address and takes the 26-bit index as a
  // word address.
  return jumpTo(c, d, ((pc + 4) & 0xF0000000u) | (d->imm << 2));
}
H(op_jal) {
  if (c.inDelay) return inDelayRI(c, d);
  uint32_t pc = c.pcOf(d);
  c.r[31] = pc + 8;
  return jumpTo(c, d, ((pc + 4) & 0xF0000000u) | (d->imm << 2));
}
H(op_jr) {
  if (c.inDelay) return inDelayRI(c, d);
  return jumpTo(c, d, RS);
}
H(op_jalr) {
  if (c.inDelay) return inDelayRI(c, d);
  // The target is read before RD is written, so jalr with rd equal to rs jumps to the old value.
  uint32_t target = RS;
  RD = c.pcOf(d) + 8;
  return jumpTo(c, d, target);
}

// ---------------------------------------------------------------- ALU

H(op_nop) { NEXT; }
H(op_sll) { RD = RT << d->sa; NEXT; }
H(op_srl) { RD = RT >> d->sa; NEXT; }
H(op_sra) { RD = uint32_t(int32_t(RT) >> d->sa); NEXT; }
H(op_rotr) { RD = (RT >> d->sa) | (RT << ((32 - d->sa) & 31)); NEXT; }
H(op_sllv) { RD = RT << (RS & 31); NEXT; }
H(op_srlv) { RD = RT >> (RS & 31); NEXT; }
H(op_srav) { RD = uint32_t(int32_t(RT) >> (RS & 31)); NEXT; }
H(op_movz) { if (RT == 0) RD = RS; NEXT; }
H(op_movn) { if (RT != 0) RD = RS; NEXT; }
H(op_mfhi) { RD = c.hi; NEXT; }
H(op_mflo) { RD = c.lo; NEXT; }
H(op_mthi) { c.hi = RS; NEXT; }
H(op_mtlo) { c.lo = RS; NEXT; }
H(op_mult) {
  // The full signed 64-bit product is split with its upper word in hi and lower word in lo.
  int64_t p = int64_t(int32_t(RS)) * int32_t(RT);
  c.lo = uint32_t(p);
  c.hi = uint32_t(uint64_t(p) >> 32);
  NEXT;
}
H(op_multu) {
  uint64_t p = uint64_t(RS) * RT;
  c.lo = uint32_t(p);
  c.hi = uint32_t(p >> 32);
  NEXT;
}
H(op_div) {
  int32_t a = int32_t(RS), b = int32_t(RT);
  if (b == 0) {
    // The architecture leaves the result unpredictable.
    c.lo = a >= 0 ? 0xFFFFFFFFu : 1;
    c.hi = uint32_t(a);
  } else if (a == INT32_MIN && b == -1) {
    c.lo = uint32_t(a);
    c.hi = 0;
  } else {
    c.lo = uint32_t(a / b);
    c.hi = uint32_t(a % b);
  }
  NEXT;
}
H(op_divu) {
  uint32_t a = RS, b = RT;
  if (b == 0) {
    c.lo = 0xFFFFFFFFu;
    c.hi = a;
  } else {
    c.lo = a / b;
    c.hi = a % b;
  }
  NEXT;
}
H(op_add) {
  int32_t r;
  // On overflow the Ov exception is taken and the destination keeps its old value.
  if (__builtin_add_overflow(int32_t(RS), int32_t(RT), &r)) return c.fault(d, Exc::Ov);
  RD = uint32_t(r);
  NEXT;
}
H(op_addu) { RD = RS + RT; NEXT; }
H(op_sub) {
  int32_t r;
  if (__builtin_sub_overflow(int32_t(RS), int32_t(RT), &r)) return c.fault(d, Exc::Ov);
  RD = uint32_t(r);
  NEXT;
}
H(op_subu) { RD = RS - RT; NEXT; }
H(op_and) { RD = RS & RT; NEXT; }
H(op_or) { RD = RS | RT; NEXT; }
H(op_move) { RD = RS; NEXT; }  // or/addu with $0
H(op_xor) { RD = RS ^ RT; NEXT; }
H(op_nor) { RD = ~(RS | RT); NEXT; }
H(op_slt) { RD = int32_t(RS) < int32_t(RT); NEXT; }
H(op_sltu) { RD = RS < RT; NEXT; }

H(op_addi) {
  int32_t r;
  if (__builtin_add_overflow(int32_t(RS), int32_t(d->imm), &r)) return c.fault(d, Exc::Ov);
  RD = uint32_t(r);
  NEXT;
}
// The immediate was sign-extended at decode, so unsigned addition gives the wrapping result
// without a trap.
H(op_addiu) { RD = RS + d->imm; NEXT; }
H(op_li) { RD = d->imm; NEXT; }  // addiu/ori/lui from $0
H(op_slti) { RD = int32_t(RS) < int32_t(d->imm); NEXT; }
H(op_sltiu) { RD = RS < d->imm; NEXT; }
H(op_andi) { RD = RS & d->imm; NEXT; }
H(op_ori) { RD = RS | d->imm; NEXT; }
H(op_xori) { RD = RS ^ d->imm; NEXT; }

H(op_madd) {
  // hi:lo form one 64-bit accumulator; the product is added or subtracted modulo 2^64.
  uint64_t acc = (uint64_t(c.hi) << 32) | c.lo;
  acc += uint64_t(int64_t(int32_t(RS)) * int32_t(RT));
  c.lo = uint32_t(acc);
  c.hi = uint32_t(acc >> 32);
  NEXT;
}
H(op_maddu) {
  uint64_t acc = (uint64_t(c.hi) << 32) | c.lo;
  acc += uint64_t(RS) * RT;
  c.lo = uint32_t(acc);
  c.hi = uint32_t(acc >> 32);
  NEXT;
}
H(op_msub) {
  uint64_t acc = (uint64_t(c.hi) << 32) | c.lo;
  acc -= uint64_t(int64_t(int32_t(RS)) * int32_t(RT));
  c.lo = uint32_t(acc);
  c.hi = uint32_t(acc >> 32);
  NEXT;
}
H(op_msubu) {
  uint64_t acc = (uint64_t(c.hi) << 32) | c.lo;
  acc -= uint64_t(RS) * RT;
  c.lo = uint32_t(acc);
  c.hi = uint32_t(acc >> 32);
  NEXT;
}
// Only the low 32 bits of the product go to rd; hi and lo are left as they were.
H(op_mul) { RD = uint32_t(int32_t(RS) * int64_t(int32_t(RT))); NEXT; }
H(op_clz) { RD = RS ? uint32_t(__builtin_clz(RS)) : 32; NEXT; }
// Leading ones are counted as leading zeros of the complement; an all-ones value gives 32, since
// clz of zero is undefined.
H(op_clo) { RD = ~RS ? uint32_t(__builtin_clz(~RS)) : 32; NEXT; }

// Release-2 integer instructions: user mode only (unless strict), see
// docs/boardsim.md.
inline bool r2(Cpu& c) { return c.m->r2User && c.userMode(); }
H(op_rotrv) {
  if (!r2(c)) return c.fault(d, Exc::RI);
  unsigned s = RS & 31;
  // The & 31 keeps the left shift in range for a zero amount, where both halves are RT and the
  // result is unchanged.
  RD = (RT >> s) | (RT << ((32 - s) & 31));
  NEXT;
}
H(op_seb) { if (!r2(c)) return c.fault(d, Exc::RI); RD = uint32_t(int32_t(int8_t(RT))); NEXT; }
H(op_seh) { if (!r2(c)) return c.fault(d, Exc::RI); RD = uint32_t(int32_t(int16_t(RT))); NEXT; }
H(op_wsbh) {
  if (!r2(c)) return c.fault(d, Exc::RI);
  uint32_t v = RT;
  // Bytes swap within each halfword: 0x11223344 becomes 0x22114433.
  RD = ((v & 0x00FF00FFu) << 8) | ((v >> 8) & 0x00FF00FFu);
  NEXT;
}
H(op_ext) {  // sa = lsb, imm = size
  if (!r2(c)) return c.fault(d, Exc::RI);
  // imm holds the field size, 1 to 32; 32 avoids an out-of-range shift. sa 4 with imm 8 gives (RS
  // >> 4) & 0xFF.
  uint32_t mask = d->imm >= 32 ? 0xFFFFFFFFu : (1u << d->imm) - 1;
  RD = (RS >> d->sa) & mask;
  NEXT;
}
H(op_ins) {  // sa = lsb, imm = msb
  if (!r2(c)) return c.fault(d, Exc::RI);
  if (d->imm < d->sa) NEXT;  // unpredictable; leave rt alone
  // imm holds the msb: sa 8 with imm 15 gives size 8 and mask 0xFF00, replacing bits 15..8 of rt.
  unsigned size = d->imm - d->sa + 1;
  uint32_t mask = (size >= 32 ? 0xFFFFFFFFu : (1u << size) - 1) << d->sa;
  RD = (c.r[d->rt] & ~mask) | ((RS << d->sa) & mask);
  NEXT;
}

// ---------------------------------------------------------------- traps

H(op_syscall) {
  // In user-mode-only runs the machine handles the system call itself instead of raising Sys.
  if (c.m->userModeRun) return c.m->userSyscall(c, d);
  return c.fault(d, Exc::Sys);
}
H(op_break) { return c.fault(d, Exc::Bp); }
H(op_ri) { return c.fault(d, Exc::RI); }
H(op_cpu1) { return c.fault(d, Exc::CpU, 1); }
H(op_cpu2) { return c.fault(d, Exc::CpU, 2); }
H(op_sync) { NEXT; }
// The coprocessor-unusable check comes first, so user code without CU0 sees CpU rather than RI.
H(op_cop0_ri) {
  if (!c.cp0Usable()) return c.fault(d, Exc::CpU, 0);
  return c.fault(d, Exc::RI);
}

#define TRAP(name, cond) \
  H(name) { if (cond) return c.fault(d, Exc::Tr); NEXT; }
TRAP(op_tge, int32_t(RS) >= int32_t(RT))
TRAP(op_tgeu, RS >= RT)
TRAP(op_tlt, int32_t(RS) < int32_t(RT))
TRAP(op_tltu, RS < RT)
TRAP(op_teq, RS == RT)
TRAP(op_tne, RS != RT)
TRAP(op_tgei, int32_t(RS) >= int32_t(d->imm))
TRAP(op_tgeiu, RS >= d->imm)
TRAP(op_tlti, int32_t(RS) < int32_t(d->imm))
TRAP(op_tltiu, RS < d->imm)
TRAP(op_teqi, RS == d->imm)
TRAP(op_tnei, RS != d->imm)

// ---------------------------------------------------------------- memory

#define EA (RS + d->imm)

H(op_lb) {
  uint32_t va = EA, v;
  if (uint8_t* p = c.rptr(va, 0)) v = uint32_t(int32_t(int8_t(*p)));
  else if (c.loadSlow(d, va, 1, v)) v = uint32_t(int32_t(int8_t(v)));
  else return nullptr;
  RD = v;
  NEXT;
}
H(op_lbu) {
  uint32_t va = EA, v;
  if (uint8_t* p = c.rptr(va, 0)) v = *p;
  else if (!c.loadSlow(d, va, 1, v)) return nullptr;
  RD = v;
  NEXT;
}
H(op_lh) {
  uint32_t va = EA, v;
  if (uint8_t* p = c.rptr(va, 1)) v = uint32_t(int32_t(int16_t(ld16(p))));
  else if (c.loadSlow(d, va, 2, v)) v = uint32_t(int32_t(int16_t(v)));
  else return nullptr;
  RD = v;
  NEXT;
}
H(op_lhu) {
  uint32_t va = EA, v;
  if (uint8_t* p = c.rptr(va, 1)) v = ld16(p);
  else if (!c.loadSlow(d, va, 2, v)) return nullptr;
  RD = v;
  NEXT;
}
H(op_lw) {
  uint32_t va = EA, v;
  // The compared tag includes the address's low `align` bits, so a misaligned address misses
  // unless an entry's tag carries those bits, and is left to loadSlow.
  if (uint8_t* p = c.rptr(va, 3)) v = ld32(p);
  else if (!c.loadSlow(d, va, 4, v)) return nullptr;
  RD = v;
  NEXT;
}
H(op_ll) {
  uint32_t va = EA, v;
  uint8_t* p = c.rptr(va, 3);
  if (p) v = ld32(p);
  else if (!c.loadSlow(d, va, 4, v)) return nullptr;
  else p = c.rptr(va, 3);  // the slow path filled the entry when it is RAM
  RD = v;
  // The reservation is the host pointer of the word; when the word is not RAM the second lookup
  // also fails and no reservation is held.
  c.llAddr = p;
  c.llBit = p != nullptr;
  // The machine is told after every change to a reservation.
  c.m->linkChanged();
  NEXT;
}
// Little-endian unaligned loads: the aligned word is read whole.
H(op_lwl) {
  uint32_t va = EA, w;
  // The aligned word is read; the slow path receives the unaligned address with size 0.
  if (uint8_t* p = c.rptr(va & ~3u, 0)) w = ld32(p);
  else if (!c.loadSlow(d, va, 0, w)) return nullptr;
  // lwl with va & 3 == 1 gives sh 16 and keep 0xFFFF: the word's low half fills the top of rd and
  // rd keeps its low half.
  unsigned sh = 8 * (3 - (va & 3));
  uint32_t keep = sh ? (1u << sh) - 1 : 0;
  RD = (w << sh) | (c.r[d->rd] & keep);
  NEXT;
}
H(op_lwr) {
  uint32_t va = EA, w;
  if (uint8_t* p = c.rptr(va & ~3u, 0)) w = ld32(p);
  else if (!c.loadSlow(d, va, 0, w)) return nullptr;
  // lwr with va & 3 == 1 gives sh 8 and keep 0xFF000000: the word's upper three bytes fill rd's
  // low three and rd keeps its top byte.
  unsigned sh = 8 * (va & 3);
  uint32_t keep = sh ? ~(0xFFFFFFFFu >> sh) : 0;
  RD = (w >> sh) | (c.r[d->rd] & keep);
  NEXT;
}

// The hook runs before the write, and only while some thread holds a reservation.
#define STORE_HOOK(p, n) \
  if (__builtin_expect(c.llWatch, 0)) c.storeHook(p, n)

H(op_sb) {
  uint32_t va = EA;
  if (uint8_t* p = c.wptr(va, 0)) {
    STORE_HOOK(p, 1);
    *p = uint8_t(RT);
  } else if (!c.storeSlow(d, va, 1, RT)) {
    return nullptr;
  }
  NEXT;
}
H(op_sh) {
  uint32_t va = EA;
  if (uint8_t* p = c.wptr(va, 1)) {
    STORE_HOOK(p, 2);
    st16(p, uint16_t(RT));
  } else if (!c.storeSlow(d, va, 2, RT)) {
    return nullptr;
  }
  NEXT;
}
H(op_sw) {
  uint32_t va = EA;
  if (uint8_t* p = c.wptr(va, 3)) {
    STORE_HOOK(p, 4);
    st32(p, RT);
  } else if (!c.storeSlow(d, va, 4, RT)) {
    return nullptr;
  }
  NEXT;
}
H(op_sc) {
  uint32_t va = EA;
  uint8_t* p = c.wptr(va, 3);
  // Without a fast-path entry the store is checked as a store would be: misaligned raises AdES and
  // a failed translation has already raised its exception.
  if (!p) {
    // Translate (and fault) as a store would, then look again.
    uint32_t pa;
    if (va & 3) return c.addressError(d, va, true);
    if (!c.translate(va, Access::Store, pa, true, c.pcOf(d), c.inDelay)) return nullptr;
    p = c.m->ramPtr(pa);
    if (!p) {
      // Reservations exist only on RAM.
      c.llBit = false;
      c.m->linkChanged();
      c.r[d->rd] = 0;
      NEXT;
    }
    // The write below bypasses storeSlow, so a page holding decoded code is told about it here.
    if (c.m->isCodePage(p)) c.m->codeWrite(p, 4);
  }
  // Success needs this thread's reservation on exactly this host word; the reservation is cleared
  // either way.
  bool ok = c.llBit && c.llAddr == p;
  c.llBit = false;
  if (ok) {
    c.storeHook(p, 4);
    st32(p, RT);
  }
  c.m->linkChanged();
  // rt, decoded into rd, receives 1 on success and 0 on failure.
  c.r[d->rd] = ok;
  NEXT;
}
// Little-endian unaligned stores: only the addressed bytes change.
H(op_swl) {
  uint32_t va = EA, v = RT;
  unsigned b = va & 3;
  if (uint8_t* p = c.wptr(va & ~3u, 0)) {
    STORE_HOOK(p, 4);
    // swl with b == 1 writes bytes 0 and 1 with bits 23..16 and 31..24 of rt.
    for (unsigned i = 0; i <= b; ++i) p[i] = uint8_t(v >> (8 * (3 - b + i)));
  } else if (!c.storeSlow(d, va, 0x10 | b, v)) {
    return nullptr;
  }
  NEXT;
}
H(op_swr) {
  uint32_t va = EA, v = RT;
  unsigned b = va & 3;
  if (uint8_t* p = c.wptr(va & ~3u, 0)) {
    STORE_HOOK(p, 4);
    // swr with b == 2 writes bytes 2 and 3 with bits 7..0 and 15..8 of rt.
    for (unsigned i = b; i < 4; ++i) p[i] = uint8_t(v >> (8 * (i - b)));
  } else if (!c.storeSlow(d, va, 0x20 | b, v)) {
    return nullptr;
  }
  NEXT;
}

H(op_cache) {
  if (!c.cp0Usable()) return c.fault(d, Exc::CpU, 0);
  ++c.cacheOps;
  unsigned op = d->rt;
  // The op field sits in rt; values 4 to 7 in bits 4..2 are the hit operations, whose address is
  // translated only so it can fault, while every other operation does nothing.
  if (((op >> 2) & 7) >= 4) {
    // Hit operations translate their address (and can fault like a load).
    uint32_t pa;
    if (!c.translate(EA, Access::Load, pa, true, c.pcOf(d), c.inDelay)) return nullptr;
  }
  NEXT;
}
H(op_pref) { NEXT; }

// ---------------------------------------------------------------- CP0

H(op_mfc0) {
  if (!c.cp0Usable()) return c.fault(d, Exc::CpU, 0);
  RD = c.mfc0(d->rs, d->sa);
  NEXT;
}
H(op_mtc0) {
  if (!c.cp0Usable()) return c.fault(d, Exc::CpU, 0);
  c.mtc0(d->rs, d->sa, RT);
  c.endSlice();  // interrupts, translation or time may have changed
  NEXT;
}
H(op_tlbr) {
  if (!c.cp0Usable()) return c.fault(d, Exc::CpU, 0);
  c.tlbRead();
  c.endSlice();
  NEXT;
}
H(op_tlbwi) {
  if (!c.cp0Usable()) return c.fault(d, Exc::CpU, 0);
  // Index is masked to the 32 entries, so out-of-range values wrap.
  if (!c.tlbWrite(c.index & (kTlbEntries - 1), c.pcOf(d), c.inDelay)) return nullptr;
  c.endSlice();
  NEXT;
}
H(op_tlbwr) {
  if (!c.cp0Usable()) return c.fault(d, Exc::CpU, 0);
  if (!c.tlbWrite(c.random(), c.pcOf(d), c.inDelay)) return nullptr;
  c.endSlice();
  NEXT;
}
H(op_tlbp) {
  if (!c.cp0Usable()) return c.fault(d, Exc::CpU, 0);
  c.tlbProbe();
  NEXT;
}
H(op_eret) {
  if (!c.cp0Usable()) return c.fault(d, Exc::CpU, 0);
  // ERET in a delay slot raises RI; otherwise it sets pc itself, so null is returned.
  if (c.inDelay) return c.fault(d, Exc::RI);
  c.eret();
  c.endSlice();
  return nullptr;
}
H(op_wait) {
  if (!c.cp0Usable()) return c.fault(d, Exc::CpU, 0);
  if (c.inDelay) return c.fault(d, Exc::RI);
  // The thread resumes after the WAIT once it leaves the Waiting state.
  c.pc = c.pcOf(d) + 4;
  c.state = Cpu::State::Waiting;
  c.endSlice();
  return nullptr;
}

// ---------------------------------------------------------------- loops

// A backward branch closing a loop whose body only counts a register by
// one and issues barriers or no-ops (a delay or barrier loop, such as the
// fatal firmware path's 2^31 barrier loops).  Such a loop changes nothing
// but its counter, so whole iterations are retired at once: exactly as many
// as the current slice has room for, so that the run stays identical to one
// that executes every instruction.  d->rd: counter, d->sa: iteration length
// (bits 6..0) and a decrementing counter (bit 7).
enum class LoopCond : uint8_t { Ne, Gtz, Gez, Ltz, Lez };

template <LoopCond K>
inline bool loopCond(Cpu& c, const Insn* d) {
  int32_t x = int32_t(RS);
  switch (K) {
    case LoopCond::Ne: return RS != RT;
    case LoopCond::Gtz: return x > 0;
    case LoopCond::Gez: return x >= 0;
    case LoopCond::Ltz: return x < 0;
    case LoopCond::Lez: return x <= 0;
  }
  return false;
}

// How many consecutive evaluations, starting with the current value, are
// true when the counter moves by `s` (+1 or -1) between them.
template <LoopCond K>
inline uint64_t loopRun(Cpu& c, const Insn* d, int s) {
  // Ne counts steps until the counter equals the other operand, modulo 2^32: counter 0, other 10,
  // step +1 gives 10. Gtz decrementing from 5 gives 5 (5 down to 1); incrementing runs until the
  // counter would pass INT32_MAX.
  int64_t x = int32_t(c.r[d->rd]);
  switch (K) {
    case LoopCond::Ne: {
      // The counter may be either operand of the bne.
      uint32_t other = d->rd == d->rs ? RT : RS;
      return uint32_t((other - uint32_t(x)) * uint32_t(s));
    }
    case LoopCond::Gtz: return s < 0 ? uint64_t(x) : uint64_t(0x80000000ll - x);
    case LoopCond::Gez: return s < 0 ? uint64_t(x + 1) : uint64_t(0x80000000ll - x);
    case LoopCond::Ltz: return s > 0 ? uint64_t(-x) : uint64_t(x + 0x80000001ll);
    case LoopCond::Lez: return s > 0 ? uint64_t(1 - x) : uint64_t(x + 0x80000001ll);
  }
  return 0;
}

template <LoopCond K>
const Insn* op_loop(Cpu& c, const Insn* d) {
  if (c.inDelay) return inDelayRI(c, d);
  if (loopCond<K>(c, d)) {
    // len is the instruction count of one iteration, from the loop's first word through the
    // branch's delay slot.
    unsigned len = d->sa & 0x7F;
    int s = (d->sa & 0x80) ? -1 : 1;
    // Whole iterations that fit in the rest of the slice, less one: 100 instructions left with len
    // 3 gives 32.
    int64_t room = (c.icountLimit - c.icount) / len - 1;
    if (room > 2) {
      uint64_t run = loopRun<K>(c, d, s);
      // Leave the last true evaluation to the normal path.
      uint64_t skip = run > 1 ? std::min<uint64_t>(run - 1, uint64_t(room)) : 0;
      if (skip) {
        // Counter and icount move exactly as executing those iterations would.
        c.r[d->rd] += uint32_t(skip) * uint32_t(s);
        c.icount += int64_t(skip) * len;
      }
    }
  }
  // The condition is evaluated again because the counter may have changed.
  return condBranch(c, d, loopCond<K>(c, d));
}

}  // namespace

// Rewrites a backward branch of one to nine words whose loop body, through the delay slot, holds
// only sync or nop words and exactly one addiu r,r,±1 on the branch's register; a branch at record
// 10 with offset -3 scans records 8, 9 and 11 and gets length 4.
void Machine::analyzeLoop(DecodedPage* pg, unsigned idx, Insn& br) {
  if (!cfg.loopSkip) return;
  Handler loop;
  if (br.fn == op_bne) loop = op_loop<LoopCond::Ne>;
  else if (br.fn == op_bgtz) loop = op_loop<LoopCond::Gtz>;
  else if (br.fn == op_bgez) loop = op_loop<LoopCond::Gez>;
  else if (br.fn == op_bltz) loop = op_loop<LoopCond::Ltz>;
  else if (br.fn == op_blez) loop = op_loop<LoopCond::Lez>;
  else return;
  int32_t off = int32_t(br.imm);
  // A branch whose delay slot is on the next page, or whose loop would start before the page, is
  // left as decoded.
  if (off >= 0 || off < -9 || idx + 1 >= kPageInsns || int64_t(idx) + 1 + off < 0) return;
  unsigned first = unsigned(int32_t(idx) + 1 + off);
  int counter = -1, step = 0, addius = 0;
  for (unsigned i = first; i <= idx + 1; ++i) {
    if (i == idx) continue;
    uint32_t w;
    // The loop body is decoded from the page's RAM words, not from its records, which may not be
    // decoded yet.
    memcpy(&w, pg->host + i * 4, 4);
    Insn t;
    decodeInsn(w, t);
    if (t.fn == op_sync || t.fn == op_nop) continue;
    if (t.fn != op_addiu || t.rd != t.rs || (t.imm != 1 && t.imm != 0xFFFFFFFFu)) return;
    counter = t.rd;
    step = t.imm == 1 ? 1 : -1;
    ++addius;
  }
  if (addius != 1) return;
  if (br.fn == op_bne) {
    // For bne exactly one operand must be the counter.
    if ((br.rs == counter) == (br.rt == counter)) return;
  } else if (br.rs != counter) {
    return;
  }
  br.fn = loop;
  br.rd = uint8_t(counter);
  br.sa = uint8_t((idx + 2 - first) | (step < 0 ? 0x80 : 0));
}

namespace {

// ---------------------------------------------------------------- special

H(op_bp) {
  uint32_t pc = c.pcOf(d);
  // At bpIgnore the record is replaced by the real instruction and run, so execution can move past
  // that breakpoint.
  if (pc == c.m->bpIgnore) {
    Insn* w = const_cast<Insn*>(d);
    size_t idx = size_t(d - c.curInsns);
    decodeInsn(ld32(c.m->pageOf(c.curInsns)->host + idx * 4), *w);
    return w->fn(c, w);
  }
  // A breakpoint is not an instruction: the count is undone and pc left on it before the machine
  // is told.
  --c.icount;
  c.pc = pc;
  c.m->breakHit(c);
  return nullptr;
}

// A word the test device watches: it sees the thread arrive first.  When
// its trigger fired, the instruction waits for the interrupt check (the
// interrupt is taken with EPC here); otherwise the word runs as decoded,
// and stays so until the device is armed again.
H(op_pchook) {
  uint32_t pc = c.pcOf(d);
  // The device is given the count before this instruction; when it triggers, the count is undone,
  // pc stays here and the slice ends so the interrupt check runs before the word does.
  if (c.m->testDev && c.m->testDev->reach(c, pc, c.icount - 1)) {
    --c.icount;
    c.pc = pc;
    c.endSlice();
    return nullptr;
  }
  Insn* w = const_cast<Insn*>(d);
  size_t idx = size_t(d - c.curInsns);
  DecodedPage* pg = c.m->pageOf(c.curInsns);
  // The record is decoded for good, with loop analysis, as the first decode would have done.
  decodeInsn(ld32(pg->host + idx * 4), *w);
  c.m->analyzeLoop(pg, unsigned(idx), *w);
  return w->fn(c, w);
}

H(op_decode) {
  // First execution of this word since the page was (re)activated.
  Insn* w = const_cast<Insn*>(d);
  size_t idx = size_t(d - c.curInsns);
  DecodedPage* pg = c.m->pageOf(c.curInsns);
  // The page is activated before anything else, so later stores to it invalidate its decoded
  // words.
  if (!pg->active) c.m->activatePage(pg);
  // In a delay slot the word is decoded normally: no breakpoint or hook is placed there.
  if (c.m->bpActive && !c.inDelay && c.m->isBreakpoint(c.pcOf(d))) {
    *w = {op_bp, 0, 0, 0, 0, 0};
    return op_bp(c, w);
  }
  if (c.m->pcHooks && !c.inDelay && c.m->testDev && c.m->testDev->watches(c.pcOf(d))) {
    *w = {op_pchook, 0, 0, 0, 0, 0};
    return op_pchook(c, w);
  }
  decodeInsn(ld32(pg->host + idx * 4), *w);
  c.m->analyzeLoop(pg, unsigned(idx), *w);
  return w->fn(c, w);
}
H(op_page_end) {
  --c.icount;  // not an instruction
  // Execution continues at the first word of the next virtual page.
  c.pc = c.curBase + kPageInsns * 4;
  return nullptr;
}
H(op_firmware) {
  // The firmware call returns as if through ra, and the slice ends.
  c.m->firmwareCall(c);
  c.pc = c.r[31];
  c.endSlice();
  return nullptr;
}
H(op_ibe) { return c.fault(d, Exc::IBE); }

#undef H

}  // namespace

const Handler kDecodeStub = op_decode;
const Handler kPageEnd = op_page_end;
const Handler kFirmwareCall = op_firmware;
const Handler kBusErrorFetch = op_ibe;
const Handler kSyncHandler = op_sync;
const Handler kAddiuHandler = op_addiu;
const Handler kBneHandler = op_bne;

// ---------------------------------------------------------------- decoder

void decodeInsn(uint32_t w, Insn& o) {
  // Standard MIPS32 field positions: opcode 31..26, rs 25..21, rt 20..16, rd 15..11, sa 10..6,
  // function 5..0.
  unsigned op = w >> 26, rs = (w >> 21) & 31, rt = (w >> 16) & 31, rd = (w >> 11) & 31, sa = (w >> 6) & 31,
           fn = w & 63;
  uint32_t simm = uint32_t(int32_t(int16_t(w & 0xFFFF))), zimm = w & 0xFFFF;
  // A $0 destination becomes the sink register 32 so handlers can write without a check; sources
  // keep their number and read r[0].
  auto dst = [](unsigned r) { return uint8_t(r ? r : 32); };
  o.rs = uint8_t(rs);
  o.rt = uint8_t(rt);
  o.rd = dst(rd);
  o.sa = uint8_t(sa);
  o.imm = 0;
  o.fn = op_ri;

  // I-type instructions write rt, so rt becomes the destination.
  auto itype = [&](Handler h, uint32_t imm) {
    o.fn = h;
    o.rd = dst(rt);
    o.imm = imm;
  };

  switch (op) {
    case 0x00:  // SPECIAL
      switch (fn) {
        // A shift with rs non-zero is reserved; with rd 0 it writes nothing and runs as a no-op.
        case 0x00: o.fn = rs ? op_ri : rd == 0 ? op_nop : op_sll; break;
        case 0x01: o.fn = op_cpu1; break;  // MOVF/MOVT
        // Bit 21 set, shown as rs 1, selects a rotate instead of a logical shift.
        case 0x02: o.fn = rs == 0 ? op_srl : rs == 1 ? op_rotr : op_ri; break;
        case 0x03: o.fn = rs == 0 ? op_sra : op_ri; break;
        case 0x04: o.fn = op_sllv; break;
        case 0x06: o.fn = sa == 0 ? op_srlv : sa == 1 ? op_rotrv : op_ri; break;
        case 0x07: o.fn = op_srav; break;
        case 0x08: o.fn = op_jr; break;
        case 0x09: o.fn = op_jalr; break;
        case 0x0A: o.fn = op_movz; break;
        case 0x0B: o.fn = op_movn; break;
        case 0x0C: o.fn = op_syscall; break;
        case 0x0D: o.fn = op_break; break;
        case 0x0F: o.fn = op_sync; break;
        case 0x10: o.fn = op_mfhi; break;
        case 0x11: o.fn = op_mthi; break;
        case 0x12: o.fn = op_mflo; break;
        case 0x13: o.fn = op_mtlo; break;
        case 0x18: o.fn = op_mult; break;
        case 0x19: o.fn = op_multu; break;
        case 0x1A: o.fn = op_div; break;
        case 0x1B: o.fn = op_divu; break;
        case 0x20: o.fn = op_add; break;
        case 0x21: o.fn = rt == 0 ? op_move : op_addu; break;
        case 0x22: o.fn = op_sub; break;
        case 0x23: o.fn = op_subu; break;
        case 0x24: o.fn = op_and; break;
        case 0x25: o.fn = rt == 0 ? op_move : op_or; break;
        case 0x26: o.fn = op_xor; break;
        case 0x27: o.fn = op_nor; break;
        case 0x2A: o.fn = op_slt; break;
        case 0x2B: o.fn = op_sltu; break;
        case 0x30: o.fn = op_tge; break;
        case 0x31: o.fn = op_tgeu; break;
        case 0x32: o.fn = op_tlt; break;
        case 0x33: o.fn = op_tltu; break;
        case 0x34: o.fn = op_teq; break;
        case 0x36: o.fn = op_tne; break;
      }
      // Writes to $0 without side effects are no-ops.
      if (rd == 0 && (o.fn == op_sll || o.fn == op_srl || o.fn == op_sra || o.fn == op_addu || o.fn == op_move ||
                      o.fn == op_or || o.fn == op_and))
        o.fn = op_nop;
      break;
    case 0x01:  // REGIMM
      o.imm = simm;
      switch (rt) {
        case 0x00: o.fn = op_bltz; break;
        case 0x01: o.fn = op_bgez; break;
        case 0x02: o.fn = op_bltzl; break;
        case 0x03: o.fn = op_bgezl; break;
        case 0x08: o.fn = op_tgei; break;
        case 0x09: o.fn = op_tgeiu; break;
        case 0x0A: o.fn = op_tlti; break;
        case 0x0B: o.fn = op_tltiu; break;
        case 0x0C: o.fn = op_teqi; break;
        case 0x0E: o.fn = op_tnei; break;
        case 0x10: o.fn = op_bltzal; break;
        case 0x11: o.fn = op_bgezal; break;
        case 0x12: o.fn = op_bltzall; break;
        case 0x13: o.fn = op_bgezall; break;
      }
      break;
    case 0x02: o.fn = op_j; o.imm = w & 0x03FFFFFF; break;
    case 0x03: o.fn = op_jal; o.imm = w & 0x03FFFFFF; break;
    // beq $0,$0 is always taken and gets the cheaper op_b, which loop analysis does not rewrite.
    case 0x04: o.fn = (rs == 0 && rt == 0) ? op_b : op_beq; o.imm = simm; break;
    case 0x05: o.fn = op_bne; o.imm = simm; break;
    case 0x06: o.fn = rt == 0 ? op_blez : op_ri; o.imm = simm; break;
    case 0x07: o.fn = rt == 0 ? op_bgtz : op_ri; o.imm = simm; break;
    case 0x08: itype(op_addi, simm); break;
    // With rt 0 the result is discarded and addiu cannot trap, so it is a no-op; from rs 0 it
    // loads the sign-extended immediate.
    case 0x09: itype(rt == 0 ? op_nop : rs == 0 ? op_li : op_addiu, simm); break;
    case 0x0A: itype(op_slti, simm); break;
    case 0x0B: itype(op_sltiu, simm); break;
    case 0x0C: itype(op_andi, zimm); break;
    case 0x0D: itype(rt == 0 ? op_nop : rs == 0 ? op_li : op_ori, zimm); break;
    case 0x0E: itype(op_xori, zimm); break;
    // lui becomes a load of the immediate shifted into the upper half.
    case 0x0F: itype(rt == 0 ? op_nop : op_li, zimm << 16); break;
    case 0x10:  // COP0
      // For MFC0 and MTC0 the rd field is the CP0 register and bits 2..0 the select; any of bits
      // 10..3 set makes the word reserved.
      if (rs == 0x00) {
        o.fn = op_mfc0;
        o.rd = dst(rt);
        o.rs = uint8_t(rd);
        o.sa = uint8_t(w & 7);
        if (w & 0x7F8) o.fn = op_ri;
      } else if (rs == 0x04) {
        o.fn = op_mtc0;
        o.rt = uint8_t(rt);
        o.rs = uint8_t(rd);
        o.sa = uint8_t(w & 7);
        if (w & 0x7F8) o.fn = op_ri;
      } else if (rs & 0x10) {
        switch (fn) {
          case 0x01: o.fn = op_tlbr; break;
          case 0x02: o.fn = op_tlbwi; break;
          case 0x06: o.fn = op_tlbwr; break;
          case 0x08: o.fn = op_tlbp; break;
          case 0x18: o.fn = op_eret; break;
          case 0x20: o.fn = op_wait; break;
        }
      }
      // Everything else in COP0 (release-2 DI/EI among them) is reserved;
      // from user mode without CU0 it is still a coprocessor-unusable case.
      if (o.fn == op_ri) o.fn = op_cop0_ri;
      break;
    case 0x11: o.fn = op_cpu1; break;  // COP1
    case 0x12: o.fn = op_cpu2; break;  // COP2
    case 0x13: o.fn = op_cpu1; break;  // COP1X
    case 0x14: o.fn = op_beql; o.imm = simm; break;
    case 0x15: o.fn = op_bnel; o.imm = simm; break;
    case 0x16: o.fn = rt == 0 ? op_blezl : op_ri; o.imm = simm; break;
    case 0x17: o.fn = rt == 0 ? op_bgtzl : op_ri; o.imm = simm; break;
    case 0x1C:  // SPECIAL2
      switch (fn) {
        case 0x00: o.fn = op_madd; break;
        case 0x01: o.fn = op_maddu; break;
        case 0x02: o.fn = op_mul; break;
        case 0x04: o.fn = op_msub; break;
        case 0x05: o.fn = op_msubu; break;
        case 0x20: o.fn = op_clz; break;
        case 0x21: o.fn = op_clo; break;
      }
      break;
    case 0x1F:  // SPECIAL3 (release 2)
      switch (fn) {
        // EXT's rd field holds msbd, so imm = msbd + 1 is the size; INS's rd field holds the msb
        // directly.
        case 0x00: o.fn = op_ext; o.rd = dst(rt); o.sa = uint8_t(sa); o.imm = rd + 1; break;
        case 0x04: o.fn = op_ins; o.rd = dst(rt); o.sa = uint8_t(sa); o.imm = rd; break;
        case 0x20:
          o.fn = sa == 0x02 ? op_wsbh : sa == 0x10 ? op_seb : sa == 0x18 ? op_seh : op_ri;
          break;
        case 0x3B: o.fn = op_ri; break;  // RDHWR: the kernel emulates it
      }
      break;
    case 0x20: itype(op_lb, simm); break;
    case 0x21: itype(op_lh, simm); break;
    case 0x22: itype(op_lwl, simm); break;
    case 0x23: itype(op_lw, simm); break;
    case 0x24: itype(op_lbu, simm); break;
    case 0x25: itype(op_lhu, simm); break;
    case 0x26: itype(op_lwr, simm); break;
    // Stores keep rt as the value source and do not take a destination.
    case 0x28: o.fn = op_sb; o.imm = simm; break;
    case 0x29: o.fn = op_sh; o.imm = simm; break;
    case 0x2A: o.fn = op_swl; o.imm = simm; break;
    case 0x2B: o.fn = op_sw; o.imm = simm; break;
    case 0x2E: o.fn = op_swr; o.imm = simm; break;
    // CACHE keeps its operation code in rt, where op_cache reads it.
    case 0x2F: o.fn = op_cache; o.imm = simm; break;
    case 0x30: itype(op_ll, simm); break;
    case 0x31: case 0x35: case 0x39: case 0x3D: o.fn = op_cpu1; break;  // LWC1 LDC1 SWC1 SDC1
    case 0x32: case 0x36: case 0x3A: case 0x3E: o.fn = op_cpu2; break;  // LWC2 LDC2 SWC2 SDC2
    case 0x33: o.fn = op_pref; break;
    case 0x38: itype(op_sc, simm); break;
  }
}

}  // namespace boardsim
