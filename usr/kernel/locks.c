/* File locks between two processes: a parent and its forked child contend
 * for a POSIX record lock and an flock lock on a file in the early root.
 * The child sees the parent's lock (test command and non-blocking set),
 * sleeps in the waiting set until the parent unlocks, then sleeps in flock
 * until the parent's exclusive flock goes; /proc/locks shows the waiter
 * under the lock it waits for; a cycle of two waiting processes is
 * refused with EDEADLK; the child's exit releases what it held.  A read
 * lease: the child's non-blocking open for writing fails at once, its
 * blocking open waits until the holder (signalled) gives the lease up, and
 * later until the lease-break time has passed.  Runs as
 * the first program and powers the machine off. */
#include "kernel.h"

static const char* const W = "locks";

#define O_CREAT 0x100
#define EDEADLK 45
#define F_GETLK 14
#define F_SETLK 6
#define F_SETLKW 7
#define F_RDLCK 0
#define F_WRLCK 1
#define F_UNLCK 2
#define F_SETLEASE 1024
#define F_GETLEASE 1025
#define EINTR 4
#define SIGIO 22
#define LOCK_SH 1
#define LOCK_EX 2
#define LOCK_NB 4
#define LOCK_UN 8

/* The o32 record of the fcntl lock commands. */
struct flock {
  short l_type, l_whence;
  long l_start, l_len, l_sysid, l_pid;
  long pad[4];
};
_Static_assert(sizeof(struct flock) == 36, "flock");

static const char* const PATH = "/locks.data";
static char text[4096];

static long lk(int fd, unsigned cmd, int type, long start, long len, struct flock* out) {
  struct flock l;
  memset(&l, 0, sizeof l);
  l.l_type = (short)type;
  l.l_start = start;
  l.l_len = len;
  long r = sys_fcntl(fd, cmd, (unsigned long)&l);
  if (out) *out = l;
  return r;
}

/* Whether the other side wrote within `ms` milliseconds. */
static int readable(int fd, int ms) {
  struct pollfd p = {fd, POLLIN, 0};
  long r;
  while ((r = sys_poll(&p, 1, ms)) == -EINTR) {
  }
  return (int)r;
}
static void say(int fd, char c) { sys_write(fd, &c, 1); }
static char hear(int fd) {
  char c = 0;
  long r;
  /* A lease-break signal may interrupt the read. */
  while ((r = sys_read(fd, &c, 1)) == -EINTR) {
  }
  return r == 1 ? c : 0;
}

static int contains(const char* s, const char* part) {
  size_t n = rt_strlen(part);
  for (; *s; s++)
    if (!memcmp(s, part, n)) return 1;
  return 0;
}

static long slurp(const char* path) {
  int fd = (int)sys_open(path, O_RDONLY, 0);
  if (fd < 0) return fd;
  long total = 0, n;
  while ((n = sys_read(fd, text + total, sizeof text - 1 - (size_t)total)) > 0) total += n;
  sys_close(fd);
  text[total] = 0;
  return n < 0 ? n : total;
}

/* The child: its own open file, so its flock lock is its own too. */
static void child(int up, int down) {
  int fd = (int)sys_open(PATH, O_RDWR, 0);
  if (fd < 0) sys_exit_group(10);
  struct flock got;
  if (lk(fd, F_SETLK, F_WRLCK, 0, 10, 0) != -EAGAIN) sys_exit_group(11);
  if (lk(fd, F_GETLK, F_WRLCK, 5, 1, &got) != 0 || got.l_type != F_WRLCK || got.l_pid != sys_getppid() ||
      got.l_start != 0 || got.l_len != 10)
    sys_exit_group(12);
  if (sys_flock(fd, LOCK_SH | LOCK_NB) != -EAGAIN) sys_exit_group(13);
  say(up, 'a');
  /* Sleeps until the parent unlocks. */
  if (lk(fd, F_SETLKW, F_WRLCK, 0, 10, 0) != 0) sys_exit_group(14);
  /* Sleeps until the parent's exclusive flock goes. */
  if (sys_flock(fd, LOCK_SH) != 0) sys_exit_group(15);
  say(up, 'b');
  /* The deadlock round: hold byte 100, then wait for byte 200. */
  if (hear(down) != 'c') sys_exit_group(16);
  if (lk(fd, F_SETLK, F_WRLCK, 100, 1, 0) != 0) sys_exit_group(17);
  say(up, 'd');
  if (lk(fd, F_SETLKW, F_WRLCK, 200, 1, 0) != 0) sys_exit_group(18);
  say(up, 'e');
  if (hear(down) != 'f') sys_exit_group(19);
  sys_exit_group(0);
}

static void contend(void) {
  int before = failures;
  int fd = (int)sys_open(PATH, O_RDWR | O_CREAT, 0644);
  check(W, "open", fd >= 0, 1);
  if (fd < 0) return;
  check(W, "parent's write lock", lk(fd, F_SETLK, F_WRLCK, 0, 10, 0), 0);
  check(W, "parent's exclusive flock", sys_flock(fd, LOCK_EX), 0);
  int up[2], down[2];
  check(W, "pipe2", sys_pipe2(up, 0), 0);
  check(W, "pipe2", sys_pipe2(down, 0), 0);
  long pid = sys_fork();
  if (pid == 0) child(up[1], down[0]);
  check(W, "fork", pid > 0, 1);
  if (pid <= 0) return;

  check(W, "child saw the locks", hear(up[0]), 'a');
  check(W, "child waits for the record lock", readable(up[0], 30), 0);
  check(W, "mkdir /proc", sys_mkdir("/proc", 0555), 0);
  check(W, "mount proc", sys_mount("proc", "/proc", "proc", 0, 0), 0);
  check(W, "read /proc/locks", slurp("/proc/locks") > 0, 1);
  check(W, "the parent's lock listed", contains(text, ": POSIX  ADVISORY  WRITE 1 "), 1);
  check(W, "the child waits under it", contains(text, ": -> POSIX  ADVISORY  WRITE "), 1);
  check(W, "the flock listed", contains(text, ": FLOCK  ADVISORY  WRITE 1 "), 1);

  check(W, "parent unlocks", lk(fd, F_SETLK, F_UNLCK, 0, 0, 0), 0);
  check(W, "child still waits for the flock", readable(up[0], 30), 0);
  struct flock got;
  check(W, "test after the hand-over", lk(fd, F_GETLK, F_RDLCK, 0, 1, &got), 0);
  check(W, "the child holds it now", got.l_pid, pid);
  check(W, "its type", got.l_type, F_WRLCK);
  check(W, "parent drops its flock", sys_flock(fd, LOCK_UN), 0);
  check(W, "child got the flock", hear(up[0]), 'b');
  check(W, "a shared flock beside the child's", sys_flock(fd, LOCK_SH | LOCK_NB), 0);
  check(W, "no exclusive one", sys_flock(fd, LOCK_EX | LOCK_NB), -EAGAIN);
  ok_if(W, "a forked child waits for the parent's POSIX lock and flock", before);

  before = failures;
  check(W, "parent holds byte 200", lk(fd, F_SETLK, F_WRLCK, 200, 1, 0), 0);
  say(down[1], 'c');
  check(W, "child holds byte 100", hear(up[0]), 'd');
  /* The child now sleeps waiting for byte 200 (or is about to). */
  check(W, "child waits for byte 200", readable(up[0], 30), 0);
  check(W, "waiting for byte 100 would close a cycle", lk(fd, F_SETLKW, F_WRLCK, 100, 1, 0), -EDEADLK);
  check(W, "parent gives byte 200 up", lk(fd, F_SETLK, F_UNLCK, 200, 1, 0), 0);
  check(W, "child got byte 200", hear(up[0]), 'e');
  say(down[1], 'f');
  int status = -1;
  check(W, "wait4", sys_wait4((int)pid, &status, 0, 0), pid);
  check(W, "child's status", status, 0);
  check(W, "exclusive flock after the child's exit", sys_flock(fd, LOCK_EX | LOCK_NB), 0);
  check(W, "the child's record locks went with it", lk(fd, F_SETLK, F_WRLCK, 0, 0, 0), 0);
  sys_close(fd);
  ok_if(W, "deadlock refused, the child's exit releases its locks", before);
}

static volatile int sigio_count;
static void on_sigio(int sig, void* info, void* uc) {
  (void)sig, (void)info, (void)uc;
  sigio_count++;
}

static const char* const LEASED = "/lease.data";

static void lease_child(int up, int down) {
  if (sys_open(LEASED, O_WRONLY | O_NONBLOCK, 0) != -EAGAIN) sys_exit_group(20);
  say(up, 'g');
  /* Waits until the holder gives the lease up. */
  int fd = (int)sys_open(LEASED, O_WRONLY, 0);
  if (fd < 0) sys_exit_group(21);
  sys_close(fd);
  say(up, 'h');
  if (hear(down) != 'i') sys_exit_group(22);
  /* Waits until the break time has passed. */
  fd = (int)sys_open(LEASED, O_WRONLY, 0);
  if (fd < 0) sys_exit_group(23);
  sys_close(fd);
  say(up, 'j');
  sys_exit_group(0);
}

static void leases(void) {
  int before = failures;
  struct k_sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_flags = SA_SIGINFO;
  sa.handler = on_sigio;
  check(W, "rt_sigaction", sys_rt_sigaction(SIGIO, &sa, 0, 16), 0);
  int fd = (int)sys_open(LEASED, O_RDONLY | O_CREAT, 0644);
  check(W, "open", fd >= 0, 1);
  if (fd < 0) return;
  check(W, "read lease", sys_fcntl(fd, F_SETLEASE, F_RDLCK), 0);
  check(W, "get lease", sys_fcntl(fd, F_GETLEASE, 0), F_RDLCK);
  int up[2], down[2];
  check(W, "pipe2", sys_pipe2(up, 0), 0);
  check(W, "pipe2", sys_pipe2(down, 0), 0);
  long pid = sys_fork();
  if (pid == 0) lease_child(up[1], down[0]);
  check(W, "fork", pid > 0, 1);
  if (pid <= 0) return;
  check(W, "non-blocking open refused", hear(up[0]), 'g');
  check(W, "child waits in open", readable(up[0], 30), 0);
  check(W, "holder signalled", sigio_count > 0, 1);
  check(W, "lease being broken", sys_fcntl(fd, F_GETLEASE, 0), F_UNLCK);
  check(W, "holder gives the lease up", sys_fcntl(fd, F_SETLEASE, F_UNLCK), 0);
  check(W, "child's open went on", hear(up[0]), 'h');

  int sfd = (int)sys_open("/proc/sys/fs/lease-break-time", O_WRONLY, 0);
  check(W, "open lease-break-time", sfd >= 0, 1);
  check(W, "write lease-break-time", sys_write(sfd, "1\n", 2), 2);
  sys_close(sfd);
  check(W, "read lease again", sys_fcntl(fd, F_SETLEASE, F_RDLCK), 0);
  say(down[1], 'i');
  check(W, "child waits again", readable(up[0], 30), 0);
  check(W, "the break time ends the wait", hear(up[0]), 'j');
  check(W, "lease gone", sys_fcntl(fd, F_GETLEASE, 0), F_UNLCK);
  int status = -1;
  check(W, "wait4", sys_wait4((int)pid, &status, 0, 0), pid);
  check(W, "child's status", status, 0);
  sys_close(fd);
  ok_if(W, "a lease broken by a writer's open: signal, hand-over and break time", before);
}

int main(void) {
  contend();
  leases();
  rt_puts(failures ? "locks: FAIL\n" : "locks: all passed\n");
  power_off("locks", 1);
}
