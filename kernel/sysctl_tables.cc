// The base sysctl tables: the directories kernel, vm, fs, debug and dev
// under /proc/sys with the rows of the core subsystems.  Subsystems with
// tables of their own register them separately.
#include <varnu/errno.h>
#include <varnu/mmzone.h>
#include <varnu/panic.h>
#include <varnu/printk.h>
#include <varnu/ratelimit.h>
#include <varnu/reboot.h>
#include <varnu/sprintf.h>
#include <varnu/sysctl.h>
#include <varnu/syslog.h>
#include <varnu/vmstat.h>

namespace varnu {

// The variables and handlers behind the rows belong to the subsystems that
// use them; their meanings and defaults are given there.
extern unsigned int sysctl_sched_child_runs_first;
// Each of these variables and handlers is linked in by address through the rows below, so their
// types must match each row's maxlen and handler.
extern unsigned int sysctl_sched_rt_period;
extern int sysctl_sched_rt_runtime;
extern int sched_rr_timeslice;
// Serves both the period and the runtime rows, even though one variable is unsigned and the other
// signed.
extern proc_handler sched_rt_handler;
extern proc_handler sched_rr_handler;
// Backs the "panic" row of kern_table.
extern int panic_timeout;
extern int core_uses_pid;
extern char core_pattern[];
// Unsigned, yet read and written by the plain int handler because maxlen is sizeof(unsigned int).
extern unsigned int core_pipe_limit;
extern int print_fatal_signals;
// Backs the "ctrl-alt-del" row.
extern int C_A_D;
extern char modprobe_path[];
extern int modules_disabled;
extern char uevent_helper[];
// Exposed read-only (0444) as "sg-big-buff".
extern int sg_big_buff;
// The "threads-max" row has no data pointer, so this handler supplies the value itself.
extern proc_handler sysctl_max_threads;
extern int overflowuid;
extern int overflowgid;
// pid_max is bounded by the two variables after it, not by the local constants, so changing those
// variables changes the range that writes accept.
extern int pid_max;
extern int pid_max_min;
extern int pid_max_max;
extern int panic_on_oops;
// Two rows point into this record: "printk_ratelimit" at its interval, converted by the jiffies
// handler, and "printk_ratelimit_burst" at its burst count.
extern ratelimit_state printk_ratelimit_state;
extern int printk_delay_msec;
extern int dmesg_restrict;
extern int ngroups_max;
// Read-only row (0444).
extern int cap_last_cap;
extern int randomize_va_space;
extern int max_lock_depth;
extern char poweroff_cmd[];
extern int panic_on_warn;
// Limited to 0 or 1 by its row.
extern int sysctl_panic_on_rcu_stall;

// Read-only via proc_dointvec.
extern int sysctl_poolsize;
// The "entropy_avail" row has no data, so the handler reports the estimate itself.
extern proc_handler proc_do_entropy;
extern int random_read_wakeup_bits;
extern int random_write_wakeup_bits;
extern int random_min_urandom_seed;
extern proc_handler proc_do_uuid;
// Sixteen bytes handed to proc_do_uuid by the "boot_id" row; the "uuid" row passes no buffer.
extern unsigned char sysctl_bootid[];

// Receives CAP_BSET or CAP_PI in the data slot and a maxlen of two unsigned longs.
extern proc_handler proc_cap_handler;

// The quota rows are unsigned but go through the int min/max handler, bounded from 1 to int_max;
// gc_delay alone may be 0.
extern unsigned int key_quota_maxkeys;
extern unsigned int key_quota_maxbytes;
extern unsigned int key_quota_root_maxkeys;
extern unsigned int key_quota_root_maxbytes;
extern unsigned int key_gc_delay;

extern int sysctl_overcommit_memory;
extern int sysctl_panic_on_oom;
extern int sysctl_oom_kill_allocating_task;
extern int sysctl_oom_dump_tasks;
// The ratio and kbytes forms of the overcommit limit have their own handlers, unlike the plain int
// rows.
extern proc_handler overcommit_ratio_handler;
extern int sysctl_overcommit_ratio;
extern proc_handler overcommit_kbytes_handler;
extern unsigned long sysctl_overcommit_kbytes;
extern int page_cluster;
// The dirty rows come in ratio/bytes pairs, each with its own handler; the ratios are bounded 0 to
// 100, the bytes forms only from below.
extern proc_handler dirty_background_ratio_handler;
extern int dirty_background_ratio;
extern proc_handler dirty_background_bytes_handler;
extern unsigned long dirty_background_bytes;
extern proc_handler dirty_ratio_handler;
extern int vm_dirty_ratio;
extern proc_handler dirty_bytes_handler;
extern unsigned long vm_dirty_bytes;
extern proc_handler dirty_writeback_centisecs_handler;
extern unsigned int dirty_writeback_interval;
extern unsigned int dirty_expire_interval;
extern proc_handler dirtytime_interval_handler;
extern unsigned int dirtytime_expire_interval;
// Backs "nr_pdflush_threads", a read-only row with no data and a maxlen of 0.
extern proc_handler pdflush_proc_obsolete;
extern int vm_swappiness;
extern proc_handler lowmem_reserve_ratio_sysctl_handler;
extern proc_handler drop_caches_sysctl_handler;
// Written through drop_caches_sysctl_handler, which is given bounds 1 to 4.
extern int sysctl_drop_caches;
extern proc_handler min_free_kbytes_sysctl_handler;
extern proc_handler watermark_scale_factor_sysctl_handler;
extern proc_handler percpu_pagelist_fraction_sysctl_handler;
extern int sysctl_max_map_count;
extern int laptop_mode;
extern int block_dump;
extern int sysctl_vfs_cache_pressure;
extern int sysctl_legacy_va_layout;
// "stat_refresh" has no data and mode 0600; the handler does all the work.
extern proc_handler vmstat_refresh;
extern proc_handler mmap_min_addr_handler;
// Backs "mmap_min_addr" through its own handler rather than the generic ulong one.
extern unsigned long dac_mmap_min_addr;
extern unsigned long sysctl_user_reserve_kbytes;
extern unsigned long sysctl_admin_reserve_kbytes;

extern proc_handler proc_nr_inodes;
// inode-nr exposes the first two words of this array and inode-state seven.
extern unsigned long inodes_stat[];
extern proc_handler proc_nr_files;
// file-nr reads the first three words read-only; file-max points at the third word alone and is
// writable.
extern unsigned long files_stat[];
extern int sysctl_nr_open;
extern proc_handler proc_nr_dentry;
// Exposed as six longs by "dentry-state".
extern long dentry_stat[];
// Kept apart from the kernel table's overflowuid and overflowgid; both pairs are bounded 0 to
// 65535.
extern int fs_overflowuid;
extern int fs_overflowgid;
extern int leases_enable;
extern int dir_notify_enable;
extern int lease_break_time;
// The aio rows take maxlen from sizeof the variables themselves, so a change of type carries over.
extern unsigned long aio_nr;
extern unsigned long aio_max_nr;
extern int sysctl_protected_symlinks;
extern int sysctl_protected_hardlinks;
extern int suid_dumpable;
extern proc_handler pipe_proc_fn;
// Bounded below by 4096 through pipe_proc_fn.
extern unsigned int pipe_max_size;
extern unsigned long pipe_user_pages_hard;
extern unsigned long pipe_user_pages_soft;
extern unsigned int sysctl_mount_max;

extern int inotify_max_user_instances;
extern int inotify_max_user_watches;
extern int inotify_max_queued_events;

// A long handled by proc_doulongvec_minmax, so its bounds are the unsigned long ulong_zero and
// ulong_int_max.
extern long max_user_watches;

// Backs debug.exception-trace.
extern int show_unhandled_signals;

namespace {

// Bounds of the min/max rows.
int zero;
// These bounds are plain non-const ints because each row stores their addresses in extra1 and
// extra2, and proc_dointvec_minmax rejects a write outside [*extra1, *extra2].
int one = 1;
int two = 2;
int neg_one = -1;
int hundred = 100;
int thousand = 1000;
int ten_thousand = 10000;
int four_thousand_ninety_six = 4096;
int one_thousand_twenty_four = 1024;
int eight = 8;
int thirty_two = 32;
int sixty_five_thousand_five_hundred_thirty_five = 65535;
// The largest 32-bit signed value, used as the upper bound of the key quotas.
int int_max = 2147483647;
// Upper bound of fs.nr_open; its lower bound is thirty_two.
int nr_open_max = 1073741792;
// Lower bound passed to dirty_bytes_handler.
int dirty_bytes_min = 8192;
int four = 4;
// Bounds for the epoll row must be unsigned long, matching the width its handler reads; ulong_zero
// is zero by static initialisation.
unsigned long ulong_zero;
unsigned long ulong_int_max = 2147483647;

// The selectors of the capability rows: 1 the bounding set, 2 the
// inheritable set.
void *const CAP_BSET = reinterpret_cast<void *>(1);
// These are tags placed in the data slot, not addresses of variables; proc_cap_handler tells the
// two sets apart by them.
void *const CAP_PI = reinterpret_cast<void *>(2);

// Like every table here, this one ends with an all-zero row that marks its end.
// read_wakeup_threshold accepts 8 to 1024 and write_wakeup_threshold accepts 0 to 4096; writing
// 2000 to the former fails the bound check and leaves the value as it was.
ctl_table random_table[] = {
    {"poolsize", &sysctl_poolsize, sizeof(int), 0444, proc_dointvec},
    // The handler reads the input pool's estimate itself.
    {"entropy_avail", nullptr, sizeof(int), 0444, proc_do_entropy},
    {"read_wakeup_threshold", &random_read_wakeup_bits, sizeof(int), 0644, proc_dointvec_minmax, nullptr, nullptr,
     &eight, &one_thousand_twenty_four},
    {"write_wakeup_threshold", &random_write_wakeup_bits, sizeof(int), 0644, proc_dointvec_minmax, nullptr, nullptr,
     &zero, &four_thousand_ninety_six},
    {"urandom_min_reseed_secs", &random_min_urandom_seed, sizeof(int), 0644, proc_dointvec},
    {"boot_id", sysctl_bootid, 16, 0444, proc_do_uuid},
    {"uuid", nullptr, 16, 0444, proc_do_uuid},
    {},
};

// Mode 0600 limits both capability rows to their owner.
ctl_table usermodehelper_table[] = {
    {"bset", CAP_BSET, 2 * sizeof(unsigned long), 0600, proc_cap_handler},
    {"inheritable", CAP_PI, 2 * sizeof(unsigned long), 0600, proc_cap_handler},
    {},
};

// Mounted as kernel.keys by the "keys" row of kern_table.
ctl_table key_sysctls[] = {
    {"maxkeys", &key_quota_maxkeys, sizeof(unsigned), 0644, proc_dointvec_minmax, nullptr, nullptr, &one, &int_max},
    {"maxbytes", &key_quota_maxbytes, sizeof(unsigned), 0644, proc_dointvec_minmax, nullptr, nullptr, &one, &int_max},
    {"root_maxkeys", &key_quota_root_maxkeys, sizeof(unsigned), 0644, proc_dointvec_minmax, nullptr, nullptr, &one,
     &int_max},
    {"root_maxbytes", &key_quota_root_maxbytes, sizeof(unsigned), 0644, proc_dointvec_minmax, nullptr, nullptr, &one,
     &int_max},
    {"gc_delay", &key_gc_delay, sizeof(unsigned), 0644, proc_dointvec_minmax, nullptr, nullptr, &zero, &int_max},
    {},
};

// A row with no handler and a child table is a directory (mode 0555). modules_disabled has 1 as
// both bounds, so writing 1 is accepted while writing 0 fails the range check, and the flag cannot
// be cleared here. The "printk" row covers four ints of console_printk.
ctl_table kern_table[] = {
    {"sched_child_runs_first", &sysctl_sched_child_runs_first, sizeof(unsigned int), 0644, proc_dointvec},
    {"sched_rt_period_us", &sysctl_sched_rt_period, sizeof(unsigned int), 0644, sched_rt_handler},
    {"sched_rt_runtime_us", &sysctl_sched_rt_runtime, sizeof(int), 0644, sched_rt_handler},
    {"sched_rr_timeslice_ms", &sched_rr_timeslice, sizeof(int), 0644, sched_rr_handler},
    {"panic", &panic_timeout, sizeof(int), 0644, proc_dointvec},
    {"core_uses_pid", &core_uses_pid, sizeof(int), 0644, proc_dointvec},
    {"core_pattern", core_pattern, 128, 0644, proc_dostring_coredump},
    {"core_pipe_limit", &core_pipe_limit, sizeof(unsigned int), 0644, proc_dointvec},
    {"tainted", nullptr, sizeof(long), 0644, proc_taint},
    {"sysctl_writes_strict", &sysctl_writes_strict, sizeof(int), 0644, proc_dointvec_minmax, nullptr, nullptr, &neg_one,
     &one},
    {"print-fatal-signals", &print_fatal_signals, sizeof(int), 0644, proc_dointvec},
    {"ctrl-alt-del", &C_A_D, sizeof(int), 0644, proc_dointvec},
    {"modprobe", modprobe_path, 256, 0644, proc_dostring},
    {"modules_disabled", &modules_disabled, sizeof(int), 0644, proc_dointvec_minmax, nullptr, nullptr, &one, &one},
    {"hotplug", uevent_helper, 256, 0644, proc_dostring},
    {"sg-big-buff", &sg_big_buff, sizeof(int), 0444, proc_dointvec},
    {"cad_pid", nullptr, sizeof(int), 0600, proc_do_cad_pid},
    {"threads-max", nullptr, sizeof(int), 0644, sysctl_max_threads},
    {"random", nullptr, 0, 0555, nullptr, random_table},
    {"usermodehelper", nullptr, 0, 0555, nullptr, usermodehelper_table},
    {"overflowuid", &overflowuid, sizeof(int), 0644, proc_dointvec_minmax, nullptr, nullptr, &zero,
     &sixty_five_thousand_five_hundred_thirty_five},
    {"overflowgid", &overflowgid, sizeof(int), 0644, proc_dointvec_minmax, nullptr, nullptr, &zero,
     &sixty_five_thousand_five_hundred_thirty_five},
    {"pid_max", &pid_max, sizeof(int), 0644, proc_dointvec_minmax, nullptr, nullptr, &pid_max_min, &pid_max_max},
    {"panic_on_oops", &panic_on_oops, sizeof(int), 0644, proc_dointvec},
    {"printk", console_printk, 4 * sizeof(int), 0644, proc_dointvec},
    {"printk_ratelimit", &printk_ratelimit_state.interval, sizeof(int), 0644, proc_dointvec_jiffies},
    {"printk_ratelimit_burst", &printk_ratelimit_state.burst, sizeof(int), 0644, proc_dointvec},
    {"printk_delay", &printk_delay_msec, sizeof(int), 0644, proc_dointvec_minmax, nullptr, nullptr, &zero,
     &ten_thousand},
    {"printk_devkmsg", devkmsg_log_str, 10, 0644, devkmsg_sysctl_set_loglvl},
    {"dmesg_restrict", &dmesg_restrict, sizeof(int), 0644, proc_dointvec_minmax_sysadmin, nullptr, nullptr, &zero,
     &one},
    {"kptr_restrict", &kptr_restrict, sizeof(int), 0644, proc_dointvec_minmax_sysadmin, nullptr, nullptr, &zero, &two},
    {"ngroups_max", &ngroups_max, sizeof(int), 0444, proc_dointvec},
    {"cap_last_cap", &cap_last_cap, sizeof(int), 0444, proc_dointvec},
    {"randomize_va_space", &randomize_va_space, sizeof(int), 0644, proc_dointvec},
    {"max_lock_depth", &max_lock_depth, sizeof(int), 0644, proc_dointvec},
    {"poweroff_cmd", poweroff_cmd, 256, 0644, proc_dostring},
    {"keys", nullptr, 0, 0555, nullptr, key_sysctls},
    {"panic_on_warn", &panic_on_warn, sizeof(int), 0644, proc_dointvec_minmax, nullptr, nullptr, &zero, &one},
    {"panic_on_rcu_stall", &sysctl_panic_on_rcu_stall, sizeof(int), 0644, proc_dointvec_minmax, nullptr, nullptr, &zero,
     &one},
    {},
};

// A row that sets only extra1 (page-cluster, max_map_count, min_free_kbytes and others) has a
// lower bound only. laptop_mode and stat_interval use the jiffies handler, so the stored value is
// in jiffies while the file shows seconds.
ctl_table vm_table[] = {
    {"overcommit_memory", &sysctl_overcommit_memory, sizeof(int), 0644, proc_dointvec_minmax, nullptr, nullptr, &zero,
     &two},
    {"panic_on_oom", &sysctl_panic_on_oom, sizeof(int), 0644, proc_dointvec_minmax, nullptr, nullptr, &zero, &two},
    {"oom_kill_allocating_task", &sysctl_oom_kill_allocating_task, sizeof(int), 0644, proc_dointvec},
    {"oom_dump_tasks", &sysctl_oom_dump_tasks, sizeof(int), 0644, proc_dointvec},
    {"overcommit_ratio", &sysctl_overcommit_ratio, sizeof(int), 0644, overcommit_ratio_handler},
    {"overcommit_kbytes", &sysctl_overcommit_kbytes, sizeof(unsigned long), 0644, overcommit_kbytes_handler},
    {"page-cluster", &page_cluster, sizeof(int), 0644, proc_dointvec_minmax, nullptr, nullptr, &zero},
    {"dirty_background_ratio", &dirty_background_ratio, sizeof(int), 0644, dirty_background_ratio_handler, nullptr,
     nullptr, &zero, &hundred},
    {"dirty_background_bytes", &dirty_background_bytes, sizeof(unsigned long), 0644, dirty_background_bytes_handler,
     nullptr, nullptr, &one},
    {"dirty_ratio", &vm_dirty_ratio, sizeof(int), 0644, dirty_ratio_handler, nullptr, nullptr, &zero, &hundred},
    {"dirty_bytes", &vm_dirty_bytes, sizeof(unsigned long), 0644, dirty_bytes_handler, nullptr, nullptr,
     &dirty_bytes_min},
    {"dirty_writeback_centisecs", &dirty_writeback_interval, sizeof(unsigned int), 0644,
     dirty_writeback_centisecs_handler},
    {"dirty_expire_centisecs", &dirty_expire_interval, sizeof(unsigned int), 0644, proc_dointvec_minmax, nullptr,
     nullptr, &zero},
    {"dirtytime_expire_seconds", &dirtytime_expire_interval, sizeof(unsigned int), 0644, dirtytime_interval_handler,
     nullptr, nullptr, &zero},
    {"nr_pdflush_threads", nullptr, 0, 0444, pdflush_proc_obsolete},
    {"swappiness", &vm_swappiness, sizeof(int), 0644, proc_dointvec_minmax, nullptr, nullptr, &zero, &hundred},
    {"lowmem_reserve_ratio", sysctl_lowmem_reserve_ratio, sizeof(int), 0644, lowmem_reserve_ratio_sysctl_handler},
    {"drop_caches", &sysctl_drop_caches, sizeof(int), 0644, drop_caches_sysctl_handler, nullptr, nullptr, &one, &four},
    {"min_free_kbytes", &min_free_kbytes, sizeof(int), 0644, min_free_kbytes_sysctl_handler, nullptr, nullptr, &zero},
    {"watermark_scale_factor", &watermark_scale_factor, sizeof(int), 0644, watermark_scale_factor_sysctl_handler,
     nullptr, nullptr, &one, &thousand},
    {"percpu_pagelist_fraction", &percpu_pagelist_fraction, sizeof(int), 0644, percpu_pagelist_fraction_sysctl_handler,
     nullptr, nullptr, &zero},
    {"max_map_count", &sysctl_max_map_count, sizeof(int), 0644, proc_dointvec_minmax, nullptr, nullptr, &zero},
    {"laptop_mode", &laptop_mode, sizeof(int), 0644, proc_dointvec_jiffies},
    {"block_dump", &block_dump, sizeof(int), 0644, proc_dointvec},
    {"vfs_cache_pressure", &sysctl_vfs_cache_pressure, sizeof(int), 0644, proc_dointvec},
    {"legacy_va_layout", &sysctl_legacy_va_layout, sizeof(int), 0644, proc_dointvec},
    {"stat_interval", &sysctl_stat_interval, sizeof(int), 0644, proc_dointvec_jiffies},
    {"stat_refresh", nullptr, 0, 0600, vmstat_refresh},
    {"mmap_min_addr", &dac_mmap_min_addr, sizeof(unsigned long), 0644, mmap_min_addr_handler},
    {"user_reserve_kbytes", &sysctl_user_reserve_kbytes, sizeof(unsigned long), 0644, proc_doulongvec_minmax},
    {"admin_reserve_kbytes", &sysctl_admin_reserve_kbytes, sizeof(unsigned long), 0644, proc_doulongvec_minmax},
    {},
};

// Each row may be set to 0 or more, with no upper bound.
ctl_table inotify_table[] = {
    {"max_user_instances", &inotify_max_user_instances, sizeof(int), 0644, proc_dointvec_minmax, nullptr, nullptr,
     &zero},
    {"max_user_watches", &inotify_max_user_watches, sizeof(int), 0644, proc_dointvec_minmax, nullptr, nullptr, &zero},
    {"max_queued_events", &inotify_max_queued_events, sizeof(int), 0644, proc_dointvec_minmax, nullptr, nullptr, &zero},
    {},
};

// Bounded from 0 to 2147483647 as unsigned longs.
ctl_table epoll_table[] = {
    {"max_user_watches", &max_user_watches, sizeof(long), 0644, proc_doulongvec_minmax, nullptr, nullptr, &ulong_zero,
     &ulong_int_max},
    {},
};

// protected_symlinks and protected_hardlinks are 0 or 1 with mode 0600; suid_dumpable takes 0 to 2
// through the coredump variant of the min/max handler; mount-max must be at least 1.
ctl_table fs_table[] = {
    // PLACEHOLDER: the data of the inode, file and dentry rows are the
    // VFS's statistics records (file-max: the maximum file count in
    // files_stat, its third word); the VFS points the rows at its records.
    {"inode-nr", inodes_stat, 2 * sizeof(long), 0444, proc_nr_inodes},
    {"inode-state", inodes_stat, 7 * sizeof(long), 0444, proc_nr_inodes},
    {"file-nr", files_stat, 3 * sizeof(long), 0444, proc_nr_files},
    {"file-max", &files_stat[2], sizeof(long), 0644, proc_doulongvec_minmax},
    {"nr_open", &sysctl_nr_open, sizeof(int), 0644, proc_dointvec_minmax, nullptr, nullptr, &thirty_two, &nr_open_max},
    {"dentry-state", dentry_stat, 6 * sizeof(long), 0444, proc_nr_dentry},
    {"overflowuid", &fs_overflowuid, sizeof(int), 0644, proc_dointvec_minmax, nullptr, nullptr, &zero,
     &sixty_five_thousand_five_hundred_thirty_five},
    {"overflowgid", &fs_overflowgid, sizeof(int), 0644, proc_dointvec_minmax, nullptr, nullptr, &zero,
     &sixty_five_thousand_five_hundred_thirty_five},
    {"leases-enable", &leases_enable, sizeof(int), 0644, proc_dointvec},
    {"dir-notify-enable", &dir_notify_enable, sizeof(int), 0644, proc_dointvec},
    {"lease-break-time", &lease_break_time, sizeof(int), 0644, proc_dointvec},
    {"aio-nr", &aio_nr, sizeof(aio_nr), 0444, proc_doulongvec_minmax},
    {"aio-max-nr", &aio_max_nr, sizeof(aio_max_nr), 0644, proc_doulongvec_minmax},
    {"inotify", nullptr, 0, 0555, nullptr, inotify_table},
    {"epoll", nullptr, 0, 0555, nullptr, epoll_table},
    {"protected_symlinks", &sysctl_protected_symlinks, sizeof(int), 0600, proc_dointvec_minmax, nullptr, nullptr, &zero,
     &one},
    {"protected_hardlinks", &sysctl_protected_hardlinks, sizeof(int), 0600, proc_dointvec_minmax, nullptr, nullptr,
     &zero, &one},
    {"suid_dumpable", &suid_dumpable, sizeof(int), 0644, proc_dointvec_minmax_coredump, nullptr, nullptr, &zero, &two},
    {"pipe-max-size", &pipe_max_size, sizeof(int), 0644, pipe_proc_fn, nullptr, nullptr, &four_thousand_ninety_six},
    {"pipe-user-pages-hard", &pipe_user_pages_hard, sizeof(pipe_user_pages_hard), 0644, proc_doulongvec_minmax},
    {"pipe-user-pages-soft", &pipe_user_pages_soft, sizeof(pipe_user_pages_soft), 0644, proc_doulongvec_minmax},
    {"mount-max", &sysctl_mount_max, sizeof(unsigned int), 0644, proc_dointvec_minmax, nullptr, nullptr, &one},
    {},
};

// The only row of debug.
ctl_table debug_table[] = {
    {"exception-trace", &show_unhandled_signals, sizeof(int), 0644, proc_dointvec},
    {},
};

// Drivers add rows under dev.
ctl_table dev_table[] = {
    {},
};

}  // namespace

// The root of the tree: each row is a top-level directory, and dev starts empty for drivers to
// fill.
ctl_table sysctl_base_table[] = {
    {"kernel", nullptr, 0, 0555, nullptr, kern_table}, {"vm", nullptr, 0, 0555, nullptr, vm_table},
    {"fs", nullptr, 0, 0555, nullptr, fs_table},       {"debug", nullptr, 0, 0555, nullptr, debug_table},
    {"dev", nullptr, 0, 0555, nullptr, dev_table},     {},
};

// Registers the whole tree at once; a null result from register_sysctl_table becomes -ENOMEM, and
// 0 means success.
int sysctl_init() { return register_sysctl_table(sysctl_base_table) != nullptr ? 0 : -ENOMEM; }

}  // namespace varnu
