// Small services of the error paths: stack dumps, the memory summary, the
// switches that quiet lock debugging and let an oops print through busy
// console locks, and a few helpers other subsystems share.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct task_struct;

// The identification line and call trace of the current stack; one CPU at
// a time, and nesting on the same CPU prints at once.
void dump_stack();
// "Mem-Info:", the free-area report and the page totals.
void show_mem(unsigned int filter);

// 1 while lock debugging is active.
extern int debug_locks;
// Non-zero: turning lock debugging off leaves the console level alone.
extern int debug_locks_silent;
// Turns lock debugging off; 1 for the caller that turned it off (when not
// silent), after making the console verbose, else 0.
int debug_locks_off();

// Nested oops or panic reports in progress: while non-zero, consoles write
// without insisting on their locks.
extern int oops_in_progress;
void bust_spinlocks(int yes);

// The system call another task is executing (its number, up to 6
// arguments, user stack pointer and program counter).
int task_current_syscall(task_struct *target, long *callno, unsigned long args[6],
                         unsigned int maxargs, unsigned long *sp, unsigned long *pc);
bool current_is_single_threaded();

// Number of set bits in the area.
size_t memweight(const void *ptr, size_t bytes);

// Count leading and trailing zero bits (the compiler's helper names).
int __clzsi2(u32 x);  // 32 for 0
int __ctzsi2(u32 x);  // 0 for 0
int __clzdi2(u64 x);  // 64 for 0
int __ctzdi2(u64 x);  // 64 for 0

}  // namespace varnu
