// target-only
// The floating-point emulator's services on the processor: the current
// thread and its address space, user memory with fault recovery, the
// processor facts of the boot processor's cpu_data, the frame map's lock and
// wait queue in the address space's context, the cache flush of a written
// frame, logging and the statistics' debugfs files.
#include <mips/bootinfo.h>
#include <mips/cacheflush.h>
#include <mips/cpu-info.h>
#include <mips/fpu_emulator.h>
#include <mips/fpu_emulator_port.h>
#include <varnu/bug.h>
#include <varnu/cpumask.h>
#include <varnu/debugfs.h>
#include <varnu/errno.h>
#include <varnu/mm_struct.h>
#include <varnu/libfs.h>
#include <varnu/printk.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/sched/task.h>
#include <varnu/slab.h>
#include <varnu/smp.h>
#include <varnu/uaccess.h>
#include <varnu/wait.h>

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
mm_struct *fpuemu_task_mm(task_struct *tsk) { return tsk->mm; }
void fpuemu_task_lock(task_struct *tsk) { task_lock(tsk); }
void fpuemu_task_unlock(task_struct *tsk) { task_unlock(tsk); }
bool fpuemu_fpu_owned() { return false; }  // this processor has no FPU
// Only asked when fpuemu_fpu_owned() holds, which it never does here.
u32 fpuemu_read_hw_fcsr() { BUG(); }

s32 fpuemu_isa_bits() { return cpu_data[0].isa_bits; }
u32 fpuemu_fpu_ident() { return cpu_data[0].fpu_ident; }
u32 fpuemu_fcsr_fixed() { return cpu_data[0].fcsr_fixed; }
unsigned fpuemu_cpu() { return raw_smp_processor_id(); }
bool fpuemu_cpu_online(unsigned cpu) { return cpu < NR_CPUS && cpu_online(cpu); }

bool fpuemu_access_ok(u32 addr, u32 size) {
  return access_ok(reinterpret_cast<const void __user *>(addr), size);
}
int fpuemu_get_user32(u32 *val, u32 addr) {
  return get_user(*val, reinterpret_cast<const u32 __user *>(addr));
}
// The frame stores are made without the range check (the frame page lies
// below the limit anyway); a fault still comes back as -EFAULT.
int fpuemu_put_user32(u32 val, u32 addr) {
  return __put_user(val, reinterpret_cast<u32 __user *>(addr));
}

void fpuemu_cond_resched() { cond_resched(); }
void fpuemu_log_err(const char *msg) { pr_err("%s\n", msg); }

dsemul_mm_state *fpuemu_mm_dsemul(mm_struct *mm) { return &mm->context.bd_emupage; }
void fpuemu_mm_frames_lock(mm_struct *mm) { spin_lock(&mm->context.bd_emupage_lock); }
void fpuemu_mm_frames_unlock(mm_struct *mm) { spin_unlock(&mm->context.bd_emupage_lock); }
// Taken under the frame lock: the map is allocated without sleeping.
unsigned long *fpuemu_alloc_frame_map() {
  return static_cast<unsigned long *>(kzalloc(EMUFRAME_COUNT / 8, GFP_ATOMIC));
}
void fpuemu_free_frame_map(unsigned long *map) { kfree(map); }
int fpuemu_wait_frames(mm_struct *mm, bool (*ready)(mm_struct *)) {
  return static_cast<int>(wait_event_killable(mm->context.bd_emupage_queue, ready(mm)) != 0);
}
void fpuemu_wake_frames(mm_struct *mm) { wake_up(&mm->context.bd_emupage_queue); }
void fpuemu_flush_cache_sigtramp(u32 addr) { flush_cache_sigtramp(addr); }

dentry *fpuemu_debugfs_parent() { return mips_debugfs_dir; }
dentry *fpuemu_debugfs_create_dir(const char *name, dentry *parent) {
  return debugfs_create_dir(name, parent);
}
// Each counter file is a read-only single-value attribute: its sum over
// the online CPUs.
DEFINE_SIMPLE_ATTRIBUTE(fops_fpuemu_stat, fpuemu_stat_get, nullptr, "%llu\n");

dentry *fpuemu_debugfs_create_stat_file(const char *name, u16 mode, dentry *parent, void *data) {
  return debugfs_create_file(name, mode, parent, data, &fops_fpuemu_stat);
}

}  // namespace varnu
