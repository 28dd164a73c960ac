// Descriptor tables: lowest-free allocation with a full-word bitmap, growth
// with the table lock dropped, lock-free lookups under RCU, closing,
// duplication, close-on-exec, and the copy and release of whole tables.
#include <varnu/fdtable.h>

#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/gfp.h>
#include <varnu/kernel.h>
#include <varnu/mutex.h>
#include <varnu/printk.h>
#include <varnu/resource.h>
#include <varnu/sched.h>
#include <varnu/sched/signal.h>
#include <varnu/sched/task.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/vmalloc.h>

namespace varnu {

// Upper bound on table size for alloc_fdtable and expand_files. They read it with READ_ONCE
// because it can change while a table is growing.
int sysctl_nr_open = 1024 * 1024;
// Cache for files_struct objects: dup_fd allocates from it and put_files_struct frees back to it.
kmem_cache *files_cachep;

// The first table, using its own embedded fdtab and *_init bitmaps sized for NR_OPEN_DEFAULT
// slots, with count 1.
files_struct init_files = {
    .count = ATOMIC_INIT(1),
    .resize_in_progress = false,
    .resize_wait = __WAITQUEUE_HEAD_INITIALIZER(init_files.resize_wait),
    .fdt = &init_files.fdtab,
    .fdtab =
        {
            .max_fds = NR_OPEN_DEFAULT,
            .fd = &init_files.fd_array[0],
            .close_on_exec = init_files.close_on_exec_init,
            .open_fds = init_files.open_fds_init,
            .full_fds_bits = init_files.full_fds_bits_init,
            .rcu = {},
        },
    .table_lock = __SPIN_LOCK_UNLOCKED,
    .next_fd = 0,
    .close_on_exec_init = {0},
    .open_fds_init = {0},
    .full_fds_bits_init = {0},
    .fd_array = {},
};

namespace {

constexpr unsigned SLOTS_PER_KIB = 1024 / sizeof(file *);  // 256
// Tables up to 32 KiB try kmalloc first; larger ones go straight to vmalloc.
constexpr size_t FDMEM_KMALLOC_MAX = 32 * 1024;

// Bytes of a full-word bitmap covering nr descriptors (whole words).
constexpr size_t bitbit_size(unsigned nr) {
  // One bit per open_fds word, rounded up to whole words. With 64-bit longs, nr 1024 gives 16
  // bits, which is 1 word or 8 bytes; nr 8192 gives 128 bits, which is 2 words or 16 bytes.
  return ((nr / BITS_PER_LONG + BITS_PER_LONG - 1) / BITS_PER_LONG) * sizeof(unsigned long);
}

// Smallest power of two that is at least n; 0 and 1 both give 1, and 5 gives 8.
unsigned roundup_pow2(unsigned n) {
  unsigned p = 1;
  while (p < n) p <<= 1;
  return p;
}

// The current task's RLIMIT_NOFILE, used as the exclusive upper bound on descriptor numbers for
// allocation and dup.
unsigned nofile_limit() { return task_rlimit(current, RLIMIT_NOFILE); }

void *alloc_fdmem(size_t size) {
  // Large tables need no large physically contiguous block.
  if (size <= FDMEM_KMALLOC_MAX) {
    // __GFP_NORETRY and __GFP_NOWARN make kmalloc give up quickly and quietly, so vmalloc can be
    // tried next.
    void *p = kmalloc(size, GFP_KERNEL_ACCOUNT | __GFP_NOWARN | __GFP_NORETRY);
    if (p) return p;
  }
  return vmalloc(size);
}

// open_fds points to the start of the one bitmap block, so freeing it frees close_on_exec and
// full_fds_bits too. This is only for tables from alloc_fdtable, never the embedded fdtab.
void __free_fdtable(fdtable *fdt) {
  kvfree(fdt->fd);
  kvfree(fdt->open_fds);
  kfree(fdt);
}

void free_fdtable_rcu(rcu_callback *rcu) { __free_fdtable(container_of(rcu, fdtable, rcu)); }

// Returns a table with more than nr slots unless nr_open caps it. With 8-byte pointers
// SLOTS_PER_KIB is 128, so nr 300 gives 300/128 = 2, roundup_pow2(3) = 4, and 512 slots.
fdtable *alloc_fdtable(unsigned nr) {
  // Whole KiB of pointers, a power of two of them, bounded by "nr_open".
  nr /= SLOTS_PER_KIB;
  nr = roundup_pow2(nr + 1) * SLOTS_PER_KIB;
  const unsigned nr_open = static_cast<unsigned>(READ_ONCE(sysctl_nr_open));
  // The cap is nr_open rounded up to a whole word of bits, so nr_open 1000 with 64-bit longs gives
  // 1024. Callers see max_fds <= nr and report -EMFILE.
  if (unlikely(nr > nr_open)) nr = ((nr_open - 1) | (BITS_PER_LONG - 1)) + 1;

  auto *fdt = static_cast<fdtable *>(kmalloc(sizeof(fdtable), GFP_KERNEL_ACCOUNT));
  if (!fdt) return nullptr;
  fdt->max_fds = nr;
  // Each failure frees whatever was already allocated before returning null.
  void *data = alloc_fdmem(nr * sizeof(file *));
  if (!data) {
    kfree(fdt);
    return nullptr;
  }
  fdt->fd = static_cast<file **>(data);
  // One block holds open_fds and close_on_exec, nr/8 bytes each, followed by full_fds_bits, and is
  // at least 64 bytes.
  data = alloc_fdmem(max<size_t>(2 * nr / 8 + bitbit_size(nr), 64));
  if (!data) {
    kvfree(fdt->fd);
    kfree(fdt);
    return nullptr;
  }
  auto *bits = static_cast<char *>(data);
  fdt->open_fds = reinterpret_cast<unsigned long *>(bits);
  bits += nr / 8;
  fdt->close_on_exec = reinterpret_cast<unsigned long *>(bits);
  bits += nr / 8;
  fdt->full_fds_bits = reinterpret_cast<unsigned long *>(bits);
  return fdt;
}

// Copies the bitmaps of the first count descriptors and clears the rest.
void copy_fd_bitmaps(fdtable *nfdt, fdtable *ofdt, unsigned count) {
  // count/8 drops any partial byte, so count is expected to be whole words, as count_open_files
  // and max_fds provide.
  size_t cpy = count / 8;
  size_t set = (nfdt->max_fds - count) / 8;
  memcpy(nfdt->open_fds, ofdt->open_fds, cpy);
  memset(reinterpret_cast<char *>(nfdt->open_fds) + cpy, 0, set);
  memcpy(nfdt->close_on_exec, ofdt->close_on_exec, cpy);
  memset(reinterpret_cast<char *>(nfdt->close_on_exec) + cpy, 0, set);
  cpy = bitbit_size(count);
  set = bitbit_size(nfdt->max_fds) - cpy;
  memcpy(nfdt->full_fds_bits, ofdt->full_fds_bits, cpy);
  memset(reinterpret_cast<char *>(nfdt->full_fds_bits) + cpy, 0, set);
}

// Copies every slot and bitmap of the old table and zeroes the new tail. No file references are
// taken, because the new table replaces the old one.
void copy_fdtable(fdtable *nfdt, fdtable *ofdt) {
  BUG_ON(nfdt->max_fds < ofdt->max_fds);
  const size_t cpy = ofdt->max_fds * sizeof(file *);
  const size_t set = (nfdt->max_fds - ofdt->max_fds) * sizeof(file *);
  memcpy(nfdt->fd, ofdt->fd, cpy);
  memset(reinterpret_cast<char *>(nfdt->fd) + cpy, 0, set);
  copy_fd_bitmaps(nfdt, ofdt, ofdt->max_fds);
}

// Called with table_lock held, which it drops and retakes: 1 when the
// table grew, -ENOMEM or -EMFILE.
int expand_fdtable(files_struct *files, unsigned nr) {
  // Allocation can sleep, so the spinlock is dropped. Meanwhile resize_in_progress, set by
  // expand_files, holds off other growers and __fd_install.
  spin_unlock(&files->table_lock);
  fdtable *new_fdt = alloc_fdtable(nr);
  // Every installer on another processor has finished or sees the flag.
  if (atomic_read(&files->count) > 1) synchronize_sched();
  spin_lock(&files->table_lock);
  if (!new_fdt) return -ENOMEM;
  if (unlikely(new_fdt->max_fds <= nr)) {
    // The limit shrank meanwhile.
    __free_fdtable(new_fdt);
    return -EMFILE;
  }
  fdtable *cur_fdt = files_fdtable(files);
  BUG_ON(nr < cur_fdt->max_fds);
  copy_fdtable(new_fdt, cur_fdt);
  // RCU readers see either the old table or the new one, and each is complete.
  rcu_assign_pointer(files->fdt, new_fdt);
  // The embedded fdtab is part of files_struct and is never freed; any other old table is freed
  // after a grace period.
  if (cur_fdt != &files->fdtab) call_rcu(&cur_fdt->rcu, free_fdtable_rcu);
  // Orders the table publication before expand_files clears resize_in_progress.
  smp_wmb();
  return 1;
}

__always_inline void __set_close_on_exec(unsigned fd, fdtable *fdt) { __set_bit(fd, fdt->close_on_exec); }
__always_inline void __clear_close_on_exec(unsigned fd, fdtable *fdt) {
  // Testing first avoids writing the word when the bit is already clear.
  if (test_bit(fd, fdt->close_on_exec)) __clear_bit(fd, fdt->close_on_exec);
}

// Also marks the word full once all its bits are set: opening fd 63 when fds 0 to 62 are open
// marks word 0 full.
void __set_open_fd(unsigned fd, fdtable *fdt) {
  __set_bit(fd, fdt->open_fds);
  fd /= BITS_PER_LONG;
  if (!~fdt->open_fds[fd]) __set_bit(fd, fdt->full_fds_bits);
}

void __clear_open_fd(unsigned fd, fdtable *fdt) {
  __clear_bit(fd, fdt->open_fds);
  // Clearing any bit makes its word non-full.
  __clear_bit(fd / BITS_PER_LONG, fdt->full_fds_bits);
}

// Descriptors worth copying: whole words up to the last non-empty one.
unsigned count_open_files(fdtable *fdt) {
  // Example with max_fds 256 and only fd 70 open: word 1 is the last non-empty word, so it returns
  // 128. With nothing open it still returns BITS_PER_LONG.
  unsigned i;
  for (i = fdt->max_fds / BITS_PER_LONG; i > 0;) {
    if (fdt->open_fds[--i]) break;
  }
  return (i + 1) * BITS_PER_LONG;
}

// Skips full words through full_fds_bits, then scans open_fds from the later of start and that
// first non-full word. If start is 5 and words 0 and 1 are full, the scan begins at 128. If no
// slot is free it returns max_fds, which makes __alloc_fd grow the table.
unsigned find_next_fd(fdtable *fdt, unsigned start) {
  const unsigned maxfd = fdt->max_fds;
  const unsigned maxbit = maxfd / BITS_PER_LONG;
  unsigned bitbit = start / BITS_PER_LONG;
  bitbit = static_cast<unsigned>(find_next_zero_bit(fdt->full_fds_bits, maxbit, bitbit)) * BITS_PER_LONG;
  if (bitbit > maxfd) return maxfd;
  if (bitbit > start) start = bitbit;
  return static_cast<unsigned>(find_next_zero_bit(fdt->open_fds, maxfd, start));
}

// Each open slot is exchanged for null before its file is closed; cond_resched runs between files
// so long tables do not hold the CPU.
void close_files(files_struct *files) {
  // Nobody else can reach the table any more: no lock.
  fdtable *fdt = rcu_dereference(files->fdt);
  unsigned j = 0;
  for (;;) {
    unsigned i = j * BITS_PER_LONG;
    if (i >= fdt->max_fds) break;
    unsigned long set = fdt->open_fds[j++];
    while (set) {
      if (set & 1) {
        file *f = xchg(&fdt->fd[i], static_cast<file *>(nullptr));
        if (f) {
          filp_close(f, files);
          cond_resched();
        }
      }
      i++;
      set >>= 1;
    }
  }
}

// Puts f at fd over whatever is there; table_lock held, dropped on return.
int do_dup2(files_struct *files, file *f, unsigned fd, unsigned flags) {
  // The caller holds table_lock and has already grown the table past fd.
  fdtable *fdt = files_fdtable(files);
  file *tofree = fdt->fd[fd];
  // Reserved by an open still under way.
  if (!tofree && test_bit(fd, fdt->open_fds)) {
    spin_unlock(&files->table_lock);
    return -EBUSY;
  }
  // The reference for the new slot is taken before it is installed; the old file in tofree is
  // closed only after unlocking.
  get_file(f);
  rcu_assign_pointer(fdt->fd[fd], f);
  __set_open_fd(fd, fdt);
  if (flags & O_CLOEXEC)
    __set_close_on_exec(fd, fdt);
  else
    __clear_close_on_exec(fd, fdt);
  spin_unlock(&files->table_lock);
  // The descriptor is never seen empty: the old file goes after.
  if (tofree) filp_close(tofree, files);
  return static_cast<int>(fd);
}

}  // namespace

// --- Growth --------------------------------------------------------------------

int expand_files(files_struct *files, unsigned nr) {
  // Called with table_lock held. Returns 0 when nr already fits, 1 when the table was replaced or
  // it had to wait (the caller must then re-read), -EMFILE when nr >= nr_open, or expand_fdtable's
  // error.
  int expanded = 0;
repeat:
  fdtable *fdt = files_fdtable(files);
  if (nr < fdt->max_fds) return expanded;
  if (nr >= static_cast<unsigned>(READ_ONCE(sysctl_nr_open))) return -EMFILE;
  // Another task is growing the table: wait with the lock dropped, then recheck, since the grown
  // table may already fit nr.
  if (unlikely(files->resize_in_progress)) {
    spin_unlock(&files->table_lock);
    expanded = 1;
    wait_event(files->resize_wait, !files->resize_in_progress);
    spin_lock(&files->table_lock);
    goto repeat;
  }
  // __fd_install and other expand_files callers wait while this flag is set.
  files->resize_in_progress = true;
  expanded = expand_fdtable(files, nr);
  files->resize_in_progress = false;
  wake_up_all(&files->resize_wait);
  return expanded;
}

// --- Lookup --------------------------------------------------------------------

file *fcheck_files(files_struct *files, unsigned int fd) { return __fcheck_files(files, fd); }
file *fcheck(unsigned int fd) { return __fcheck_files(current->files, fd); }

// Returns a referenced file or null. A file whose f_mode has any bit of mask is refused, so fget,
// which passes FMODE_PATH, never returns O_PATH files.
file *__fget(unsigned int fd, fmode_t mask) {
  files_struct *files = current->files;
  if (!files) return nullptr;
  file *f;
  rcu_read_lock();
loop:
  f = __fcheck_files(files, fd);
  if (f) {
    // A file being replaced may reach count 0: look again.
    if (f->f_mode & mask)
      f = nullptr;
    else if (!get_file_rcu(f))
      goto loop;
  }
  rcu_read_unlock();
  return f;
}

file *fget(unsigned int fd) { return __fget(fd, FMODE_PATH); }
file *fget_raw(unsigned int fd) { return __fget(fd, 0); }

// When a reference had to be taken, sets FDPUT_FPUT in the returned value's low bits so the
// matching put knows to drop it.
unsigned long __fget_light(unsigned int fd, fmode_t mask) {
  files_struct *files = current->files;
  if (!files) return 0;
  // A count of 1 means the table is not shared.
  if (atomic_read(&files->count) == 1) {
    // Only this task can close its descriptors: no reference needed.
    file *f = __fcheck_files(files, fd);
    if (!f || unlikely(f->f_mode & mask)) return 0;
    return reinterpret_cast<unsigned long>(f);
  }
  file *f = __fget(fd, mask);
  if (!f) return 0;
  return reinterpret_cast<unsigned long>(f) | FDPUT_FPUT;
}

unsigned long __fdget(unsigned int fd) { return __fget_light(fd, FMODE_PATH); }
unsigned long __fdget_raw(unsigned int fd) { return __fget_light(fd, 0); }

// For a FMODE_ATOMIC_POS file held by more than one reference, takes f_pos_lock and sets
// FDPUT_POS_UNLOCK so the release unlocks it through __f_unlock_pos.
unsigned long __fdget_pos(unsigned int fd) {
  unsigned long v = __fdget(fd);
  // The low two bits are flags, so they are masked off to get the pointer.
  auto *f = reinterpret_cast<file *>(v & ~3ul);
  if (f && (f->f_mode & FMODE_ATOMIC_POS)) {
    if (atomic_read(&f->f_count) > 1) {
      v |= FDPUT_POS_UNLOCK;
      mutex_lock(&f->f_pos_lock);
    }
  }
  return v;
}

void __f_unlock_pos(file *f) { mutex_unlock(&f->f_pos_lock); }

// --- Allocation and installation ----------------------------------------------

int __alloc_fd(files_struct *files, unsigned start, unsigned end, unsigned flags) {
  // Picks the lowest free descriptor in [start, end), grows the table when needed, and marks the
  // descriptor open with close-on-exec set from O_CLOEXEC. The slot stays null until fd_install
  // fills it.
  int error;
  unsigned fd;
  spin_lock(&files->table_lock);
repeat:
  fdtable *fdt = files_fdtable(files);
  // next_fd is a lower bound on the first free slot, so searches skip descriptors already known to
  // be open.
  fd = max(start, files->next_fd);
  if (fd < fdt->max_fds) fd = find_next_fd(fdt, fd);
  error = -EMFILE;
  if (fd >= end) goto out;
  error = expand_files(files, fd);
  if (error < 0) goto out;
  // The table may have changed while the lock was dropped.
  if (error) goto repeat;
  // Only searches starting at or below next_fd advance it. If start is 0 and fd 3 is found,
  // next_fd becomes 4; a search from 10 leaves next_fd alone.
  if (start <= files->next_fd) files->next_fd = fd + 1;
  __set_open_fd(fd, fdt);
  if (flags & O_CLOEXEC)
    __set_close_on_exec(fd, fdt);
  else
    __clear_close_on_exec(fd, fdt);
  error = static_cast<int>(fd);
  if (fdt->fd[fd] != nullptr) {
    pr_warn("alloc_fd: slot %d not NULL!\n", fd);
    rcu_assign_pointer(fdt->fd[fd], static_cast<file *>(nullptr));
  }
out:
  spin_unlock(&files->table_lock);
  return error;
}

int get_unused_fd_flags(unsigned flags) { return __alloc_fd(current->files, 0, nofile_limit(), flags); }

// Called with table_lock held; lowering next_fd makes the freed number the first one reused.
void __put_unused_fd(files_struct *files, unsigned int fd) {
  fdtable *fdt = files_fdtable(files);
  __clear_open_fd(fd, fdt);
  if (fd < files->next_fd) files->next_fd = fd;
}

void put_unused_fd(unsigned int fd) {
  files_struct *files = current->files;
  spin_lock(&files->table_lock);
  __put_unused_fd(files, fd);
  spin_unlock(&files->table_lock);
}

// Takes no table_lock. It waits out any resize under sched RCU so the store lands in the current
// table, not in one still being copied.
void __fd_install(files_struct *files, unsigned int fd, file *f) {
  rcu_read_lock_sched();
  while (unlikely(READ_ONCE(files->resize_in_progress))) {
    rcu_read_unlock_sched();
    wait_event(files->resize_wait, !READ_ONCE(files->resize_in_progress));
    rcu_read_lock_sched();
  }
  // Pairs with the barrier after the new table is published.
  smp_rmb();
  fdtable *fdt = rcu_dereference(files->fdt);
  // The slot must have been reserved by __alloc_fd and still be empty.
  BUG_ON(fdt->fd[fd] != nullptr);
  rcu_assign_pointer(fdt->fd[fd], f);
  rcu_read_unlock_sched();
}

void fd_install(unsigned int fd, file *f) { __fd_install(current->files, fd, f); }

// --- Closing -------------------------------------------------------------------

int __close_fd(files_struct *files, unsigned int fd) {
  spin_lock(&files->table_lock);
  fdtable *fdt = files_fdtable(files);
  if (fd >= fdt->max_fds) goto out_unlock;
  {
    file *f = fdt->fd[fd];
    if (!f) goto out_unlock;
    // The slot is cleared and the number released under the lock; the file is closed after
    // unlocking, and filp_close's result is returned.
    rcu_assign_pointer(fdt->fd[fd], static_cast<file *>(nullptr));
    __clear_close_on_exec(fd, fdt);
    __put_unused_fd(files, fd);
    spin_unlock(&files->table_lock);
    return filp_close(f, files);
  }
out_unlock:
  spin_unlock(&files->table_lock);
  return -EBADF;
}

// For each non-empty close_on_exec word, clears the word, then closes each file it names one at a
// time with the lock dropped.
void do_close_on_exec(files_struct *files) {
  spin_lock(&files->table_lock);
  for (unsigned i = 0;; i++) {
    fdtable *fdt = files_fdtable(files);
    const unsigned fd = i * BITS_PER_LONG;
    if (fd >= fdt->max_fds) break;
    unsigned long set = fdt->close_on_exec[i];
    if (!set) continue;
    // The word is cleared before the lock is dropped, so each bit is acted on only once.
    fdt->close_on_exec[i] = 0;
    for (unsigned n = fd; set; n++, set >>= 1) {
      if (!(set & 1)) continue;
      file *f = fdt->fd[n];
      if (!f) continue;
      rcu_assign_pointer(fdt->fd[n], static_cast<file *>(nullptr));
      __put_unused_fd(files, n);
      spin_unlock(&files->table_lock);
      filp_close(f, files);
      cond_resched();
      spin_lock(&files->table_lock);
      // The table may have grown: keep walking the current one.
      fdt = files_fdtable(files);
    }
  }
  spin_unlock(&files->table_lock);
}

// Changes only the close-on-exec bit; the file and its open bit are untouched.
void set_close_on_exec(unsigned int fd, int flag) {
  files_struct *files = current->files;
  spin_lock(&files->table_lock);
  fdtable *fdt = files_fdtable(files);
  if (flag)
    __set_close_on_exec(fd, fdt);
  else
    __clear_close_on_exec(fd, fdt);
  spin_unlock(&files->table_lock);
}

bool get_close_on_exec(unsigned int fd) {
  files_struct *files = current->files;
  rcu_read_lock();
  fdtable *fdt = files_fdtable(files);
  // A descriptor beyond max_fds reads as not close-on-exec.
  const bool res = fd < fdt->max_fds && test_bit(fd, fdt->close_on_exec);
  rcu_read_unlock();
  return res;
}

// --- Duplication ---------------------------------------------------------------

int replace_fd(unsigned fd, file *f, unsigned flags) {
  // Installs f at fd and closes whatever was there; a null f closes fd instead. Returns fd or a
  // negative error.
  files_struct *files = current->files;
  if (!f) return __close_fd(files, fd);
  if (fd >= nofile_limit()) return -EBADF;
  spin_lock(&files->table_lock);
  const int err = expand_files(files, fd);
  if (unlikely(err < 0)) {
    spin_unlock(&files->table_lock);
    return err;
  }
  return do_dup2(files, f, fd, flags);
}

long SyS_dup3(unsigned int oldfd, unsigned int newfd, int flags) {
  files_struct *files = current->files;
  // flags may hold only O_CLOEXEC. Equal descriptors are -EINVAL here; sys_dup2 handles that case
  // before calling this.
  if ((static_cast<unsigned>(flags) & ~O_CLOEXEC) != 0) return -EINVAL;
  if (unlikely(oldfd == newfd)) return -EINVAL;
  if (newfd >= nofile_limit()) return -EBADF;
  spin_lock(&files->table_lock);
  // Growth runs before oldfd is checked; both results are tested afterwards with the lock still
  // held.
  int err = expand_files(files, newfd);
  file *f = fcheck_files(files, oldfd);
  if (unlikely(!f)) {
    spin_unlock(&files->table_lock);
    return -EBADF;
  }
  if (unlikely(err < 0)) {
    spin_unlock(&files->table_lock);
    // A target at or beyond nr_open is reported as -EBADF, the same as one beyond the rlimit.
    return err == -EMFILE ? -EBADF : err;
  }
  return do_dup2(files, f, newfd, static_cast<unsigned>(flags));
}

long sys_dup3(unsigned int oldfd, unsigned int newfd, int flags) { return SyS_dup3(oldfd, newfd, flags); }

long sys_dup2(unsigned int oldfd, unsigned int newfd) {
  // dup2 onto itself returns oldfd if it is open and -EBADF if not, and changes no flags.
  if (unlikely(newfd == oldfd)) {
    files_struct *files = current->files;
    long retval = oldfd;
    rcu_read_lock();
    if (!fcheck_files(files, oldfd)) retval = -EBADF;
    rcu_read_unlock();
    return retval;
  }
  return SyS_dup3(oldfd, newfd, 0);
}

long sys_dup(unsigned int fildes) {
  // The reference from fget_raw passes to the new descriptor, or is dropped if no descriptor is
  // free.
  file *f = fget_raw(fildes);
  if (!f) return -EBADF;
  const int ret = get_unused_fd_flags(0);
  if (ret >= 0)
    fd_install(static_cast<unsigned>(ret), f);
  else
    fput(f);
  return ret;
}

int f_dupfd(unsigned int from, file *f, unsigned flags) {
  // Uses the lowest free descriptor at or above from; from at or beyond the rlimit is -EINVAL. The
  // new descriptor takes its own reference, leaving the caller's.
  const unsigned limit = nofile_limit();
  if (from >= limit) return -EINVAL;
  const int err = __alloc_fd(current->files, from, limit, flags);
  if (err >= 0) {
    get_file(f);
    fd_install(static_cast<unsigned>(err), f);
  }
  return err;
}

int iterate_fd(files_struct *files, unsigned n, int (*f)(const void *, file *, unsigned), const void *p) {
  int res = 0;
  if (!files) return 0;
  // Calls f on each installed file from n upward while holding the spinlock, so f must not sleep.
  // It stops at the first non-zero result and returns it, or returns 0.
  spin_lock(&files->table_lock);
  for (fdtable *fdt = files_fdtable(files); n < fdt->max_fds; n++) {
    file *filp = fdt->fd[n];
    if (!filp) continue;
    res = f(p, filp, n);
    if (res) break;
  }
  spin_unlock(&files->table_lock);
  return res;
}

// --- Whole tables -----------------------------------------------------------------

files_struct *dup_fd(files_struct *oldf, int *errorp) {
  *errorp = -ENOMEM;
  // Builds a new files_struct around its embedded table, then copies the old descriptors, taking a
  // reference on each file. On failure returns null with *errorp set.
  auto *newf = static_cast<files_struct *>(kmem_cache_alloc(files_cachep, GFP_KERNEL));
  if (!newf) return nullptr;
  atomic_set(&newf->count, 1);
  spin_lock_init(&newf->table_lock);
  newf->resize_in_progress = false;
  init_waitqueue_head(&newf->resize_wait);
  newf->next_fd = 0;
  fdtable *new_fdt = &newf->fdtab;
  new_fdt->max_fds = NR_OPEN_DEFAULT;
  new_fdt->close_on_exec = newf->close_on_exec_init;
  new_fdt->open_fds = newf->open_fds_init;
  new_fdt->full_fds_bits = newf->full_fds_bits_init;
  new_fdt->fd = &newf->fd_array[0];

  spin_lock(&oldf->table_lock);
  fdtable *old_fdt = files_fdtable(oldf);
  unsigned open_files = count_open_files(old_fdt);

  // Grow the copy until it holds every open descriptor of the original.
  while (unlikely(open_files > new_fdt->max_fds)) {
    // The old table is unlocked to allocate, so after relocking it is re-read and recounted, and
    // the loop repeats if it grew.
    spin_unlock(&oldf->table_lock);
    if (new_fdt != &newf->fdtab) __free_fdtable(new_fdt);
    // alloc_fdtable returns more than nr slots, so 128 open descriptors ask for slot 127 and get
    // at least 128.
    new_fdt = alloc_fdtable(open_files - 1);
    if (!new_fdt) {
      *errorp = -ENOMEM;
      goto out_release;
    }
    if (unlikely(new_fdt->max_fds < open_files)) {
      __free_fdtable(new_fdt);
      *errorp = -EMFILE;
      goto out_release;
    }
    spin_lock(&oldf->table_lock);
    old_fdt = files_fdtable(oldf);
    open_files = count_open_files(old_fdt);
  }

  copy_fd_bitmaps(new_fdt, old_fdt, open_files);
  {
    file **old_fds = old_fdt->fd;
    file **new_fds = new_fdt->fd;
    for (unsigned i = open_files; i != 0; i--) {
      file *f = *old_fds++;
      if (f) {
        get_file(f);
      } else {
        // A sibling's open in progress: the child may reuse the number.
        __clear_open_fd(open_files - i, new_fdt);
      }
      // Slots keep their numbers in the copy.
      rcu_assign_pointer(*new_fds++, f);
    }
    spin_unlock(&oldf->table_lock);
    // The tail is zeroed after unlocking because only the new table uses it.
    memset(new_fds, 0, (new_fdt->max_fds - open_files) * sizeof(file *));
  }
  rcu_assign_pointer(newf->fdt, new_fdt);
  return newf;

out_release:
  kmem_cache_free(files_cachep, newf);
  return nullptr;
}

files_struct *get_files_struct(task_struct *task) {
  task_lock(task);
  files_struct *files = task->files;
  // Takes a reference under task_lock so the table cannot be swapped or released between reading
  // the pointer and counting it.
  if (files) atomic_inc(&files->count);
  task_unlock(task);
  return files;
}

void put_files_struct(files_struct *files) {
  // The last reference closes every file and frees any allocated table and the struct.
  if (!atomic_dec_and_test(&files->count)) return;
  close_files(files);
  fdtable *fdt = rcu_dereference(files->fdt);
  // No other task can reach it: no grace period needed.
  if (fdt != &files->fdtab) __free_fdtable(fdt);
  kmem_cache_free(files_cachep, files);
}

void reset_files_struct(files_struct *files) {
  task_struct *tsk = current;
  // Installs files under task_lock, which takes over the caller's reference, and then drops the
  // task's old table.
  files_struct *old = tsk->files;
  task_lock(tsk);
  tsk->files = files;
  task_unlock(tsk);
  put_files_struct(old);
}

void exit_files(task_struct *tsk) {
  files_struct *files = tsk->files;
  if (!files) return;
  task_lock(tsk);
  // Detaches the table under task_lock before dropping the reference, so get_files_struct never
  // counts a table that is being released.
  tsk->files = nullptr;
  task_unlock(tsk);
  put_files_struct(files);
}

int copy_files(unsigned long clone_flags, task_struct *tsk) {
  files_struct *oldf = current->files;
  // Kernel threads made before any table exists have none.
  if (!oldf) return 0;
  // CLONE_FILES shares the table by raising its count; otherwise the child gets its own copy from
  // dup_fd.
  if (clone_flags & CLONE_FILES) {
    atomic_inc(&oldf->count);
    return 0;
  }
  int error;
  files_struct *newf = dup_fd(oldf, &error);
  if (!newf) return error;
  tsk->files = newf;
  return 0;
}

}  // namespace varnu
