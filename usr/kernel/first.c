/* The first program under the kernel: writes through the console
 * descriptors, asks for its process id and the system's name, and powers
 * the machine off. */
#include "kernel.h"

int main(int argc, char** argv, char** envp) {
  (void)envp;
  int bad = 0;
  rt_puts("first: hello from user space\n");
  rt_puts("first: argc ");
  rt_putdec(argc);
  rt_puts(" argv[0] ");
  rt_puts(argc > 0 && argv[0] ? argv[0] : "(none)");
  rt_puts("\n");
  long pid = sys_getpid();
  rt_puts("first: pid ");
  rt_putdec((s32)pid);
  rt_puts("\n");
  if (pid != 1) bad = 1;
  static struct new_utsname u;
  long r = sys_newuname(&u);
  if (r) {
    rt_puts("first: FAIL uname ");
    rt_putdec((s32)r);
    rt_puts("\n");
    bad = 1;
  } else {
    rt_puts("first: uname ");
    rt_puts(u.sysname);
    rt_puts(" ");
    rt_puts(u.release);
    rt_puts(" ");
    rt_puts(u.machine);
    rt_puts("\n");
  }
  /* Descriptor 2 is the console too. */
  rt_flush();
  static const char err[] = "first: on descriptor 2\n";
  if (sys_write(2, err, sizeof err - 1) != (long)(sizeof err - 1)) bad = 1;
  rt_puts(bad ? "first: FAIL\n" : "first: ok, powering off\n");
  power_off("first", 1);
}
