/* Timer signals taken while the thread is inside a delay-slot emulation
 * frame.  The program runs the branch chain of chain.h (most of its time is
 * the emulation of branches whose delay slots run from frames) under an
 * interval timer with a short period, first ITIMER_REAL (SIGALRM), then
 * ITIMER_VIRTUAL (SIGVTALRM), and checks every step's results.  The
 * handler checks that the interrupted pc it is given is never inside the
 * frame page at 0x7FFFF000: delivery must have moved it out, back to the
 * branch when the copied instruction had not run, on to the continuation
 * when it had.
 *  - A pc at one of the chain's branches can only come from a move back,
 *    so the handler's count of those shows how many signals were taken in
 *    a frame before its instruction.
 *  - A signal taken between the frame's two instructions is rare by
 *    chance; chain_pause makes it certain once a step under ITIMER_REAL
 *    (a pause call as the delay slot's instruction), and the handler
 *    counts the pcs at its continuation.  (fpstats.c counts both kinds
 *    exactly with the debugfs counters.)
 * Runs as the first program and powers the machine off. */
#include "chain.h"
#include "fpuser.h"

#define SIGALRM 14
#define SIGVTALRM 28
#define ITIMER_REAL 0
#define ITIMER_VIRTUAL 1
#define EMUPAGE 0x7FFFF000u
#define COP1_BC 0x228u /* opcode 17, rs 8: BC1F, BC1T, BC1FL, BC1TL */
#define EINTR 4

struct itimerval {
  u32 interval_sec, interval_usec, value_sec, value_usec;
};

/* What the handler saw, per timer (0: SIGALRM, 1: SIGVTALRM). */
struct seen {
  volatile u32 signals, at_branch, at_compare, at_pause_cont, at_other_chain, elsewhere, in_frame_page, bad_pc;
};
static struct seen seen[2];

static void handler(int sig, void* info, void* uc) {
  (void)info;
  struct seen* s = &seen[sig == SIGVTALRM];
  const u32 pc = ((u32*)uc)[UC_PC_WORD];
  s->signals++;
  if (pc >= EMUPAGE) {
    s->in_frame_page++;
    s->bad_pc = pc;
    return;
  }
  if (pc < (u32)chain_code || pc >= (u32)chain_code_end) {
    s->elsewhere++;
    return;
  }
  const u32 w = *(const u32*)pc;
  if (pc == (u32)chain_pause_cont)
    s->at_pause_cont++;
  else if (w >> 21 == COP1_BC)
    s->at_branch++;
  else if (w >> 26 == 0x11)
    s->at_compare++;
  else
    s->at_other_chain++;
}

static struct chain_state st = {.one = 0x3FF0000000000000ull /* 1.0 */, .seven = 7};
static u32 steps;

static void put_seen(const char* timer, const struct seen* s, u32 nsteps) {
  rt_puts("fpsignal: ");
  rt_puts(timer);
  rt_puts(": ");
  put_u32(nsteps);
  rt_puts(" steps, ");
  put_u32(s->signals);
  rt_puts(" signals; interrupted pc at a branch (moved back out of a frame) ");
  put_u32(s->at_branch);
  rt_puts(", at a compare ");
  put_u32(s->at_compare);
  rt_puts(", at the continuation of a pause in a frame ");
  put_u32(s->at_pause_cont);
  rt_puts(", at an integer instruction of the chain ");
  put_u32(s->at_other_chain);
  rt_puts(", elsewhere ");
  put_u32(s->elsewhere);
  rt_puts(", in the frame page ");
  put_u32(s->in_frame_page);
  rt_puts("\n");
  rt_flush();
}

/* Runs steps under the timer until it has seen `want` signals of which
 * `want_branch` were moved out of a frame, at least `min_steps` steps and
 * at most `max_steps`; checks each step.  With `pause`, each step also
 * waits for a signal inside a frame (chain_pause). */
static void phase(const char* name, int which, u32 usec, int sig, u32 min_steps, u32 max_steps, u32 want,
                  u32 want_branch, int pause) {
  struct seen* s = &seen[sig == SIGVTALRM];
  struct k_sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_flags = SA_SIGINFO;
  sa.handler = handler;
  check("fpsignal", "rt_sigaction", sys_rt_sigaction(sig, &sa, 0, 16), 0);
  struct itimerval it = {0, usec, 0, usec}, off = {0, 0, 0, 0};
  check("fpsignal", "setitimer", sys_setitimer(which, &it, 0), 0);
  const int before = failures;
  u32 n = 0;
  while (n < max_steps && (n < min_steps || s->signals < want || s->at_branch < want_branch)) {
    struct chain_state prev = st;
    chain_step(&st);
    failures += chain_check("fpsignal", steps, &prev, &st, dbits);
    steps++;
    n++;
    if (pause) {
      st.pause_v0 = st.pause_a3 = 0;
      chain_pause(&st);
      if (st.pause_v0 != EINTR || st.pause_a3 != 1) {
        check("fpsignal", "pause in a frame: v0", (long)st.pause_v0, EINTR);
        check("fpsignal", "pause in a frame: a3", (long)st.pause_a3, 1);
      }
    }
    if (failures != before || s->in_frame_page) break;
  }
  check("fpsignal", "setitimer off", sys_setitimer(which, &off, 0), 0);
  put_seen(name, s, n);
  if (s->in_frame_page) {
    rt_puts("fpsignal: FAIL a handler was given a pc in the frame page: 0x");
    rt_puthex(s->bad_pc);
    rt_puts("\n");
    failures++;
  }
  if (s->signals < want) check("fpsignal", "signals below the goal", (long)s->signals, (long)want);
  /* Each pause ended with a signal taken after the frame's instruction:
   * delivery moved the thread on to the continuation.  (A signal that was
   * pending when the handler returned lands there too.) */
  if (pause && s->at_pause_cont < n) check("fpsignal", "signals at the continuation of a pause", (long)s->at_pause_cont, (long)n);
  if (s->at_branch < want_branch)
    check("fpsignal", "signals moved out of a frame below the goal", (long)s->at_branch, (long)want_branch);
  ok_if("fpsignal", name, before);
}

int main(void) {
  /* A few steps with no timer first: the chain's results on their own. */
  int before = failures;
  for (int i = 0; i < 4; i++) {
    struct chain_state prev = st;
    chain_step(&st);
    failures += chain_check("fpsignal", steps++, &prev, &st, dbits);
  }
  ok_if("fpsignal", "chain without signals", before);
  /* 20 us is about 15,000 instructions: several signals a step, most of
   * them taken on the way back from the emulator into a frame.  A thousand
   * steps also make a few land between the frame's two instructions
   * (fpstats.c counts those). */
  phase("ITIMER_REAL", ITIMER_REAL, 20, SIGALRM, 1000, 4000, 200, 20, 1);
  /* User time only advances on ticks that find the thread in user mode,
   * which it seldom is here: a few signals take a thousand steps or more. */
  phase("ITIMER_VIRTUAL", ITIMER_VIRTUAL, 1000, SIGVTALRM, 16, 8000, 4, 0, 0);
  rt_puts(failures ? "fpsignal: FAIL\n" : "fpsignal: all passed, powering off\n");
  power_off("fpsignal", 1);
}
