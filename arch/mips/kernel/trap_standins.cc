// PLACEHOLDER: weak stand-ins for the services of mips/trap_services.h that
// behave the same in both builds, until their owners land (each owner's
// definition replaces the weak one; see the header for who owns what).
// Until tasks exist there is one thread per processor, the boot thread,
// named like the idle task it becomes ("swapper/0", pid 0); there are no
// user programs, so no signal is ever due: a signal is a kernel bug.
#include <mips/smp.h>
#include <mips/thread_info.h>
#include <mips/trap_services.h>
#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/irqflags.h>
#include <varnu/printk.h>
#include <varnu/task_work.h>
#include <mips/vazudav_hw.h>
#include <varnu/uaccess.h>

namespace varnu {

namespace {

u32 last_trap_code[NR_CPUS];

}  // namespace

// ---- Tasks and signals --------------------------------------------------------

__weak const char *trap_task_comm(task_struct *) { return "swapper/0"; }
__weak int trap_task_pid(task_struct *) { return 0; }
__weak void trap_set_last_trap_code(task_struct *, u32 code) { last_trap_code[raw_smp_processor_id()] = code; }
__weak u32 trap_last_trap_code(task_struct *) { return last_trap_code[raw_smp_processor_id()]; }
__weak bool trap_task_used_math(task_struct *) { return false; }
__weak void trap_set_task_used_math(task_struct *) {}
__weak bool trap_fp_mode_switch_in_progress(task_struct *) { return false; }
__weak bool trap_fatal_signal_pending(task_struct *) { return false; }
__weak bool trap_address_mapped(task_struct *, u32) { return false; }

// ---- Kernel services ------------------------------------------------------------

__weak void print_modules() { printk("Modules linked in:\n"); }

__weak void rcu_nmi_enter() {}

// ---- MMU port ----------------------------------------------------------------------

__weak void trap_enter_lazy_tlb_init_mm() {}
__weak void cpu_cache_init() {}
__weak void dump_tlb_regs() {}
__weak void dump_tlb_all() {}

}  // namespace varnu
