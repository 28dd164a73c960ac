/* The helper program of the umh scenario, started by the kernel as
 * modprobe: checks the fixed command line ("-q", "--", the module name)
 * and environment, then writes "/ran/<name>" (or "/bad/<name>" when they
 * differ) to /proc/sys/kernel/modprobe for process 1 to read. */
#include "kernel.h"

static int same(const char* a, const char* b) {
  return a && rt_strlen(a) == rt_strlen(b) && !memcmp(a, b, rt_strlen(b));
}

int main(int argc, char** argv, char** envp) {
  int good = argc == 4 && same(argv[0], "/bin/umh-helper") && same(argv[1], "-q") && same(argv[2], "--") &&
             same(envp[0], "HOME=/") && same(envp[1], "TERM=varnu") &&
             same(envp[2], "PATH=/sbin:/usr/sbin:/bin:/usr/bin") && !envp[3];
  static char mark[128];
  const char* head = good ? "/ran/" : "/bad/";
  size_t n = rt_strlen(head);
  memcpy(mark, head, n);
  const char* name = argc > 3 ? argv[3] : "?";
  size_t len = rt_strlen(name);
  if (len > sizeof mark - n - 2) len = sizeof mark - n - 2;
  memcpy(mark + n, name, len);
  mark[n + len] = '\n';
  int fd = (int)sys_open("/proc/sys/kernel/modprobe", O_WRONLY, 0);
  if (fd < 0) return 2;
  sys_write(fd, mark, n + len + 1);
  sys_close(fd);
  return good ? 0 : 1;
}
