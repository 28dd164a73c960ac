// Access to memory that is not simply the caller's: another process's
// pages (process_vm_readv/writev, access_process_vm), the frames behind a
// user buffer for drivers (frame vectors), kernel addresses that may not
// be mapped (probe_kernel_*), and the report of a page descriptor.
#include <mips/cacheflush.h>
#include <mips/page.h>
#include <mips/pte_ops.h>
#include <mips/zzr_mappings.h>
#include <varnu/ptrace.h>
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/hex.h>
#include <varnu/mm.h>
#include <varnu/mm_fault.h>
#include <varnu/mm_struct.h>
#include <varnu/mman.h>
#include <varnu/mmzone.h>
#include <varnu/page-flags.h>
#include <varnu/page_placeholder.h>
#include <varnu/pid.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>
#include <varnu/sched/mm.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/syscalls.h>
#include <varnu/uaccess.h>
#include <varnu/uio.h>
#include <varnu/vmalloc.h>

#include "fault_placeholders.h"

namespace varnu {

namespace {

// Given to rw_copy_check_uvector as the access type for the remote vector, whose addresses lie in
// another process rather than the caller's.
constexpr int CHECK_IOVEC_ONLY = -1;
// Up to this many page pointers fit in pp_stack; process_vm_rw_core allocates the pointer array
// only above this count.
constexpr unsigned long PVM_MAX_PP_ARRAY_COUNT = 16;       // pages on the stack
// Caps the allocated pointer array in bytes. With 4-byte pointers this holds 2048 pointers, the
// same as PVM_MAX_USER_PAGES.
constexpr unsigned long PVM_MAX_KMALLOC_PAGES = 8192;      // bytes of page pointers at most
// Upper bound on pages pinned by one get_user_pages_remote call. process_vm_rw_single_vec uses the
// smaller of this and the pointer count that fits in PVM_MAX_KMALLOC_PAGES.
constexpr unsigned long PVM_MAX_USER_PAGES = 2048;         // one batch of pins

// The flag belongs to the caller, usually a function-local static, so each call site warns at most
// once. The line number is passed to __warn as given.
void warn_once_at(bool &warned, int line) {
  if (warned) return;
  warned = true;
  __warn("mm/frame_vector", line, __builtin_return_address(0));
}

// Copies one remote range [addr, addr + len) with the pages pinned in
// batches; -EFAULT when nothing could be pinned or a copy fell short.
long process_vm_rw_pages(page **pages, unsigned long offset, size_t len, iov_iter *iter, int vm_write) {
  // The copy also ends quietly when the local iterator is used up, so a local buffer shorter than
  // the remote range is not an error.
  while (len && iov_iter_count(iter)) {
    // Only the first page starts at offset. For example, offset 100, PAGE_SIZE 4096 and len 5000
    // give a first copy of 3996, then offset 0 and a copy of 1004.
    size_t copy = PAGE_SIZE - offset;
    if (copy > len) copy = len;
    page *pg = *pages++;
    size_t copied;
    if (vm_write) {
      copied = copy_page_from_iter(pg, offset, copy, iter);
      // The remote page was written through a kernel mapping, so it is marked dirty explicitly.
      set_page_dirty_lock(pg);
    } else {
      copied = copy_page_to_iter(pg, offset, copy, iter);
    }
    len -= copied;
    // A short copy while the iterator still has room means the local user memory faulted. A short
    // copy because the iterator ran out is not an error.
    if (copied < copy && iov_iter_count(iter)) return -EFAULT;
    offset = 0;
  }
  return 0;
}

// Copies one remote vector in batches of at most max_pages pinned pages; process_pages must hold
// that many pointers. Returns 0 or a negative error, and the iterator records the progress.
long process_vm_rw_single_vec(unsigned long addr, unsigned long len, iov_iter *iter, page **process_pages,
                              mm_struct *mm, task_struct *task, int vm_write) {
  unsigned long pa = addr & PAGE_MASK;
  unsigned long start_offset = addr - pa;
  if (len == 0) return 0;
  // Counts the pages the range touches. For example, addr 0x1ff0, len 0x20 and PAGE_SIZE 0x1000
  // put the first byte in page 1 and the last byte (0x200f) in page 2, giving 2.
  unsigned long nr_pages = (addr + len - 1) / PAGE_SIZE - addr / PAGE_SIZE + 1;
  unsigned long max_pages = PVM_MAX_KMALLOC_PAGES / sizeof(page *);
  // The batch must fit both the pointer array and the pin cap.
  if (max_pages > PVM_MAX_USER_PAGES) max_pages = PVM_MAX_USER_PAGES;
  long rc = 0;
  while (!rc && nr_pages && iov_iter_count(iter)) {
    unsigned long pages = nr_pages < max_pages ? nr_pages : max_pages;
    int locked = 1;
    // mmap_sem is held only around the pinning. The callee may drop it and clear locked, and then
    // it must not be released here.
    down_read(&mm->mmap_sem);
    long pinned = get_user_pages_remote(task, mm, pa, pages, vm_write ? FOLL_WRITE : 0, process_pages, nullptr,
                                        &locked);
    if (locked) up_read(&mm->mmap_sem);
    // An unpinnable page ends this vector with -EFAULT even after earlier batches copied data;
    // process_vm_rw_core then reports the bytes moved instead.
    if (pinned <= 0) return -EFAULT;
    // The bytes covered by the pinned pages, minus the offset in the first one, capped at what
    // remains of len.
    size_t bytes = static_cast<size_t>(pinned) * PAGE_SIZE - start_offset;
    if (bytes > len) bytes = len;
    rc = process_vm_rw_pages(process_pages, start_offset, bytes, iter, vm_write);
    len -= bytes;
    start_offset = 0;
    // The loop advances by the pages actually pinned, which may be fewer than requested. The next
    // batch continues from there at offset 0.
    nr_pages -= static_cast<unsigned long>(pinned);
    pa += static_cast<unsigned long>(pinned) * PAGE_SIZE;
    while (pinned) put_page(process_pages[--pinned]);
  }
  return rc;
}

// Sizes one page-pointer array for the largest remote vector, takes a reference on the task and
// its mm under a ptrace-attach check, then copies the remote vectors in order.
ssize_t process_vm_rw_core(int pid, iov_iter *iter, const iovec *rvec, unsigned long riovcnt, int vm_write) {
  page *pp_stack[PVM_MAX_PP_ARRAY_COUNT];
  page **process_pages = pp_stack;
  const size_t total_len = iov_iter_count(iter);
  unsigned long nr_pages = 0;
  // The array is reused for every vector, so it is sized for the vector spanning the most pages.
  for (unsigned long i = 0; i < riovcnt; i++) {
    if (rvec[i].iov_len == 0) continue;
    const unsigned long base = reinterpret_cast<unsigned long>(rvec[i].iov_base);
    const unsigned long n = (base + rvec[i].iov_len) / PAGE_SIZE - base / PAGE_SIZE + 1;
    if (n > nr_pages) nr_pages = n;
  }
  // When all remote vectors are empty this returns 0 before the pid is even looked up.
  if (nr_pages == 0) return 0;
  if (nr_pages > PVM_MAX_PP_ARRAY_COUNT) {
    size_t bytes = nr_pages * sizeof(page *);
    // Clipped to the byte cap; process_vm_rw_single_vec batches its pins to fit this size.
    if (bytes > PVM_MAX_KMALLOC_PAGES) bytes = PVM_MAX_KMALLOC_PAGES;
    process_pages = static_cast<page **>(__kmalloc(bytes, GFP_KERNEL));
    if (!process_pages) return -ENOMEM;
  }

  ssize_t rc = 0;
  // The task is found under RCU and a reference taken before leaving it, so it stays valid after
  // the unlock.
  rcu_read_lock();
  task_struct *task = find_task_by_vpid(pid);
  if (task) get_task_struct(task);
  rcu_read_unlock();
  if (!task) {
    rc = -ESRCH;
  } else {
    mm_struct *mm = mm_access(task, PTRACE_MODE_ATTACH_REALCREDS);
    if (!mm || IS_ERR(mm)) {
      // A null mm reads as -ESRCH, an error pointer as its own code.
      rc = !mm ? -ESRCH : PTR_ERR(mm);
      if (rc == -EACCES) rc = -EPERM;  // what a ptrace refusal reports here
    } else {
      for (unsigned long i = 0; i < riovcnt && iov_iter_count(iter) && !rc; i++)
        rc = process_vm_rw_single_vec(reinterpret_cast<unsigned long>(rvec[i].iov_base), rvec[i].iov_len, iter,
                                      process_pages, mm, task, vm_write);
      // A partial copy is reported as such, never as its error.
      const size_t done = total_len - iov_iter_count(iter);
      // Any bytes moved replace rc, including an error from a later vector.
      if (done) rc = static_cast<ssize_t>(done);
      mmput(mm);
    }
    put_task_struct(task);
  }
  // Only a heap array is freed; pp_stack is left alone.
  if (process_pages != pp_stack) kfree(process_pages);
  return rc;
}

// Shared by both system calls: vm_write 0 reads remote memory into lvec, and 1 writes lvec into
// remote memory.
ssize_t process_vm_rw(int pid, const iovec __user *lvec, unsigned long liovcnt, const iovec __user *rvec,
                      unsigned long riovcnt, unsigned long flags, int vm_write) {
  iovec iovstack_l[UIO_FASTIOV];
  iovec iovstack_r[UIO_FASTIOV];
  iovec *iov_l = iovstack_l;
  iovec *iov_r = iovstack_r;
  iov_iter iter;
  // Any nonzero flags value is rejected.
  if (flags != 0) return -EINVAL;
  ssize_t rc = import_iovec(vm_write ? WRITE : READ, lvec, static_cast<unsigned>(liovcnt), UIO_FASTIOV, &iov_l,
                            &iter);
  if (rc < 0) return rc;
  // A local total of zero returns rc as import_iovec left it, without reading the remote vector.
  if (!iov_iter_count(&iter)) goto free_iovecs;
  rc = rw_copy_check_uvector(CHECK_IOVEC_ONLY, rvec, riovcnt, UIO_FASTIOV, iovstack_r, &iov_r);
  // rc is now the remote total; zero or an error ends here.
  if (rc <= 0) goto free_iovecs;
  rc = process_vm_rw_core(pid, &iter, iov_r, riovcnt, vm_write);
free_iovecs:
  if (iov_r != iovstack_r) kfree(iov_r);
  kfree(iov_l);
  return rc;
}

}  // namespace

// The read entry. sys_process_vm_readv is an alias of this same function.
extern "C" long SyS_process_vm_readv(int pid, const iovec __user *lvec, unsigned long liovcnt,
                                     const iovec __user *rvec, unsigned long riovcnt, unsigned long flags) {
  return process_vm_rw(pid, lvec, liovcnt, rvec, riovcnt, flags, 0);
}
extern "C" long sys_process_vm_readv(int, const iovec __user *, unsigned long, const iovec __user *, unsigned long,
                                     unsigned long) __attribute__((alias("SyS_process_vm_readv")));

extern "C" long sys_process_vm_writev(int pid, const iovec __user *lvec, unsigned long liovcnt,
                                      const iovec __user *rvec, unsigned long riovcnt, unsigned long flags) {
  return process_vm_rw(pid, lvec, liovcnt, rvec, riovcnt, flags, 1);
}

// ---- Another address space, one page at a time --------------------------------------

int __access_remote_vm(task_struct *tsk, mm_struct *mm, unsigned long addr, void *buf, int len,
                       unsigned int gup_flags) {
  // Holds mmap_sem for the whole copy and pins one page per step. The result is the number of
  // bytes moved, which is less than len when a page cannot be pinned.
  const bool write = gup_flags & FOLL_WRITE;
  char *b = static_cast<char *>(buf);
  down_read(&mm->mmap_sem);
  int left = len;
  while (left > 0) {
    page *pg = nullptr;
    vm_area_struct *vma = nullptr;
    // The remote access operation of areas without page descriptors is
    // not used in this system: the copy stops at the first such page.
    if (get_user_pages_remote(tsk, mm, addr, 1, gup_flags, &pg, &vma, nullptr) <= 0) break;
    // For example, addr 0x1ff0 with PAGE_SIZE 0x1000 gives offset 0xff0 and at most 0x10 bytes
    // from this page.
    const unsigned long offset = addr & (PAGE_SIZE - 1);
    int bytes = static_cast<int>(PAGE_SIZE - offset);
    if (bytes > left) bytes = left;
    char *maddr = static_cast<char *>(page_address(pg));
    if (write) {
      copy_to_user_page(vma, pg, addr, maddr + offset, b, static_cast<unsigned long>(bytes));
      set_page_dirty_lock(pg);
    } else {
      copy_from_user_page(vma, pg, addr, b, maddr + offset, static_cast<unsigned long>(bytes));
    }
    put_page(pg);
    left -= bytes;
    b += bytes;
    addr += static_cast<unsigned long>(bytes);
  }
  up_read(&mm->mmap_sem);
  return len - left;
}

// Passes no task, only the mm.
int access_remote_vm(mm_struct *mm, unsigned long addr, void *buf, int len, unsigned int gup_flags) {
  return __access_remote_vm(nullptr, mm, addr, buf, len, gup_flags);
}

int access_process_vm(task_struct *tsk, unsigned long addr, void *buf, int len, unsigned int gup_flags) {
  // get_task_mm takes a reference, dropped by mmput. A task without an mm reads as 0 bytes copied.
  mm_struct *mm = get_task_mm(tsk);
  if (!mm) return 0;
  const int ret = __access_remote_vm(tsk, mm, addr, buf, len, gup_flags);
  mmput(mm);
  return ret;
}

// ---- Frame vectors --------------------------------------------------------------------

frame_vector *frame_vector_create(unsigned int nr_frames) {
  // One warn-once flag for each rejected size.
  static bool warned_zero, warned_big;
  if (nr_frames == 0) {
    warn_once_at(warned_zero, 191);
    return nullptr;
  }
  if (nr_frames >= 0x10000000u) {  // the slots' size would overflow
    warn_once_at(warned_big, 197);
    return nullptr;
  }
  // A header plus one pointer-sized slot per frame. The slots are shared storage, holding either
  // page pointers or pfns.
  const size_t size = sizeof(frame_vector) + sizeof(void *) * nr_frames;
  // Up to a page uses kmalloc, larger uses vmalloc. frame_vector_destroy uses kvfree, which
  // releases either kind.
  frame_vector *vec = static_cast<frame_vector *>(size <= PAGE_SIZE ? __kmalloc(size, GFP_KERNEL) : vmalloc(size));
  if (!vec) return nullptr;
  // A new vector is empty and holds no references.
  vec->nr_allocated = nr_frames;
  vec->nr_frames = 0;
  vec->got_ref = false;
  vec->is_pfns = false;
  return vec;
}

void frame_vector_destroy(frame_vector *vec) { kvfree(vec); }

// Fills vec from current's mm starting at start. In ordinary areas it pins pages and sets got_ref.
// In VM_IO or VM_PFNMAP areas it records pfns without taking references. Returns the frame count
// or a negative error, never 0 for a nonzero request.
int get_vaddr_frames(unsigned long start, unsigned int nr_frames, unsigned int gup_flags, frame_vector *vec) {
  static bool warned;
  // A zero request returns 0 without touching vec.
  if (nr_frames == 0) return 0;
  // A request beyond the slots is clipped to them, with a one-time warning.
  if (nr_frames > vec->nr_allocated) {
    warn_once_at(warned, 45);
    nr_frames = vec->nr_allocated;
  }
  mm_struct *mm = current->mm;
  int locked = 1;
  long ret = 0;
  down_read(&mm->mmap_sem);
  // Only the area holding start decides whether frames are pinned pages or pfns.
  vm_area_struct *vma = find_vma_intersection(mm, start, start + 1);
  if (!vma) {
    ret = -EFAULT;
  } else if (!(vma->vm_flags & (VM_IO | VM_PFNMAP))) {
    vec->got_ref = true;
    vec->is_pfns = false;
    // This call may drop mmap_sem and clear locked.
    ret = get_user_pages_locked(start, nr_frames, gup_flags, frame_vector_pages(vec), &locked);
  } else {
    vec->got_ref = false;
    vec->is_pfns = true;
    unsigned long *nums = frame_vector_pfns(vec);
    do {
      // A page is taken only when it lies wholly inside the area.
      while (ret < static_cast<long>(nr_frames) && start + PAGE_SIZE <= vma->end) {
        const int err = follow_pfn(vma, start, &nums[ret]);
        if (err) {
          // A lookup failure after some frames keeps the count gathered so far; only a failure on
          // the first frame returns the error.
          if (ret == 0) ret = err;
          goto out;
        }
        start += PAGE_SIZE;
        ret++;
      }
      // Continue into the next area only if it is another device area
      // that starts right here.
      if (ret >= static_cast<long>(nr_frames) || start < vma->end) break;
      vma = find_vma_intersection(mm, start, start + 1);
    } while (vma && (vma->vm_flags & (VM_IO | VM_PFNMAP)));
  }
out:
  if (locked) up_read(&mm->mmap_sem);
  // Zero frames become -EFAULT.
  if (!ret) ret = -EFAULT;
  // The count is stored only on success; after an error nr_frames keeps its previous value.
  if (ret > 0) vec->nr_frames = static_cast<unsigned int>(ret);
  return static_cast<int>(ret);
}

// Drops the references that get_vaddr_frames took; pfn vectors hold none. The slots must be in
// page form first. If a pfn has no descriptor, it warns and got_ref stays set.
void put_vaddr_frames(frame_vector *vec) {
  static bool warned;
  if (vec->got_ref) {
    if (frame_vector_to_pages(vec) < 0) {
      warn_once_at(warned, 119);
    } else {
      page **pages = frame_vector_pages(vec);
      for (unsigned int i = 0; i < vec->nr_frames; i++) put_page(pages[i]);
      vec->got_ref = false;
    }
  }
  // The vector is emptied in every case.
  vec->nr_frames = 0;
}

// Converts in place. Every pfn is checked before any slot is overwritten, so on -EINVAL the vector
// is still intact in pfn form.
int frame_vector_to_pages(frame_vector *vec) {
  if (!vec->is_pfns) return 0;
  unsigned long *nums = frame_vector_pfns(vec);
  for (unsigned int i = 0; i < vec->nr_frames; i++)
    if (!pfn_valid(nums[i])) return -EINVAL;
  page **pages = frame_vector_pages(vec);
  for (unsigned int i = 0; i < vec->nr_frames; i++) pages[i] = pfn_to_page(nums[i]);
  vec->is_pfns = false;
  return 0;
}

// The reverse conversion, which cannot fail.
void frame_vector_to_pfns(frame_vector *vec) {
  if (vec->is_pfns) return;
  page **pages = frame_vector_pages(vec);
  unsigned long *nums = frame_vector_pfns(vec);
  for (unsigned int i = 0; i < vec->nr_frames; i++) nums[i] = page_to_pfn(pages[i]);
  vec->is_pfns = true;
}

// ---- The page report -------------------------------------------------------------------

void __dump_page(page *pg, const char *reason) {
  // _mapcount is stored one less than the count, hence the +1. Slab pages show 0 instead.
  const int mapcount = PageSlab(pg) ? 0 : atomic_read(&pg->_mapcount) + 1;
  printk(KERN_EMERG "page:%p count:%d mapcount:%d mapping:%p index:%#lx", pg, page_ref_count(pg), mapcount,
         pg->mapping, pg->index);
  if (PageCompound(pg)) {
    page *head = compound_head(pg);
    // The compound map count lives in the second page of the compound and is also stored one less.
    printk(KERN_CONT " compound_mapcount: %d", atomic_read(&head[1].compound_mapcount) + 1);
  }
  printk(KERN_CONT "\n");
  printk(KERN_EMERG "flags: %#lx(%pGp)\n", pg->flags, &pg->flags);
  // Dumps the whole descriptor raw, 32 bytes per line in unsigned-long groups.
  print_hex_dump(KERN_ALERT, "raw: ", DUMP_PREFIX_NONE, 32, sizeof(unsigned long), pg, sizeof(page), false);
  if (reason) printk(KERN_ALERT "page dumped because: %s\n", reason);
  if (pg->mem_cgroup) printk(KERN_ALERT "page->mem_cgroup:%p\n", pg->mem_cgroup);
}

void dump_page(page *pg, const char *reason) { __dump_page(pg, reason); }

}  // namespace varnu
