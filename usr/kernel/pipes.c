/* Pipes, poll and fork from user space: poll on an empty pipe times out, a
 * forked child's write wakes the parent's poll, the child's exit status
 * comes back through wait4, the read end sees the end of the data and a
 * hang-up once every writer is gone, and a write with no reader left
 * fails with EPIPE and raises SIGPIPE.  A forked child sees the parent's
 * memory as it was at the fork and neither side sees the other's later
 * writes; it has its own pid, the parent's as its parent and the parent's
 * name; a child that faults dies of SIGSEGV.  The generic ioctl commands
 * work on a pipe. */
#include "kernel.h"

static const char* const W = "pipes";
static volatile int sigpipe_count, sigpipe_signo;

static void on_sigpipe(int sig, void* info, void* uc) {
  (void)uc;
  sigpipe_count++;
  sigpipe_signo = ((const struct siginfo*)info)->si_signo;
  (void)sig;
}

static void test_child(void) {
  int before = failures;
  int fds[2] = {-1, -1};
  check(W, "pipe2", sys_pipe2(fds, 0), 0);
  struct pollfd p = {fds[0], POLLIN, 0};
  check(W, "poll of an empty pipe times out", sys_poll(&p, 1, 20), 0);
  check(W, "revents after the timeout", p.revents, 0);
  rt_flush();
  long pid = sys_fork();
  if (pid == 0) {
    sys_close(fds[0]);
    /* Let the parent block in poll first. */
    struct pollfd none = {-1, 0, 0};
    sys_poll(&none, 1, 30);
    sys_write(fds[1], "ping", 4);
    sys_exit_group(7);
  }
  check(W, "fork", pid > 0, 1);
  sys_close(fds[1]);
  p.revents = 0;
  check(W, "poll wakes on the child's write", sys_poll(&p, 1, 5000), 1);
  check(W, "revents has POLLIN", p.revents & POLLIN, POLLIN);
  char buf[8];
  check(W, "read the child's data", sys_read(fds[0], buf, sizeof buf), 4);
  check(W, "the data", memcmp(buf, "ping", 4), 0);
  int status = -1;
  check(W, "wait4", sys_wait4((int)pid, &status, 0, 0), pid);
  check(W, "child's exit status", status, 7 << 8);
  p.revents = 0;
  check(W, "poll with no writer left", sys_poll(&p, 1, 0), 1);
  check(W, "revents has POLLHUP", p.revents & POLLHUP, POLLHUP);
  check(W, "read at the end of the data", sys_read(fds[0], buf, sizeof buf), 0);
  sys_close(fds[0]);
  ok_if(W, "poll, fork, pipe and wait4", before);
}

static void test_epipe(void) {
  int before = failures;
  struct k_sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_flags = SA_SIGINFO;
  sa.handler = on_sigpipe;
  check(W, "rt_sigaction", sys_rt_sigaction(SIGPIPE, &sa, 0, 16), 0);
  int fds[2] = {-1, -1};
  check(W, "pipe2", sys_pipe2(fds, 0), 0);
  check(W, "write with a reader", sys_write(fds[1], "x", 1), 1);
  sys_close(fds[0]);
  check(W, "write with no reader", sys_write(fds[1], "x", 1), -EPIPE);
  check(W, "SIGPIPE handled once", sigpipe_count, 1);
  check(W, "SIGPIPE's number", sigpipe_signo, SIGPIPE);
  sys_close(fds[1]);
  ok_if(W, "EPIPE and SIGPIPE", before);
}

/* Memory the parent has before it forks: a global, a written private
 * page and one never touched. */
static volatile int global_word = 1;
/* An address no program maps. */
static volatile int* volatile fault_address = (volatile int*)16;
#define PROT_RW 3
#define MAP_PRIVATE_ANON 0x802
#define PR_GET_NAME 16

/* The child checks what it sees and exits with one bit per mismatch. */
static int child_checks(volatile int* written, volatile int* untouched, int stack_word, long parent_pid,
                        const char* parent_name) {
  int bad = 0;
  if (global_word != 1) bad |= 1;
  if (written[0] != 0x1234 || written[1023] != 0x5678) bad |= 2;
  if (untouched[0] != 0) bad |= 4;
  if (stack_word != 0xabc) bad |= 8;
  if (sys_getppid() != parent_pid) bad |= 16;
  char name[16];
  memset(name, 0, sizeof name);
  if (sys_prctl(PR_GET_NAME, (unsigned long)name, 0, 0, 0) != 0 || memcmp(name, parent_name, 16) != 0) bad |= 32;
  /* The child's writes stay its own. */
  global_word = 3;
  written[0] = 3;
  untouched[0] = 3;
  return bad;
}

static void test_fork_memory(void) {
  int before = failures;
  volatile int* written = (volatile int*)sys_mmap(0, 4096, PROT_RW, MAP_PRIVATE_ANON, -1, 0);
  volatile int* untouched = (volatile int*)sys_mmap(0, 4096, PROT_RW, MAP_PRIVATE_ANON, -1, 0);
  check(W, "mmap", (long)written > 0 && (long)untouched > 0, 1);
  written[0] = 0x1234;
  written[1023] = 0x5678;
  volatile int stack_word = 0xabc;
  char name[16];
  memset(name, 0, sizeof name);
  check(W, "prctl PR_GET_NAME", sys_prctl(PR_GET_NAME, (unsigned long)name, 0, 0, 0), 0);
  long me = sys_getpid();
  int fds[2] = {-1, -1};
  check(W, "pipe2", sys_pipe2(fds, 0), 0);
  rt_flush();
  long pid = sys_fork();
  if (pid == 0) {
    long self = sys_getpid();
    sys_write(fds[1], &self, sizeof self);
    sys_exit_group(child_checks(written, untouched, stack_word, me, name));
  }
  check(W, "fork", pid > 0, 1);
  /* The parent's writes after the fork: the child must not see them. */
  global_word = 2;
  written[0] = 2;
  stack_word = 2;
  long child_pid = 0;
  check(W, "the child's pid", sys_read(fds[0], &child_pid, sizeof child_pid), sizeof child_pid);
  check(W, "fork's return is the child's pid", child_pid, pid);
  int status = -1;
  check(W, "wait4", sys_wait4((int)pid, &status, 0, 0), pid);
  /* Bits: 1 global, 2 written page, 4 untouched page, 8 stack, 16 parent
   * pid, 32 name. */
  check(W, "the child's view (exit status)", status, 0);
  check(W, "global after the child wrote", global_word, 2);
  check(W, "written page after the child wrote", written[0], 2);
  check(W, "written page, untouched word", written[1023], 0x5678);
  check(W, "untouched page after the child wrote", untouched[0], 0);
  sys_close(fds[0]);
  sys_close(fds[1]);
  sys_munmap((void*)written, 4096);
  sys_munmap((void*)untouched, 4096);
  ok_if(W, "fork copies memory, ids and name", before);

  /* A child that faults dies of SIGSEGV; its parent learns it. */
  before = failures;
  pid = sys_fork();
  if (pid == 0) {
    *fault_address = 1;
    sys_exit_group(99);
  }
  status = -1;
  check(W, "wait4 of the faulting child", sys_wait4((int)pid, &status, 0, 0), pid);
  check(W, "killed by SIGSEGV", status & 0x7f, 11);
  ok_if(W, "a faulting child dies of SIGSEGV", before);
}

/* The generic ioctl commands on a pipe, and the pipe's own. */
#define FIOCLEX 0x6601u
#define FIONCLEX 0x6602u
#define FIONBIO 0x667Eu
#define FIONREAD 0x467Fu
#define F_GETFD 1u

static void test_ioctl(void) {
  int before = failures;
  int fds[2] = {-1, -1};
  check(W, "pipe2", sys_pipe2(fds, 0), 0);
  sys_write(fds[1], "abc", 3);
  int n = -1;
  check(W, "FIONREAD", sys_ioctl(fds[0], FIONREAD, (unsigned long)&n), 0);
  check(W, "bytes readable", n, 3);
  int on = 1;
  check(W, "FIONBIO", sys_ioctl(fds[0], FIONBIO, (unsigned long)&on), 0);
  char buf[4];
  check(W, "read what is there", sys_read(fds[0], buf, sizeof buf), 3);
  check(W, "non-blocking read of an empty pipe", sys_read(fds[0], buf, sizeof buf), -EAGAIN);
  check(W, "FIOCLEX", sys_ioctl(fds[0], FIOCLEX, 0), 0);
  check(W, "close-on-exec set", sys_fcntl(fds[0], F_GETFD, 0), 1);
  check(W, "FIONCLEX", sys_ioctl(fds[0], FIONCLEX, 0), 0);
  check(W, "close-on-exec cleared", sys_fcntl(fds[0], F_GETFD, 0), 0);
  check(W, "a command the pipe does not know", sys_ioctl(fds[0], 0x5401u, 0), -ENOTTY);
  sys_close(fds[0]);
  sys_close(fds[1]);
  check(W, "a closed descriptor", sys_ioctl(fds[0], FIONREAD, (unsigned long)&n), -EBADF);
  ok_if(W, "ioctl on a pipe", before);
}

int main(void) {
  test_child();
  test_ioctl();
  test_fork_memory();
  test_epipe();
  rt_puts(failures ? "pipes: FAIL\n" : "pipes: all passed, powering off\n");
  power_off(W, 1);
}
