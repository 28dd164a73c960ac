// The system information files at the top of /proc: cmdline, consoles,
// cpuinfo, devices, interrupts, loadavg, meminfo, stat, uptime, version
// and softirqs.  Each is a registered file over the sequential-file
// machinery, created by an initcall of the "fs" level.
#include <varnu/boot_options.h>
#include <varnu/errno.h>
#include <varnu/console.h>
#include <varnu/cpumask.h>
#include <varnu/file.h>
#include <varnu/init.h>
#include <varnu/interrupt.h>
#include <varnu/irq.h>
#include <varnu/math64.h>
#include <varnu/mm.h>
#include <varnu/pid.h>
#include <varnu/proc_fs.h>
#include <varnu/resource.h>
#include <varnu/sched.h>
#include <varnu/sched/task.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/time.h>
#include <varnu/timekeeping.h>
#include <varnu/utsname.h>
#include <varnu/vmstat.h>

#include "internal.h"
#include "sysinfo.h"

namespace varnu {

namespace {

constexpr u64 NSEC_PER_TICK = 1000000;  // 1000 ticks per second
// Fixed when the system is built.
constexpr const char *BUILD_USER = "varnu";
constexpr const char *BUILD_HOST = "buildhost";
// The vmalloc area: 0x1F1ED000 bytes from 0xE0000000.
constexpr unsigned long VMALLOC_TOTAL_KB = 0x1F1ED000ul >> 10;

unsigned long load_int(unsigned long x) { return x >> 11; }
// The bits below FIXED_1 are scaled by 100, and the 11 bits are then dropped, which gives
// hundredths. With FIXED_1 of 2048, 2560 shows as 1 and (512*100)>>11 = 25, that is "1.25".
unsigned long load_frac(unsigned long x) { return load_int((x & (FIXED_1 - 1)) * 100); }

// Seconds and hundredths of a nanosecond count.
void split_hundredths(u64 ns, unsigned long *secs, unsigned long *hundredths) {
  // Example: 3456789012 ns gives 3 seconds with remainder 456789012, so 45 hundredths.
  u32 rem;
  *secs = static_cast<unsigned long>(div_u64_rem(ns, 1000000000u, &rem));
  *hundredths = rem / 10000000u;
}

void show_val_kb(seq_file *m, const char *label, unsigned long pages) {
  // Shifting by 2 counts 4 kB per page, so 256 pages print as 1024 kB.
  seq_printf(m, "%s%8lu kB\n", label, pages << 2);
}

// --- The single-record files ---------------------------------------------------------------------

int cmdline_proc_show(seq_file *m, void *) {
  // Without a saved command line, the file holds one empty line.
  seq_printf(m, "%s\n", saved_command_line ? saved_command_line : "");
  return 0;
}

int loadavg_proc_show(seq_file *m, void *) {
  loadavg_values v{};
  // An offset of FIXED_1/200 adds half a hundredth, so the truncation in load_frac rounds to the
  // nearest hundredth.
  get_avenrun(v.avenrun, FIXED_1 / 200, 0);
  v.running = nr_running();
  v.threads = nr_threads;
  v.last_pid = task_active_pid_ns(current)->last_pid;
  loadavg_format(m, v);
  return 0;
}

int uptime_proc_show(seq_file *m, void *) {
  uptime_values v{};
  v.uptime_ns = static_cast<u64>(ktime_get_boottime());
  for_each_possible_cpu(cpu) v.idle_ticks += kcpustat_cpu(cpu)->cpustat[CPUTIME_IDLE];
  uptime_format(m, v);
  return 0;
}

int version_proc_show(seq_file *m, void *) {
  new_utsname *u = utsname();
  version_format(m, u->sysname, u->release, u->version);
  return 0;
}

// Negative counters print as 0 instead of wrapping to huge unsigned values.
unsigned long clamp0(long v) { return v < 0 ? 0 : static_cast<unsigned long>(v); }

int meminfo_proc_show(seq_file *m, void *) {
  sysinfo i{};
  si_meminfo(&i);
  si_swapinfo(&i);
  meminfo_values v{};
  v.total = i.totalram;
  v.free = i.freeram;
  v.available = clamp0(si_mem_available());
  v.buffers = i.bufferram;
  v.file_pages = global_node_page_state(NR_FILE_PAGES);
  // PLACEHOLDER (swap issue): no swap cache exists yet.
  v.swap_cache = 0;
  v.active_anon = global_node_page_state(NR_ACTIVE_ANON);
  v.inactive_anon = global_node_page_state(NR_INACTIVE_ANON);
  v.active_file = global_node_page_state(NR_ACTIVE_FILE);
  v.inactive_file = global_node_page_state(NR_INACTIVE_FILE);
  v.unevictable = global_node_page_state(NR_UNEVICTABLE);
  v.mlocked = global_page_state(NR_MLOCK);
  v.swap_total = i.totalswap;
  v.swap_free = i.freeswap;
  v.dirty = global_node_page_state(NR_FILE_DIRTY);
  v.writeback = global_node_page_state(NR_WRITEBACK);
  v.anon_pages = global_node_page_state(NR_ANON_MAPPED);
  v.mapped = global_node_page_state(NR_FILE_MAPPED);
  v.shmem = i.sharedram;
  v.slab_reclaimable = global_page_state(NR_SLAB_RECLAIMABLE);
  v.slab_unreclaimable = global_page_state(NR_SLAB_UNRECLAIMABLE);
  v.kernel_stack_kb = global_page_state(NR_KERNEL_STACK_KB);
  v.page_tables = global_page_state(NR_PAGETABLE);
  v.unstable = global_node_page_state(NR_UNSTABLE_NFS);
  v.bounce = global_page_state(NR_BOUNCE);
  v.writeback_temp = global_node_page_state(NR_WRITEBACK_TEMP);
  // PLACEHOLDER (overcommit accounting of the address-space issue): the
  // commit limit and the committed-memory counter are not kept yet.
  v.commit_limit = 0;
  v.committed = 0;
  meminfo_format(m, v);
  return 0;
}

// Fills the per-processor and system-wide counters; `irqs` gets the
// per-interrupt totals (nr_irqs entries) or stays none.
void stat_gather(stat_values *v) {
  // The order fixes the output columns of the stat lines: user, nice, system, idle, iowait, irq,
  // softirq, steal, guest, guest_nice.
  constexpr cpu_usage_stat order[STAT_TIMES] = {CPUTIME_USER,   CPUTIME_NICE,    CPUTIME_SYSTEM, CPUTIME_IDLE,
                                                CPUTIME_IOWAIT, CPUTIME_IRQ,     CPUTIME_SOFTIRQ, CPUTIME_STEAL,
                                                CPUTIME_GUEST,  CPUTIME_GUEST_NICE};
  // Only possible CPUs are marked, and stat_format and softirqs_format skip every other slot.
  for_each_possible_cpu(cpu) {
    stat_cpu_values &c = v->cpu[cpu];
    c.possible = true;
    c.online = cpu_online(static_cast<unsigned>(cpu));
    const kernel_cpustat *k = kcpustat_cpu(cpu);
    for (int i = 0; i < STAT_TIMES; i++) c.times[i] = k->cpustat[order[i]];
    for (int i = 0; i < STAT_SOFTIRQS; i++) c.softirqs[i] = kstat_softirqs_cpu(static_cast<unsigned>(i), cpu);
    v->irq_sum += per_cpu(kstat, cpu).irqs_sum;
  }
  v->nr_irqs = nr_irqs;
  v->ctxt = nr_context_switches();
  timespec64 boottime;
  getboottime64(&boottime);
  v->btime = static_cast<u64>(boottime.tv_sec);
  v->processes = total_forks;
  v->running = nr_running();
  v->blocked = nr_iowait();
}

int show_stat(seq_file *m, void *) {
  stat_values v{};
  stat_gather(&v);
  // At least one slot is asked for, so a system with no interrupts still gets a non-null buffer; a
  // failed allocation ends the read with -ENOMEM.
  auto *irqs = static_cast<unsigned *>(kmalloc_array(v.nr_irqs ? v.nr_irqs : 1, sizeof(unsigned), GFP_KERNEL));
  if (!irqs) return -ENOMEM;
  for (unsigned i = 0; i < v.nr_irqs; i++) irqs[i] = kstat_irqs_usr(i);
  v.irqs = irqs;
  stat_format(m, v);
  kfree(irqs);
  return 0;
}

int stat_open(inode *ino, file *f) {
  // Initial buffer size grows with online CPUs and interrupts: 4 CPUs and 64 interrupts give 1024
  // + 512 + 128 = 1664 bytes.
  size_t size = 1024 + 128 * cpumask_weight(cpu_online_mask) + 2 * nr_irqs;
  return single_open_size(f, show_stat, nullptr, size);
}

int show_softirqs(seq_file *m, void *) {
  stat_values v{};
  stat_gather(&v);
  softirqs_format(m, v);
  return 0;
}

// Each show function gets its own open through a separate instantiation.
template <int (*show)(seq_file *, void *)>
int single_show_open(inode *, file *f) {
  return single_open(f, show, nullptr);
}

constexpr file_operations single_fops(int (*open)(inode *, file *)) {
  return {.llseek = seq_lseek, .read = seq_read, .open = open, .release = single_release};
}

const file_operations cmdline_proc_fops = single_fops(single_show_open<cmdline_proc_show>);
const file_operations loadavg_proc_fops = single_fops(single_show_open<loadavg_proc_show>);
const file_operations meminfo_proc_fops = single_fops(single_show_open<meminfo_proc_show>);
const file_operations uptime_proc_fops = single_fops(single_show_open<uptime_proc_show>);
const file_operations version_proc_fops = single_fops(single_show_open<version_proc_show>);
const file_operations proc_softirqs_operations = single_fops(single_show_open<show_softirqs>);
const file_operations proc_stat_operations = single_fops(stat_open);

// --- Sequences ---------------------------------------------------------------------------------------------

// Positions 0..last as records 1..last+1.
void *pos_record(loff_t pos, loff_t last) {
  // Positions are shifted up by one because a null record would end the sequence, so position 0
  // becomes record 1.
  return pos <= last ? reinterpret_cast<void *>(static_cast<uintptr_t>(pos) + 1) : nullptr;
}
long record_pos(void *v) { return static_cast<long>(reinterpret_cast<uintptr_t>(v) - 1); }
void seq_stop_nothing(seq_file *, void *) {}

// /proc/devices: character slots 0-254, block slots at 255-509.
constexpr loff_t DEVINFO_LAST = 509;
void *devinfo_start(seq_file *, loff_t *pos) { return pos_record(*pos, DEVINFO_LAST); }
void *devinfo_next(seq_file *, void *, loff_t *pos) { return pos_record(++*pos, DEVINFO_LAST); }
// Records 0-254 are character slots. From 255, block slot i - 255 is shown: position 300 shows
// block slot 45. Each half prints its heading at its first slot.
int devinfo_show(seq_file *f, void *v) {
  long i = record_pos(v);
  if (i < 255) {
    if (i == 0) seq_puts(f, "Character devices:\n");
    chrdev_show(f, i);
  } else {
    i -= 255;
    if (i == 0) seq_puts(f, "\nBlock devices:\n");
    blkdev_show(f, i);
  }
  return 0;
}
const seq_operations devinfo_ops = {devinfo_start, seq_stop_nothing, devinfo_next, devinfo_show};

// /proc/interrupts: positions 0 to nr_irqs inclusive, each shown by
// show_interrupts with the position.
void *int_seq_start(seq_file *, loff_t *pos) { return *pos > static_cast<loff_t>(nr_irqs) ? nullptr : pos; }
void *int_seq_next(seq_file *, void *, loff_t *pos) {
  ++*pos;
  return *pos > static_cast<loff_t>(nr_irqs) ? nullptr : pos;
}
const seq_operations int_seq_ops = {int_seq_start, seq_stop_nothing, int_seq_next, show_interrupts};

// /proc/consoles: the registered consoles under the console lock.
void *c_start(seq_file *, loff_t *pos) {
  // The console lock is taken even when *pos is past the end; c_stop releases it and the sequence
  // machinery always calls it. The lock stays held across c_next.
  console_lock();
  loff_t off = 0;
  console *con;
  for (con = console_drivers; con; con = con->next)
    if (off++ == *pos) break;
  return con;
}
void *c_next(seq_file *, void *v, loff_t *pos) {
  ++*pos;
  return static_cast<console *>(v)->next;
}
void c_stop(seq_file *, void *) { console_unlock(); }

struct con_flag {
  unsigned flag;
  char name;
};
constexpr con_flag con_flags[] = {
    {CON_ENABLED, 'E'}, {CON_CONSDEV, 'C'}, {CON_BOOT, 'B'}, {CON_PRINTBUFFER, 'p'}, {32, 'b'}, {CON_ANYTIME, 'a'},
};

int show_console_dev(seq_file *m, void *v) {
  auto *con = static_cast<console *>(v);
  // One character per table entry, plus the NUL.
  char flags[sizeof(con_flags) / sizeof(con_flags[0]) + 1];
  unsigned a = 0;
  for (const con_flag &f : con_flags) flags[a++] = (con->flags & f.flag) ? f.name : ' ';
  flags[a] = 0;
  // The name and index are padded to a 20-column field before seq_pad adds the space.
  seq_setwidth(m, 21 - 1);
  seq_printf(m, "%s%d", con->name, con->index);
  seq_pad(m, ' ');
  seq_printf(m, "%c%c%c (%s)", con->read ? 'R' : '-', con->write ? 'W' : '-', con->unblank ? 'U' : '-', flags);
  // PLACEHOLDER (terminal subsystem): the device number " %4d:%d" of the
  // console's terminal driver follows once terminal drivers exist.
  seq_putc(m, '\n');
  return 0;
}
const seq_operations consoles_op = {c_start, c_stop, c_next, show_console_dev};

template <const seq_operations *ops>
int seq_ops_open(inode *, file *f) {
  return seq_open(f, ops);
}

constexpr file_operations seq_fops(int (*open)(inode *, file *)) {
  return {.llseek = seq_lseek, .read = seq_read, .open = open, .release = seq_release};
}

const file_operations proc_devinfo_operations = seq_fops(seq_ops_open<&devinfo_ops>);
const file_operations proc_interrupts_operations = seq_fops(seq_ops_open<&int_seq_ops>);
const file_operations proc_consoles_operations = seq_fops(seq_ops_open<&consoles_op>);
const file_operations proc_cpuinfo_operations = seq_fops(seq_ops_open<&cpuinfo_op>);

}  // namespace

// --- Registration -------------------------------------------------------------------------------------

int proc_cmdline_init() {
  // Each initializer reports success whatever proc_create returns.
  proc_create("cmdline", 0, nullptr, &cmdline_proc_fops);
  return 0;
}
int proc_consoles_init() {
  proc_create("consoles", 0, nullptr, &proc_consoles_operations);
  return 0;
}
int proc_cpuinfo_init() {
  proc_create("cpuinfo", 0, nullptr, &proc_cpuinfo_operations);
  return 0;
}
int proc_devices_init() {
  proc_create("devices", 0, nullptr, &proc_devinfo_operations);
  return 0;
}
int proc_interrupts_init() {
  proc_create("interrupts", 0, nullptr, &proc_interrupts_operations);
  return 0;
}
int proc_loadavg_init() {
  proc_create("loadavg", 0, nullptr, &loadavg_proc_fops);
  return 0;
}
int proc_meminfo_init() {
  proc_create("meminfo", 0, nullptr, &meminfo_proc_fops);
  return 0;
}
int proc_stat_init() {
  proc_create("stat", 0, nullptr, &proc_stat_operations);
  return 0;
}
int proc_uptime_init() {
  proc_create("uptime", 0, nullptr, &uptime_proc_fops);
  return 0;
}
int proc_version_init() {
  proc_create("version", 0, nullptr, &version_proc_fops);
  return 0;
}
int proc_softirqs_init() {
  proc_create("softirqs", 0, nullptr, &proc_softirqs_operations);
  return 0;
}

// --- Formats -------------------------------------------------------------------------------------------------

void loadavg_format(seq_file *m, const loadavg_values &v) {
  seq_printf(m, "%lu.%02lu %lu.%02lu %lu.%02lu %ld/%d %d\n", load_int(v.avenrun[0]), load_frac(v.avenrun[0]),
             load_int(v.avenrun[1]), load_frac(v.avenrun[1]), load_int(v.avenrun[2]), load_frac(v.avenrun[2]),
             static_cast<long>(v.running), v.threads, v.last_pid);
}

void uptime_format(seq_file *m, const uptime_values &v) {
  unsigned long up_s, up_h, idle_s, idle_h;
  split_hundredths(v.uptime_ns, &up_s, &up_h);
  split_hundredths(v.idle_ticks * NSEC_PER_TICK, &idle_s, &idle_h);
  seq_printf(m, "%lu.%02lu %lu.%02lu\n", up_s, up_h, idle_s, idle_h);
}

void version_format(seq_file *m, const char *sysname, const char *release, const char *version) {
  seq_printf(m, "%s version %s (%s@%s) (gcc version 9.2.0 (GCC) ) %s\n", sysname, release, BUILD_USER, BUILD_HOST,
             version);
}

void meminfo_format(seq_file *m, const meminfo_values &v) {
  // The cached figure can come out negative and is then printed as 0 by clamp0.
  long cached = static_cast<long>(v.file_pages) - static_cast<long>(v.swap_cache) - static_cast<long>(v.buffers);
  show_val_kb(m, "MemTotal:       ", v.total);
  show_val_kb(m, "MemFree:        ", v.free);
  show_val_kb(m, "MemAvailable:   ", v.available);
  show_val_kb(m, "Buffers:        ", v.buffers);
  show_val_kb(m, "Cached:         ", clamp0(cached));
  show_val_kb(m, "SwapCached:     ", v.swap_cache);
  show_val_kb(m, "Active:         ", v.active_anon + v.active_file);
  show_val_kb(m, "Inactive:       ", v.inactive_anon + v.inactive_file);
  show_val_kb(m, "Active(anon):   ", v.active_anon);
  show_val_kb(m, "Inactive(anon): ", v.inactive_anon);
  show_val_kb(m, "Active(file):   ", v.active_file);
  show_val_kb(m, "Inactive(file): ", v.inactive_file);
  show_val_kb(m, "Unevictable:    ", v.unevictable);
  show_val_kb(m, "Mlocked:        ", v.mlocked);
  show_val_kb(m, "SwapTotal:      ", v.swap_total);
  show_val_kb(m, "SwapFree:       ", v.swap_free);
  show_val_kb(m, "Dirty:          ", v.dirty);
  show_val_kb(m, "Writeback:      ", v.writeback);
  show_val_kb(m, "AnonPages:      ", v.anon_pages);
  show_val_kb(m, "Mapped:         ", v.mapped);
  show_val_kb(m, "Shmem:          ", v.shmem);
  show_val_kb(m, "Slab:           ", v.slab_reclaimable + v.slab_unreclaimable);
  show_val_kb(m, "SReclaimable:   ", v.slab_reclaimable);
  show_val_kb(m, "SUnreclaim:     ", v.slab_unreclaimable);
  // This counter is already in kB, so it skips the page conversion.
  seq_printf(m, "KernelStack:    %8lu kB\n", v.kernel_stack_kb);
  show_val_kb(m, "PageTables:     ", v.page_tables);
  show_val_kb(m, "NFS_Unstable:   ", v.unstable);
  show_val_kb(m, "Bounce:         ", v.bounce);
  show_val_kb(m, "WritebackTmp:   ", v.writeback_temp);
  show_val_kb(m, "CommitLimit:    ", v.commit_limit);
  show_val_kb(m, "Committed_AS:   ", clamp0(v.committed));
  seq_printf(m, "VmallocTotal:   %8lu kB\n", VMALLOC_TOTAL_KB);
  show_val_kb(m, "VmallocUsed:    ", 0);
  show_val_kb(m, "VmallocChunk:   ", 0);
  // The processor adds no lines of its own.
}

namespace {
void stat_times(seq_file *m, const u64 *t) {
  // Each counter is converted to clock ticks for user space.
  for (int i = 0; i < STAT_TIMES; i++) seq_put_decimal_ull(m, " ", jiffies_64_to_clock_t(t[i]));
  seq_putc(m, '\n');
}
}  // namespace

void stat_format(seq_file *m, const stat_values &v) {
  u64 sum[STAT_TIMES] = {};
  u64 softirqs[STAT_SOFTIRQS] = {}, softirq_sum = 0;
  // The totals and softirq sums cover every possible CPU, but per-CPU lines below appear only for
  // online CPUs.
  for (const stat_cpu_values &c : v.cpu) {
    if (!c.possible) continue;
    for (int i = 0; i < STAT_TIMES; i++) sum[i] += c.times[i];
    for (int i = 0; i < STAT_SOFTIRQS; i++) {
      softirqs[i] += c.softirqs[i];
      softirq_sum += c.softirqs[i];
    }
  }
  seq_puts(m, "cpu ");
  stat_times(m, sum);
  for (int cpu = 0; cpu < NR_CPUS; cpu++) {
    if (!v.cpu[cpu].possible || !v.cpu[cpu].online) continue;
    seq_printf(m, "cpu%d", cpu);
    stat_times(m, v.cpu[cpu].times);
  }
  seq_put_decimal_ull(m, "intr ", v.irq_sum);
  // Without an irqs array, each interrupt prints as 0.
  for (unsigned i = 0; i < v.nr_irqs; i++) seq_put_decimal_ull(m, " ", v.irqs ? v.irqs[i] : 0);
  seq_printf(m, "\nctxt %llu\nbtime %llu\nprocesses %lu\nprocs_running %lu\nprocs_blocked %lu\n",
             static_cast<unsigned long long>(v.ctxt), static_cast<unsigned long long>(v.btime), v.processes,
             v.running, v.blocked);
  seq_put_decimal_ull(m, "softirq ", softirq_sum);
  for (u64 s : softirqs) seq_put_decimal_ull(m, " ", s);
  seq_putc(m, '\n');
}

void softirqs_format(seq_file *m, const stat_values &v) {
  // A 20-column blank heads the row of CPU titles, and each softirq row is then one value per
  // possible CPU.
  seq_printf(m, "%20s", "");
  for (int cpu = 0; cpu < NR_CPUS; cpu++)
    if (v.cpu[cpu].possible) seq_printf(m, "CPU%-8d", cpu);
  seq_putc(m, '\n');
  for (int i = 0; i < STAT_SOFTIRQS; i++) {
    seq_printf(m, "%12s:", softirq_to_name[i]);
    for (int cpu = 0; cpu < NR_CPUS; cpu++)
      if (v.cpu[cpu].possible) seq_printf(m, " %10u", v.cpu[cpu].softirqs[i]);
    seq_putc(m, '\n');
  }
}

// All of these are created at the "fs" initcall level.
fs_initcall(proc_cmdline_init);
fs_initcall(proc_consoles_init);
fs_initcall(proc_cpuinfo_init);
fs_initcall(proc_devices_init);
fs_initcall(proc_interrupts_init);
fs_initcall(proc_loadavg_init);
fs_initcall(proc_meminfo_init);
fs_initcall(proc_stat_init);
fs_initcall(proc_uptime_init);
fs_initcall(proc_version_init);
fs_initcall(proc_softirqs_init);

}  // namespace varnu
