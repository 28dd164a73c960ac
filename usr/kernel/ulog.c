/* The kernel log from user space: devtmpfs mounted on /dev as an init
 * would, a line written to /dev/kmsg and read back as a record
 * "<prefix>,<seq>,<usec>,-;text", the syslog call's read-all, buffer-size
 * and console-level actions, and the reboot call's refusals (a bad magic;
 * a non-root effective uid) before the power-off. */
#include "kernel.h"

#define SYSLOG_ACTION_READ_ALL 3
#define SYSLOG_ACTION_CONSOLE_OFF 6
#define SYSLOG_ACTION_CONSOLE_ON 7
#define SYSLOG_ACTION_CONSOLE_LEVEL 8
#define SYSLOG_ACTION_SIZE_BUFFER 10

static const char* const W = "ulog";
static char buf[65536];

/* Parses a decimal number at *p up to `end`; false if none. */
static int number(const char** p, const char* end, u64* out) {
  const char* s = *p;
  u64 v = 0;
  while (s < end && *s >= '0' && *s <= '9') v = v * 10 + (u64)(*s++ - '0');
  if (s == *p) return 0;
  *p = s;
  *out = v;
  return 1;
}

/* Writes a line to /dev/kmsg. */
static void kmsg_write(int fd, const char* line) {
  long n = (long)rt_strlen(line);
  check(W, "kmsg write", sys_write(fd, line, (size_t)n), n);
}

static void test_kmsg(void) {
  int before = failures;
  check(W, "mount devtmpfs on /dev", sys_mount("devtmpfs", "/dev", "devtmpfs", 0, 0), 0);
  int fd = (int)sys_open("/dev/kmsg", O_RDWR | O_NONBLOCK, 0);
  check(W, "open /dev/kmsg", fd >= 0, 1);
  if (fd < 0) return;
  kmsg_write(fd, "<5>ulog: kmsg line\n");
  /* Each read gives one whole record; the reader started at the oldest. */
  long n;
  int found = 0, records = 0;
  u64 last_seq = 0;
  for (;;) {
    n = sys_read(fd, buf, sizeof buf);
    if (n == -EAGAIN) break;
    if (n <= 0) {
      check(W, "kmsg read", n, 1);
      break;
    }
    const char* p = buf;
    const char* end = buf + n;
    u64 prefix, seq, usec;
    int good = number(&p, end, &prefix) && p < end && *p++ == ',' && number(&p, end, &seq) &&
               p < end && *p++ == ',' && number(&p, end, &usec) && p < end && *p++ == ',' &&
               p < end && (*p == '-' || *p == 'c') && ++p < end && *p++ == ';' &&
               end[-1] == '\n';
    check(W, "kmsg record format", good, 1);
    if (!good) break;
    if (records++) check(W, "kmsg sequence numbers follow on", (long)(seq - last_seq), 1);
    last_seq = seq;
    if (end - p == 16 && !memcmp(p, "ulog: kmsg line\n", 16)) {
      /* User facility (1) and level 5. */
      check(W, "kmsg prefix of the written line", (long)prefix, 1 * 8 + 5);
      found = 1;
    }
  }
  check(W, "written line read back from /dev/kmsg", found, 1);
  ok_if(W, "kmsg written and read back", before);

  /* syslog: the buffer's size, and read-all holding the line. */
  before = failures;
  long size = sys_syslog(SYSLOG_ACTION_SIZE_BUFFER, 0, 0);
  check(W, "syslog buffer size is positive", size > 0, 1);
  n = sys_syslog(SYSLOG_ACTION_READ_ALL, buf, sizeof buf);
  check(W, "syslog read-all", n > 0 && n <= (long)sizeof buf, 1);
  check(W, "syslog read-all holds the line", n > 0 && find(buf, n, "<13>[") && find(buf, n, "] ulog: kmsg line\n"), 1);
  check(W, "syslog read-all of no room", sys_syslog(SYSLOG_ACTION_READ_ALL, 0, 10), -EINVAL);
  ok_if(W, "syslog size and read-all", before);

  /* Console level: out of range refused; console off keeps a level-3 line
   * off the console (but in the log), console on brings it back. */
  before = failures;
  check(W, "console level 0", sys_syslog(SYSLOG_ACTION_CONSOLE_LEVEL, 0, 0), -EINVAL);
  check(W, "console level 9", sys_syslog(SYSLOG_ACTION_CONSOLE_LEVEL, 0, 9), -EINVAL);
  check(W, "console off", sys_syslog(SYSLOG_ACTION_CONSOLE_OFF, 0, 0), 0);
  kmsg_write(fd, "<3>ulog-quiet-line\n");
  check(W, "console on", sys_syslog(SYSLOG_ACTION_CONSOLE_ON, 0, 0), 0);
  kmsg_write(fd, "<3>ulog-loud-line\n");
  check(W, "console level 8", sys_syslog(SYSLOG_ACTION_CONSOLE_LEVEL, 0, 8), 0);
  n = sys_syslog(SYSLOG_ACTION_READ_ALL, buf, sizeof buf);
  check(W, "quiet line in the log", n > 0 && find(buf, n, "ulog-quiet-line") != 0, 1);
  ok_if(W, "syslog console level", before);
  sys_close(fd);
}

static void test_reboot_refusals(void) {
  int before = failures;
  check(W, "reboot with a bad magic", sys_reboot(0x12345678u, REBOOT_MAGIC2, REBOOT_CMD_POWER_OFF, 0), -EINVAL);
  /* Dropped to a non-root effective uid (the saved uid stays 0, so it can
   * come back for the power-off): no more rebooting.  The capability check
   * comes before the magic's, so a wrong answer here cannot power off. */
  check(W, "setresuid to effective uid 1000", sys_setresuid(-1u, 1000, -1u), 0);
  check(W, "reboot without root", sys_reboot(0x12345678u, REBOOT_MAGIC2, REBOOT_CMD_POWER_OFF, 0), -EPERM);
  check(W, "setresuid back to effective uid 0", sys_setresuid(-1u, 0, -1u), 0);
  ok_if(W, "reboot refusals", before);
}

int main(void) {
  test_kmsg();
  test_reboot_refusals();
  rt_puts(failures ? "ulog: FAIL\n" : "ulog: all passed, powering off\n");
  power_off(W, 1);
}
