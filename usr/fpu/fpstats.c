/* The emulator's counters in debugfs against what the program ran.
 * Mounts sysfs at /sys and debugfs at /sys/kernel/debug, then:
 *  - runs the branch chain of chain.h with no signal: "ds_emul" grows by
 *    exactly the number of delay-slot frames the chain completed
 *    (CHAIN_FRAMES_PER_STEP a step), and "emulated" by the same number
 *    every step;
 *  - runs it again under a short ITIMER_REAL, each step followed by
 *    chain_pause (a pause call in a frame): a signal taken in a frame
 *    before its copied instruction ran sends the thread back to the branch,
 *    which is emulated again ("emulated" grows by one more); one taken after
 *    it ran sends the thread on without completing the frame ("ds_emul"
 *    grows by one less), as every pause does.  The program prints both
 *    counts and checks every step's results.
 * Runs as the first program and powers the machine off. */
#include "chain.h"
#include "fpuser.h"

#define SIGALRM 14
#define ITIMER_REAL 0
#define STATS "/sys/kernel/debug/mips/fpuemustats/"
#define PLAIN_STEPS 50

struct itimerval {
  u32 interval_sec, interval_usec, value_sec, value_usec;
};

static volatile u32 signals, in_frame_page;

static void handler(int sig, void* info, void* uc) {
  (void)sig;
  (void)info;
  signals++;
  if (((u32*)uc)[UC_PC_WORD] >= 0x7FFFF000u) in_frame_page++;
}

static struct chain_state st = {.one = 0x3FF0000000000000ull /* 1.0 */, .seven = 7};
static u32 steps;

static u32 counter(const char* name) {
  char path[80];
  const char* dir = STATS;
  size_t n = rt_strlen(dir);
  memcpy(path, dir, n);
  memcpy(path + n, name, rt_strlen(name) + 1);
  u64 v = 0;
  long r = read_number(path, &v);
  if (r < 0) {
    rt_puts("fpstats: FAIL reading ");
    rt_puts(path);
    rt_puts(": ");
    rt_putdec((s32)r);
    rt_puts("\n");
    power_off("fpstats", 1);
  }
  return (u32)v; /* the counters wrap at 2^32 */
}

static void run_steps(u32 n) {
  for (u32 i = 0; i < n; i++) {
    struct chain_state prev = st;
    chain_step(&st);
    failures += chain_check("fpstats", steps++, &prev, &st, dbits);
  }
}

int main(void) {
  check("fpstats", "mounting sysfs at /sys", mount_at("sysfs", "/sys"), 0);
  check("fpstats", "mounting debugfs at /sys/kernel/debug",
        sys_mount("debugfs", "/sys/kernel/debug", "debugfs", 0, 0), 0);
  if (failures) power_off("fpstats", 1);

  /* The first steps also make the floating-point context: measure after. */
  run_steps(1);
  int before = failures;
  u32 ds0 = counter("ds_emul"), em0 = counter("emulated");
  run_steps(PLAIN_STEPS);
  u32 ds1 = counter("ds_emul"), em1 = counter("emulated");
  check("fpstats", "ds_emul growth = frames completed", (long)(ds1 - ds0),
        (long)(PLAIN_STEPS * CHAIN_FRAMES_PER_STEP));
  const u32 per_step = (em1 - em0) / PLAIN_STEPS;
  check("fpstats", "emulated growth a whole number of steps", (long)((em1 - em0) % PLAIN_STEPS), 0);
  rt_puts("fpstats: ");
  put_u32(PLAIN_STEPS);
  rt_puts(" steps: ds_emul +");
  put_u32(ds1 - ds0);
  rt_puts(", emulated +");
  put_u32(em1 - em0);
  rt_puts("\n");
  ok_if("fpstats", "ds_emul counts the frames completed", before);

  before = failures;
  struct k_sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_flags = SA_SIGINFO;
  sa.handler = handler;
  check("fpstats", "rt_sigaction", sys_rt_sigaction(SIGALRM, &sa, 0, 16), 0);
  struct itimerval it = {0, 20, 0, 20}, off = {0, 0, 0, 0};
  u32 n = 0;
  ds0 = counter("ds_emul");
  em0 = counter("emulated");
  check("fpstats", "setitimer", sys_setitimer(ITIMER_REAL, &it, 0), 0);
  /* About 11 signals a step: a thousand steps make some thousands move back
   * to the branch, and by chance a few (about one in 2,000 frames) move on;
   * each step's pause moves on for certain. */
  while (n < 4000 && failures == before && (n < 1000 || signals < 200)) {
    run_steps(1);
    st.pause_v0 = 0;
    chain_pause(&st);
    check("fpstats", "pause in a frame: v0", (long)st.pause_v0, 4 /* EINTR */);
    n++;
  }
  check("fpstats", "setitimer off", sys_setitimer(ITIMER_REAL, &off, 0), 0);
  ds1 = counter("ds_emul");
  em1 = counter("emulated");
  const u32 frames = n * (CHAIN_FRAMES_PER_STEP + 1);
  const u32 back = em1 - em0 - n * (per_step + CHAIN_PAUSE_EMULATED), on = frames - (ds1 - ds0);
  rt_puts("fpstats: ITIMER_REAL: ");
  put_u32(n);
  rt_puts(" steps, ");
  put_u32(signals);
  rt_puts(" signals; taken inside a frame: ");
  put_u32(back);
  rt_puts(" before its instruction (back to the branch), ");
  put_u32(on);
  rt_puts(" after it (on to the continuation; ");
  put_u32(n);
  rt_puts(" of them in pauses); ds_emul +");
  put_u32(ds1 - ds0);
  rt_puts(" of ");
  put_u32(frames);
  rt_puts(" delay slots run through frames\n");
  check("fpstats", "a handler given a pc in the frame page", (long)in_frame_page, 0);
  if (back > signals) check("fpstats", "moves back, at most one a signal", (long)back, (long)signals);
  if (on > signals) check("fpstats", "moves on, at most one a signal", (long)on, (long)signals);
  if (!signals) check("fpstats", "signals", 0, 1);
  if (!back) check("fpstats", "signals taken before the frame's instruction", 0, 1);
  /* Every pause ends with one. */
  if (on < n) check("fpstats", "signals taken after the frame's instruction", (long)on, (long)n);
  ok_if("fpstats", "signals inside frames counted", before);

  rt_puts(failures ? "fpstats: FAIL\n" : "fpstats: all passed, powering off\n");
  power_off("fpstats", 1);
}
