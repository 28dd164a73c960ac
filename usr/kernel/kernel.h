/* What the programs run under the kernel share: the layouts of the
 * system-call records they use and the power-off that ends the run (the
 * first program may not exit: the kernel panics when process 1 ends). */
#pragma once

#include "../lib/rt.h"

#define REBOOT_MAGIC1 0xfee1deadu
#define REBOOT_MAGIC2 0x28121969u
#define REBOOT_CMD_POWER_OFF 0x4321fedcu

/* Six NUL-terminated fields of 65 bytes. */
struct new_utsname {
  char sysname[65], nodename[65], release[65], version[65], machine[65], domainname[65];
};

/* The o32 signal records. */
#define SA_SIGINFO 0x8u
struct k_sigaction {
  u32 sa_flags;
  void (*handler)(int, void*, void*);
  u32 sa_mask[4];
};
struct siginfo {
  int si_signo, si_code, si_errno;
  u32 si_addr;
  int pad[28];
};
_Static_assert(sizeof(struct k_sigaction) == 24, "k_sigaction");
_Static_assert(sizeof(struct siginfo) == 128, "siginfo");
/* The word of the interrupted pc in the SA_SIGINFO handler's user
 * context: the machine context starts at byte 24, its pc (a 64-bit slot,
 * low word first) at byte 8 of it. */
#define UC_PC_WORD ((24 + 8) / 4)

/* Flushes the output and powers the machine off (the simulator's run ends
 * "poweroff"); on failure says so and ends with status `status`. */
static inline __attribute__((noreturn)) void power_off(const char* who, int status) {
  rt_flush();
  long r = sys_reboot(REBOOT_MAGIC1, REBOOT_MAGIC2, REBOOT_CMD_POWER_OFF, 0);
  rt_puts(who);
  rt_puts(": FAIL reboot returned ");
  rt_putdec((s32)r);
  rt_puts("\n");
  rt_flush();
  sys_exit_group(status);
}

/* Error numbers, open flags, poll events and signals of this port. */
#define EPERM 1
#define EACCES 13
#define ENOENT 2
#define EBADF 9
#define EIO 5
#define EAGAIN 11
#define EINVAL 22
#define ENOTTY 25
#define EPIPE 32
#define O_RDONLY 0
#define O_WRONLY 1
#define O_RDWR 2
#define O_NONBLOCK 0x80
#define POLLIN 0x1
#define POLLHUP 0x10
#define SIGPIPE 13
struct pollfd {
  int fd;
  short events, revents;
};

/* Counts failures; `check` reports a result that is not the expected one. */
static int failures;
static inline void check(const char* who, const char* what, long got, long want) {
  if (got == want) return;
  rt_puts(who);
  rt_puts(": FAIL ");
  rt_puts(what);
  rt_puts(" ");
  rt_putdec((s32)got);
  rt_puts(", expected ");
  rt_putdec((s32)want);
  rt_puts("\n");
  rt_flush();
  failures++;
}

/* Prints "<who>: ok <what>" when no check failed since `before`. */
static inline void ok_if(const char* who, const char* what, int before) {
  if (failures != before) return;
  rt_puts(who);
  rt_puts(": ok ");
  rt_puts(what);
  rt_puts("\n");
  rt_flush();
}

/* The first occurrence of `needle` in the `len` bytes at `hay`, or 0. */
static inline const char* find(const char* hay, long len, const char* needle) {
  long n = (long)rt_strlen(needle);
  for (long i = 0; i + n <= len; i++)
    if (!memcmp(hay + i, needle, (size_t)n)) return hay + i;
  return 0;
}
