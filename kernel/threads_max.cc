// The thread limit (max_threads) with its "threads-max" sysctl file, and
// the print-fatal-signals flag with its boot option: what the sysctl
// tables reach of the task code, apart from the copy itself.
#include <varnu/cmdline.h>
#include <varnu/init.h>
#include <varnu/mmzone.h>
#include <varnu/sched/task.h>
#include <varnu/sysctl.h>

namespace varnu {

int max_threads;
int print_fatal_signals;

void set_max_threads(unsigned int max_threads_suggested) {
  // One thread per 64 KiB of memory: at most an eighth of it in stacks.
  u64 threads = static_cast<u64>(totalram_pages) * 4096 / 65536;
  if (threads > max_threads_suggested) threads = max_threads_suggested;
  if (threads < static_cast<u64>(MIN_THREADS)) threads = MIN_THREADS;
  if (threads > static_cast<u64>(MAX_THREADS)) threads = MAX_THREADS;
  max_threads = static_cast<int>(threads);
}

int sysctl_max_threads(ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  int threads = max_threads;
  int min = MIN_THREADS;
  int max = MAX_THREADS;
  ctl_table t = *table;
  t.data = &threads;
  t.extra1 = &min;
  t.extra2 = &max;
  int ret = proc_dointvec_minmax(&t, write, buffer, lenp, ppos);
  if (ret || !write) return ret;
  set_max_threads(static_cast<unsigned int>(threads));
  return 0;
}

int __init setup_print_fatal_signals(char *str) {
  get_option(&str, &print_fatal_signals);
  return 1;
}
__setup("print-fatal-signals=", setup_print_fatal_signals);

}  // namespace varnu
