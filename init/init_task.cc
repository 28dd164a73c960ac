// target-only
// The first task: `init_task`, the boot thread that start_kernel runs on
// and that sched_init makes the idle task of processor 0, with its kernel
// stack `init_thread_union` (its thread record at the base names it); and
// the per-processor kernel stack pointers, which the entry routine sets up
// before any C++ code runs.
#include <asm/fpu_emulator.h>
#include <asm/thread_info.h>
#include <varnu/cred.h>
#include <varnu/sched.h>
#include <varnu/start_kernel.h>

namespace varnu {

alignas(8192) thread_union init_thread_union __asm__("init_thread_union") __section(".data..init_task") = {
    .head = {
        .task = &init_task,
        .flags = 0,
        .user_thread_pointer = 0,
        .cpu = 0,
        .preempt_count = 0,
        .emulation_return = 0,
        .access_limit = KERNEL_ACCESS_LIMIT,
        .regs = nullptr,
        .syscall = 0,
    },
};

// PLACEHOLDER: the task code's fields (signal state, files) and init_mm as
// the address space in use come with the tasks and address-space issues;
// the scheduler's, the processor's and the credentials' parts and the pid
// links are here.  The pid links name the initial record without being on
// its lists: the boot task is found by no lookup.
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
    .pids = {{{nullptr, nullptr}, &init_struct_pid},
             {{nullptr, nullptr}, &init_struct_pid},
             {{nullptr, nullptr}, &init_struct_pid}},
    .ptracer_cred = nullptr,
    .real_cred = &init_cred,
    .cred = &init_cred,
};

unsigned long kernelsp[2] __asm__("kernelsp");

}  // namespace varnu
