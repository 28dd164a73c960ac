// Diagnostics: register and CP0 dumps, a symbolized backtrace, the last
// branches and the kernel log buffer read out of guest memory.
#include <cinttypes>
#include <sstream>

#include "machine.h"

namespace boardsim {

namespace {
// Indexed by general register number; the dump prints four names per row from this table, so it
// must keep exactly 32 entries in register order.
const char* const kRegNames[32] = {"zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2",
                                   "t3",   "t4", "t5", "t6", "t7", "s0", "s1", "s2", "s3", "s4", "s5",
                                   "s6",   "s7", "t8", "t9", "k0", "k1", "gp", "sp", "s8", "ra"};

// Always eight zero-padded hex digits for a 32-bit value; the 12-byte buffer covers them and the
// terminator.
std::string hex8(uint32_t v) {
  char b[12];
  snprintf(b, sizeof b, "%08x", v);
  return b;
}
}  // namespace

// Empty when no symbol covers the address, otherwise "<name+0xoff>" with the offset from the
// symbol start: a symbol at 0x80001200 and addr 0x80001234 give "<name+0x34>".
std::string Machine::describe(uint32_t addr) const {
  const Symbol* s = syms.lookup(addr);
  if (!s) return "";
  char b[32];
  snprintf(b, sizeof b, "+0x%x", addr - s->addr);
  return "<" + s->name + b + ">";
}

std::string Machine::backtrace(const Cpu& c, uint32_t pc) {
  // A heuristic unwinder for the o32 convention: find the function from the
  // symbols, scan its prologue for "addiu sp,sp,-N" and "sw ra,off(sp)".
  std::ostringstream o;
  uint32_t sp = c.r[29], ra = c.r[31];
  for (int depth = 0; depth < 20 && pc; ++depth) {
    const Symbol* s = syms.lookup(pc);
    o << "    #" << depth << " " << hex8(pc) << " " << describe(pc) << "\n";
    if (!s || !s->func) break;
    int32_t frame = 0;
    int32_t raOff = -1;
    // Only the first 64 words of the function are scanned, and never the word at pc or beyond, so
    // a prologue store that has not run yet is not used; a later match overwrites an earlier one.
    for (uint32_t a = s->addr; a < pc && a < s->addr + 256; a += 4) {
      uint32_t w;
      if (!readVirt(c, a, &w, 4)) break;
      // The immediate must be negative to count as a frame allocation: 0x27BDFFE0 gives frame 32.
      if ((w & 0xFFFF0000u) == 0x27BD0000u && int16_t(w) < 0) frame = -int16_t(w);  // addiu sp,sp,-N
      if ((w & 0xFFFF0000u) == 0xAFBF0000u) raOff = int16_t(w);                    // sw ra,off(sp)
    }
    uint32_t next;
    // A saved ra is read from the frame at sp+off; without one only the innermost frame may fall
    // back to the live ra register, deeper frames end the walk.
    if (raOff >= 0) {
      if (!readVirt(c, sp + uint32_t(raOff), &next, 4)) break;
    } else if (depth == 0) {
      next = ra;  // a leaf: ra still holds the return address
    } else {
      break;
    }
    // After reading the saved ra, sp is moved past this frame so the next iteration reads the
    // caller's frame.
    sp += uint32_t(frame);
    // Stops on a return address equal to the current pc, and on values below 8 that would wrap
    // when the call-site adjustment is subtracted.
    if (next == pc || next < 8) break;
    // A return address of 0x80010048 gives 0x80010040, the jal itself.
    pc = next - 8;  // the call site (jal + delay slot)
    if (!frame && raOff < 0 && depth > 0) break;
  }
  return o.str();
}

std::string Machine::dumpState(int faulting, uint32_t faultPc) {
  std::ostringstream o;
  char b[256];
  snprintf(b, sizeof b, "boardsim state at tick %" PRIu64 " (%.6f s), %" PRIu64 " instructions\n", uint64_t(now()),
           double(now()) / double(cfg.clockHz), totalInsns());
  o << b;
  for (Cpu& c : cpu) {
    static const char* const states[3] = {"held in reset", "running", "waiting"};
    // When `faulting` equals a thread's id, `faultPc` replaces that thread's stored pc in the
    // header and as the backtrace start.
    uint32_t pc = int(c.id) == faulting ? faultPc : c.pc;
    snprintf(b, sizeof b, "cpu%u (%s): pc %08x %s, %" PRId64 " instructions\n", c.id, states[int(c.state)], pc,
             describe(pc).c_str(), c.icount);
    o << b;
    // A thread still held in reset that has never retired an instruction gets only its header
    // line.
    if (c.state == Cpu::State::Reset && c.icount == 0) continue;
    for (unsigned i = 0; i < 32; i += 4) {
      snprintf(b, sizeof b, "  %4s %08x  %4s %08x  %4s %08x  %4s %08x\n", kRegNames[i], c.r[i], kRegNames[i + 1],
               c.r[i + 1], kRegNames[i + 2], c.r[i + 2], kRegNames[i + 3], c.r[i + 3]);
      o << b;
    }
    char big[1024];
    snprintf(big, sizeof big,
             "    hi %08x    lo %08x\n  Status %08x Cause %08x EPC %08x %s\n  BadVAddr %08x ErrorEPC %08x "
             "EntryHi %08x Context %08x\n  Count %08x Compare %08x Wired %u Index %08x PageMask %08x PageGrain "
             "%08x 22/3 %08x\n",
             c.hi, c.lo, c.status, c.causeRead(), c.epc, describe(c.epc).c_str(), c.badvaddr, c.errorepc,
             c.entryhi, c.context, c.count(), c.compare, c.wired, c.index, c.pagemask, c.pagegrain,
             readBmips(c, 3));
    o << big;
    o << "  TLB:";
    bool any = false;
    for (unsigned i = 0; i < kTlbEntries; ++i) {
      const TlbEntry& e = c.tlb[i];
      // Entries with both EntryLo V bits (bit 1) clear and an EntryHi in that unmapped range are
      // skipped; if every entry is skipped the line reads "(all invalid)".
      if ((e.hi & 0xFFFE0000u) == 0x80000000u && !(e.lo0 & 2) && !(e.lo1 & 2)) continue;  // unique invalid
      snprintf(b, sizeof b, "\n    [%2u] hi %08x lo0 %08x lo1 %08x mask %08x", i, e.hi, e.lo0, e.lo1, e.mask);
      o << b;
      any = true;
    }
    o << (any ? "\n" : " (all invalid)\n");
    o << "  backtrace:\n" << backtrace(c, pc);
    o << "  last branches (oldest first):\n";
    for (unsigned k = 0; k < kBranchRing; ++k) {
      // branchHead is the next slot recordBranch overwrites, so reading from it forward lists the
      // oldest branch first; slots with both addresses zero have never been filled.
      unsigned i = (c.branchHead + k) & (kBranchRing - 1);
      if (!c.branchFrom[i] && !c.branchTo[i]) continue;
      snprintf(b, sizeof b, "    %08x %-40s -> %08x %s\n", c.branchFrom[i], describe(c.branchFrom[i]).c_str(),
               c.branchTo[i], describe(c.branchTo[i]).c_str());
      o << b;
    }
  }
  return o.str();
}

std::string Machine::dumpLog() {
  // The log buffer is a ring of records: u64 timestamp (ns), u16 record
  // length (0 = wrap to the start), u16 text length, u16 dictionary
  // length, u8 facility, u8 flags/level, then the text.
  const Symbol* sBuf = syms.find("log_buf");
  const Symbol* sFirstIdx = syms.find("log_first_idx");
  const Symbol* sFirstSeq = syms.find("log_first_seq");
  const Symbol* sNextSeq = syms.find("log_next_seq");
  const Symbol* sLen = syms.find("log_buf_len");
  // All five symbols are needed; without any one of them nothing is read from the guest.
  if (!sBuf || !sFirstIdx || !sFirstSeq || !sNextSeq || !sLen)
    return "boardsim: no kernel log buffer in the image (symbols log_buf, log_buf_len, log_first_idx, "
           "log_first_seq, log_next_seq)\n";
  // All reads go through thread 0's address translation.
  const Cpu& c = cpu[0];
  uint32_t buf, len, idx;
  uint64_t seq, next;
  if (!readVirt(c, sBuf->addr, &buf, 4) || !readVirt(c, sLen->addr, &len, 4) ||
      !readVirt(c, sFirstIdx->addr, &idx, 4) || !readVirt(c, sFirstSeq->addr, &seq, 8) ||
      !readVirt(c, sNextSeq->addr, &next, 8))
    return "boardsim: kernel log buffer unreadable\n";
  std::ostringstream o;
  o << "boardsim: kernel log buffer (" << (next - seq) << " records):\n";
  // The guard caps the walk at 100000 steps so a corrupt ring of wrap markers or lengths cannot
  // loop forever.
  for (unsigned guard = 0; seq < next && guard < 100000; ++guard) {
    uint8_t h[16];
    // Each record needs its full 16-byte header inside the buffer length; a header running past it
    // ends the dump.
    if (idx + 16 > len || !readVirt(c, buf + idx, h, 16)) break;
    uint16_t recLen, textLen;
    uint64_t ts;
    memcpy(&ts, h, 8);
    memcpy(&recLen, h + 8, 2);
    memcpy(&textLen, h + 10, 2);
    // A zero record length marks the wrap back to offset 0 without consuming a sequence number; a
    // zero length already at offset 0 would repeat itself, so it ends the walk.
    if (recLen == 0) {
      if (idx == 0) break;
      idx = 0;
      continue;
    }
    std::string text(textLen, '\0');
    if (idx + 16 + textLen > len || !readVirt(c, buf + idx + 16, text.data(), textLen)) break;
    char stamp[40];
    // Nanoseconds split into seconds and microseconds: ts 1234567890123 prints "[ 1234.567890] ".
    snprintf(stamp, sizeof stamp, "[%5" PRIu64 ".%06" PRIu64 "] ", uint64_t(ts / 1000000000u),
             uint64_t((ts / 1000) % 1000000u));
    o << stamp << text << "\n";
    // The record length covers the header, text and everything after it, so adding it reaches the
    // next record.
    idx += recLen;
    ++seq;
  }
  return o.str();
}

}  // namespace boardsim
