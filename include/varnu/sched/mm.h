// The life of an address space (`mm_struct`): its two reference counts,
// creating an empty one, duplicating one at fork, the teardown when the
// last user goes and the free when the last structural reference goes,
// counted references to another task's address space, the executable file
// of an address space, and a task's release of its address space at exit
// and exec.
//
// mm_users counts the tasks sharing the space plus temporary users; when
// it reaches 0 the mappings are torn down (mmput).  mm_count counts one
// reference for all users together plus one per lazy borrower (a kernel
// thread running on it, an exiting task); when it reaches 0 the descriptor
// is freed (mmdrop).
#pragma once

#include <varnu/atomic.h>
#include <varnu/mm_struct.h>
#include <varnu/types.h>

namespace varnu {

struct task_struct;
struct kmem_cache;

// The "mm_struct" cache; fork's proc_caches_init makes it.
extern kmem_cache *mm_cachep;

// The default core-dump filter of address spaces made without a parent
// one: 0x8C (anonymous private and shared, huge private), set by the boot
// option "coredump_filter=" to (value << 2) & 0x7FC.
extern unsigned long default_dump_filter;

// The dump mode of an address space (the low two flag bits): 0 no core
// dumps and no access by others, 1 the owner's, 2 root-only.
constexpr int SUID_DUMP_DISABLE = 0;
constexpr int SUID_DUMP_USER = 1;
constexpr int SUID_DUMP_ROOT = 2;
// Sets the mode (values above 2 are ignored); readers see either mode.
void set_dumpable(mm_struct *mm, int value);
int get_dumpable(mm_struct *mm);

// A structural (lazy-use) reference.
inline void mmgrab(mm_struct *mm) { atomic_inc(&mm->mm_count); }
// Frees the descriptor (the last structural reference went).
void __mmdrop(mm_struct *mm);
inline void mmdrop(mm_struct *mm) {
  if (unlikely(atomic_dec_and_test(&mm->mm_count))) __mmdrop(mm);
}
// The same, the free deferred to the system workqueue.
void mmdrop_async(mm_struct *mm);

// A user reference; mm must already have a user.
inline void mmget(mm_struct *mm) { atomic_inc(&mm->mm_users); }
inline bool mmget_not_zero(mm_struct *mm) { return atomic_inc_not_zero(&mm->mm_users); }
// Drops a user reference; the last one tears the space down.  May sleep.
void mmput(mm_struct *mm);
// The same, the teardown queued on the system workqueue.
void mmput_async(mm_struct *mm);

// A zeroed, initialised address space owned by the current task, with one
// user and one structural reference; null when memory is short.
mm_struct *mm_alloc();
// Initialises a descriptor for owner p (see mm_alloc); mm on success, null
// (the descriptor freed) when no page directory could be had.
mm_struct *mm_init(mm_struct *mm, task_struct *p);
// Fork: a copy of the current task's address space for tsk, or null.
mm_struct *dup_mm(task_struct *tsk);

// The task's address space with a user reference, or null (none, or a
// kernel thread, even while it borrows one).
mm_struct *get_task_mm(task_struct *task);
// get_task_mm checked for ptrace access `mode`; an error pointer (-EINTR,
// -EACCES) or null.
mm_struct *mm_access(task_struct *task, unsigned int mode);

// The executable file of an address space.
file *get_mm_exe_file(mm_struct *mm);
file *get_task_exe_file(task_struct *task);
void set_mm_exe_file(mm_struct *mm, file *new_exe_file);

// The task lets go of mm (exit, exec): robust futexes, the clear-child-tid
// word and futex wake, the vfork completion.  mm may be null at exit.
void mm_release(task_struct *tsk, mm_struct *mm);

// The processor-specific parts of a core file: none on this system.
int elf_core_extra_phdrs();
int elf_core_write_extra_phdrs(struct coredump_params *cprm, unsigned long offset);
int elf_core_write_extra_data(struct coredump_params *cprm);
size_t elf_core_extra_data_size();

// Resident-page counters.
inline unsigned long get_mm_counter(mm_struct *mm, int member) {
  int v = atomic_read(&mm->rss_stat[member]);
  return v < 0 ? 0 : static_cast<unsigned long>(v);
}
inline unsigned long get_mm_rss(mm_struct *mm) {
  return get_mm_counter(mm, MM_FILEPAGES) + get_mm_counter(mm, MM_ANONPAGES) + get_mm_counter(mm, MM_SHMEMPAGES);
}
inline unsigned long get_mm_hiwater_rss(mm_struct *mm) {
  unsigned long rss = get_mm_rss(mm);
  return mm->hiwater_rss > rss ? mm->hiwater_rss : rss;
}

}  // namespace varnu
