// Program execution: the execve family, the loader state of one execution,
// the argument and environment strings on the new stack, the executable
// formats and their search, the point of no return (the old program, its
// other threads and its address space go), the new program's set-up, the
// library call uselib, the whole-file reads of the firmware and module
// loaders, the command name and the dumpable mode.
#include <varnu/binfmts.h>

#include <mips/cacheflush.h>
#include <mips/mmap.h>
#include <mips/mmu_context.h>
#include <mips/thread_cpu_state.h>
#include <mips/tlbflush.h>
#include <varnu/bug.h>
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/exit_placeholders.h>
#include <varnu/fcntl.h>
#include <varnu/fdtable.h>
#include <varnu/file.h>
#include <varnu/fs.h>
#include <varnu/fs_placeholders.h>
#include <varnu/fs_struct.h>
#include <varnu/mm.h>
#include <varnu/mm_fault.h>
#include <varnu/mm_struct.h>
#include <varnu/mman.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/page_placeholder.h>
#include <varnu/personality.h>
#include <varnu/pid.h>
#include <varnu/posix-timers.h>
#include <varnu/printk.h>
#include <varnu/read_write.h>
#include <varnu/resource.h>
#include <varnu/rculist.h>
#include <varnu/sched.h>
#include <varnu/sched/exit.h>
#include <varnu/sched/mm.h>
#include <varnu/sched/signal.h>
#include <varnu/sched/task.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/swap.h>
#include <varnu/sys.h>
#include <varnu/sys_placeholders.h>
#include <varnu/uaccess.h>
#include <varnu/vmalloc.h>

namespace varnu {

// The handler tables' cache (kernel/fork.cc).
extern kmem_cache *sighand_cachep;

int suid_dumpable = 0;

namespace {

// These are the registered executable formats, tried front to back by search_binary_handler and by
// uselib. binfmt_lock guards the list: it is held for writing on register and unregister, and for
// reading during searches.
list_link formats = LIST_LINK_INIT(formats);
DEFINE_RWLOCK(binfmt_lock);

// The stack area's flags while the strings are placed and until the
// stack has its final place.
constexpr unsigned long VM_STACK_INCOMPLETE_SETUP = VM_RAND_READ | VM_SEQ_READ;
// VM_EXEC itself is added only by the personality or by the executable-stack request, in
// __bprm_mm_init and setup_arg_pages; VM_MAYEXEC is what allows that later change of flags.
constexpr unsigned long VM_STACK_FLAGS = VM_GROWSDOWN | VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC |
                                         VM_ACCOUNT;
static_assert((VM_STACK_FLAGS | VM_STACK_INCOMPLETE_SETUP) == 0x118173);

// The stack grows this far below the strings before the stack limit
// decides.
constexpr unsigned long STACK_EXPAND_DEFAULT = 131072;
// The user limit, and the initial stack area: its last page.
constexpr unsigned long EXEC_TASK_SIZE = 0x80000000UL;

// Task flags cleared at the point of no return.
constexpr unsigned EXEC_CLEARED_PF = PF_FORKNOEXEC | PF_NOFREEZE | PF_KTHREAD | PF_RANDOMIZE | PF_NO_SETAFFINITY;
static_assert(EXEC_CLEARED_PF == 0x04608040);

constexpr unsigned PT_TRACE_EXEC = 1u << (3 + 4);
// This is the ptrace event number, shifted into bits 8 and up of the code that exec_binprm passes
// to ptrace_notify.
constexpr int PTRACE_EVENT_EXEC = 4;
constexpr int SIGNAL_GROUP_EXIT_FLAG = 4;

// --- Vectors of string pointers -----------------------------------------------

// The user (or, under the kernel limit, kernel) vector's element nr.
const char __user *get_user_arg_ptr(const char __user *const __user *argv, int nr) {
  const char __user *native;
  // An unreadable slot becomes an error pointer that callers detect with IS_ERR, while a null
  // element stays null and ends the vector.
  if (get_user(native, argv + nr)) return ERR_PTR<const char>(-EFAULT);
  return native;
}

// The number of pointers before the null one.
int count(const char __user *const __user *argv, int max) {
  // A null vector counts as zero strings. At most max strings are accepted: the check fires only
  // when a non-null pointer sits at index max, so max entries followed by null pass. Every element
  // is a user read, hence the signal check and the rescheduling on each step.
  int i = 0;
  if (argv) {
    for (;;) {
      const char __user *p = get_user_arg_ptr(argv, i);
      if (!p) break;
      if (IS_ERR(p)) return -EFAULT;
      if (i >= max) return -E2BIG;
      ++i;
      if (fatal_signal_pending(current)) return -ERESTARTNOHAND;
      cond_resched();
    }
  }
  return i;
}

// --- The new stack's pages --------------------------------------------------------

// Charges the stack area's pages to the current address space.
void acct_arg_size(bprm *b, unsigned long pages) {
  mm_struct *mm = current->mm;
  // The difference is signed, so shrinking subtracts. For example, charged 3 and now 1 gives -2,
  // as in acct_arg_size(b, 0) on teardown. vma_pages records what is already charged, so each call
  // adds only the change.
  const long diff = static_cast<long>(pages - b->vma_pages);
  // Without an address space, or with no change, nothing is charged and vma_pages is left as it
  // is.
  if (!mm || !diff) return;
  b->vma_pages = pages;
  atomic_add(static_cast<int>(diff), &mm->rss_stat[MM_ANONPAGES]);
}

page *get_arg_page(bprm *b, unsigned long pos, int write) {
  page *pg = nullptr;
  unsigned int gup_flags = FOLL_FORCE;
  if (write) gup_flags |= FOLL_WRITE;
  down_read(&b->mm->mmap_sem);
  const long ret = get_user_pages_remote(current, b->mm, pos, 1, gup_flags, &pg, nullptr, nullptr);
  up_read(&b->mm->mmap_sem);
  if (ret <= 0) return nullptr;
  // The area's size is measured only after the page is obtained, because a write into the
  // growing-down area may have enlarged it.
  if (write) {
    const unsigned long size = b->vma->end - b->vma->start;
    acct_arg_size(b, size / PAGE_SIZE);
    // Beyond the default expansion the strings may take a quarter of the
    // stack limit (the rest is for the program's own use).
    if (size > STACK_EXPAND_DEFAULT && size > task_rlimit(current, RLIMIT_STACK) / 4) {
      put_page(pg);
      return nullptr;
    }
  }
  return pg;
}

void flush_arg_page(bprm *b, unsigned long pos, page *pg) {
  // The flush happens only when the architecture supplies the cache-flush hook; otherwise nothing
  // is flushed.
  if (flush_cache_page) flush_cache_page(b->vma, pos, page_to_pfn(pg));
}

// The new address space with its one stack area just below the user limit.
int __bprm_mm_init(bprm *b) {
  mm_struct *mm = b->mm;
  vm_area_struct *vma = static_cast<vm_area_struct *>(kmem_cache_zalloc(vm_area_cachep, GFP_KERNEL));
  // b->vma is set before the null check and reset on every failure, so no later step sees a freed
  // or missing area.
  b->vma = vma;
  if (!vma) return -ENOMEM;
  if (down_write_killable(&mm->mmap_sem)) {
    b->vma = nullptr;
    kmem_cache_free(vm_area_cachep, vma);
    return -EINTR;
  }
  vma->owner_mm = mm;
  list_init(&vma->anon_vma_chain);
  vma->end = EXEC_TASK_SIZE;
  // The area starts one page long; copy_strings grows it downward as strings arrive.
  vma->start = vma->end - PAGE_SIZE;
  vma->vm_flags = VM_STACK_FLAGS | VM_STACK_INCOMPLETE_SETUP;
  if (current->personality & READ_IMPLIES_EXEC) vma->vm_flags |= VM_EXEC;
  vma->page_prot = vm_get_page_prot(vma->vm_flags);
  int err = insert_vm_struct(mm, vma);
  if (err) {
    up_write(&mm->mmap_sem);
    b->vma = nullptr;
    kmem_cache_free(vm_area_cachep, vma);
    return err;
  }
  mm->stack_vm = mm->total_vm = 1;
  up_write(&mm->mmap_sem);
  // The string top starts one pointer below the area's end, leaving the last word of the stack
  // unused by strings.
  b->p = vma->end - sizeof(void *);
  return 0;
}

int bprm_mm_init(bprm *b) {
  mm_struct *mm = mm_alloc();
  b->mm = mm;
  if (!mm) return -ENOMEM;
  int err = __bprm_mm_init(b);
  // On failure b->mm is null again and the space is dropped, so the error path in
  // do_execveat_common skips its own mmput.
  if (err) {
    b->mm = nullptr;
    mmdrop(mm);
  }
  return err;
}

}  // namespace

// --- Copying strings ----------------------------------------------------------------

// Copies the vector's strings, last first, downward from the string top.
int copy_strings(int argc, const char __user *const __user *argv, bprm *b) {
  page *kmapped_page = nullptr;
  char *kaddr = nullptr;
  unsigned long kpos = 0;
  int ret;

  // Strings go in from the last index to the first, so element 0 ends lowest in memory, at the
  // final b->p.
  while (argc-- > 0) {
    const char __user *str = get_user_arg_ptr(argv, argc);
    ret = -EFAULT;
    if (IS_ERR(str)) goto out;
    {
      // The length includes the terminating NUL. Zero means the string could not be read, and a
      // value above MAX_ARG_STRLEN means there is no NUL within the limit.
      long len = strnlen_user(str, static_cast<long>(MAX_ARG_STRLEN));
      if (!len) goto out;
      ret = -E2BIG;
      if (len > static_cast<long>(MAX_ARG_STRLEN)) goto out;

      // Copied from its end, each piece ending at a page boundary.
      unsigned long pos = b->p;
      str += len;
      // b->p now marks where this string starts, while pos walks down from the old top as pieces
      // are copied.
      b->p -= static_cast<unsigned long>(len);

      while (len > 0) {
        if (fatal_signal_pending(current)) {
          ret = -ERESTARTNOHAND;
          goto out;
        }
        cond_resched();

        // For a 4096-byte page, take pos ending in 0xFF8 with len 5000. The first piece copies
        // 4088 bytes to page offset 0, and pos lands on the boundary. There offset 0 becomes a
        // full page, so the last 912 bytes go at offset 3184 of the page below.
        unsigned long offset = pos % PAGE_SIZE;
        if (offset == 0) offset = PAGE_SIZE;
        unsigned long bytes_to_copy = offset;
        if (bytes_to_copy > static_cast<unsigned long>(len)) bytes_to_copy = static_cast<unsigned long>(len);
        offset -= bytes_to_copy;
        pos -= bytes_to_copy;
        str -= bytes_to_copy;
        len -= static_cast<long>(bytes_to_copy);

        // One page stays mapped across pieces and across strings. It is replaced only when pos
        // falls in another page, and the old page is flushed and released first.
        if (!kmapped_page || kpos != (pos & PAGE_MASK)) {
          page *pg = get_arg_page(b, pos, 1);
          if (!pg) {
            ret = -E2BIG;
            goto out;
          }
          if (kmapped_page) {
            __flush_dcache_page(kmapped_page);
            put_page(kmapped_page);
          }
          kmapped_page = pg;
          kaddr = static_cast<char *>(page_address(kmapped_page));
          kpos = pos & PAGE_MASK;
          flush_arg_page(b, kpos, kmapped_page);
        }
        // The range is checked here because __copy_from_user does no checking of its own. On
        // failure the destination bytes are zeroed before returning -EFAULT.
        if (!access_ok(str, bytes_to_copy)) {
          memset(kaddr + offset, 0, bytes_to_copy);
          ret = -EFAULT;
          goto out;
        }
        if (__copy_from_user(kaddr + offset, str, bytes_to_copy)) {
          ret = -EFAULT;
          goto out;
        }
      }
    }
  }
  ret = 0;
out:
  // Every exit, success or error, flushes and releases the page still mapped.
  if (kmapped_page) {
    __flush_dcache_page(kmapped_page);
    put_page(kmapped_page);
  }
  return ret;
}

// The thread's access limit becomes the kernel one so that the user-copy routines accept kernel
// pointers. The previous limit is restored whatever copy_strings returns.
int copy_strings_kernel(int argc, const char *const *argv, bprm *b) {
  thread_stack_head *ti = current_thread_info();
  const unsigned long old = ti->access_limit;
  ti->access_limit = KERNEL_ACCESS_LIMIT;
  const int r = copy_strings(argc, reinterpret_cast<const char __user *const __user *>(argv), b);
  ti->access_limit = old;
  return r;
}

// Moves b->p past the first argument string, the lowest one, which may span pages, then decrements
// argc. With no arguments nothing changes.
int remove_arg_zero(bprm *b) {
  if (!b->argc) return 0;
  int ret = 0;
  do {
    const unsigned long offset = b->p & ~PAGE_MASK;
    page *pg = get_arg_page(b, b->p, 0);
    if (!pg) return -EFAULT;
    const char *kaddr = static_cast<const char *>(page_address(pg));
    unsigned long o = offset;
    // b->p advances in step with o, so after the loop it points at the NUL or at the first byte of
    // the next page.
    for (; o < PAGE_SIZE && kaddr[o]; o++, b->p++) {
    }
    put_page(pg);
    if (o == PAGE_SIZE) continue;  // the string goes on in the next page
    b->p++;                        // past the NUL
    break;
  } while (true);
  b->argc--;
  return ret;
}

// --- The format registry ----------------------------------------------------------------

void __register_binfmt(binfmt *fmt, int insert) {
  // A null format, or one without load_binary, is refused with a warning. insert puts the format
  // at the head, ahead of every other; otherwise it goes last.
  if (WARN_ON(!fmt)) return;
  if (WARN_ON(!fmt->load_binary)) return;
  write_lock(&binfmt_lock);
  if (insert)
    list_add(&fmt->lh, &formats);
  else
    list_add_tail(&fmt->lh, &formats);
  write_unlock(&binfmt_lock);
}

void unregister_binfmt(binfmt *fmt) {
  write_lock(&binfmt_lock);
  list_del(&fmt->lh);
  write_unlock(&binfmt_lock);
}

// A format whose module cannot be pinned is skipped by both searches.
bool binfmt_module_get(binfmt *fmt) { return try_module_get(fmt->module); }
void binfmt_module_put(binfmt *fmt) { module_put(fmt->module); }

// Moves the module pin from the space's previous format to the new one; null just drops the old
// pin.
void set_binfmt(binfmt *fmt) {
  mm_struct *mm = current->mm;
  if (mm->binfmt) binfmt_module_put(mm->binfmt);
  mm->binfmt = fmt;
  if (fmt) binfmt_module_get(fmt);
}

namespace {

bool printable(unsigned char c) { return c == '\t' || c == '\n' || (c >= 0x20 && c < 0x7F); }

}  // namespace

int search_binary_handler(bprm *b) {
  // Each format is tried in list order until one returns something other than -ENOEXEC. The lock
  // is released around load_binary, and recursion_depth bounds nested calls back into this
  // function.
  if (b->recursion_depth > BINPRM_MAX_RECURSION) return -ELOOP;
  int retval = -ENOENT;
  bool need_retry = true;
retry:
  read_lock(&binfmt_lock);
  for (list_link *l = formats.next; l != &formats; l = l->next) {
    binfmt *fmt = container_of(l, binfmt, lh);
    if (!binfmt_module_get(fmt)) continue;
    read_unlock(&binfmt_lock);
    b->recursion_depth++;
    retval = fmt->load_binary(b);
    read_lock(&binfmt_lock);
    binfmt_module_put(fmt);
    b->recursion_depth--;
    if (retval < 0 && !b->mm) {
      // Past the point of no return: nothing to return to.
      read_unlock(&binfmt_lock);
      force_sigsegv(SIGSEGV, current);
      return retval;
    }
    // A result other than -ENOEXEC ends the search, and so does a loader that cleared b->file.
    // Only -ENOEXEC with the file still set lets the next format try.
    if (retval != -ENOEXEC || !b->file) {
      read_unlock(&binfmt_lock);
      return retval;
    }
  }
  read_unlock(&binfmt_lock);

  // There is one second pass. If the first four header bytes are not all text, a format module
  // named from bytes 2 and 3 taken little-endian is requested; bytes 0x34, 0x12 ask for
  // binfmt-1234. A text-like header or a failed request returns the first pass's result.
  if (need_retry) {
    const unsigned char *h = reinterpret_cast<const unsigned char *>(b->buf);
    if (printable(h[0]) && printable(h[1]) && printable(h[2]) && printable(h[3])) return retval;
    if (__request_module(true, "binfmt-%04x", static_cast<unsigned>(h[2] | (h[3] << 8))) < 0) return retval;
    need_retry = false;
    goto retry;
  }
  return retval;
}

// --- Files ------------------------------------------------------------------------------

namespace {

constexpr int EXEC_OPEN_FLAGS = O_LARGEFILE | 0x20;  // with the opened-for-execution marker

void notify_open(file *f) {
  __fsnotify_parent(&f->f_path, f->f_path.dentry, 0x20);
  fsnotify(file_inode(f), 0x20, &f->f_path, 1, nullptr, 0);
}

file *do_open_execat(int fd, filename *name, int flags) {
  open_flags op = {EXEC_OPEN_FLAGS, 0, MAY_EXEC | MAY_OPEN, static_cast<int>(LOOKUP_OPEN), LOOKUP_FOLLOW};
  // Only AT_SYMLINK_NOFOLLOW and AT_EMPTY_PATH are accepted. The file must be regular and on a
  // mount that allows execution. Writes stay denied while it is held, and callers undo that with
  // allow_write_access before fput, as free_bprm does.
  if ((flags & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH)) != 0) return ERR_PTR<file>(-EINVAL);
  if (flags & AT_SYMLINK_NOFOLLOW) op.lookup_flags &= ~static_cast<int>(LOOKUP_FOLLOW);
  if (flags & AT_EMPTY_PATH) op.lookup_flags |= LOOKUP_EMPTY;

  file *f = do_filp_open(fd, name, &op);
  if (IS_ERR(f)) return f;
  int err = -EACCES;
  if (!S_ISREG(file_inode(f)->i_mode)) goto exit;
  if (path_noexec(&f->f_path)) goto exit;
  err = deny_write_access(f);
  if (err) goto exit;
  // An empty name, meaning the descriptor itself was opened, sends no open notification.
  if (name->name[0] != '\0') notify_open(f);
  return f;
exit:
  fput(f);
  return ERR_PTR<file>(err);
}

}  // namespace

// Opens a kernel-supplied name relative to the current directory, following symlinks. The name is
// released whether or not the open succeeds.
file *open_exec(const char *name) {
  filename *fname = getname_kernel(name);
  file *f = ERR_CAST<file>(fname);
  if (!IS_ERR(fname)) {
    f = do_open_execat(AT_FDCWD, fname, 0);
    putname(fname);
  }
  return f;
}

long read_code(file *f, unsigned long addr, loff_t pos, size_t len) {
  // The instruction cache is flushed over the whole requested range, not just the bytes read, so
  // the code can run. The function returns the byte count or the error.
  ssize_t res = vfs_read(f, reinterpret_cast<char __user *>(addr), len, &pos);
  if (res > 0) flush_icache_range(addr, addr + len);
  return res;
}

// --- Whole-file reads ------------------------------------------------------------------

int kernel_read_file(file *f, void **buf, loff_t *size, loff_t max_size, kernel_read_file_id id) {
  // max_size 0 means no limit, and a negative value is invalid. Writes are denied for the whole
  // read so size and contents stay consistent, and they are allowed again on every exit.
  if (!S_ISREG(file_inode(f)->i_mode) || max_size < 0) return -EINVAL;
  int ret = deny_write_access(f);
  if (ret) return ret;
  loff_t i_size = i_size_read(file_inode(f));
  loff_t pos = 0;
  if (max_size > 0 && i_size > max_size) {
    ret = -EFBIG;
    goto out;
  }
  if (i_size <= 0) {
    ret = -EINVAL;
    goto out;
  }
  // With the preallocated-buffer id, the caller's *buf is used as given and is never freed here;
  // otherwise a buffer of exactly the file size is allocated.
  if (id != READING_FIRMWARE_PREALLOC_BUFFER) *buf = vmalloc(static_cast<unsigned long>(i_size));
  if (!*buf) {
    ret = -ENOMEM;
    goto out;
  }
  // kernel_read advances pos, and a zero read stops early. A short total then gives -EIO, for
  // example when a file shrinks from 1000 to 600 bytes after i_size was read.
  while (pos < i_size) {
    const ssize_t bytes = kernel_read(f, static_cast<char *>(*buf) + pos, static_cast<size_t>(i_size - pos), &pos);
    if (bytes < 0) {
      ret = static_cast<int>(bytes);
      goto out_free;
    }
    if (bytes == 0) break;
  }
  if (pos != i_size) {
    ret = -EIO;
    goto out_free;
  }
  *size = pos;
// *size is written only when the whole file was read.
out_free:
  if (ret < 0 && id != READING_FIRMWARE_PREALLOC_BUFFER) {
    vfree(*buf);
    *buf = nullptr;
  }
out:
  allow_write_access(f);
  return ret;
}

int kernel_read_file_from_path(const char *path, void **buf, loff_t *size, loff_t max_size,
                               kernel_read_file_id id) {
  // A null or empty path is invalid. The file is opened read-only and closed after the read,
  // whatever its result.
  if (!path || !*path) return -EINVAL;
  file *f = filp_open(path, O_RDONLY, 0);
  if (IS_ERR(f)) return static_cast<int>(PTR_ERR(f));
  const int ret = kernel_read_file(f, buf, size, max_size, id);
  fput(f);
  return ret;
}

int kernel_read_file_from_fd(int fd, void **buf, loff_t *size, loff_t max_size, kernel_read_file_id id) {
  ::varnu::fd r = fdget(static_cast<unsigned>(fd));
  if (!r.file) return -EBADF;
  const int ret = kernel_read_file(r.file, buf, size, max_size, id);
  fdput(r);
  return ret;
}

// --- The command name and the dumpable mode --------------------------------------------

char *get_task_comm(char *buf, task_struct *tsk) {
  task_lock(tsk);
  // buf must be at least as large as comm; the whole buffer is copied under the task lock.
  strncpy(buf, tsk->comm, sizeof(tsk->comm));
  task_unlock(tsk);
  return buf;
}

void __set_task_comm(task_struct *tsk, const char *buf, bool) {
  task_lock(tsk);
  // strlcpy truncates to fit and terminates the result; the bool argument is ignored.
  strlcpy(tsk->comm, buf, sizeof(tsk->comm));
  task_unlock(tsk);
}

// --- The point of no return ------------------------------------------------------------

namespace {

// The other threads die; a non-leader takes the leader's place.
int de_thread(task_struct *tsk) {
  signal_state *sig = tsk->signal;
  sighand_table *oldsighand = tsk->sighand;
  spinlock *lock = &oldsighand->siglock;

  // A lone thread skips straight to the timer and handler-table work.
  if (thread_group_empty(tsk)) goto no_thread_group;

  spin_lock_irq(lock);
  if (signal_group_exit(sig)) {
    // Another group exit or exec is under way.
    spin_unlock_irq(lock);
    return -EAGAIN;
  }
  // Setting group_exit_task makes signal_group_exit true for others, which blocks a concurrent
  // exec or group exit. notify_count is the number of threads still to go. A non-leader leaves the
  // leader out of that count, because the leader is waited for separately below.
  sig->group_exit_task = tsk;
  sig->notify_count = zap_other_threads(tsk);
  if (!thread_group_leader(tsk)) sig->notify_count--;

  // The task sleeps killably until the count reaches zero, re-checking under the lock after each
  // wake. A fatal signal abandons the exec.
  while (sig->notify_count) {
    __set_current_state(TASK_KILLABLE);
    spin_unlock_irq(lock);
    schedule();
    if (fatal_signal_pending(tsk)) goto killed;
    spin_lock_irq(lock);
  }
  spin_unlock_irq(lock);

  if (!thread_group_leader(tsk)) {
    task_struct *leader = tsk->group_leader;
    for (;;) {
      // PLACEHOLDER (control groups): the thread-group change lock is
      // taken for reading around the swap once control groups exist.
      write_lock_irq(&tasklist_lock);
      // The leader's exit wakes this task when it becomes a zombie.
      sig->notify_count = -1;
      if (leader->exit_state) break;
      __set_current_state(TASK_KILLABLE);
      write_unlock_irq(&tasklist_lock);
      schedule();
      if (fatal_signal_pending(tsk)) goto killed;
    }

    // The task takes over the leader's start times, pid, process group, session, task-list place
    // and place among its parent's children, so the group looks unchanged from outside.
    tsk->start_time = leader->start_time;
    tsk->real_start_time = leader->real_start_time;
    tsk->pid = leader->pid;
    change_pid(tsk, PIDTYPE_PID, task_pid(leader));
    transfer_pid(leader, tsk, PIDTYPE_PGID);
    transfer_pid(leader, tsk, PIDTYPE_SID);
    list_replace_rcu(&leader->tasks, &tsk->tasks);
    list_replace_init(&leader->sibling, &tsk->sibling);
    tsk->group_leader = tsk;
    leader->group_leader = tsk;
    // The old leader gets exit signal -1, so its parent is not signalled for it; the new leader
    // reports with SIGCHLD.
    tsk->exit_signal = SIGCHLD;
    leader->exit_signal = -1;
    BUG_ON(leader->exit_state != EXIT_ZOMBIE);
    // The leader is marked dead so that release_task, called once the lock is dropped, reaps it.
    leader->exit_state = EXIT_DEAD;
    // A traced leader was a zombie its tracer could wait for.
    if (unlikely(leader->ptrace)) __wake_up_parent(leader, leader->parent);
    write_unlock_irq(&tasklist_lock);
    release_task(leader);
  }

  sig->group_exit_task = nullptr;
  sig->notify_count = 0;

no_thread_group:
  tsk->exit_signal = SIGCHLD;
  exit_itimers(sig);
  flush_itimer_signals();

  if (atomic_read(&oldsighand->count) != 1) {
    // The handler table is shared with another process: take a copy.
    sighand_table *newsighand =
        static_cast<sighand_table *>(kmem_cache_alloc(sighand_cachep, GFP_KERNEL));
    if (!newsighand) return -ENOMEM;
    atomic_set(&newsighand->count, 1);
    // The copy has its own count of one and the same actions. The pointer is switched under both
    // locks, and the old table loses this task's reference.
    memcpy(newsighand->action, oldsighand->action, sizeof(newsighand->action));
    write_lock_irq(&tasklist_lock);
    spin_lock(&oldsighand->siglock);
    rcu_assign_pointer(tsk->sighand, newsighand);
    spin_unlock(&oldsighand->siglock);
    write_unlock_irq(&tasklist_lock);
    __cleanup_sighand(oldsighand);
  }
  return 0;

killed:
  // Clearing group_exit_task and the count lets a later exec or group exit start.
  read_lock(&tasklist_lock);
  sig->group_exit_task = nullptr;
  sig->notify_count = 0;
  read_unlock(&tasklist_lock);
  return -EAGAIN;
}

// Raises maxrss to the old space's peak, counting its current size. For example, hiwater 100, rss
// 120 and maxrss 90 give maxrss 120.
void setmax_mm_hiwater_rss(unsigned long *maxrss, mm_struct *mm) {
  unsigned long hiwater = mm->hiwater_rss;
  const unsigned long rss = get_mm_rss(mm);
  if (hiwater < rss) hiwater = rss;
  if (*maxrss < hiwater) *maxrss = hiwater;
}

int exec_mmap(mm_struct *mm) {
  task_struct *tsk = current;
  mm_struct *old_mm = current->mm;
  mm_release(tsk, old_mm);
  if (old_mm) {
    // A core dump of the old space is in progress: it needs the threads
    // this execution is about to kill, so give up.
    down_read(&old_mm->mmap_sem);
    if (unlikely(old_mm->core_state)) {
      up_read(&old_mm->mmap_sem);
      return -EINTR;
    }
  }
  task_lock(tsk);
  // The switch and the reset of the per-task area cache happen under the task lock, so no lookup
  // can hit areas of the old space.
  mm_struct *active_mm = tsk->mm_in_use;
  tsk->mm = mm;
  tsk->mm_in_use = mm;
  activate_mm(active_mm, mm);
  mm->area_cache_seq = 0;
  tsk->vmacache_seqnum = 0;
  memset(tsk->vmacache, 0, sizeof(tsk->vmacache));
  task_unlock(tsk);
  if (old_mm) {
    up_read(&old_mm->mmap_sem);
    // A task with an old space was running on it, so active_mm must equal it. Its reference goes
    // with mmput once the peak size is recorded.
    BUG_ON(active_mm != old_mm);
    setmax_mm_hiwater_rss(&tsk->signal->maxrss, old_mm);
    mm_update_next_owner(old_mm);
    mmput(old_mm);
    return 0;
  }
  // A kernel thread that has never borrowed an address space (process 1
  // before its first program) has none to give back.
  if (active_mm) mmdrop(active_mm);
  return 0;
}

}  // namespace

// Once this returns 0 the old program is gone: later errors cannot return to it, which
// search_binary_handler recognises by b->mm being null.
int flush_old_exec(bprm *b) {
  // The other threads go first: they use the old address space.
  int retval = de_thread(current);
  if (retval) return retval;

  set_mm_exe_file(b->mm, b->file);
  // The stack pages were charged to the current, old space, which is about to be dropped, so the
  // charge is removed first.
  acct_arg_size(b, 0);
  retval = exec_mmap(b->mm);
  if (retval) return retval;
  b->mm = nullptr;  // the point of no return

  // User copies stop accepting kernel addresses from here on. Close-on-exec descriptors are closed
  // last.
  current_thread_info()->access_limit = USER_ACCESS_LIMIT;
  current->flags &= ~EXEC_CLEARED_PF;
  current->personality &= ~b->per_clear;
  do_close_on_exec(current->files);
  return 0;
}

void would_dump(bprm *b, file *f) {
  // An unreadable executable marks the execution non-dumpable, and setup_new_exec then applies
  // suid_dumpable.
  if (inode_permission(file_inode(f), MAY_READ) < 0) {
    b->interp_flags |= BINPRM_FLAGS_ENFORCE_NONDUMP;
    // Only the initial user namespace exists: it is already the new
    // address space's.
  }
}

void setup_new_exec(bprm *b) {
  arch_pick_mmap_layout(current->mm);

  current->sas_ss_sp = current->sas_ss_size = 0;

  // The process stays dumpable by its user only when effective and real ids match; otherwise the
  // system-wide mode applies.
  if (uid_eq(current_euid(), current_uid()) && gid_eq(current_egid(), current_gid()))
    set_dumpable(current->mm, SUID_DUMP_USER);
  else
    set_dumpable(current->mm, suid_dumpable);

  // The command name: the last component of the file name.
  const char *name = b->filename;
  for (const char *s = name; *s; s++)
    if (*s == '/') name = s + 1;
  // For example, /usr/bin/ls gives ls, and a name ending in '/' gives an empty command name.
  __set_task_comm(current, name, true);

  current->mm->task_size = EXEC_TASK_SIZE;

  // A change of identity in the new credentials clears the parent-death signal; otherwise an
  // unreadable file still lowers the dumpable mode.
  if (!uid_eq(b->cred->uid, current_euid()) || !gid_eq(b->cred->gid, current_egid())) {
    current->pdeath_signal = 0;
  } else if (b->interp_flags & BINPRM_FLAGS_ENFORCE_NONDUMP) {
    set_dumpable(current->mm, suid_dumpable);
  }

  // self_exec_id changes with every execution. Caught signals return to their defaults, since
  // their handlers lay in the old program.
  current->self_exec_id++;
  flush_signal_handlers(current, 0);
}

void install_exec_creds(bprm *b) {
  // b->cred is cleared so that free_bprm neither aborts the committed credentials nor unlocks
  // cred_guard_mutex a second time.
  commit_creds(b->cred);
  b->cred = nullptr;
  mutex_unlock(&current->signal->cred_guard_mutex);
}

int bprm_change_interp(const char *interp, bprm *b) {
  // interp is freed only when it is its own copy, never while it aliases filename.
  if (b->interp != b->filename) kfree(b->interp);
  b->interp = kstrdup(interp, GFP_KERNEL);
  if (!b->interp) return -ENOMEM;
  return 0;
}

// --- The final stack ------------------------------------------------------------------

namespace {

// Moves the stack area down by shift bytes with its pages.
int shift_arg_pages(vm_area_struct *vma, unsigned long shift) {
  mm_struct *mm = vma->owner_mm;
  const unsigned long old_start = vma->start;
  const unsigned long old_end = vma->end;
  const unsigned long length = old_end - old_start;
  const unsigned long new_start = old_start - shift;
  const unsigned long new_end = old_end - shift;

  BUG_ON(new_start > new_end);
  // The area must be the first one ending above new_start, so no other area lies in the range the
  // stack moves into.
  if (vma != find_vma(mm, new_start)) return -EFAULT;
  // The area is first widened to cover both the old and new ranges, so the page tables move within
  // one area.
  if (__vma_adjust(vma, new_start, old_end, vma->file_pgoff, nullptr, nullptr)) return -ENOMEM;
  if (length != move_page_tables(vma, old_start, vma, new_start, length, false)) return -ENOMEM;

  lru_add_drain();
  tlb_gather tlb;
  tlb_gather_mmu(&tlb, mm, old_start, old_end);
  vm_area_struct *next = vma->next;
  // Only the part not covered by the new range is freed. Moving [0x7000,0x9000) down by 0x1000
  // frees [0x8000,0x9000); with no overlap the whole old range goes.
  if (new_end > old_start) {
    // Overlapping: the freed part begins at the new end.
    free_pgd_range(&tlb, new_end, old_end, new_end, next ? next->start : 0);
  } else {
    free_pgd_range(&tlb, old_start, old_end, new_end, next ? next->start : 0);
  }
  tlb_finish_mmu(&tlb, old_start, old_end);

  // Finally the area is shrunk to the new range.
  __vma_adjust(vma, new_start, new_end, vma->file_pgoff, nullptr, nullptr);
  return 0;
}

}  // namespace

int setup_arg_pages(bprm *b, unsigned long stack_top, int executable_stack) {
  mm_struct *mm = current->mm;
  vm_area_struct *vma = b->vma;
  vm_area_struct *prev = nullptr;
  int ret;

  stack_top = arch_align_stack(stack_top);
  stack_top = PAGE_ALIGN(stack_top);
  if (unlikely(stack_top < mmap_min_addr) || unlikely(vma->end - vma->start >= stack_top - mmap_min_addr))
    return -ENOMEM;

  // Everything placed against the temporary top moves by the same shift: the string top, the
  // argument start, the loader address if set, and exec, where the file name starts.
  const unsigned long stack_shift = vma->end - stack_top;
  b->p -= stack_shift;
  mm->arg_start = b->p;
  if (b->loader) b->loader -= stack_shift;
  b->exec -= stack_shift;

  if (down_write_killable(&mm->mmap_sem)) return -EINTR;

  unsigned long vm_flags = VM_STACK_FLAGS;
  if (current->personality & READ_IMPLIES_EXEC) vm_flags |= VM_EXEC;
  if (unlikely(executable_stack == EXSTACK_ENABLE_X))
    vm_flags |= VM_EXEC;
  else if (executable_stack == EXSTACK_DISABLE_X)
    vm_flags &= ~VM_EXEC;
  vm_flags |= mm->def_flags;
  // The incomplete-setup flags stay on through the move and are cleared once the area is final.
  vm_flags |= VM_STACK_INCOMPLETE_SETUP;

  ret = mprotect_fixup(vma, &prev, vma->start, vma->end, vm_flags);
  if (ret) goto out_unlock;
  // mprotect_fixup covers the whole area, so it must neither split nor merge it.
  BUG_ON(prev != vma);

  if (stack_shift) {
    ret = shift_arg_pages(vma, stack_shift);
    if (ret) goto out_unlock;
  }

  vma->vm_flags &= ~VM_STACK_INCOMPLETE_SETUP;
  {
    const unsigned long stack_expand = STACK_EXPAND_DEFAULT;
    const unsigned long stack_size = vma->end - vma->start;
    const unsigned long rlim_stack = task_rlimit(current, RLIMIT_STACK) & PAGE_MASK;
    unsigned long stack_base;
    // With an 8 MiB limit and a 12 KiB stack, the area grows 128 KiB below its start. When the
    // stack plus 128 KiB exceeds the limit, the base becomes the end minus the limit. Any failure
    // to expand is reported as -EFAULT.
    if (stack_size + stack_expand > rlim_stack)
      stack_base = vma->end - rlim_stack;
    else
      stack_base = vma->start - stack_expand;
    current->mm->start_stack = b->p;
    ret = expand_stack(vma, stack_base);
    if (ret) ret = -EFAULT;
  }

out_unlock:
  up_write(&mm->mmap_sem);
  return ret;
}

// --- Identity and header -------------------------------------------------------------

namespace {

void bprm_fill_uid(bprm *b) {
  // The ids start as the current effective ones. Set-id bits apply only on a mount that allows
  // them and without no-new-privileges.
  b->cred->euid = current_euid();
  b->cred->egid = current_egid();

  if (!mnt_may_suid(b->file->f_path.mnt)) return;
  if (current->atomic_flags & 1) return;  // no new privileges

  inode *ino = file_inode(b->file);
  unsigned mode = READ_ONCE(ino->i_mode);
  // The unlocked read is only a quick reject; the locked reads give a consistent mode, owner and
  // group.
  if (!(mode & (S_ISUID | S_ISGID))) return;

  // The mode, owner and group of one moment.
  inode_lock(ino);
  mode = ino->i_mode;
  const kuid_t uid = ino->i_uid;
  const kgid_t gid = ino->i_gid;
  inode_unlock(ino);

  // An owner or group that is not a valid id cancels both set-id changes.
  if (!uid_valid(uid) || !gid_valid(gid)) return;
  if (mode & S_ISUID) {
    b->per_clear |= PER_CLEAR_ON_SETID;
    b->cred->euid = uid;
  }
  // Set-group-id needs group execute as well; S_ISGID without S_IXGRP changes nothing.
  if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) {
    b->per_clear |= PER_CLEAR_ON_SETID;
    b->cred->egid = gid;
  }
}

}  // namespace

// Fills in the new ids and lets the capability rules adjust them. It then reads the header into a
// buffer zeroed first, so a short file leaves zeros, and returns the bytes read or an error.
int prepare_binprm(bprm *b) {
  bprm_fill_uid(b);
  const int retval = cap_bprm_set_creds(b);
  if (retval) return retval;
  b->cred_prepared = 1;
  memset(b->buf, 0, BINPRM_BUF_SIZE);
  loff_t pos = 0;
  return static_cast<int>(kernel_read(b->file, b->buf, BINPRM_BUF_SIZE, &pos));
}

// --- The common execution ----------------------------------------------------------

namespace {

int prepare_bprm_creds(bprm *b) {
  // cred_guard_mutex is held from here until install_exec_creds or free_bprm. An interrupted wait
  // makes the call restart.
  if (mutex_lock_interruptible(&current->signal->cred_guard_mutex)) return -ERESTARTNOINTR;
  b->cred = prepare_exec_creds();
  if (likely(b->cred)) return 0;
  mutex_unlock(&current->signal->cred_guard_mutex);
  return -ENOMEM;
}

void free_bprm(bprm *b) {
  // A credential still set means install_exec_creds never ran, so the mutex is still held and is
  // released here.
  if (b->cred) {
    mutex_unlock(&current->signal->cred_guard_mutex);
    abort_creds(b->cred);
  }
  if (b->file) {
    allow_write_access(b->file);
    fput(b->file);
  }
  if (b->interp != b->filename) kfree(b->interp);
  kfree(b);
}

// Why a change of privileges would be unsafe.
void check_unsafe_exec(bprm *b) {
  task_struct *p = current;
  if (p->ptrace) {
    if (ptracer_capable(p, current_user_ns()))
      b->unsafe |= LSM_UNSAFE_PTRACE_CAP;
    else
      b->unsafe |= LSM_UNSAFE_PTRACE;
  }
  if (p->atomic_flags & 1) b->unsafe |= LSM_UNSAFE_NO_NEW_PRIVS;

  // The file-system context shared with a task outside the group makes
  // a set-id program run with a root or directory someone else controls.
  int n_fs = 1;
  spin_lock(&p->fs->lock);
  rcu_read_lock();
  // Suppose the fs context has 3 users and 2 are threads of this group: one lies outside, giving
  // LSM_UNSAFE_SHARE. Otherwise in_exec is set, and do_execveat_common clears it on every later
  // path.
  for (task_struct *t = next_thread(p); t != p; t = next_thread(t))
    if (t->fs == p->fs) n_fs++;
  rcu_read_unlock();
  if (p->fs->users > n_fs)
    b->unsafe |= LSM_UNSAFE_SHARE;
  else
    p->fs->in_exec = 1;
  spin_unlock(&p->fs->lock);
}

int exec_binprm(bprm *b) {
  rcu_read_lock();
  // The pid as the parent sees it is taken before the search, because de_thread may give this task
  // the leader's pid.
  const int old_pid = task_pid_nr_ns(current, task_active_pid_ns(current->parent));
  rcu_read_unlock();

  const int ret = search_binary_handler(b);
  if (ret >= 0) {
    // A tracer asking for exec events gets PTRACE_EVENT_EXEC with the old pid. A plain attach that
    // is not seized gets SIGTRAP instead.
    if (current->ptrace & PT_TRACE_EXEC) {
      current->ptrace_message = static_cast<unsigned long>(old_pid);
      ptrace_notify((PTRACE_EVENT_EXEC << 8) | SIGTRAP);
    } else if ((current->ptrace & (PT_PTRACED | PT_SEIZED)) == PT_PTRACED) {
      send_sig(SIGTRAP, current, 0);
    }
  }
  return ret;
}

int do_execveat_common(int fd, filename *name, const char __user *const __user *argv,
                       const char __user *const __user *envp, int flags) {
  char *pathbuf = nullptr;
  bprm *b;
  file *f;
  files_struct *displaced;
  int retval;

  if (IS_ERR(name)) return static_cast<int>(PTR_ERR(name));

  // A process-count limit exceeded at a set-uid: the execution is where it
  // is noticed (the set-uid call itself cannot fail for it).
  if ((current->flags & PF_NPROC_EXCEEDED) &&
      atomic_read(&current_user()->processes) > static_cast<int>(task_rlimit(current, RLIMIT_NPROC))) {
    retval = -EAGAIN;
    goto out_ret;
  }
  current->flags &= ~PF_NPROC_EXCEEDED;

  // The descriptor table is unshared, so closing close-on-exec descriptors affects no other
  // sharer. displaced is the old table: released on success, put back on failure.
  retval = unshare_files(&displaced);
  if (retval) goto out_ret;

  retval = -ENOMEM;
  b = static_cast<bprm *>(kzalloc(sizeof(*b), GFP_KERNEL));
  if (!b) goto out_files;

  retval = prepare_bprm_creds(b);
  if (retval) goto out_free;

  check_unsafe_exec(b);
  current->in_execve = 1;

  f = do_open_execat(fd, name, flags);
  retval = static_cast<int>(PTR_ERR(f));
  if (IS_ERR(f)) goto out_unmark;

  sched_exec();

  b->file = f;
  // Absolute names and names relative to the current directory are kept as given. Otherwise a
  // /dev/fd path is built: fd 3 with name prog gives /dev/fd/3/prog, and an empty name gives
  // /dev/fd/3.
  if (fd == AT_FDCWD || name->name[0] == '/') {
    b->filename = name->name;
  } else {
    if (name->name[0] == '\0')
      pathbuf = kasprintf(GFP_TEMPORARY, "/dev/fd/%d", fd);
    else
      pathbuf = kasprintf(GFP_TEMPORARY, "/dev/fd/%d/%s", fd, name->name);
    if (!pathbuf) {
      retval = -ENOMEM;
      goto out_unmark;
    }
    // The interpreter of a script named through a close-on-exec
    // descriptor could not open it: the descriptor is gone by then.
    if (get_close_on_exec(static_cast<unsigned>(fd))) b->interp_flags |= BINPRM_FLAGS_PATH_INACCESSIBLE;
    b->filename = pathbuf;
  }
  b->interp = b->filename;

  retval = bprm_mm_init(b);
  if (retval) goto out_unmark;

  b->argc = count(argv, MAX_ARG_STRINGS);
  if ((retval = b->argc) < 0) goto out;
  b->envc = count(envp, MAX_ARG_STRINGS);
  if ((retval = b->envc) < 0) goto out;

  retval = prepare_binprm(b);
  if (retval < 0) goto out;

  // The file name goes highest, then the environment, then the arguments; b->exec records where
  // the name starts.
  retval = copy_strings_kernel(1, &b->filename, b);
  if (retval < 0) goto out;
  b->exec = b->p;
  retval = copy_strings(b->envc, envp, b);
  if (retval < 0) goto out;
  retval = copy_strings(b->argc, argv, b);
  if (retval < 0) goto out;

  would_dump(b, b->file);

  retval = exec_binprm(b);
  if (retval < 0) goto out;

  // Success.
  current->fs->in_exec = 0;
  current->in_execve = 0;
  free_bprm(b);
  kfree(pathbuf);
  putname(name);
  if (displaced) put_files_struct(displaced);
  return retval;

out:
  // The new space is freed here only if the error came before the point of no return; after it
  // b->mm is null.
  if (b->mm) {
    acct_arg_size(b, 0);
    mmput(b->mm);
  }
out_unmark:
  current->fs->in_exec = 0;
  current->in_execve = 0;
out_free:
  free_bprm(b);
  kfree(pathbuf);
out_files:
  // The original descriptor table replaces the unshared copy.
  if (displaced) reset_files_struct(displaced);
out_ret:
  putname(name);
  return retval;
}

}  // namespace

int do_execve(filename *fname, const char __user *const __user *argv, const char __user *const __user *envp) {
  return do_execveat_common(AT_FDCWD, fname, argv, envp, 0);
}

int do_execveat(int fd, filename *fname, const char __user *const __user *argv,
                const char __user *const __user *envp, int flags) {
  return do_execveat_common(fd, fname, argv, envp, flags);
}

extern "C" long sys_execve(const char __user *name, const char __user *const __user *argv,
                           const char __user *const __user *envp) {
  return do_execve(getname(name), argv, envp);
}

extern "C" long sys_execveat(int fd, const char __user *name, const char __user *const __user *argv,
                             const char __user *const __user *envp, int flags) {
  // AT_EMPTY_PATH lets an empty name through getname_flags, and do_open_execat then opens the
  // descriptor itself.
  const unsigned lookup_flags = (flags & AT_EMPTY_PATH) ? LOOKUP_EMPTY : 0;
  return do_execveat(fd, getname_flags(name, lookup_flags, nullptr), argv, envp, flags);
}

// --- uselib ---------------------------------------------------------------------------

extern "C" long SyS_uselib(const char __user *library) {
  filename *tmp = getname(library);
  if (IS_ERR(tmp)) return PTR_ERR(tmp);
  // The library is opened for reading and execution. A non-regular file gives -EINVAL here, where
  // execution gives -EACCES, and write access is not denied. It is then offered to each format
  // with load_shlib until one returns something other than -ENOEXEC.
  open_flags op = {O_LARGEFILE | 0x20, 0, MAY_READ | MAY_EXEC | MAY_OPEN, static_cast<int>(LOOKUP_OPEN),
                   LOOKUP_FOLLOW};
  file *f = do_filp_open(AT_FDCWD, tmp, &op);
  putname(tmp);
  long error = PTR_ERR(f);
  if (IS_ERR(f)) return error;

  error = -EINVAL;
  if (!S_ISREG(file_inode(f)->i_mode)) goto exit;
  error = -EACCES;
  if (path_noexec(&f->f_path)) goto exit;
  notify_open(f);

  error = -ENOEXEC;
  read_lock(&binfmt_lock);
  for (list_link *l = formats.next; l != &formats; l = l->next) {
    binfmt *fmt = container_of(l, binfmt, lh);
    if (!fmt->load_shlib) continue;
    if (!binfmt_module_get(fmt)) continue;
    read_unlock(&binfmt_lock);
    error = fmt->load_shlib(f);
    read_lock(&binfmt_lock);
    binfmt_module_put(fmt);
    if (error != -ENOEXEC) break;
  }
  read_unlock(&binfmt_lock);
exit:
  fput(f);
  return error;
}

}  // namespace varnu
