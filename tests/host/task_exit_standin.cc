// PLACEHOLDER (exit): do_exit on the host port, until the exit branch's
// own runs here.  It stores the exit code, completes the task's
// vfork_done (as the release of its address-space tie will) and ends the
// task through host::set_task_exit (the scheduler harness sets it).
// Unset, do_exit stops the processor (what the weak trap stand-in does).
// probe_kernel_read reads only page-arena memory (kernel objects live
// there), anything else faults.
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "host/test.h"

#include "host/arena.h"
#include "host/machine.h"
#include "host/standins.h"

#include <asm/cmpxchg.h>
#include <asm/vazudav_hw.h>
#include <varnu/completion.h>
#include <varnu/errno.h>
#include <varnu/kthread_task_placeholder.h>
#include <varnu/printk.h>
#include <varnu/sched.h>

namespace varnu::host {

namespace {
std::function<void()> task_exit_fn;
}  // namespace

void set_task_exit(std::function<void()> fn) { task_exit_fn = std::move(fn); }

}  // namespace varnu::host

namespace varnu {

void do_exit(long code) {
  if (!host::task_exit_fn) {
    // No scheduler to end a task: as before tasks existed, this
    // processor stops.
    printk(KERN_EMERG "do_exit: there are no tasks to end yet; this processor stops\n");
    zzr_halt();
  }
  task_struct *tsk = current;
  tsk->exit_code = static_cast<int>(code);
  completion *vfork = xchg(&tsk->vfork_done, static_cast<completion *>(nullptr));
  if (vfork) complete(vfork);
  host::task_exit_fn();
  __builtin_unreachable();
}

long probe_kernel_read(void *dst, const void *src, size_t size) {
  if (!host::in_arena(src, size)) return -EFAULT;
  memcpy(dst, src, size);
  return 0;
}

}  // namespace varnu
