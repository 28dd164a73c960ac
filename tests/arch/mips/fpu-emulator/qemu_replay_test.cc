// The FP test program's output on a CPU with a hardware FPU (qemu-mipsel
// -cpu 24Kf, usr/fpu/expected-24kf.txt) is the reference: every "op" line,
// one instruction with its state before and after, is replayed through the
// emulator and must come out the same.
//
// After an enabled exception the hardware keeps the Cause and leaves the
// Flags as they were; the emulator adds the trapped operation's Flags (its
// status update comes before the trap test) and the exception handler then
// clears the raised-and-enabled Cause bits.  The replay models that handler
// and checks the rest.
//
// Where the emulator's rules differ from this hardware FPU by design, the
// line is checked against the emulator's rule instead (and counted):
//   - NEG in the legacy (arithmetic) mode returns a quiet NaN unchanged; the
//     hardware flips its sign;
//   - CVT.D.S keeps a NaN's payload; the hardware gives the default NaN;
//   - MOVF/MOVT/MOVZ/MOVN.fmt that move clear the Cause; the hardware
//     leaves FCSR alone;
//   - an exact tiny result with the underflow trap enabled signals
//     underflow (IEEE 754's rule); the hardware does not trap.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "fake_port.h"

#include <mips/fpu_emulator.h>
#include <mips/signal.h>

namespace {

using namespace varnu;
using fpufake::g;

constexpr u32 CODE = 0x00400000;

struct line {
  std::string name;
  u32 word, fcsr, g;
  u64 f0, f2, f4;
  u64 out_f0, out_f2;
  u32 out_fcsr, out_g;
  int sig = 0, code = 0, at = 0;
};

bool parse(const std::string &text, line *l) {
  char name[64];
  unsigned long long f0, f2, f4, of0, of2;
  unsigned word, fcsr, gg, ofcsr, og;
  int sig = 0, code = 0, at = 0;
  int n = std::sscanf(text.c_str(),
                      "op %63s %x fcsr=%x f0=%llx f2=%llx f4=%llx g=%x -> f0=%llx f2=%llx fcsr=%x "
                      "g=%x sig=%d code=%d at=%d",
                      name, &word, &fcsr, &f0, &f2, &f4, &gg, &of0, &of2, &ofcsr, &og, &sig, &code,
                      &at);
  if (n != 12 && n != 14) return false;
  *l = {name, word, fcsr, gg, f0, f2, f4, of0, of2, ofcsr, og, sig, code, at};
  return true;
}

// The si_code the exception handler gives SIGFPE: the highest-priority
// raised-and-enabled cause.
int fpe_code(u32 bits) {
  if (bits & FPU_CSR_INV_X) return 7;
  if (bits & FPU_CSR_DIV_X) return 3;
  if (bits & FPU_CSR_OVF_X) return 4;
  if (bits & FPU_CSR_UDF_X) return 5;
  if (bits & FPU_CSR_INE_X) return 6;
  return 0;
}

enum class by_design { neg_nan, cvt_nan, movcond_cause, exact_tiny_trap, count };

bool single_nan(u32 v) { return (v & 0x7F800000) == 0x7F800000 && (v & 0x7FFFFF); }
bool double_nan(u64 v) {
  return (v & 0x7FF0000000000000ull) == 0x7FF0000000000000ull && (v & 0xFFFFFFFFFFFFFull);
}

// A mismatch the emulator's own rules explain: checks the emulator's side
// against its rule and says which, or returns false.
bool explained(const line &l, const fpu_context &ctx, u32 emu_fcsr, int sig, by_design *why) {
  const u32 op = l.word >> 26, fmt = (l.word >> 21) & 0x1F, func = l.word & 0x3F;
  if (op != 0x11) return false;
  if (func == 0x07 && (fmt == 16 || fmt == 17) && sig == 0 && emu_fcsr == l.out_fcsr) {
    const bool s = fmt == 16;
    if (s ? !single_nan(static_cast<u32>(l.f2)) : !double_nan(l.f2)) return false;
    *why = by_design::neg_nan;
    return ctx.fpr[0] == (s ? (l.f0 & ~0xFFFFFFFFull) | (l.f2 & 0xFFFFFFFF) : l.f2);
  }
  if (func == 0x21 && fmt == 16 && sig == 0 && emu_fcsr == l.out_fcsr &&
      single_nan(static_cast<u32>(l.f2))) {
    *why = by_design::cvt_nan;
    const u32 x = static_cast<u32>(l.f2);
    return ctx.fpr[0] == ((u64(x >> 31) << 63) | 0x7FF0000000000000ull | (u64(x & 0x7FFFFF) << 29));
  }
  if ((func == 0x11 || func == 0x12 || func == 0x13) && (fmt == 16 || fmt == 17) && sig == 0 &&
      ctx.fpr[0] == l.out_f0 && l.out_f0 != l.f0) {
    *why = by_design::movcond_cause;
    return emu_fcsr == (l.out_fcsr & ~FPU_CSR_ALL_X);
  }
  if (sig == SIGFPE && l.sig == 0 && fcsr_raised_enabled(emu_fcsr) == FPU_CSR_UDF_X &&
      !(l.out_fcsr & FPU_CSR_INE_S) && ctx.fpr[0] == l.f0) {
    *why = by_design::exact_tiny_trap;
    return emu_fcsr == (l.out_fcsr | FPU_CSR_UDF_X | FPU_CSR_UDF_S);
  }
  return false;
}

TEST(QemuReplay, EveryInstructionMatchesTheHardwareFpu) {
  int design[static_cast<int>(by_design::count)] = {};
  std::ifstream in(FPUTEST_EXPECTED);
  ASSERT_TRUE(in.good()) << FPUTEST_EXPECTED;
  std::string text;
  int replayed = 0, traps = 0, failures = 0;
  bool ended = false;
  while (std::getline(in, text)) {
    if (text == "end") ended = true;
    if (text.rfind("op ", 0) != 0) continue;
    line l;
    ASSERT_TRUE(parse(text, &l)) << text;

    fpufake::reset();
    fpufake::map(CODE, 4096);
    fpufake::poke32(CODE, l.word);
    fpufake::poke32(CODE + 4, 0x4448f800);  // the stub's next instruction
    fpu_context &ctx = g->current->fpu;
    ctx.fpr[0] = l.f0;
    ctx.fpr[2] = l.f2;
    ctx.fpr[4] = l.f4;
    ctx.fpr[6] = 0x0123456789abcdefull;
    ctx.fcr31 = l.fcsr;
    register_frame regs{};
    regs.regs[8] = l.fcsr;
    regs.regs[9] = l.g;
    regs.regs[10] = 0x5a5a0000;
    regs.c0_epc = CODE;
    u32 fault = 0;
    int sig = fpu_emulator_cop1Handler(&regs, &ctx, 1, &fault);

    const u32 emu_fcsr = ctx.fcr31;
    u32 fcsr = ctx.fcr31;
    int code = 0;
    if (sig == SIGFPE) {
      traps++;
      const u32 bits = fcsr_raised_enabled(fcsr);
      code = fpe_code(bits);
      EXPECT_EQ(ctx.fcr31 & ~bits, fcsr & ~bits);  // what the handler leaves
      const bool ctc1 = (l.word >> 21) == 0x226;
      if (!ctc1) fcsr = (fcsr & ~FPU_CSR_ALL_S) | (l.fcsr & FPU_CSR_ALL_S);
    }
    std::ostringstream got;
    got << std::hex << "f0=" << ctx.fpr[0] << " f2=" << ctx.fpr[2] << " fcsr=" << fcsr
        << " g=" << regs.regs[10] << std::dec << " sig=" << sig;
    if (sig) got << " code=" << code << " at=" << static_cast<int>(fault - CODE);
    std::ostringstream want;
    want << std::hex << "f0=" << l.out_f0 << " f2=" << l.out_f2 << " fcsr=" << l.out_fcsr
         << " g=" << l.out_g << std::dec << " sig=" << l.sig;
    if (l.sig) want << " code=" << l.code << " at=" << l.at;
    EXPECT_EQ(regs.c0_epc, sig ? CODE : CODE + 4) << text;
    by_design why;
    if (got.str() == want.str()) {
      // the same
    } else if (explained(l, ctx, emu_fcsr, sig, &why)) {
      design[static_cast<int>(why)]++;
    } else {
      ADD_FAILURE() << text << "\n  emulator: " << got.str();
      if (++failures == 20) break;
    }
    replayed++;
  }
  std::printf("replayed %d lines (%d traps); by design: NEG of a NaN %d, CVT.D.S of a NaN %d, "
              "conditional move clearing the Cause %d, trapped exact underflow %d\n",
              replayed, traps, design[0], design[1], design[2], design[3]);
  EXPECT_TRUE(ended) << "the reference output is cut short";
  EXPECT_GT(replayed, 1000);
  EXPECT_GT(traps, 5);
}

}  // namespace
