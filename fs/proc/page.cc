// /proc/kpagecount and /proc/kpageflags: one little-endian 64-bit value per
// page frame, at offset 8 x frame, for memory-analysis tools.
#include <varnu/bootmem.h>
#include <varnu/compiler.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/init.h>
#include <varnu/kernel.h>
#include <varnu/mm.h>
#include <varnu/mm_types.h>
#include <varnu/mmzone.h>
#include <varnu/page-flags.h>
#include <varnu/page_frames.h>
#include <varnu/proc_fs.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/uaccess.h>

namespace varnu {

// PLACEHOLDER for mem_lseek of the per-process files (process-directory
// issue, /proc/<pid>/mem): set or add, any 64-bit position.
__weak loff_t mem_lseek(file *f, loff_t offset, int whence) {
  switch (whence) {
    case SEEK_SET:
      f->f_pos = offset;
      return f->f_pos;
    case SEEK_CUR:
      f->f_pos += offset;
      return f->f_pos;
    default:
      return -EINVAL;
  }
}

namespace {

constexpr int KPF_LOCKED = 0, KPF_ERROR = 1, KPF_REFERENCED = 2, KPF_UPTODATE = 3, KPF_DIRTY = 4, KPF_LRU = 5,
              KPF_ACTIVE = 6, KPF_SLAB = 7, KPF_WRITEBACK = 8, KPF_RECLAIM = 9, KPF_BUDDY = 10, KPF_MMAP = 11,
              KPF_ANON = 12, KPF_SWAPCACHE = 13, KPF_SWAPBACKED = 14, KPF_COMPOUND_HEAD = 15,
              KPF_COMPOUND_TAIL = 16, KPF_UNEVICTABLE = 18, KPF_NOPAGE = 20, KPF_BALLOON = 23, KPF_RESERVED = 32,
              KPF_MLOCKED = 33, KPF_MAPPEDTODISK = 34, KPF_PRIVATE = 35, KPF_PRIVATE_2 = 36, KPF_OWNER_PRIVATE = 37,
              KPF_ARCH = 38;
constexpr int PAGE_BALLOON_MAPCOUNT_VALUE = -256;

__always_inline u64 kpf_copy_bit(u64 kflags, int ubit, int kbit) { return ((kflags >> kbit) & 1ULL) << ubit; }

// The frame's page descriptor, or none.
page *frame_page(unsigned long pfn) { return pfn_valid(pfn) ? pfn_to_page(pfn) : nullptr; }

// The page's map count: page-table entries mapping it.
// PLACEHOLDER: compound pages count as their own map-count field until the
// huge-page map counts exist.
int frame_mapcount(const page *p) { return atomic_read(&p->_mapcount) + 1; }

// One value per frame from the position on; -EINVAL for a misaligned
// request, -EFAULT when a store faults.
template <typename Value>
ssize_t read_frames(file *f, char __user *buf, size_t count, loff_t *ppos, Value value) {
  u64 __user *out = reinterpret_cast<u64 __user *>(buf);
  unsigned long src = static_cast<unsigned long>(*ppos);
  unsigned long pfn = src / KPMSIZE;
  // Unsigned 32-bit: a position past the end wraps and leaves the count alone.
  count = min(count, static_cast<size_t>(static_cast<u32>(max_pfn * KPMSIZE - src)));
  if (src & KPMMASK || count & KPMMASK) return -EINVAL;
  ssize_t ret = 0;
  while (count > 0) {
    u64 v = value(pfn);
    if (put_user(v, out)) {
      ret = -EFAULT;
      break;
    }
    pfn++;
    out++;
    count -= KPMSIZE;
    cond_resched();
  }
  *ppos += reinterpret_cast<char __user *>(out) - buf;
  if (!ret) ret = reinterpret_cast<char __user *>(out) - buf;
  return ret;
}

ssize_t kpagecount_read(file *f, char __user *buf, size_t count, loff_t *ppos) {
  return read_frames(f, buf, count, ppos, [](unsigned long pfn) -> u64 {
    page *p = frame_page(pfn);
    if (!p || PageSlab(compound_head(p))) return 0;
    return static_cast<u64>(static_cast<s64>(frame_mapcount(p)));
  });
}

ssize_t kpageflags_read(file *f, char __user *buf, size_t count, loff_t *ppos) {
  return read_frames(f, buf, count, ppos, [](unsigned long pfn) { return stable_page_flags(frame_page(pfn)); });
}

}  // namespace

u64 stable_page_flags(page *p) {
  if (!p) return 1ULL << KPF_NOPAGE;
  const u64 k = p->flags;
  page *head = compound_head(p);
  u64 u = 0;
  if (page_mapped_raw(p) && !PageSlab(head)) u |= 1ULL << KPF_MMAP;
  if (reinterpret_cast<unsigned long>(head->mapping) & 1) u |= 1ULL << KPF_ANON;
  if (PageHead(p)) u |= 1ULL << KPF_COMPOUND_HEAD;
  if (PageTail(p)) u |= 1ULL << KPF_COMPOUND_TAIL;
  if (PageBuddy(p) || (page_ref_count(head) == 0 && is_free_buddy_page(p))) u |= 1ULL << KPF_BUDDY;
  if (atomic_read(&p->_mapcount) == PAGE_BALLOON_MAPCOUNT_VALUE) u |= 1ULL << KPF_BALLOON;
  // PLACEHOLDER: bit 24 (the zero pages) waits for the zero-page frames of
  // the memory-area code.
  u |= kpf_copy_bit(k, KPF_LOCKED, PG_locked);
  u |= kpf_copy_bit(k, KPF_SLAB, PG_slab);
  if (PageTail(p) && PageSlab(head)) u |= 1ULL << KPF_SLAB;
  u |= kpf_copy_bit(k, KPF_ERROR, PG_error);
  u |= kpf_copy_bit(k, KPF_DIRTY, PG_dirty);
  u |= kpf_copy_bit(k, KPF_UPTODATE, PG_uptodate);
  u |= kpf_copy_bit(k, KPF_WRITEBACK, PG_writeback);
  u |= kpf_copy_bit(k, KPF_LRU, PG_lru);
  u |= kpf_copy_bit(k, KPF_REFERENCED, PG_referenced);
  u |= kpf_copy_bit(k, KPF_ACTIVE, PG_active);
  u |= kpf_copy_bit(k, KPF_RECLAIM, PG_reclaim);
  if (PageSwapBacked(head) && PageOwnerPriv1(p)) u |= 1ULL << KPF_SWAPCACHE;
  u |= kpf_copy_bit(k, KPF_SWAPBACKED, PG_swapbacked);
  u |= kpf_copy_bit(k, KPF_UNEVICTABLE, PG_unevictable);
  u |= kpf_copy_bit(k, KPF_MLOCKED, PG_mlocked);
  u |= kpf_copy_bit(k, KPF_RESERVED, PG_reserved);
  u |= kpf_copy_bit(k, KPF_MAPPEDTODISK, PG_mappedtodisk);
  u |= kpf_copy_bit(k, KPF_PRIVATE, PG_private);
  u |= kpf_copy_bit(k, KPF_PRIVATE_2, PG_private_2);
  u |= kpf_copy_bit(k, KPF_OWNER_PRIVATE, PG_owner_priv_1);
  u |= kpf_copy_bit(k, KPF_ARCH, PG_arch_1);
  return u;
}

const file_operations proc_kpagecount_operations = {
    .llseek = mem_lseek,
    .read = kpagecount_read,
};

const file_operations proc_kpageflags_operations = {
    .llseek = mem_lseek,
    .read = kpageflags_read,
};

int proc_page_init() {
  proc_create("kpagecount", 0400, nullptr, &proc_kpagecount_operations);
  proc_create("kpageflags", 0400, nullptr, &proc_kpageflags_operations);
  return 0;
}
fs_initcall(proc_page_init);

}  // namespace varnu
