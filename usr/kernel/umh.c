/* User-mode helpers seen from process 1: the module loader's path and the
 * helpers' capability masks as /proc/sys files, and a module request (the
 * mount of an unknown filesystem type) that runs the program named by
 * /proc/sys/kernel/modprobe.  That program (usr_umh_helper, fed as
 * /bin/umh-helper) checks its arguments and environment and leaves its
 * mark by writing /proc/sys/kernel/modprobe itself; the mount returns only
 * after it has exited. */
#include "kernel.h"

static const char* const W = "umh";
static char buf[512];

#define ENODEV 19

/* Reads a whole file into buf: its length, or the error. */
static long slurp(const char* path) {
  int fd = (int)sys_open(path, O_RDONLY, 0);
  if (fd < 0) return fd;
  long total = 0, n;
  while ((n = sys_read(fd, buf + total, sizeof buf - 1 - (size_t)total)) > 0) total += n;
  sys_close(fd);
  buf[total] = 0;
  return n < 0 ? n : total;
}

static long put(const char* path, const char* text) {
  int fd = (int)sys_open(path, O_WRONLY, 0);
  if (fd < 0) return fd;
  long n = sys_write(fd, text, rt_strlen(text));
  sys_close(fd);
  return n;
}

/* The file holds exactly `want`. */
static void expect_text(const char* what, const char* path, const char* want) {
  long n = slurp(path);
  long len = (long)rt_strlen(want);
  check(W, what, n, len);
  if (n == len && memcmp(buf, want, (size_t)len)) {
    rt_puts("umh: FAIL ");
    rt_puts(what);
    rt_puts(": ");
    rt_puts(buf);
    rt_flush();
    failures++;
  }
}

static const char MODPROBE[] = "/proc/sys/kernel/modprobe";

int main(void) {
  int before = failures;
  check(W, "mkdir /proc", sys_mkdir("/proc", 0555), 0);
  check(W, "mount proc on /proc", sys_mount("proc", "/proc", "proc", 0, 0), 0);
  expect_text("default modprobe", MODPROBE, "/sbin/modprobe\n");
  ok_if(W, "default modprobe path", before);

  /* The masks start full and can only lose bits. */
  before = failures;
  static const char BSET[] = "/proc/sys/kernel/usermodehelper/bset";
  expect_text("full bset", BSET, "4294967295\t63\n");
  check(W, "write bset", put(BSET, "4294967295 31\n"), 14);
  expect_text("narrowed bset", BSET, "4294967295\t31\n");
  check(W, "write bset again", put(BSET, "4294967295 63\n"), 14);
  expect_text("bits stay cleared", BSET, "4294967295\t31\n");
  expect_text("inheritable untouched", "/proc/sys/kernel/usermodehelper/inheritable", "4294967295\t63\n");
  ok_if(W, "helper capability masks only lose bits", before);

  /* The request waits for the helper's exit: its mark is there when the
   * mount returns. */
  before = failures;
  check(W, "set modprobe", put(MODPROBE, "/bin/umh-helper\n"), 16);
  check(W, "mount of an unknown type", sys_mount("none", "/", "umhtestfs", 0, 0), -ENODEV);
  expect_text("helper's mark", MODPROBE, "/ran/fs-umhtestfs\n");
  ok_if(W, "module request ran the helper with its arguments and environment", before);

  /* A missing program: the request fails, nothing runs. */
  before = failures;
  check(W, "set missing modprobe", put(MODPROBE, "/bin/missing\n"), 13);
  check(W, "mount with a missing helper", sys_mount("none", "/", "umhtestfs", 0, 0), -ENODEV);
  expect_text("modprobe unchanged", MODPROBE, "/bin/missing\n");
  ok_if(W, "missing helper program", before);

  rt_puts(failures ? "umh: FAIL\n" : "umh: all passed, powering off\n");
  power_off(W, 1);
}
