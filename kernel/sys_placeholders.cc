// PLACEHOLDER definitions for include/varnu/sys_placeholders.h and the
// neighbours' functions declared in sys.h and resource.h; every function
// is weak, so the owner's definition replaces it, and its issue deletes it
// here.
#include <varnu/compiler.h>
#include <varnu/cred.h>
#include <varnu/errno.h>
#include <varnu/mmzone.h>
#include <varnu/resource.h>
#include <varnu/sched.h>
#include <varnu/sched/task.h>
#include <varnu/string.h>
#include <varnu/sys.h>
#include <varnu/sys_placeholders.h>
#include <varnu/vmstat.h>

namespace varnu {

sys_placeholder_hooks sys_placeholders;

__weak unsigned long mmap_min_addr = 4096;

int fs_umask_xchg(task_struct *task, int mask) {
  return sys_placeholders.umask_xchg ? sys_placeholders.umask_xchg(task, mask) : -ENOSYS;
}

int prctl_set_mm_exe_file(mm_struct *mm, unsigned int fd) {
  return sys_placeholders.set_mm_exe_file_fd ? sys_placeholders.set_mm_exe_file_fd(mm, fd) : -EBADF;
}

// Capabilities (security module): no capability prctl option is handled.
__weak int cap_task_prctl(int, unsigned long, unsigned long, unsigned long, unsigned long) { return -ENOSYS; }

// Secure computing: not available.
__weak long prctl_set_seccomp(unsigned long, char __user *) { return -EINVAL; }


// Terminals: no task has a controlling terminal yet.
__weak void proc_clear_tty(task_struct *) {}

// CPU-time timers: the group's CPU-time expiry is re-armed by their code.
__weak void update_rlimit_cpu(task_struct *, unsigned long) {}

// Memory reports: the page counters; no high memory, no swap.
__weak void si_meminfo(sysinfo *val) {
  val->totalram = static_cast<u32>(totalram_pages);
  val->sharedram = static_cast<u32>(global_node_page_state(NR_SHMEM));
  val->freeram = static_cast<u32>(global_page_state(NR_FREE_PAGES));
  val->bufferram = 0;
  val->totalhigh = 0;
  val->freehigh = 0;
  val->mem_unit = PAGE_SIZE;
}
__weak void si_swapinfo(sysinfo *val) {
  val->totalswap = 0;
  val->freeswap = 0;
}

}  // namespace varnu
