// make bench: host nanoseconds per emulated ADD.D, MUL.D and DIV.D (the
// whole trap-handler path: fetch, decode, operation, status update), per
// library call alone, and per native SSE operation as the reference of the
// same run.  The host build runs under sanitizers (and, on this machine,
// qemu-i386): compare the ratios, not the absolute figures.
#include <chrono>
#include <cstdio>

#include "fake_port.h"
#include "fpuemu_insns.h"

#include <mips/fpu_emulator.h>

#include "ieee754.h"

namespace {

using namespace varnu;
using namespace fpuinsn;
using fpufake::g;
using clk = std::chrono::steady_clock;

constexpr int N = 200000;
constexpr u32 CODE = 0x00400000;

double ns_per(clk::time_point a, clk::time_point b) {
  return std::chrono::duration<double, std::nano>(b - a).count() / N;
}

TEST(Bench, EmulatedDoubleArithmetic) {
  struct {
    const char *name;
    u32 word;
    ieee754dp (*lib)(ieee754dp, ieee754dp);
    int host;
  } ops[] = {{"add.d", ADD_D_F0_F2_F4, ieee754dp_add, 0},
             {"mul.d", MUL_D_F6_F2_F4, ieee754dp_mul, 1},
             {"div.d", DIV_D_F0_F2_F4, ieee754dp_div, 2}};
  for (auto &o : ops) {
    fpufake::reset();
    fpufake::map(CODE, 4096);
    fpufake::poke32(CODE, o.word);
    fpufake::poke32(CODE + 4, 0);
    fpu_context &ctx = g->current->fpu;
    ctx.fpr[2] = 0x400921FB54442D18ull;  // pi
    ctx.fpr[4] = 0x3FF6A09E667F3BCDull;  // sqrt(2)
    register_frame regs{};
    u32 fault;

    auto t0 = clk::now();
    for (int i = 0; i < N; i++) {
      regs.c0_epc = CODE;
      fpu_emulator_cop1Handler(&regs, &ctx, 1, &fault);
    }
    auto t1 = clk::now();
    volatile u64 sink = 0;
    for (int i = 0; i < N; i++) sink = sink + o.lib({ctx.fpr[2] + (i & 1)}, {ctx.fpr[4]}).bits;
    auto t2 = clk::now();
    volatile double x = 3.14159, y = 1.41421, r = 0;
    for (int i = 0; i < N; i++)
      r = o.host == 0 ? x + y : o.host == 1 ? x * y : x / y;
    auto t3 = clk::now();
    (void)r;
    const double emu = ns_per(t0, t1), lib = ns_per(t1, t2), host = ns_per(t2, t3);
    std::printf("bench: fpu-emulator %s: %.1f ns emulated (trap handler path), %.1f ns library, "
                "%.1f ns native; emulated/native %.0fx\n",
                o.name, emu, lib, host, emu / host);
    EXPECT_EQ(fpuemu_stats[0].s.emulated, static_cast<u32>(N));
  }
}

}  // namespace
