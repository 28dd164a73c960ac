// PLACEHOLDER: what the process-control calls need of subsystems not built
// yet, under the names their owners give them: the capability module's
// uid-change and prctl parts, secure computing's prctl, the command-name
// helpers of program execution, the controlling terminal, the CPU-time
// limit, the memory and swap reports, the lowest mapping address, the
// filesystem context's creation mask and the executable-file replacement.
// The functions are weak (kernel/sys_placeholders.cc) so that the owner's
// definition replaces each at link time; the hooks are set only by host
// tests.  Each goes when its owner lands.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct task_struct;
struct mm_struct;

// Virtual memory: the lowest address a user mapping may use.
extern unsigned long mmap_min_addr;

struct sys_placeholder_hooks {
  // Filesystem context: exchange the task's file-creation mask, returning
  // the old one.  Unset: -ENOSYS (no task has a filesystem context yet).
  int (*umask_xchg)(task_struct *task, int mask);
  // Descriptor tables and program execution: replace mm's executable file
  // by the file open on fd (PR_SET_MM_EXE_FILE); 0 or an error.  Unset:
  // -EBADF (no descriptor is open yet).
  int (*set_mm_exe_file_fd)(mm_struct *mm, unsigned int fd);
};
extern sys_placeholder_hooks sys_placeholders;

int fs_umask_xchg(task_struct *task, int mask);
int prctl_set_mm_exe_file(mm_struct *mm, unsigned int fd);

}  // namespace varnu
