/* Misaligned loads and stores under the kernel: LW, LH, LHU and SH at odd
 * addresses give the little-endian results and go on at the next
 * instruction, also from a branch delay slot; the floating-point forms
 * (run by the kernel's emulator, whose word accesses are then emulated in
 * turn) load and store the right bytes.  With the thread's fix flag off
 * (sysmips) the same load raises SIGBUS; an unaligned LL always does; an
 * unaligned SW to an unmapped page raises SIGSEGV at the store.  RDHWR $29
 * returns the pointer set with set_thread_area, and the platform's
 * "rdhwr_count" counts those the opcode simulation served.  Runs as the first program and powers the
 * machine off at the end. */
#include "kernel.h"

#define SIGBUS 10
#define SIGSEGV 11
#define SI_KERNEL 0x80
#define MIPS_FIXADE 7
#define W "unaligned"

static volatile int seen_count, seen_signo, seen_code;
static volatile u32 seen_pc;

static void handler(int sig, void* info, void* uc) {
  const struct siginfo* si = info;
  u32* ctx = uc;
  (void)sig;
  seen_signo = si->si_signo;
  seen_code = si->si_code;
  seen_pc = ctx[UC_PC_WORD];
  seen_count++;
  ctx[UC_PC_WORD] += 4; /* go on after the instruction */
}

/* 32 bytes, word aligned: byte i holds the low byte of 0xf0 + i (so the
 * first halfwords are negative). */
static u32 buf_words[8];
static unsigned char* const buf = (unsigned char*)buf_words;

static void fill(void) {
  for (int i = 0; i < 32; i++) buf[i] = (unsigned char)(0xf0 + i);
}

/* The little-endian value of n bytes at p, composed byte by byte. */
static u32 le(const unsigned char* p, int n) {
  u32 v = 0;
  for (int i = n - 1; i >= 0; i--) v = v << 8 | p[i];
  return v;
}

static u32 lw(const void* p) {
  u32 v;
  __asm__ volatile("lw %0, 0(%1)" : "=r"(v) : "r"(p) : "memory");
  return v;
}
static u32 lh(const void* p) {
  u32 v;
  __asm__ volatile("lh %0, 0(%1)" : "=r"(v) : "r"(p) : "memory");
  return v;
}
static u32 lhu(const void* p) {
  u32 v;
  __asm__ volatile("lhu %0, 0(%1)" : "=r"(v) : "r"(p) : "memory");
  return v;
}
static void sh(void* p, u32 v) { __asm__ volatile("sh %0, 0(%1)" : : "r"(v), "r"(p) : "memory"); }
static void sw(void* p, u32 v) { __asm__ volatile("sw %0, 0(%1)" : : "r"(v), "r"(p) : "memory"); }

/* An unaligned LW in the delay slot of a taken branch: the instruction
 * between the slot and the target must be skipped. */
static u32 lw_in_delay_slot(const void* p, u32* skipped) {
  u32 v, s = 0;
  __asm__ volatile(
      ".set push\n .set noreorder\n"
      " beq $0, $0, 1f\n"
      " lw %0, 0(%2)\n"
      " li %1, 1\n"
      "1:\n"
      " .set pop\n"
      : "=&r"(v), "+r"(s)
      : "r"(p)
      : "memory");
  *skipped = s;
  return v;
}

/* Each runs one access at p and returns the access's address. */
static u32 sw_at(void* p) {
  u32 pc;
  __asm__ volatile(".set push\n .set noreorder\n la %0, 1f\n 1: sw $0, 0(%1)\n nop\n .set pop\n"
                   : "=&r"(pc)
                   : "r"(p)
                   : "memory");
  return pc;
}
static u32 lw_at(const void* p, u32* v) {
  u32 pc, x = 0x5a5a5a5a;
  __asm__ volatile(".set push\n .set noreorder\n la %0, 1f\n 1: lw %1, 0(%2)\n nop\n .set pop\n"
                   : "=&r"(pc), "+r"(x)
                   : "r"(p)
                   : "memory");
  *v = x;
  return pc;
}
static u32 ll_at(const void* p) {
  u32 pc, x = 0;
  __asm__ volatile(".set push\n .set noreorder\n la %0, 1f\n 1: ll %1, 0(%2)\n nop\n .set pop\n"
                   : "=&r"(pc), "+r"(x)
                   : "r"(p)
                   : "memory");
  return pc;
}

/* The floating-point forms (this program is soft-float: the assembler is
 * told the instructions are wanted). */
static u32 fp_lwc1(const void* p) {
  u32 v;
  __asm__ volatile(".set push\n .set hardfloat\n lwc1 $f0, 0(%1)\n mfc1 %0, $f0\n .set pop\n"
                   : "=r"(v)
                   : "r"(p)
                   : "memory");
  return v;
}
static void fp_ldc1_sdc1(const void* from, void* to, u32* lo, u32* hi) {
  u32 a, b;
  __asm__ volatile(
      ".set push\n .set hardfloat\n ldc1 $f2, 0(%2)\n mfc1 %0, $f2\n mfc1 %1, $f3\n sdc1 $f2, 0(%3)\n .set pop\n"
      : "=&r"(a), "=&r"(b)
      : "r"(from), "r"(to)
      : "memory");
  *lo = a;
  *hi = b;
}
static void fp_swc1(void* p, u32 v) {
  __asm__ volatile(".set push\n .set hardfloat\n mtc1 %0, $f4\n swc1 $f4, 0(%1)\n .set pop\n"
                   :
                   : "r"(v), "r"(p)
                   : "memory");
}

/* RDHWR $29 into v1, the form the kernel's fast path serves, and into
 * another register, which the opcode simulation serves (and counts). */
static u32 rdhwr29_v1(void) {
  u32 v;
  __asm__ volatile(".set push\n .set mips32r2\n rdhwr $3, $29\n move %0, $3\n .set pop\n" : "=r"(v) : : "$3");
  return v;
}
static u32 rdhwr29_t0(void) {
  u32 v;
  __asm__ volatile(".set push\n .set mips32r2\n rdhwr $8, $29\n move %0, $8\n .set pop\n" : "=r"(v) : : "$8");
  return v;
}

/* A number file of sysfs, or -1. */
static long read_number(const char* path) {
  char text[32];
  long fd = sys_open(path, O_RDONLY, 0);
  if (fd < 0) return -1;
  long n = sys_read((int)fd, text, sizeof text - 1);
  sys_close((int)fd);
  if (n <= 0) return -1;
  long v = 0;
  for (long i = 0; i < n && text[i] >= '0' && text[i] <= '9'; i++) v = v * 10 + (text[i] - '0');
  return v;
}

static void expect_signal(const char* what, int count_before, int signo, u32 pc) {
  check(W, what, seen_count - count_before, 1);
  check(W, what, seen_signo, signo);
  check(W, what, seen_code, SI_KERNEL);
  check(W, what, (long)seen_pc, (long)pc);
}

#define RDHWR_COUNT "/sys/devices/platform/vazudav/rdhwr_count"
#define FP_COUNT "/sys/devices/platform/vazudav/unaligned_fp_count"

int main(void) {
  struct k_sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_flags = SA_SIGINFO;
  sa.handler = handler;
  check(W, "rt_sigaction SIGBUS", sys_rt_sigaction(SIGBUS, &sa, 0, 16), 0);
  check(W, "rt_sigaction SIGSEGV", sys_rt_sigaction(SIGSEGV, &sa, 0, 16), 0);
  check(W, "mkdir /sys", sys_mkdir("/sys", 0755), 0);
  check(W, "mount sysfs", sys_mount("sysfs", "/sys", "sysfs", 0, 0), 0);

  int before = failures;
  fill();
  for (int off = 1; off < 4; off++) check(W, "lw", (long)lw(buf + off), (long)le(buf + off, 4));
  check(W, "lh", (long)lh(buf + 3), (long)(0xffff0000u | le(buf + 3, 2)));
  check(W, "lhu", (long)lhu(buf + 5), (long)le(buf + 5, 2));
  sh(buf + 7, 0x1234abcd);
  check(W, "sh", (long)le(buf + 6, 4), (long)0xf9abcdf6u);
  fill();
  sw(buf + 9, 0xa1b2c3d4);
  check(W, "sw", (long)le(buf + 9, 4), (long)0xa1b2c3d4u);
  check(W, "sw leaves its neighbours", (long)(buf[8] << 8 | buf[13]), (long)(0xf8 << 8 | 0xfd));
  ok_if(W, "integer loads and stores", before);

  before = failures;
  fill();
  u32 skipped = 0;
  check(W, "lw in a delay slot", (long)lw_in_delay_slot(buf + 2, &skipped), (long)le(buf + 2, 4));
  check(W, "the branch was taken", (long)skipped, 0);
  ok_if(W, "delay slot", before);

  before = failures;
  fill();
  long fp_count = read_number(FP_COUNT);
  check(W, "lwc1", (long)fp_lwc1(buf + 1), (long)le(buf + 1, 4));
  u32 lo, hi;
  fp_ldc1_sdc1(buf + 3, buf + 17, &lo, &hi);
  check(W, "ldc1 low word", (long)lo, (long)le(buf + 3, 4));
  check(W, "ldc1 high word", (long)hi, (long)le(buf + 7, 4));
  check(W, "sdc1 low word", (long)le(buf + 17, 4), (long)le(buf + 3, 4));
  check(W, "sdc1 high word", (long)le(buf + 21, 4), (long)le(buf + 7, 4));
  fp_swc1(buf + 26, 0x55667788);
  check(W, "swc1", (long)le(buf + 26, 4), 0x55667788);
  /* No FPU: the emulator made word accesses, which were emulated as
   * such; no floating-point access reached the address-error path. */
  check(W, "unaligned_fp_count unchanged", read_number(FP_COUNT), fp_count);
  ok_if(W, "floating-point loads and stores", before);

  before = failures;
  long rdhwr_count = read_number(RDHWR_COUNT);
  check(W, "rdhwr_count readable", rdhwr_count >= 0, 1);
  check(W, "set_thread_area", sys_set_thread_area(0x2b00a5f0), 0);
  check(W, "rdhwr $3, $29", (long)rdhwr29_v1(), 0x2b00a5f0);
  check(W, "rdhwr $8, $29", (long)rdhwr29_t0(), 0x2b00a5f0);
  check(W, "set_thread_area", sys_set_thread_area(0x12345678), 0);
  check(W, "rdhwr $3, $29 again", (long)rdhwr29_v1(), 0x12345678);
  check(W, "rdhwr $8, $29 again", (long)rdhwr29_t0(), 0x12345678);
  /* The fast path's reads are not the simulation's. */
  check(W, "rdhwr_count counts the simulated ones", read_number(RDHWR_COUNT), rdhwr_count + 2);
  ok_if(W, "rdhwr thread pointer and its count", before);

  before = failures;
  int count = seen_count;
  check(W, "sysmips: fix flag off", sys_sysmips(MIPS_FIXADE, 0, 0), 0);
  u32 v;
  u32 pc = lw_at(buf + 1, &v);
  expect_signal("lw without the fix flag", count, SIGBUS, pc);
  check(W, "the load changed nothing", (long)v, 0x5a5a5a5a);
  check(W, "sysmips: fix flag on", sys_sysmips(MIPS_FIXADE, 1, 0), 0);
  fill();
  lw_at(buf + 1, &v);
  check(W, "lw with the fix flag again", (long)v, (long)le(buf + 1, 4));
  count = seen_count;
  pc = ll_at(buf + 1);
  expect_signal("ll", count, SIGBUS, pc);
  count = seen_count;
  pc = sw_at((void*)0x20000001);
  expect_signal("sw to an unmapped page", count, SIGSEGV, pc);
  ok_if(W, "signals", before);

  rt_puts(failures ? W ": FAIL\n" : W ": all passed, powering off\n");
  power_off(W, 1);
}
