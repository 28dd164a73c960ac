/* User traps become signals: BREAK and TEQ give SIGTRAP, an overflowing
 * ADD gives SIGFPE, a reserved instruction SIGILL.  Each is caught by a
 * handler installed with rt_sigaction (SA_SIGINFO); the handler checks
 * the signal information, steps the context's pc past the instruction and
 * returns through the vDSO's rt_sigreturn trampoline, after which the
 * program goes on with its registers intact.  Runs as the first program
 * and powers the machine off at the end. */
#include "kernel.h"

#define SIGILL 4
#define SIGTRAP 5
#define SIGFPE 8
#define TRAP_BRKPT 1
#define FPE_INTOVF 2
#define SI_KERNEL 0x80

static volatile int seen_sig, seen_signo, seen_code, seen_count;
static volatile u32 seen_addr, seen_pc, seen_ra[2];

static void handler(int sig, void* info, void* uc) {
  const struct siginfo* si = info;
  u32* ctx = uc;
  u32* ra = __builtin_return_address(0);
  seen_sig = sig;
  seen_signo = si->si_signo;
  seen_code = si->si_code;
  seen_addr = si->si_addr;
  seen_pc = ctx[UC_PC_WORD];
  seen_ra[0] = ra[0];
  seen_ra[1] = ra[1];
  seen_count++;
  /* Go on after the instruction. */
  ctx[UC_PC_WORD] += 4;
}

/* Each runs its instruction with t3 (a register the handler may use
 * freely: only the return through rt_sigreturn brings it back) holding a
 * value, and returns the instruction's address; *t3 is t3 afterwards. */
#define TRAP_FN(name, pre, insn)                               \
  static u32 name(u32* t3) {                                   \
    u32 pc, v;                                                 \
    __asm__ volatile(".set push\n .set noreorder\n"           \
                     " la %0, 1f\n li $11, 0x5a5a1234\n"      \
                     pre "\n"                                 \
                     "1: " insn "\n nop\n move %1, $11\n"     \
                     " .set pop\n"                            \
                     : "=&r"(pc), "=&r"(v)                     \
                     :                                         \
                     : "$11", "$8", "$9", "memory");           \
    *t3 = v;                                                   \
    return pc;                                                 \
  }

TRAP_FN(do_break, "", "break 0")
TRAP_FN(do_teq, "", "teq $0, $0")
TRAP_FN(do_add, "li $8, 0x7fffffff", "add $9, $8, $8")
TRAP_FN(do_reserved, "", ".word 0x78000000")

struct trap_case {
  const char* name;
  u32 (*run)(u32*);
  int sig, code;
  int addr_is_pc; /* si_addr is the instruction's address */
};

static const struct trap_case cases[] = {
    {"break", do_break, SIGTRAP, TRAP_BRKPT, 0},
    {"teq", do_teq, SIGTRAP, SI_KERNEL, 0},
    {"add overflow", do_add, SIGFPE, FPE_INTOVF, 1},
    {"reserved instruction", do_reserved, SIGILL, SI_KERNEL, 0},
};

static void expect(const char* name, const char* what, u32 got, u32 want) {
  if (got == want) return;
  rt_puts("traps: FAIL ");
  rt_puts(name);
  rt_puts(": ");
  rt_puts(what);
  rt_puts(" 0x");
  rt_puthex(got);
  rt_puts(", expected 0x");
  rt_puthex(want);
  rt_puts("\n");
  failures++;
}

int main(void) {
  struct k_sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_flags = SA_SIGINFO;
  sa.handler = handler;
  static const int sigs[] = {SIGILL, SIGTRAP, SIGFPE};
  for (unsigned i = 0; i < sizeof sigs / sizeof sigs[0]; i++) {
    long r = sys_rt_sigaction(sigs[i], &sa, 0, 16);
    expect("rt_sigaction", "result", (u32)r, 0);
  }
  for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    const struct trap_case* c = &cases[i];
    int before = failures, count = seen_count;
    u32 t3 = 0;
    u32 pc = c->run(&t3);
    expect(c->name, "handler calls", (u32)(seen_count - count), 1);
    expect(c->name, "signal", (u32)seen_sig, (u32)c->sig);
    expect(c->name, "si_signo", (u32)seen_signo, (u32)c->sig);
    expect(c->name, "si_code", (u32)seen_code, (u32)c->code);
    if (c->addr_is_pc) expect(c->name, "si_addr", seen_addr, pc);
    expect(c->name, "context pc", seen_pc, pc);
    /* The handler returned into the vDSO's rt_sigreturn trampoline. */
    expect(c->name, "return trampoline word 0 (li v0, 4193)", seen_ra[0], 0x24021061);
    expect(c->name, "return trampoline word 1 (syscall)", seen_ra[1], 0x0000000c);
    expect(c->name, "t3 after the return", t3, 0x5a5a1234);
    if (failures == before) {
      rt_puts("traps: ok ");
      rt_puts(c->name);
      rt_puts("\n");
    }
    rt_flush();
  }
  rt_puts(failures ? "traps: FAIL\n" : "traps: all caught\n");
  power_off("traps", 1);
}
