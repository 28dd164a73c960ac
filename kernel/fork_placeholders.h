// PLACEHOLDER: the services of other subsystems that the task copy calls
// before those subsystems exist (descriptor tables and filesystem
// contexts, semaphore undo, control groups, the freezer).  Each
// hook names its owner; unset,
// it gives the answer noted beside it, which is what a kernel thread of the
// boot task needs.  The kernel never sets them; host tests do.  When an
// owner lands, fork calls its functions directly and the hook goes.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct task_struct;
struct mm_struct;

struct fork_placeholder_hooks {
  // Descriptor tables, filesystem contexts, semaphore undo: 0 or an
  // error, and their undo.  Unset: 0 with the caller's pointers kept as
  // they are (kernel threads of the boot task have none).
  int (*copy_files)(unsigned long clone_flags, task_struct *p);
  void (*exit_files)(task_struct *p);
  int (*copy_fs)(unsigned long clone_flags, task_struct *p);
  void (*exit_fs)(task_struct *p);
  int (*copy_semundo)(unsigned long clone_flags, task_struct *p);
  void (*exit_sem)(task_struct *p);
  // Control groups: 0 or an error.  Unset: 0.
  int (*cgroup_can_fork)(task_struct *p);
  void (*cgroup_cancel_fork)(task_struct *p);
  void (*cgroup_post_fork)(task_struct *p);
  // The freezer: a freeze is in progress, enter it.  Unset: nothing.
  void (*try_to_freeze)();
};
extern fork_placeholder_hooks fork_placeholders;

}  // namespace varnu
