// The personality system call and /proc/execdomains.
#include <varnu/seq_file.h>
#include <varnu/init.h>
#include <varnu/personality.h>
#include <varnu/proc_fs.h>
#include <varnu/sched.h>

namespace varnu {

// Writes the single fixed line that /proc/execdomains shows, whatever the task's personality, and
// always returns 0.
int execdomains_proc_show(seq_file *m, void *) {
  seq_puts(m, "0-0\tVarnu           \t[kernel]\n");
  return 0;
}

int proc_execdomains_init() {
  proc_create_single("execdomains", 0, nullptr, execdomains_proc_show);
  return 0;
}
device_initcall(proc_execdomains_init);

extern "C" long SyS_personality(unsigned int persona) {
  unsigned int old = current->personality;
  // An argument of 0xFFFFFFFF only queries: the personality stays unchanged and the old value is
  // still returned.
  if (persona != 0xFFFFFFFFu) current->personality = persona;
  return old;
}

// The same function under a second symbol name.
long sys_personality(unsigned int) __attribute__((alias("SyS_personality")));

}  // namespace varnu
