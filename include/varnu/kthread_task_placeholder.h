// PLACEHOLDER: what kernel threads need of neighbours not built yet, with
// the names their owners will give them.  Each goes when its owner lands.
//   - exit (the exit branch): `do_exit`;
//   - process descriptor and fork (the fork branch): `kernel_thread` (the
//     clone flags kthreadd forks with are in kernel/kthread.cc), the
//     exiting task flag;
//   - signals: `ignore_signals` (kthreadd ignores every signal; with no
//     handler table yet there is nothing to set);
//   - power management: the task freezer (never freezing yet);
//   - kernel memory access: `probe_kernel_read`.
// The target has no `kernel_thread` yet (arch/mips/kernel/
// kernel_thread_standin.cc fails it), so kthreadd is not started there;
// host tests make threads as fibers (tests/host/kernel_thread_standin.cc).
#pragma once

#include <varnu/sched.h>
#include <varnu/types.h>

namespace varnu {

constexpr unsigned PF_EXITING = 0x00000004;

// Ends the current task (declared with the trap services too).
[[noreturn]] void do_exit(long code);

// Forks a kernel thread running fn(arg); its pid or a negative error.
long kernel_thread(int (*fn)(void *), void *arg, unsigned long flags);

inline void ignore_signals(task_struct *) {}

inline bool freezing(task_struct *) { return false; }
inline bool __refrigerator(bool) { return false; }
inline bool try_to_freeze() { return false; }
inline void set_freezable() { current->flags &= ~PF_NOFREEZE; }

// Copies size bytes from a kernel address that may not be mapped: 0 or
// -EFAULT.
long probe_kernel_read(void *dst, const void *src, size_t size);

}  // namespace varnu
