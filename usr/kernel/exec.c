/* exec from user space: forked children exec /bin/args (a second program
 * fed as a test file) with arguments and environment it checks, and a
 * "#!" script whose interpreter is /bin/args; each child's exit status
 * comes back through wait4.  execve of a missing file fails with ENOENT
 * and leaves the caller running. */
#include "kernel.h"

static const char* const W = "exec";

/* Forks a child that execs `path`; returns the child's wait status. */
static int run(const char* path, char* const* argv, char* const* envp) {
  rt_flush();
  long pid = sys_fork();
  if (pid == 0) {
    long r = sys_execve(path, argv, envp);
    rt_puts("exec: FAIL execve ");
    rt_puts(path);
    rt_puts(" ");
    rt_putdec((s32)r);
    rt_puts("\n");
    rt_flush();
    sys_exit_group(99);
  }
  check(W, "fork", pid > 0, 1);
  int status = -1;
  check(W, "wait4", sys_wait4((int)pid, &status, 0, 0), pid);
  return status;
}

int main(void) {
  int before = failures;
  static char* const argv[] = {"/bin/args", "one", "two words", 0};
  static char* const envp[] = {"ULOG=exec", "HOME=/", 0};
  check(W, "status of /bin/args", run("/bin/args", argv, envp), 0);
  ok_if(W, "program exec'd with arguments and environment", before);

  before = failures;
  static char* const sargv[] = {"script", "arg1", 0};
  static char* const senvp[] = {"ULOG=script", 0};
  check(W, "status of the script", run("/bin/script", sargv, senvp), 0);
  ok_if(W, "script run by its interpreter", before);

  before = failures;
  check(W, "execve of a missing file", sys_execve("/bin/missing", argv, envp), -ENOENT);
  ok_if(W, "missing file gives ENOENT", before);

  rt_puts(failures ? "exec: FAIL\n" : "exec: all passed, powering off\n");
  power_off(W, 1);
}
