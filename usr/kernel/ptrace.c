/* Process tracing from user space: a child that asks to be traced and
 * stops itself, a running child attached to and stopped, a child seized,
 * stopped and killed.  The tracer reads and writes words of the stopped
 * child's memory (which has the parent's layout, so the parent knows
 * where its variables are), resumes it (once to its next system-call
 * entry), and learns from its exit status whether the child saw the
 * change.  Last, the process's own /proc/self/exe. */
#include "kernel.h"

#define PTRACE_TRACEME 0
#define PTRACE_PEEKDATA 2
#define PTRACE_POKEDATA 5
#define PTRACE_CONT 7
#define PTRACE_KILL 8
#define PTRACE_ATTACH 16
#define PTRACE_DETACH 17
#define PTRACE_SYSCALL 24
#define PTRACE_SETOPTIONS 0x4200
#define PTRACE_SEIZE 0x4206
#define PTRACE_O_TRACESYSGOOD 1
#define SIGTRAP 5
#define ESRCH 3
#define SIGKILL 9
#define SIGSTOP 23
/* wait4 status of a child stopped by sig, and of a normal exit. */
#define STOPPED(sig) (((sig) << 8) | 0x7f)
#define EXITED(code) ((code) << 8)

static const char* const W = "ptrace";
static volatile u32 known = 0x11223344u;
static volatile u32 poked;

/* A child's exit status, or a negative error. */
static long wait_for(int pid) {
  int status = -1;
  long r = sys_wait4(pid, &status, 0, 0);
  if (r != pid) return r < 0 ? r : -1000;
  return status;
}

static void test_traceme(void) {
  int before = failures;
  poked = 0;
  long pid = sys_fork();
  if (pid == 0) {
    if (sys_ptrace(PTRACE_TRACEME, 0, 0, 0) != 0) sys_exit(10);
    if (sys_ptrace(PTRACE_TRACEME, 0, 0, 0) != -EPERM) sys_exit(11);
    sys_kill((int)sys_getpid(), SIGSTOP);
    sys_exit(poked == 0xCAFEF00Du ? 0 : 12);
  }
  check(W, "fork", pid > 0, 1);
  if (pid <= 0) return;
  check(W, "TRACEME child stops with SIGSTOP", wait_for((int)pid), STOPPED(SIGSTOP));
  u32 got = 0;
  check(W, "PEEKDATA", sys_ptrace(PTRACE_PEEKDATA, pid, (unsigned long)&known, (unsigned long)&got), 0);
  check(W, "PEEKDATA reads the known word", got == 0x11223344u, 1);
  check(W, "POKEDATA", sys_ptrace(PTRACE_POKEDATA, pid, (unsigned long)&poked, 0xCAFEF00Du), 0);
  got = 0;
  check(W, "PEEKDATA after POKEDATA", sys_ptrace(PTRACE_PEEKDATA, pid, (unsigned long)&poked, (unsigned long)&got),
        0);
  check(W, "the poked word reads back", got == 0xCAFEF00Du, 1);
  check(W, "PEEKDATA at an unmapped address", sys_ptrace(PTRACE_PEEKDATA, pid, 0x1000, (unsigned long)&got), -EIO);
  /* The next stop is the entry of the child's exit call, marked. */
  check(W, "SETOPTIONS TRACESYSGOOD", sys_ptrace(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACESYSGOOD), 0);
  check(W, "SYSCALL", sys_ptrace(PTRACE_SYSCALL, pid, 0, 0), 0);
  check(W, "stopped at the system-call entry", wait_for((int)pid), STOPPED(SIGTRAP | 0x80));
  check(W, "CONT with signal 129", sys_ptrace(PTRACE_CONT, pid, 0, 129), -EIO);
  check(W, "CONT", sys_ptrace(PTRACE_CONT, pid, 0, 0), 0);
  check(W, "the child saw the poked word", wait_for((int)pid), EXITED(0));
  check(W, "the parent's own word is unchanged", poked, 0);
  ok_if(W, "TRACEME, PEEKDATA, POKEDATA, SYSCALL and CONT", before);
}

static void test_attach(void) {
  int before = failures;
  poked = 0;
  long pid = sys_fork();
  if (pid == 0) {
    while (poked != 0xCAFEF00Du) {
    }
    sys_exit(0);
  }
  check(W, "fork", pid > 0, 1);
  if (pid <= 0) return;
  check(W, "ATTACH to our own process", sys_ptrace(PTRACE_ATTACH, sys_getpid(), 0, 0), -EPERM);
  check(W, "ATTACH", sys_ptrace(PTRACE_ATTACH, pid, 0, 0), 0);
  check(W, "ATTACH twice", sys_ptrace(PTRACE_ATTACH, pid, 0, 0), -EPERM);
  check(W, "the attached child stops with SIGSTOP", wait_for((int)pid), STOPPED(SIGSTOP));
  check(W, "CONT", sys_ptrace(PTRACE_CONT, pid, 0, 0), 0);
  u32 got;
  check(W, "PEEKDATA on a running tracee", sys_ptrace(PTRACE_PEEKDATA, pid, (unsigned long)&known, (unsigned long)&got),
        -ESRCH);
  sys_kill((int)pid, SIGSTOP);
  check(W, "a signal stops the tracee for us", wait_for((int)pid), STOPPED(SIGSTOP));
  check(W, "POKEDATA", sys_ptrace(PTRACE_POKEDATA, pid, (unsigned long)&poked, 0xCAFEF00Du), 0);
  check(W, "DETACH", sys_ptrace(PTRACE_DETACH, pid, 0, 0), 0);
  check(W, "DETACH again: not traced", sys_ptrace(PTRACE_DETACH, pid, 0, 0), -ESRCH);
  check(W, "the detached child saw the poked word", wait_for((int)pid), EXITED(0));
  ok_if(W, "ATTACH, stop, POKEDATA and DETACH", before);
}

static void test_seize_kill(void) {
  int before = failures;
  poked = 0;
  long pid = sys_fork();
  if (pid == 0) {
    while (poked != 0xCAFEF00Du) {
    }
    sys_exit(0);
  }
  check(W, "fork", pid > 0, 1);
  if (pid <= 0) return;
  check(W, "SEIZE with addr 4", sys_ptrace(PTRACE_SEIZE, pid, 4, 0), -EIO);
  check(W, "SEIZE with option 0x400000", sys_ptrace(PTRACE_SEIZE, pid, 0, 0x400000), -EIO);
  check(W, "SEIZE", sys_ptrace(PTRACE_SEIZE, pid, 0, 0), 0);
  /* KILL needs no stop: accepted while the tracee runs, though only a
   * tracee stopped for us is resumed with the SIGKILL. */
  check(W, "KILL on a running tracee", sys_ptrace(PTRACE_KILL, pid, 0, 0), 0);
  sys_kill((int)pid, SIGSTOP);
  check(W, "the seized tracee stops for us", wait_for((int)pid), STOPPED(SIGSTOP));
  check(W, "KILL on the stopped tracee", sys_ptrace(PTRACE_KILL, pid, 0, 0), 0);
  check(W, "the tracee dies of SIGKILL", wait_for((int)pid), SIGKILL);
  ok_if(W, "SEIZE and KILL", before);
}

static void test_proc_exe(void) {
  int before = failures;
  check(W, "mkdir /proc", sys_mkdir("/proc", 0555), 0);
  check(W, "mount proc on /proc", sys_mount("proc", "/proc", "proc", 0, 0), 0);
  char link[64];
  long n = sys_readlink("/proc/self/exe", link, sizeof link);
  check(W, "readlink /proc/self/exe", n, 5);
  check(W, "/proc/self/exe is /init", n == 5 && !memcmp(link, "/init", 5), 1);
  ok_if(W, "own /proc/self/exe", before);
}

int main(void) {
  test_traceme();
  test_attach();
  test_seize_kill();
  test_proc_exe();
  rt_puts(failures ? "ptrace: FAIL\n" : "ptrace: all passed, powering off\n");
  power_off(W, 1);
}
