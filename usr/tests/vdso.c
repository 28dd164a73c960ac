/* The vDSO's clock_gettime run in user mode against a hand-filled data
 * page: the coarse clocks with several clock shifts, the monotonic
 * offset's carry into the seconds, -ENOSYS for the precise and unknown
 * clocks, and the two signal-return trampolines' encodings.  Prints one
 * line per case and exits 1 on the first wrong answer. */
#include "../lib/rt.h"

/* set() writes a vdata at the start of vdso_test_data. The function and the trampolines are read
   at fixed offsets into vdso_test_image. */
extern unsigned char vdso_test_data[4096];
extern unsigned char vdso_test_image[];

/* snsec holds nanoseconds shifted left by shift, in the form set() stores them. */
struct vdata {
  u64 sec;
  u64 snsec;
  u32 wtm_sec;
  u32 wtm_nsec;
  u32 seq;
  u32 shift;
  unsigned char mode;
};

struct ts32 {
  s32 sec;
  s32 nsec;
};

typedef int (*gettime_fn)(int clk, struct ts32* ts);

static int failures;

static void check(const char* what, int got_rc, int rc, s32 got_sec, s32 sec, s32 got_nsec, s32 nsec) {
  rt_puts(what);
  rt_puts(": ");
  rt_putdec(got_rc);
  rt_puts(" ");
  rt_putdec(got_sec);
  rt_puts(".");
  rt_putdec(got_nsec);
  /* Time fields are compared only when a zero return is expected; for error returns, only the code
     counts. */
  if (got_rc != rc || (rc == 0 && (got_sec != sec || got_nsec != nsec))) {
    rt_puts(" WRONG, want ");
    rt_putdec(rc);
    rt_puts(" ");
    rt_putdec(sec);
    rt_puts(".");
    rt_putdec(nsec);
    failures++;
  }
  rt_puts("\n");
}

/* Stores nsec << shift: 999999999 with shift 8 becomes 255999999744, and with shift 32 the value
   moves wholly into the high word. mode is always 0. */
static void set(u64 sec, u64 nsec, u32 shift, u32 wtm_sec, u32 wtm_nsec, u32 seq) {
  struct vdata* d = (struct vdata*)vdso_test_data;
  d->sec = sec;
  d->snsec = nsec << shift;
  d->shift = shift;
  d->wtm_sec = wtm_sec;
  d->wtm_nsec = wtm_nsec;
  d->seq = seq;
  d->mode = 0;
}

int main(void) {
  gettime_fn gettime = (gettime_fn)(void*)(vdso_test_image + 0x240);
  static const struct {
    const char* name;
    int clk;
    u32 nsec, shift, seq;
    u32 wtm_sec, wtm_nsec;
    /* The monotonic cases add wtm to the time. 1700000000 + 0xA0000000 = 4384354560 wraps to
       89387264 in 32 bits, and 123456789 + 999999999 nanoseconds carries one second, giving
       1700000004.123456788. */
    s32 sec_want, nsec_want;
  } cases[] = {
      {"realtime coarse, shift 0", 5, 123456789, 0, 2, 0, 0, 1700000000, 123456789},
      {"realtime coarse, shift 8", 5, 999999999, 8, 4, 0, 0, 1700000000, 999999999},
      {"realtime coarse, shift 24", 5, 5, 24, 6, 0, 0, 1700000000, 5},
      {"realtime coarse, shift 32", 5, 7, 32, 12, 0, 0, 1700000000, 7},
      {"monotonic coarse", 6, 123456789, 24, 8, 0xA0000000u, 100, 89387264, 123456889},
      {"monotonic coarse, carry", 6, 123456789, 8, 10, 3, 999999999, 1700000004, 123456788},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
    set(1700000000u, cases[i].nsec, cases[i].shift, cases[i].wtm_sec, cases[i].wtm_nsec, cases[i].seq);
    /* Prefilled with -1 so that fields the call leaves alone print as -1. */
    struct ts32 ts = {-1, -1};
    int rc = gettime(cases[i].clk, &ts);
    check(cases[i].name, rc, 0, ts.sec, cases[i].sec_want, ts.nsec, cases[i].nsec_want);
  }
  /* Each of these clocks must return -89. Because that code is nonzero, check compares only the
     code. */
  static const int nosys[] = {0, 1, 2, 7, -1};
  for (unsigned i = 0; i < sizeof(nosys) / sizeof(nosys[0]); i++) {
    struct ts32 ts = {-1, -1};
    int rc = gettime(nosys[i], &ts);
    check("precise or unknown clock", rc, -89, ts.sec, -1, ts.nsec, -1);
  }
  const u32* tramp = (const u32*)(vdso_test_image + 0x550);
  rt_puts("trampolines: ");
  for (int i = 0; i < 4; i++) {
    rt_puthex(tramp[i]);
    rt_puts(" ");
  }
  rt_puts("\n");
  /* The four words must match fixed encodings; any mismatch counts as a single failure. */
  if (tramp[0] != 0x24021061 || tramp[1] != 0x0000000c || tramp[2] != 0x24021017 || tramp[3] != 0x0000000c) failures++;
  rt_puts(failures ? "vdso: FAILED\n" : "vdso: ok\n");
  rt_flush();
  return failures ? 1 : 0;
}
