// target-only
// PLACEHOLDER: the services of mips/fpu_emulator_port.h on the target, until
// the neighbours that own them exist.  Nothing calls the emulator on the
// target yet (the exception entry does not exist); each service that needs a
// neighbour stops with BUG() so an early caller is caught at once.
//   - task lock, address space and frame map lock/wait queue: the task
//     issues (the memory descriptor's context carries dsemul_mm_state with
//     its spin lock and wait queue);
//   - user memory: the user-access primitives with exception-table fix-ups;
//   - processor facts: cpu_data of the processor probe (the values below are
//     what the probe gives the BMIPS4380 without an FPU);
//   - scheduling point, logging: the scheduler and printk issues;
//   - cache flush: the cache-maintenance issue (flush_cache_sigtramp);
//   - debugfs: the pseudo-filesystem issue (mips_debugfs_dir, simple_attr).
#include <mips/fpu_emulator_port.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/sched.h>

namespace varnu {

// The current thread and its processor state (thread_cpu_state).
task_struct *fpuemu_current() { return current; }
fpu_context *fpuemu_current_fpu() { return &current->thread.fpu; }
// thread_cpu_state keeps the emulation fields in dsemul_thread_state's order.
static_assert(offsetof(thread_cpu_state, emul_branch_pc) - offsetof(thread_cpu_state, emul_frame) ==
              offsetof(dsemul_thread_state, emul_branch_pc));
static_assert(offsetof(thread_cpu_state, emul_continue_pc) - offsetof(thread_cpu_state, emul_frame) ==
              offsetof(dsemul_thread_state, emul_continue_pc));
static_assert(sizeof(atomic_t) == sizeof(dsemul_thread_state::emul_frame));
dsemul_thread_state *fpuemu_task_dsemul(task_struct *tsk) {
  return reinterpret_cast<dsemul_thread_state *>(&tsk->thread.emul_frame);
}
mm_struct *fpuemu_task_mm(task_struct *) { BUG(); }
void fpuemu_task_lock(task_struct *) { BUG(); }
void fpuemu_task_unlock(task_struct *) { BUG(); }
bool fpuemu_fpu_owned() { return false; }  // this processor has no FPU
u32 fpuemu_read_hw_fcsr() { BUG(); }

s32 fpuemu_isa_bits() { return 0x11; }      // MIPS II and MIPS32 release 1
u32 fpuemu_fpu_ident() { return 0x830000; }  // synthesised FIR without an FPU
u32 fpuemu_fcsr_fixed() { return 0; }        // every FCSR bit writable
unsigned fpuemu_cpu() { return 0; }
bool fpuemu_cpu_online(unsigned cpu) { return cpu == 0; }

bool fpuemu_access_ok(u32, u32) { BUG(); }
int fpuemu_get_user32(u32 *, u32) { BUG(); }
int fpuemu_put_user32(u32, u32) { BUG(); }

void fpuemu_cond_resched() {}
void fpuemu_log_err(const char *) {}

dsemul_mm_state *fpuemu_mm_dsemul(mm_struct *) { BUG(); }
void fpuemu_mm_frames_lock(mm_struct *) { BUG(); }
void fpuemu_mm_frames_unlock(mm_struct *) { BUG(); }
unsigned long *fpuemu_alloc_frame_map() { return nullptr; }
void fpuemu_free_frame_map(unsigned long *) {}
int fpuemu_wait_frames(mm_struct *, bool (*)(mm_struct *)) { return -EINTR; }
void fpuemu_wake_frames(mm_struct *) {}
void fpuemu_flush_cache_sigtramp(u32) { BUG(); }

dentry *fpuemu_debugfs_parent() { return nullptr; }
dentry *fpuemu_debugfs_create_dir(const char *, dentry *) { return nullptr; }
dentry *fpuemu_debugfs_create_stat_file(const char *, u16, dentry *, void *) { return nullptr; }

}  // namespace varnu
