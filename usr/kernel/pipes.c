/* Pipes, poll and fork from user space: poll on an empty pipe times out, a
 * forked child's write wakes the parent's poll, the child's exit status
 * comes back through wait4, the read end sees the end of the data and a
 * hang-up once every writer is gone, and a write with no reader left
 * fails with EPIPE and raises SIGPIPE. */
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

int main(void) {
  test_child();
  test_epipe();
  rt_puts(failures ? "pipes: FAIL\n" : "pipes: all passed, powering off\n");
  power_off(W, 1);
}
