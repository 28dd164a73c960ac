// target-only
// The first task: `init_task`, the boot thread that start_kernel runs on
// and that sched_init makes the idle task of processor 0, with its kernel
// stack `init_thread_union` (its thread record at the base names it); and
// the per-processor kernel stack pointers, which the entry routine sets up
// before any C++ code runs.
#include <mips/fpu_emulator.h>
#include <mips/thread_info.h>
#include <varnu/fs_struct.h>
#include <varnu/cred.h>
#include <varnu/fdtable.h>
#include <varnu/nsproxy.h>
#include <varnu/resource.h>
#include <varnu/sched.h>
#include <varnu/sched/signal.h>
#include <varnu/sched/task.h>
#include <varnu/start_kernel.h>

namespace varnu {

alignas(8192) thread_union init_thread_union __asm__("init_thread_union") __section(".data..init_task") = {
    .head = {
        .task = &init_task,
        // Address errors of user threads are emulated; every thread
        // inherits the flag from here.
        .flags = 1UL << TIF_FIXADE,
        .user_thread_pointer = 0,
        .cpu = 0,
        .preempt_count = 0,
        .emulation_return = 0,
        .access_limit = KERNEL_ACCESS_LIMIT,
        .regs = nullptr,
        .syscall = 0,
    },
};

// The boot task's thread group: one thread, the initial limits (fork_init
// then sets the process and pending-signal limits from memory).
signal_state init_signals = {
    .sigcnt = ATOMIC_INIT(1),
    .live = ATOMIC_INIT(1),
    .nr_threads = 1,
    .thread_head = {&init_task.thread_node, &init_task.thread_node},
    .wait_chldexit = __WAITQUEUE_HEAD_INITIALIZER(init_signals.wait_chldexit),
    .curr_target = &init_task,
    .shared_pending = {LIST_LINK_INIT(init_signals.shared_pending.list), {}},
    .posix_timers = LIST_LINK_INIT(init_signals.posix_timers),
    .real_timer = {},
    .leader_pid = nullptr,
    .tty = nullptr,
    .cputimer = {},
    .cputime_expires = {},
    .cpu_timers = {LIST_LINK_INIT(init_signals.cpu_timers[0]), LIST_LINK_INIT(init_signals.cpu_timers[1]),
                   LIST_LINK_INIT(init_signals.cpu_timers[2])},
    .rlim = {INIT_RLIMITS[0], INIT_RLIMITS[1], INIT_RLIMITS[2], INIT_RLIMITS[3], INIT_RLIMITS[4], INIT_RLIMITS[5],
             INIT_RLIMITS[6], INIT_RLIMITS[7], INIT_RLIMITS[8], INIT_RLIMITS[9], INIT_RLIMITS[10], INIT_RLIMITS[11],
             INIT_RLIMITS[12], INIT_RLIMITS[13], INIT_RLIMITS[14], INIT_RLIMITS[15]},
    .flags = 0,
    .is_child_subreaper = 0,
    .has_child_subreaper = 0,
    .oom_score_adj = 0,
    .oom_score_adj_min = 0,
    .oom_mm = nullptr,
    .cred_guard_mutex = __MUTEX_INITIALIZER(init_signals.cred_guard_mutex),
    .stats_lock = __SEQLOCK_UNLOCKED(init_signals.stats_lock),
};

// Default actions for every signal.
sighand_table init_sighand = {
    .count = ATOMIC_INIT(1),
    .action = {},
    .siglock = __SPIN_LOCK_UNLOCKED,
    .signalfd_wqh = __WAITQUEUE_HEAD_INITIALIZER(init_sighand.signalfd_wqh),
};

// PLACEHOLDER: init_mm as the address
// space in use come with the file-system and address-space issues.  The
// pid links name the initial record without being on its lists: the boot
// task is found by no lookup.
task_struct init_task = {
    .state = TASK_RUNNING,
    .stack = &init_thread_union,
    .usage = ATOMIC_INIT(2),
    .flags = PF_KTHREAD,
    .prio = DEFAULT_PRIO,
    .nice_prio = DEFAULT_PRIO,
    .base_prio = DEFAULT_PRIO,
    .policy = SCHED_NORMAL,
    .allowed_count = NR_CPUS,
    .cpus_allowed = {{__cpumask_all}},
    .pid = 0,
    .comm = "swapper",
    .pi_lock = __SPIN_LOCK_UNLOCKED,
    .reported_split = {0, 0, __SPIN_LOCK_UNLOCKED},
    .thread = {.emul_frame = ATOMIC_INIT(BD_EMUFRAME_NONE)},
    .tasks = LIST_LINK_INIT(init_task.tasks),
    .exit_signal = 0,
    .real_parent = &init_task,
    .parent = &init_task,
    .children = LIST_LINK_INIT(init_task.children),
    .sibling = LIST_LINK_INIT(init_task.sibling),
    .group_leader = &init_task,
    .ptraced = LIST_LINK_INIT(init_task.ptraced),
    .ptrace_entry = LIST_LINK_INIT(init_task.ptrace_entry),
    .thread_group = LIST_LINK_INIT(init_task.thread_group),
    .thread_node = {&init_signals.thread_head, &init_signals.thread_head},
    .cpu_timers = {LIST_LINK_INIT(init_task.cpu_timers[0]), LIST_LINK_INIT(init_task.cpu_timers[1]),
                   LIST_LINK_INIT(init_task.cpu_timers[2])},
    .files = &init_files,
    .fs = &init_fs,
    .nsproxy = &init_nsproxy,
    .signal = &init_signals,
    .sighand = &init_sighand,
    .pending = {LIST_LINK_INIT(init_task.pending.list), {}},
    .alloc_lock = __SPIN_LOCK_UNLOCKED,
    .sysvshm_list = LIST_LINK_INIT(init_task.sysvshm_list),
    .cpuset_mem_spread_rotor = -1,
    .cpuset_slab_spread_rotor = -1,
    .cg_list = LIST_LINK_INIT(init_task.cg_list),
    .pi_state_list = LIST_LINK_INIT(init_task.pi_state_list),
    .nr_dirtied_pause = 32,
    .pids = {{{nullptr, nullptr}, &init_struct_pid},
             {{nullptr, nullptr}, &init_struct_pid},
             {{nullptr, nullptr}, &init_struct_pid}},
    .ptracer_cred = nullptr,
    .real_cred = &init_cred,
    .cred = &init_cred,
};

unsigned long kernelsp[2] __asm__("kernelsp");

}  // namespace varnu
