// PLACEHOLDER definitions of the variables and handlers behind the base
// sysctl rows that belong to subsystems not built yet (scheduler, core dumps,
// modules, keys, the user-mode helper, memory management,
// the VFS, notification and traps).  Each is weak and zero: the owner's real definition
// replaces it at link time, and its issue deletes the line here.  A
// handler's stand-in refuses with -ENOSYS.
#include <varnu/compiler.h>
#include <varnu/errno.h>
#include <varnu/sysctl.h>

namespace varnu {

// Scheduler rows read 0 from these words, and writes through generic handlers change only these
// words.
__weak unsigned int sysctl_sched_child_runs_first;
__weak unsigned int sysctl_sched_rt_period;
__weak int sysctl_sched_rt_runtime;
__weak int sched_rr_timeslice;
__weak int core_uses_pid;
// 128 bytes, all zero, so the pattern starts empty and validate_coredump_safety warns whenever
// fs.suid_dumpable is 2; a string handler given maxlen 128 keeps at most 127 characters plus the
// NUL.
__weak char core_pattern[128];
__weak unsigned int core_pipe_limit;
__weak int modules_disabled;
// 256 bytes holding an empty string.
__weak char uevent_helper[256];
__weak int sg_big_buff;
__weak int randomize_va_space;
__weak int sysctl_panic_on_rcu_stall;
__weak unsigned int key_quota_maxkeys;
__weak unsigned int key_quota_maxbytes;
__weak unsigned int key_quota_root_maxkeys;
__weak unsigned int key_quota_root_maxbytes;
__weak unsigned int key_gc_delay;
// Memory-management tunables, each 0 until written.
__weak int sysctl_overcommit_memory;
__weak int sysctl_panic_on_oom;
__weak int sysctl_oom_kill_allocating_task;
__weak int sysctl_oom_dump_tasks;
__weak int sysctl_overcommit_ratio;
__weak unsigned long sysctl_overcommit_kbytes;
__weak int page_cluster;
__weak int dirty_background_ratio;
__weak unsigned long dirty_background_bytes;
__weak int vm_dirty_ratio;
__weak unsigned long vm_dirty_bytes;
__weak unsigned int dirty_writeback_interval;
__weak unsigned int dirty_expire_interval;
__weak unsigned int dirtytime_expire_interval;
__weak int vm_swappiness;
__weak int sysctl_drop_caches;
__weak int sysctl_max_map_count;
__weak int laptop_mode;
__weak int block_dump;
__weak int sysctl_legacy_va_layout;
__weak unsigned long dac_mmap_min_addr;
__weak unsigned long sysctl_user_reserve_kbytes;
__weak unsigned long sysctl_admin_reserve_kbytes;
// Three counters, all zero.
__weak unsigned long files_stat[3];
// The only non-zero default here: 1024 × 1024 = 1048576.
__weak int sysctl_nr_open = 1024 * 1024;
// Six longs, all zero.
__weak long dentry_stat[6];
// These start at 0, unlike overflowuid and overflowgid, which start at 65534.
__weak int fs_overflowuid;
__weak int fs_overflowgid;
__weak int dir_notify_enable;
__weak unsigned long aio_nr;
__weak unsigned long aio_max_nr;
__weak int sysctl_protected_symlinks;
__weak int sysctl_protected_hardlinks;
// Notification limits start at 0.
__weak int inotify_max_user_instances;
__weak int inotify_max_user_watches;
__weak int inotify_max_queued_events;
__weak int show_unhandled_signals;

// Each handler refuses reads and writes alike, touching neither the user buffer nor *lenp and
// *ppos.
__weak int sched_rt_handler(ctl_table *, int, void __user *, size_t *, loff_t *) { return -ENOSYS; }
__weak int sched_rr_handler(ctl_table *, int, void __user *, size_t *, loff_t *) { return -ENOSYS; }
__weak int overcommit_ratio_handler(ctl_table *, int, void __user *, size_t *, loff_t *) { return -ENOSYS; }
__weak int overcommit_kbytes_handler(ctl_table *, int, void __user *, size_t *, loff_t *) { return -ENOSYS; }
__weak int dirty_background_ratio_handler(ctl_table *, int, void __user *, size_t *, loff_t *) { return -ENOSYS; }
__weak int dirty_background_bytes_handler(ctl_table *, int, void __user *, size_t *, loff_t *) { return -ENOSYS; }
__weak int dirty_ratio_handler(ctl_table *, int, void __user *, size_t *, loff_t *) { return -ENOSYS; }
__weak int dirty_bytes_handler(ctl_table *, int, void __user *, size_t *, loff_t *) { return -ENOSYS; }
__weak int dirty_writeback_centisecs_handler(ctl_table *, int, void __user *, size_t *, loff_t *) { return -ENOSYS; }
__weak int dirtytime_interval_handler(ctl_table *, int, void __user *, size_t *, loff_t *) { return -ENOSYS; }
// Refuses in the same way as the handlers above.
__weak int pdflush_proc_obsolete(ctl_table *, int, void __user *, size_t *, loff_t *) { return -ENOSYS; }
__weak int lowmem_reserve_ratio_sysctl_handler(ctl_table *, int, void __user *, size_t *, loff_t *) { return -ENOSYS; }
__weak int drop_caches_sysctl_handler(ctl_table *, int, void __user *, size_t *, loff_t *) { return -ENOSYS; }
__weak int watermark_scale_factor_sysctl_handler(ctl_table *, int, void __user *, size_t *, loff_t *) { return -ENOSYS; }
__weak int percpu_pagelist_fraction_sysctl_handler(ctl_table *, int, void __user *, size_t *, loff_t *) { return -ENOSYS; }
__weak int mmap_min_addr_handler(ctl_table *, int, void __user *, size_t *, loff_t *) { return -ENOSYS; }
__weak int proc_nr_files(ctl_table *, int, void __user *, size_t *, loff_t *) { return -ENOSYS; }
__weak int proc_nr_dentry(ctl_table *, int, void __user *, size_t *, loff_t *) { return -ENOSYS; }

}  // namespace varnu
