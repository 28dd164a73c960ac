// Writing shared file mappings of the current address space back to their
// files: the msync system call.
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/fs.h>
#include <varnu/mm.h>
#include <varnu/mm_struct.h>
#include <varnu/mman.h>
#include <varnu/pagecache_placeholders.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>

namespace varnu {

namespace {
// The only bits flags may carry; MS_ASYNC and MS_SYNC also exclude each other.
constexpr int MS_ASYNC = 1, MS_INVALIDATE = 2, MS_SYNC = 4;
}

extern "C" long sys_msync(unsigned long start, unsigned long len, int flags) {
  if (flags & ~(MS_ASYNC | MS_INVALIDATE | MS_SYNC)) return -EINVAL;
  if (start & ~PAGE_MASK) return -EINVAL;
  if ((flags & MS_ASYNC) && (flags & MS_SYNC)) return -EINVAL;
  // Rounds len up to whole pages: with 4096-byte pages, len 1 becomes 4096.
  len = (len + ~PAGE_MASK) & PAGE_MASK;
  const unsigned long end = start + len;
  // The end wrapped past the top of the address space.
  if (end < start) return -ENOMEM;
  if (end == start) return 0;

  mm_struct *mm = current->mm;
  // A range with unmapped gaps is still synced where it is mapped, then
  // reported with -ENOMEM.
  int unmapped_error = 0;
  int error = -EINVAL;
  down_read(&mm->mmap_sem);
  vm_area_struct *vma = find_vma(mm, start);
  for (;;) {
    error = -ENOMEM;
    if (!vma) goto out_unlock;
    if (start < vma->start) {
      start = vma->start;
      if (start >= end) goto out_unlock;
      unmapped_error = -ENOMEM;
    }
    error = -EBUSY;
    if ((flags & MS_INVALIDATE) && (vma->vm_flags & VM_LOCKED)) goto out_unlock;
    file *f = vma->mapped_file;
    // File offset of start: start 0x3000 in an area beginning at 0x1000 with file_pgoff 2 and
    // 4096-byte pages gives 0x2000 + 0x2000 = 0x4000.
    const loff_t fstart = (static_cast<loff_t>(start - vma->start)) + (static_cast<loff_t>(vma->file_pgoff) << PAGE_SHIFT);
    const unsigned long stop = vma->end < end ? vma->end : end;
    const loff_t fend = fstart + static_cast<loff_t>(stop - start) - 1;
    // Advanced before the lock may be dropped, so it names where the search resumes.
    start = vma->end;
    if ((flags & MS_SYNC) && f && (vma->vm_flags & VM_SHARED)) {
      get_file(f);
      // The file is pinned across the unlocked sync; the area list may change meanwhile, so the
      // next area is found again by address.
      up_read(&mm->mmap_sem);
      error = vfs_fsync_range(f, fstart, fend, 1);
      fput(f);
      if (error || start >= end) goto out;
      down_read(&mm->mmap_sem);
      vma = find_vma(mm, start);
    } else {
      if (start >= end) {
        error = 0;
        goto out_unlock;
      }
      vma = vma->next;
    }
  }
out_unlock:
  up_read(&mm->mmap_sem);
out:
  return error ? error : unmapped_error;
}

}  // namespace varnu
