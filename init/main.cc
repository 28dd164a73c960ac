// target-only
// The boot sequence: start_kernel sets the system up step by step in a
// fixed order on the boot processor, rest_init starts the first two kernel
// threads, and process 1 (kernel_init) finishes start-up and runs the first
// program.
//
// Every step calls the code that owns it.  Owners that do not exist yet are
// marked PLACEHOLDER at their step with the issue that brings them; the
// sequence runs the steps that exist, in order.
// First: the file-system records name `kstat` as a type, which the
// interrupt header's per-CPU statistics variable would hide.
#include <varnu/pagemap.h>
#include <varnu/async.h>
#include <varnu/umh.h>

#include <mips/bootinfo.h>
#include <mips/cpu-info.h>
#include <mips/cpu-probe.h>
#include <mips/irq.h>
#include <mips/mipsregs.h>
#include <mips/smp-ops.h>
#include <mips/smp.h>
#include <mips/traps.h>
#include <mips/vazudav_hw.h>
#include <varnu/binfmts.h>
#include <varnu/boot_options.h>
#include <varnu/bootmem.h>
#include <varnu/calibrate.h>
#include <varnu/cpuhotplug.h>
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/device.h>
#include <varnu/err.h>
#include <varnu/extable.h>
#include <varnu/fcntl.h>
#include <varnu/fdtable.h>
#include <varnu/fs.h>
#include <varnu/idr.h>
#include <varnu/init.h>
#include <varnu/interrupt.h>
#include <varnu/vmalloc.h>
#include <varnu/workqueue.h>
#include <varnu/completion.h>
#include <varnu/file.h>
#include <varnu/gfp.h>
#include <varnu/kthread.h>
#include <varnu/sched/task.h>
#include <varnu/irqflags.h>
#include <varnu/moduleparam.h>
#include <varnu/open_attr.h>
#include <varnu/ramfs.h>
#include <varnu/namei.h>
#include <varnu/mm.h>
#include <varnu/panic.h>
#include <varnu/percpu.h>
#include <varnu/pid.h>
#include <varnu/printk.h>
#include <varnu/reboot.h>
#include <varnu/radix-tree.h>
#include <varnu/rmap.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/sched_clock.h>
#include <varnu/setup_placeholders.h>
#include <varnu/signal.h>
#include <varnu/smp.h>
#include <varnu/tick.h>
#include <varnu/hrtimer.h>
#include <varnu/timekeeping.h>
#include <varnu/timer.h>
#include <varnu/proc_fs.h>
#include <varnu/slab.h>
#include <varnu/sched/task.h>
#include <varnu/start_kernel.h>
#include <varnu/string.h>
#include <varnu/tty.h>
#include <varnu/vmalloc.h>

extern "C" char __init_begin[], __init_end[];

namespace varnu {

// The test image's in-image test runner.  Only the test image defines it;
// in the product image the references stay unresolved (null).
void ktest_start_kernel() __attribute__((weak));
void ktest_kernel_init() __attribute__((weak));
// The test image's scaffolding for user programs (the loader of the
// simulator's test files, a console stand-in), also undefined in the
// product image.
void ktest_after_initcalls() __attribute__((weak));

// PLACEHOLDER for the early console (serial console issue): a boot console
// on the platform's early output (arch/mips/kernel/early_console_standin.cc).
void early_console_standin_init();

namespace {

// Boot-memory copies of the command line: the permanent one, the scratch
// copy of the per-level passes and the one the main pass splits.
void __init setup_command_line_copies(const char *cmdline) {
  size_t boot_len = strlen(boot_command_line) + 1, len = strlen(cmdline) + 1;
  saved_command_line = static_cast<char *>(__alloc_bootmem(boot_len, SMP_CACHE_BYTES, BOOTMEM_LOW_LIMIT));
  initcall_command_line = static_cast<char *>(__alloc_bootmem(boot_len, SMP_CACHE_BYTES, BOOTMEM_LOW_LIMIT));
  static_command_line = static_cast<char *>(__alloc_bootmem(len, SMP_CACHE_BYTES, BOOTMEM_LOW_LIMIT));
  strcpy(saved_command_line, boot_command_line);
  strcpy(static_command_line, cmdline);
}

}  // namespace

void __init start_kernel() {
  // PLACEHOLDER: the messages reach the early serial port from the first
  // one on, until the serial console issue brings the early console.
  early_console_standin_init();
  // 1.
  set_task_stack_end_magic(&init_task);
  // 2. PLACEHOLDER cgroup_init_early(): control groups issue.
  // 3.
  local_irq_disable();
  early_boot_irqs_disabled = true;
  // 4.
  boot_cpu_init();
  // 5.
  pr_notice("%s", varnu_banner);
  // 6.
  char *cmdline = nullptr;
  setup_arch(&cmdline);
  // 7. PLACEHOLDER clear init_mm's processor mask: address-space issue.
  // 8.
  setup_command_line_copies(cmdline);
  // 9.
  setup_nr_cpu_ids();
  boot_cpu_state_init();
  smp_prepare_boot_cpu();
  setup_per_cpu_areas();
  // 10.
  build_all_zonelists(nullptr, nullptr);
  page_alloc_init();
  // 11.
  pr_notice("Kernel command line: %s\n", boot_command_line);
  // 12. (setup_arch ran it already: this call does nothing.)
  parse_early_param();
  // 13.
  char *after_dashes = parse_args("Booting kernel", static_command_line, __start___param, builtin_param_count(),
                                  -1, -1, nullptr, unknown_bootoption);
  if (!IS_ERR_OR_NULL(after_dashes))
    parse_args("Setting init args", after_dashes, nullptr, 0, -1, -1, nullptr, set_init_arg);
  // 14.
  static_key_initialized = true;
  // 15.
  setup_log_buf(0);
  pidhash_init();
  vfs_caches_init_early();
  sort_main_extable();
  trap_init();
  // 16.
  mem_init();
  kmem_cache_init();
  percpu_init_late();
  vmalloc_init();
  // 17.
  sched_init();
  // 18.
  if (read_c0_status() & ST0_IE) {
    warn_slowpath_fmt("init/main", 553, "Interrupts were enabled *very* early, fixing it\n");
    local_irq_disable();
  }
  // 19.
  idr_init_cache();
  workqueue_init_early();
  rcu_init();
  radix_tree_init();
  // 20.
  early_irq_init();
  init_IRQ();
  tick_init();
  init_timers();
  hrtimers_init();
  softirq_init();
  timekeeping_init();
  time_init();
  sched_clock_postinit();
  printk_nmi_init();
  call_function_init();
  // 21.
  if (read_c0_status() & ST0_IE) warn_slowpath_fmt("init/main", 587, "Interrupts were enabled early\n");
  // 22.
  early_boot_irqs_disabled = false;
  local_irq_enable();
  // 23.
  console_init();
  kmem_cache_init_late();
  // 24.
  if (panic_later) panic("Too many boot %s vars at `%s'", panic_later, panic_param);
  // 25.
  setup_per_cpu_pageset();
  // 26. PLACEHOLDER sched_clock_init (scheduler issue).  Interrupts are on
  //     and the tick runs: the delay loop is measured against it unless
  //     "lpj=" presets it.
  calibrate_delay();
  // 27.
  pidmap_init();
  anon_vma_init();
  cred_init();
  fork_init();
  proc_caches_init();
  //     PLACEHOLDER buffer_init, key_init: their subsystems' issues.
  vfs_caches_init();
  pagecache_init();
  signals_init();
  proc_root_init();
  //     PLACEHOLDER nsfs_init, cpuset_init, cgroup_init: their subsystems'
  //     issues.
  // 28.
  cpu_data[raw_smp_processor_id()].delay_loops = static_cast<u32>(loops_per_jiffy);
  check_bugs32();

  // The test image's suites that examine the boot thread itself run here
  // (the run stops the machine); the others run in process 1.
  if (ktest_start_kernel) ktest_start_kernel();

  // 29.
  rest_init();
}

namespace {

// Signalled once kthreadd_task is known: process 1 may make kernel threads.
DECLARE_COMPLETION(kthreadd_done);

}  // namespace

void rest_init() {
  // 1.
  rcu_scheduler_starting();
  // 2. Process 1 first, so that it receives that number.
  kernel_thread(kernel_init, nullptr, CLONE_FS);
  // 3. Process 2.
  const int pid = kernel_thread(kthreadd, nullptr, CLONE_FS | CLONE_FILES);
  // 4.
  rcu_read_lock();
  kthreadd_task = find_task_by_pid_ns(pid, &init_pid_ns);
  rcu_read_unlock();
  complete(&kthreadd_done);
  // 5.
  init_idle_bootup_task(current);
  // 6.
  schedule_preempt_disabled();
  // 7.
  cpu_startup_entry(CPUHP_ONLINE);
}

void free_initmem() { free_reserved_area(__init_begin, __init_end, 0xCC, "unused kernel"); }

int kernel_init(void *) {
  // 1.
  kernel_init_freeable();
  // 2. Every asynchronous call the initcalls started has finished.
  async_synchronize_full();
  // The test image runs its in-image suites here, in process 1 with the
  // scheduler, the kernel threads and the second CPU up, while boot-only
  // memory is still there; it reports and stops the machine.
  if (ktest_kernel_init) ktest_kernel_init();
  // 3.
  free_initmem();
  // 4.
  pr_warn("This architecture does not have kernel memory protection.\n");
  // 5.
  system_state = SYSTEM_RUNNING;
  // 6.
  flush_delayed_fput();
  rcu_end_inkernel_boot();
  // 7. The first program: the early root's, then "init=", then the fixed
  //    places.
  if (ramdisk_execute_command) {
    const int ret = run_init_process(ramdisk_execute_command);
    if (!ret) return 0;
    pr_err("Failed to execute %s (error %d)\n", ramdisk_execute_command, ret);
  }
  if (execute_command) {
    const int ret = run_init_process(execute_command);
    if (!ret) return 0;
    panic("Requested init %s failed (error %d).", execute_command, ret);
  }
  if (!try_to_run_init_process("/sbin/init") || !try_to_run_init_process("/etc/init") ||
      !try_to_run_init_process("/bin/init") || !try_to_run_init_process("/bin/sh"))
    return 0;
  panic("No working init found.  Try passing init= option to kernel. See Varnu Documentation/admin-guide/init.rst "
        "for guidance.");
}

int run_init_process(const char *init_filename) {
  argv_init[0] = init_filename;
  return do_execve(getname_kernel(init_filename), reinterpret_cast<const char *const *>(argv_init),
                   reinterpret_cast<const char *const *>(envp_init));
}

int try_to_run_init_process(const char *init_filename) {
  const int ret = run_init_process(init_filename);
  if (ret && ret != -ENOENT) pr_err("Starting init: %s exists but couldn't execute it (error %d)\n", init_filename, ret);
  return ret;
}

void __init kernel_init_freeable() {
  // 1.
  wait_for_completion(&kthreadd_done);
  // 2.
  static_assert(__GFP_BITS_MASK == 0x1FFFFFF);
  gfp_allowed_mask = __GFP_BITS_MASK;
  // 3. Every memory node: with one node there is nothing to store
  //    (PLACEHOLDER: the task's allowed-nodes set comes with the cpuset
  //    and memory-policy issues); readers of the set still see the change.
  {
    task_lock(current);
    unsigned long flags;
    local_irq_save(flags);
    current->mems_allowed_seq++;
    smp_wmb();
    current->mems_allowed_seq++;
    local_irq_restore(flags);
    task_unlock(current);
  }
  // 4.
  {
    cpumask all;
    cpumask_setall(&all);
    set_cpus_allowed_ptr(current, &all);
  }
  // 5. The first process receives ctrl-alt-del; the reference is the one
  //    the cad_pid sysctl drops when it names another process.
  cad_pid = get_pid(task_pid(current));
  // 6.
  smp_prepare_cpus(setup_max_cpus);
  workqueue_init();
  // 7.
  do_pre_smp_initcalls();
  // 8.
  smp_init();
  //    PLACEHOLDER sched_init_smp: scheduler issue (scheduling domains).
  page_alloc_init_late();
  // 9. PLACEHOLDER cpuset_init_smp, shmem_init,
  //    init_irq_proc: their subsystems' issues.
  driver_init();
  //    User-mode helper programs may be started from here on.
  __usermodehelper_set_disable_depth(UMH_ENABLED);
  // 10.
  do_initcalls();
  if (ktest_after_initcalls) ktest_after_initcalls();
  // 11. PLACEHOLDER random_int_secret_init: random-number issue.
  // 12. The console as descriptors 0, 1 and 2 (the node is on the early
  //     root; without a console driver the open fails and the warning says
  //     so).
  if (sys_open("/dev/console", O_RDWR, 0) < 0) pr_err("Warning: unable to open an initial console.\n");
  (void)sys_dup(0);
  (void)sys_dup(0);
  // 13.
  if (!ramdisk_execute_command) ramdisk_execute_command = const_cast<char *>("/init");
  // 14. A program on the early root keeps it as the root; otherwise the
  //     real root is mounted.
  if (sys_access(ramdisk_execute_command, 0) != 0) {
    ramdisk_execute_command = nullptr;
    prepare_namespace();
  }
  // 15. PLACEHOLDER load_default_elevator_module: block layer.
}

}  // namespace varnu
