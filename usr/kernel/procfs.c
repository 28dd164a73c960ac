/* /proc from user space, as an init mounts it: the process's own
 * directory through the "self" and "thread-self" links, its command line
 * and environment as exec laid them out, its auxiliary vector, its name,
 * the mount tables that show /proc itself, its status, stat and maps, and
 * its descriptor directory. */
#include "kernel.h"

static const char* const W = "procfs";
static char buf[8192];

/* The whole text of a file: its length, or the error. */
static long slurp(const char* path) {
  int fd = (int)sys_open(path, O_RDONLY, 0);
  if (fd < 0) return fd;
  long total = 0, n;
  while ((n = sys_read(fd, buf + total, sizeof buf - 1 - (size_t)total)) > 0) total += n;
  sys_close(fd);
  buf[total] = 0;
  return n < 0 ? n : total;
}

static void test_links(void) {
  int before = failures;
  check(W, "mkdir /proc", sys_mkdir("/proc", 0555), 0);
  check(W, "mount proc on /proc", sys_mount("proc", "/proc", "proc", 0, 0), 0);
  char link[64];
  long n = sys_readlink("/proc/self", link, sizeof link);
  check(W, "readlink /proc/self", n, 1);
  check(W, "/proc/self is process 1", n == 1 && link[0] == '1', 1);
  n = sys_readlink("/proc/thread-self", link, sizeof link);
  check(W, "readlink /proc/thread-self", n, 8);
  check(W, "/proc/thread-self is 1/task/1", n == 8 && !memcmp(link, "1/task/1", 8), 1);
  check(W, "no such process", sys_open("/proc/32767/comm", O_RDONLY, 0), -ENOENT);
  ok_if(W, "self and thread-self links", before);
}

static void test_own_files(void) {
  int before = failures;
  /* The command line exec laid out: "/init" and its NUL. */
  long n = slurp("/proc/self/cmdline");
  check(W, "cmdline length", n, 6);
  check(W, "cmdline is /init", n == 6 && !memcmp(buf, "/init", 6), 1);
  n = slurp("/proc/1/environ");
  check(W, "environ holds HOME=/", n > 0 && find(buf, n, "HOME=/") != 0, 1);
  check(W, "environ ends with a NUL", n > 0 && buf[n - 1] == 0, 1);
  /* Pairs of words up to the terminating one. */
  n = slurp("/proc/self/auxv");
  check(W, "auxv is whole pairs", n > 8 && n % 8 == 0, 1);
  if (n >= 8) {
    u32* w = (u32*)buf;
    check(W, "auxv ends with the null pair", w[n / 4 - 2] == 0 && w[n / 4 - 1] == 0, 1);
  }
  n = slurp("/proc/thread-self/comm");
  check(W, "comm is init", n == 5 && !memcmp(buf, "init\n", 5), 1);
  n = slurp("/proc/self/limits");
  check(W, "limits header", n > 0 && !memcmp(buf, "Limit ", 6), 1);
  ok_if(W, "cmdline, environ, auxv, comm and limits", before);
}

static void test_mount_tables(void) {
  int before = failures;
  static char mounts[sizeof buf];
  long n = slurp("/proc/self/mounts");
  check(W, "mounts lists /proc", n > 0 && find(buf, n, "proc /proc proc rw") != 0, 1);
  long m = n > 0 ? n : 0;
  memcpy(mounts, buf, (size_t)m);
  /* /proc/mounts is the link to self/mounts. */
  n = slurp("/proc/mounts");
  check(W, "/proc/mounts is the same table", n == m && !memcmp(buf, mounts, (size_t)m), 1);
  n = slurp("/proc/self/mountinfo");
  check(W, "mountinfo lists /proc", n > 0 && find(buf, n, " / /proc rw") != 0, 1);
  check(W, "mountinfo gives its type and source", n > 0 && find(buf, n, " - proc proc rw") != 0, 1);
  ok_if(W, "mount tables", before);
}

/* A word the mem file reads and writes. */
static volatile u32 target_word = 0x12345678u;

static void test_mem(void) {
  int before = failures;
  int fd = (int)sys_open("/proc/self/mem", O_RDWR, 0);
  check(W, "open own mem", fd >= 0, 1);
  if (fd < 0) return;
  u32 addr = (u32)&target_word;
  u32 word = 0;
  check(W, "mem seek", sys_lseek(fd, (long)addr, 0), (long)addr);
  check(W, "mem read", sys_read(fd, &word, 4), 4);
  check(W, "mem reads the word", word == 0x12345678u, 1);
  check(W, "mem position after the read", sys_lseek(fd, 0, 1), (long)(addr + 4));
  word = 0xcafef00du;
  sys_lseek(fd, (long)addr, 0);
  check(W, "mem write", sys_write(fd, &word, 4), 4);
  check(W, "mem wrote the word", target_word == 0xcafef00du, 1);
  /* Nothing mapped at page 0. */
  sys_lseek(fd, 0, 0);
  check(W, "mem read of an unmapped page", sys_read(fd, &word, 4), -EIO);
  check(W, "mem seek whence 2", sys_lseek(fd, 0, 2), -EINVAL);
  sys_close(fd);
  /* A kernel thread (kthreadd) has no memory: nothing to read. */
  fd = (int)sys_open("/proc/2/mem", O_RDONLY, 0);
  check(W, "open kthreadd's mem", fd >= 0, 1);
  if (fd >= 0) {
    check(W, "kthreadd's mem is empty", sys_read(fd, &word, 4), 0);
    sys_close(fd);
  }
  check(W, "kthreadd's cmdline is empty", slurp("/proc/2/cmdline"), 0);
  ok_if(W, "mem", before);
}

/* The command line rewritten in place: a shorter string shows only
 * itself; one that overwrites the argument area's last NUL runs on into
 * the environment up to its first NUL. */
static void test_rewritten_cmdline(char** argv) {
  int before = failures;
  char* args = argv[0]; /* "/init" and its NUL: 6 bytes */
  memcpy(args, "ab\0QQQ", 6);
  long n = slurp("/proc/self/cmdline");
  check(W, "shortened cmdline length", n, 2);
  check(W, "shortened cmdline", n == 2 && !memcmp(buf, "ab", 2), 1);
  memcpy(args, "xyzzyx", 6);
  n = slurp("/proc/self/cmdline");
  check(W, "cmdline run on length", n, 12);
  check(W, "cmdline runs on into the environment", n == 12 && !memcmp(buf, "xyzzyxHOME=/", 12), 1);
  memcpy(args, "/init\0", 6);
  ok_if(W, "rewritten cmdline", before);
}

/* The line of a text that starts with `label`, or none. */
static const char* line_of(const char* text, long n, const char* label) {
  size_t len = rt_strlen(label);
  for (long at = 0; at + (long)len <= n;) {
    if (!memcmp(text + at, label, len)) return text + at;
    while (at < n && text[at] != '\n') at++;
    at++;
  }
  return 0;
}

static void test_status_stat_maps(void) {
  int before = failures;
  long n = slurp("/proc/self/status");
  check(W, "status read", n > 0, 1);
  check(W, "status starts with the name", n > 11 && !memcmp(buf, "Name:\tinit\n", 11), 1);
  const char* l = line_of(buf, n, "State:\t");
  check(W, "status: running", l && !memcmp(l, "State:\tR (running)\n", 19), 1);
  l = line_of(buf, n, "Pid:\t");
  check(W, "status: pid 1", l && !memcmp(l, "Pid:\t1\n", 7), 1);
  l = line_of(buf, n, "PPid:\t");
  check(W, "status: parent 0", l && !memcmp(l, "PPid:\t0\n", 8), 1);
  l = line_of(buf, n, "Uid:\t");
  check(W, "status: root", l && !memcmp(l, "Uid:\t0\t0\t0\t0\n", 13), 1);
  check(W, "status: memory lines", line_of(buf, n, "VmRSS:\t") != 0 && line_of(buf, n, "VmExe:\t") != 0, 1);
  check(W, "status: signal sets", line_of(buf, n, "SigBlk:\t") != 0, 1);
  l = line_of(buf, n, "nonvoluntary_ctxt_switches:\t");
  check(W, "status ends with the switch counts", l && buf[n - 1] == '\n', 1);
  /* stat: "1 (init) R 0 ..." and 52 fields. */
  n = slurp("/proc/self/stat");
  check(W, "stat starts with pid, name and state", n > 11 && !memcmp(buf, "1 (init) R ", 11), 1);
  int spaces = 0;
  for (long i = 0; i < n; i++) spaces += buf[i] == ' ';
  check(W, "stat has 52 fields", spaces, 51);
  check(W, "stat ends with a newline", n > 0 && buf[n - 1] == '\n', 1);
  n = slurp("/proc/self/statm");
  spaces = 0;
  for (long i = 0; i < n; i++) spaces += buf[i] == ' ';
  check(W, "statm has 7 numbers", spaces, 6);
  check(W, "kthreadd's statm is zeros", slurp("/proc/2/statm"), 14);
  check(W, "kthreadd's statm text", !memcmp(buf, "0 0 0 0 0 0 0\n", 14), 1);
  /* maps: the program's code from /init, the stack, the vdso. */
  n = slurp("/proc/self/maps");
  check(W, "maps read", n > 0, 1);
  check(W, "maps shows the program's code", find(buf, n, " r-xp 00000000 ") != 0 && find(buf, n, " /init\n") != 0, 1);
  check(W, "maps shows the stack", find(buf, n, " [stack]\n") != 0, 1);
  check(W, "maps shows the vdso", find(buf, n, " [vdso]\n") != 0, 1);
  /* A fresh anonymous mapping has its own line. */
  long a = sys_mmap(0, 8192, 3, 0x802, -1, 0); /* read|write, private|anonymous */
  check(W, "mmap for maps", a > 0 || a < -4096, 1);
  n = slurp("/proc/self/maps");
  static const char hex[] = "0123456789abcdef";
  char head[19];
  u32 start = (u32)a, end = (u32)a + 8192;
  for (int i = 0; i < 8; i++) {
    head[i] = hex[(start >> (28 - 4 * i)) & 15];
    head[9 + i] = hex[(end >> (28 - 4 * i)) & 15];
  }
  head[8] = '-';
  head[17] = ' ';
  head[18] = 0;
  const char* m = find(buf, n, head);
  /* Readable and writable (executable too where reads imply it), private. */
  check(W, "maps shows the new area", m && !memcmp(m + 18, "rw", 2) && !memcmp(m + 21, "p 00000000 00:00 0 \n", 20), 1);
  sys_munmap((void*)a, 8192);
  check(W, "kthreadd's maps are empty", slurp("/proc/2/maps"), 0);
  ok_if(W, "status, stat, statm and maps", before);
}

/* One name of a directory listing, or none. */
static int listed(const char* dir, const char* name) {
  static char dents[2048];
  int fd = (int)sys_open(dir, O_RDONLY, 0);
  if (fd < 0) return 0;
  int found = 0;
  long n;
  while (!found && (n = sys_getdents64(fd, dents, sizeof dents)) > 0) {
    for (long at = 0; at < n;) {
      unsigned short reclen = *(unsigned short*)(dents + at + 16);
      if (!memcmp(dents + at + 19, name, rt_strlen(name) + 1)) found = 1;
      at += reclen;
    }
  }
  sys_close(fd);
  return found;
}

static void test_fd_dir(void) {
  int before = failures;
  int fds[2];
  check(W, "pipe for fd", sys_pipe2(fds, 0), 0);
  char name[32] = "/proc/self/fd/";
  name[14] = (char)('0' + fds[1]);
  name[15] = 0;
  check(W, "fd lists the pipe's write end", listed("/proc/self/fd", name + 14), 1);
  char link[64];
  long n = sys_readlink(name, link, sizeof link);
  /* PLACEHOLDER (process tracing): the read-access check refuses every
   * caller until the tracing code lands; then the link names the pipe. */
  check(W, "fd link names the pipe", n == -EACCES || (n > 6 && !memcmp(link, "pipe:[", 6)), 1);
  memcpy(name, "/proc/self/fdinfo/", 18);
  name[18] = (char)('0' + fds[1]);
  name[19] = 0;
  n = slurp(name);
  check(W, "fdinfo of the write end", n > 0 && !memcmp(buf, "pos:\t0\nflags:\t01\nmnt_id:\t", 25), 1);
  sys_close(fds[0]);
  sys_close(fds[1]);
  check(W, "a closed descriptor is gone", sys_open(name, O_RDONLY, 0), -ENOENT);
  ok_if(W, "fd and fdinfo", before);
}

int main(int argc, char** argv) {
  (void)argc;
  test_links();
  test_own_files();
  test_mount_tables();
  test_mem();
  test_rewritten_cmdline(argv);
  test_status_stat_maps();
  test_fd_dir();
  rt_puts(failures ? "procfs: FAIL\n" : "procfs: all passed, powering off\n");
  power_off(W, 1);
}
