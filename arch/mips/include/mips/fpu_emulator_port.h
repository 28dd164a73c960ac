// The services the floating-point emulator needs from the rest of the
// kernel: the current thread and its address space, user memory, processor
// facts, scheduling, the frame map's lock and wait queue, the cache flush
// after a frame is written, logging and debugfs.
//
// Each is one small function so the emulator can be built and proved on the
// host before the processor port, the task code and the VFS exist.  The host
// tests supply fakes; the target's services are in
// arch/mips/fpu-emulator/port.cc.
#pragma once

#include <mips/fpu_context.h>
#include <mips/fpu_emulator.h>
#include <varnu/types.h>

namespace varnu {

struct task_struct;
struct mm_struct;
struct dentry;

// --- The current thread ----------------------------------------------------
task_struct *fpuemu_current();
// The current thread's floating-point context; the arithmetic library reads
// and writes its FCSR (the emulator is always handed this same context).
fpu_context *fpuemu_current_fpu();
dsemul_thread_state *fpuemu_task_dsemul(task_struct *tsk);
// The task's address space, or null when it has none (any more).
mm_struct *fpuemu_task_mm(task_struct *tsk);
void fpuemu_task_lock(task_struct *tsk);
void fpuemu_task_unlock(task_struct *tsk);
// True when the current thread's floating-point state is live in a hardware
// FPU (the processor has one and the thread owns it); then the FCSR is read
// with fpuemu_read_hw_fcsr().
bool fpuemu_fpu_owned();
u32 fpuemu_read_hw_fcsr();

// --- Processor facts (cpu_data) ------------------------------------------------
s32 fpuemu_isa_bits();      // ISA-level word of the boot processor
u32 fpuemu_fpu_ident();     // FPU implementation word (FIR) of the boot processor
u32 fpuemu_fcsr_fixed();    // FCSR bits a user write cannot change
unsigned fpuemu_cpu();      // the CPU this thread runs on
bool fpuemu_cpu_online(unsigned cpu);

// --- User memory ------------------------------------------------------------
// The range [addr, addr + size) is allowed by the thread's address limit.
bool fpuemu_access_ok(u32 addr, u32 size);
// Fault-recovering 32-bit accesses; 0 or -EFAULT.
int fpuemu_get_user32(u32 *val, u32 addr);
int fpuemu_put_user32(u32 val, u32 addr);

// --- Scheduling and logging ---------------------------------------------------
void fpuemu_cond_resched();
void fpuemu_log_err(const char *msg);  // one line at error level

// --- Delay-slot frames -----------------------------------------------------------
dsemul_mm_state *fpuemu_mm_dsemul(mm_struct *mm);
void fpuemu_mm_frames_lock(mm_struct *mm);
void fpuemu_mm_frames_unlock(mm_struct *mm);
// Zero-filled map of EMUFRAME_COUNT bits, allocated without sleeping; null on
// failure.
unsigned long *fpuemu_alloc_frame_map();
void fpuemu_free_frame_map(unsigned long *map);
// Sleeps (killable) on the address space's frame wait queue until ready(mm)
// is true; 0, or non-zero when a fatal signal ended the wait.
int fpuemu_wait_frames(mm_struct *mm, bool (*ready)(mm_struct *mm));
void fpuemu_wake_frames(mm_struct *mm);
// Write back the data cache and invalidate the instruction cache for the
// words at a user address.
void fpuemu_flush_cache_sigtramp(u32 addr);

// --- debugfs ------------------------------------------------------------------
// The processor port's debugfs directory, or null.
dentry *fpuemu_debugfs_parent();
// Null on failure.
dentry *fpuemu_debugfs_create_dir(const char *name, dentry *parent);
// A read-only single-value attribute file: reading it formats
// fpuemu_stat_get(data) with "%llu\n"; writing is refused.  Null on failure.
dentry *fpuemu_debugfs_create_stat_file(const char *name, u16 mode, dentry *parent,
                                        void *data);

}  // namespace varnu
