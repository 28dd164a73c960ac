// The execution context of the current thread, told apart by its
// `preempt_count` word (in the thread record at the base of its stack):
//
//   bits 0-7    preemption-disable depth (never raised: the kernel is not
//               preemptible, so spin locks count nothing)
//   bits 8-15   softirq count: serving softirqs adds 0x100, disabling them
//               adds 0x200
//   bits 16-19  hard-interrupt nesting, 0x10000 per level
//   bit 20      NMI (not used on this platform)
//
// Code may sleep only with a count of 0.
#pragma once

#include <mips/thread_info.h>
#include <varnu/compiler.h>

namespace varnu {

constexpr int PREEMPT_MASK = 0x000000ff;
constexpr int SOFTIRQ_MASK = 0x0000ff00;
constexpr int HARDIRQ_MASK = 0x000f0000;
constexpr int NMI_MASK = 0x00100000;

constexpr int PREEMPT_OFFSET = 0x1;
constexpr int SOFTIRQ_OFFSET = 0x100;
constexpr int SOFTIRQ_DISABLE_OFFSET = 0x200;
constexpr int HARDIRQ_OFFSET = 0x10000;
constexpr int NMI_OFFSET = 0x100000;

__always_inline int preempt_count() { return READ_ONCE(current_thread_info()->preempt_count); }
__always_inline void preempt_count_set(int v) { WRITE_ONCE(current_thread_info()->preempt_count, v); }
__always_inline void __preempt_count_add(int v) { preempt_count_set(preempt_count() + v); }
__always_inline void __preempt_count_sub(int v) { preempt_count_set(preempt_count() - v); }

// Hard interrupt, softirq (served or disabled) or NMI.
__always_inline bool in_interrupt() { return preempt_count() & (HARDIRQ_MASK | SOFTIRQ_MASK | NMI_MASK); }
__always_inline bool in_irq() { return preempt_count() & HARDIRQ_MASK; }
__always_inline bool in_softirq() { return preempt_count() & SOFTIRQ_MASK; }
__always_inline bool in_serving_softirq() { return preempt_count() & SOFTIRQ_OFFSET; }
__always_inline bool in_nmi() { return preempt_count() & NMI_MASK; }
__always_inline bool in_task() { return !in_interrupt(); }

// The kernel is not preemptible: these only keep the compiler from moving
// accesses across them.
#define preempt_disable() barrier()
#define preempt_enable() barrier()
#define preempt_enable_no_resched() barrier()

}  // namespace varnu
