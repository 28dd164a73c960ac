// The values behind the system information files, gathered at each read,
// and the text each file makes of them.  Kept apart so that the exact
// formats can be checked against fixed values.
#pragma once

#include <varnu/cpumask.h>
#include <varnu/types.h>

namespace varnu {

struct seq_file;

// /proc/loadavg: the three load averages with the rounding offset added
// (11 fraction bits), runnable tasks, threads, the last process id.
struct loadavg_values {
  unsigned long avenrun[3];
  unsigned long running;
  int threads;
  int last_pid;
};
void loadavg_format(seq_file *m, const loadavg_values &v);

// /proc/uptime: the boot-based clock and the idle ticks of all processors.
struct uptime_values {
  u64 uptime_ns;
  u64 idle_ticks;
};
void uptime_format(seq_file *m, const uptime_values &v);

// /proc/version from the caller's system name, release and version.
void version_format(seq_file *m, const char *sysname, const char *release, const char *version);

// /proc/meminfo: page counts, except the kernel stacks (kilobytes).
struct meminfo_values {
  unsigned long total, free, available, buffers, file_pages, swap_cache;
  unsigned long active_anon, inactive_anon, active_file, inactive_file, unevictable, mlocked;
  unsigned long swap_total, swap_free, dirty, writeback, anon_pages, mapped, shmem;
  unsigned long slab_reclaimable, slab_unreclaimable, kernel_stack_kb, page_tables;
  unsigned long unstable, bounce, writeback_temp, commit_limit;
  long committed;
};
void meminfo_format(seq_file *m, const meminfo_values &v);

// /proc/stat: per-processor tick counters in the file's order (user, nice,
// system, idle, iowait, irq, softirq, steal, guest, guest_nice) and
// softirq counts, the interrupt counts (`irqs`, `nr_irqs` of them) and the
// system-wide counters.
constexpr int STAT_TIMES = 10;
constexpr int STAT_SOFTIRQS = 10;
struct stat_cpu_values {
  bool possible, online;
  u64 times[STAT_TIMES];
  unsigned softirqs[STAT_SOFTIRQS];
};
struct stat_values {
  stat_cpu_values cpu[NR_CPUS];
  u64 irq_sum;
  unsigned nr_irqs;
  const unsigned *irqs;
  u64 ctxt, btime;
  unsigned long processes, running, blocked;
};
void stat_format(seq_file *m, const stat_values &v);
// /proc/softirqs from the same per-processor counts.
void softirqs_format(seq_file *m, const stat_values &v);

// The "fs"-level initcalls that create the files (each returns 0).
int proc_cmdline_init();
int proc_consoles_init();
int proc_cpuinfo_init();
int proc_devices_init();
int proc_interrupts_init();
int proc_loadavg_init();
int proc_meminfo_init();
int proc_stat_init();
int proc_uptime_init();
int proc_version_init();
int proc_softirqs_init();

}  // namespace varnu
