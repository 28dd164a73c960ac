/* make bench: guest instructions per emulated floating-point instruction,
 * from the trap to the return to user mode, on the simulator.
 *
 * Each loop runs one instruction N times, followed by the loop's own
 * integer instructions: the emulator performs the floating-point one, finds
 * an integer instruction next and returns, so every iteration is one trap.
 * The same loop with an integer ADDU in its place is the baseline; the
 * figure is (instructions of the loop - instructions of the baseline) / N,
 * counted with the test device's instruction counter of the hardware
 * thread (/proc/testdev_icount, test image only).  The run boots with one
 * CPU so the program never changes thread; the floating-point context is
 * made before the first round, and each figure is the best of three
 * rounds.  Deterministic: no timing. */
#include "fpuser.h"

#define N 2000
#define ROUNDS 3

/* void loop_<name>(u32 n, u64* mem): the instruction n times. */
#define LOOP(name, insn)                                                        \
  void loop_##name(u32 n, u64* mem);                                            \
  __asm__(".text\n .globl loop_" #name "\n .ent loop_" #name "\nloop_" #name  \
          ":\n .set push\n .set noreorder\n .set hardfloat\n"                  \
          "1: " insn "\n addiu $4, $4, -1\n bnez $4, 1b\n nop\n jr $31\n nop\n" \
          " .set pop\n .end loop_" #name "\n");

LOOP(int, "addu $8, $9, $10")
LOOP(add_d, "add.d $f0, $f2, $f4")
LOOP(mul_d, "mul.d $f0, $f2, $f4")
LOOP(div_d, "div.d $f0, $f2, $f4")
LOOP(ldc1, "ldc1 $f6, 0($5)")
LOOP(sdc1, "sdc1 $f2, 8($5)")

/* f2 = mem[0], f4 = mem[1]; stores f0 and f6 to mem[2], mem[3]. */
static void fp_load(const u64* mem) {
  __asm__ volatile(".set push\n .set hardfloat\n ldc1 $f2, 0(%0)\n ldc1 $f4, 8(%0)\n .set pop"
                   :
                   : "r"(mem)
                   : "memory");
}
static void fp_store(u64* mem) {
  __asm__ volatile(".set push\n .set hardfloat\n sdc1 $f0, 16(%0)\n sdc1 $f6, 24(%0)\n .set pop"
                   :
                   : "r"(mem)
                   : "memory");
}

static u32 icount(void) {
  u64 v = 0;
  long r = read_number("/proc/testdev_icount", &v);
  if (r < 0) {
    rt_puts("fpbench: FAIL reading /proc/testdev_icount: ");
    rt_putdec((s32)r);
    rt_puts("\n");
    power_off("fpbench", 1);
  }
  return (u32)v;
}

struct kind {
  const char* name;
  void (*loop)(u32, u64*);
  u32 best;
};

int main(void) {
  long r = mount_at("proc", "/proc");
  check("fpbench", "mounting proc", r, 0);
  static u64 mem[4] = {0x3FF8000000000000ull /* 1.5 */, 0x4002000000000000ull /* 2.25 */};
  fp_load(mem);
  struct kind kinds[] = {
      {"integer ADDU (baseline)", loop_int, ~0u}, {"ADD.D", loop_add_d, ~0u}, {"MUL.D", loop_mul_d, ~0u},
      {"DIV.D", loop_div_d, ~0u},         {"LDC1", loop_ldc1, ~0u},   {"SDC1", loop_sdc1, ~0u},
  };
  const unsigned nkinds = sizeof kinds / sizeof kinds[0];
  for (int round = 0; round < ROUNDS; round++) {
    for (unsigned k = 0; k < nkinds; k++) {
      u32 before = icount();
      kinds[k].loop(N, mem);
      u32 spent = icount() - before;
      if (spent < kinds[k].best) kinds[k].best = spent;
    }
  }
  /* The loops did what they say: 1.5 / 2.25 was the last result in f0,
   * the loaded word is in f6, the stored one in mem[1]. */
  mem[1] = 0;
  loop_sdc1(1, mem);
  fp_store(mem);
  check("fpbench", "SDC1 stored 1.5 (high word)", (long)(mem[1] >> 32), 0x3FF80000);
  check("fpbench", "DIV.D gave 1.5/2.25 (high word)", (long)(mem[2] >> 32), 0x3FE55555);
  check("fpbench", "LDC1 loaded 1.5 (high word)", (long)(mem[3] >> 32), 0x3FF80000);

  const u32 base = kinds[0].best;
  rt_puts("bench: emulated FP instruction baseline, loop of ");
  put_u32(N);
  rt_puts(" integer ADDU: ");
  put_u32(base);
  rt_puts(" guest instructions\n");
  for (unsigned k = 1; k < nkinds; k++) {
    u32 extra = kinds[k].best - base;
    /* One decimal, rounded. */
    u32 tenths = (extra * 10u + N / 2) / N;
    rt_puts("bench: emulated ");
    rt_puts(kinds[k].name);
    rt_puts(", trap to return: ");
    put_u32(tenths / 10);
    rt_puts(".");
    put_u32(tenths % 10);
    rt_puts(" guest instructions per instruction (beyond an integer op; best of ");
    put_u32(ROUNDS);
    rt_puts(")\n");
    if (kinds[k].best <= base) check("fpbench", kinds[k].name, (long)kinds[k].best, (long)base + 1);
  }
  rt_puts(failures ? "fpbench: FAIL\n" : "fpbench: done, powering off\n");
  power_off("fpbench", 1);
}
