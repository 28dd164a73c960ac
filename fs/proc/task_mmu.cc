// A process's address space seen from /proc: the summaries of status,
// stat and statm, and the files that describe it area by area: maps (one
// line per area), smaps (the line plus page statistics), pagemap (one
// 64-bit entry per virtual page) and clear_refs (resets the referenced
// state of pages, or the peak resident size).
#include <varnu/capability.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/fs.h>
#include <varnu/kstrtox.h>
#include <varnu/mm.h>
#include <varnu/mman.h>
#include <varnu/page_frames.h>
#include <varnu/mm_struct.h>
#include <varnu/page-flags.h>
#include <varnu/pagewalk.h>
#include <varnu/rmap.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>
#include <varnu/sched/mm.h>
#include <varnu/sched/task.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>
#include <varnu/uidgid.h>
#include <mips/pte_ops.h>
#include <mips/tlbflush.h>

#include "internal.h"

namespace varnu {

// --- Summaries -------------------------------------------------------------------------------------

namespace {

// Page counts in kB.
constexpr unsigned int PAGE_KB_SHIFT = PAGE_SHIFT - 10;

// Bytes of program code, from the page holding its start to the page
// after its end.
unsigned long code_bytes(const mm_struct *mm) {
  return PAGE_ALIGN(mm->end_code) - (mm->start_code & PAGE_MASK);
}

}  // namespace

void task_mem(seq_file *m, mm_struct *mm) {
  unsigned long anon = get_mm_counter(mm, MM_ANONPAGES);
  unsigned long file = get_mm_counter(mm, MM_FILEPAGES);
  unsigned long shmem = get_mm_counter(mm, MM_SHMEMPAGES);
  // The peaks are refreshed lazily: the current values may be above them.
  unsigned long hiwater_vm = mm->total_vm, total_vm = mm->total_vm;
  if (hiwater_vm < mm->hiwater_vm) hiwater_vm = mm->hiwater_vm;
  unsigned long total_rss = anon + file + shmem, hiwater_rss = total_rss;
  if (hiwater_rss < mm->hiwater_rss) hiwater_rss = mm->hiwater_rss;
  unsigned long text = code_bytes(mm) >> 10;
  unsigned long lib = (mm->exec_vm << PAGE_KB_SHIFT) - text;
  unsigned long swap = get_mm_counter(mm, MM_SWAPENTS);
  unsigned long ptes = static_cast<unsigned long>(atomic_read(&mm->nr_ptes)) * PAGE_SIZE / 1024;
  seq_printf(m,
             "VmPeak:\t%8lu kB\n"
             "VmSize:\t%8lu kB\n"
             "VmLck:\t%8lu kB\n"
             "VmPin:\t%8lu kB\n"
             "VmHWM:\t%8lu kB\n"
             "VmRSS:\t%8lu kB\n"
             "RssAnon:\t%8lu kB\n"
             "RssFile:\t%8lu kB\n"
             "RssShmem:\t%8lu kB\n"
             "VmData:\t%8lu kB\n"
             "VmStk:\t%8lu kB\n"
             "VmExe:\t%8lu kB\n"
             "VmLib:\t%8lu kB\n"
             "VmPTE:\t%8lu kB\n"
             "VmPMD:\t%8lu kB\n"
             "VmSwap:\t%8lu kB\n",
             hiwater_vm << PAGE_KB_SHIFT, total_vm << PAGE_KB_SHIFT, mm->locked_vm << PAGE_KB_SHIFT,
             mm->pinned_vm << PAGE_KB_SHIFT, hiwater_rss << PAGE_KB_SHIFT, total_rss << PAGE_KB_SHIFT,
             anon << PAGE_KB_SHIFT, file << PAGE_KB_SHIFT, shmem << PAGE_KB_SHIFT, mm->data_vm << PAGE_KB_SHIFT,
             mm->stack_vm << PAGE_KB_SHIFT, text, lib, ptes, 0ul, swap << PAGE_KB_SHIFT);
}

unsigned long task_vsize(mm_struct *mm) { return PAGE_SIZE * mm->total_vm; }

unsigned long task_statm(mm_struct *mm, unsigned long *shared, unsigned long *text, unsigned long *data,
                         unsigned long *resident) {
  *shared = get_mm_counter(mm, MM_FILEPAGES) + get_mm_counter(mm, MM_SHMEMPAGES);
  *text = code_bytes(mm) >> PAGE_SHIFT;
  *data = mm->data_vm + mm->stack_vm;
  *resident = *shared + get_mm_counter(mm, MM_ANONPAGES);
  return mm->total_vm;
}

// --- maps and smaps ---------------------------------------------------------------------------------

namespace {

// The private record of an open maps or smaps file.
struct proc_maps_private {
  inode *ino;
  task_struct *task;     // during one read
  mm_struct *mm;         // structural reference from open to release, or none
  vm_area_struct *tail;  // an area outside the list (none: no gate area here)
};

vm_area_struct *m_next_vma(proc_maps_private *priv, vm_area_struct *vma) {
  if (vma == priv->tail) return nullptr;
  return vma->next ? vma->next : priv->tail;
}

// Where the next read resumes: after this area, or nowhere when it was the
// last one.  Only a line that fit in the buffer counts as shown.
void m_cache_vma(seq_file *m, vm_area_struct *vma) {
  if (m->count < m->size) m->version = m_next_vma(static_cast<proc_maps_private *>(m->private_), vma) ? vma->end : ~0ul;
}

void vma_stop(proc_maps_private *priv) {
  mm_struct *mm = priv->mm;
  up_read(&mm->mmap_sem);
  mmput(mm);
}

void *m_start(seq_file *m, loff_t *ppos) {
  auto *priv = static_cast<proc_maps_private *>(m->private_);
  unsigned long last_addr = static_cast<unsigned long>(m->version);
  loff_t pos = *ppos;
  if (last_addr == ~0ul) return nullptr;
  priv->task = get_proc_task(priv->ino);
  if (!priv->task) return ERR_PTR<void>(-ESRCH);
  mm_struct *mm = priv->mm;
  if (!mm || !mmget_not_zero(mm)) return nullptr;
  down_read(&mm->mmap_sem);
  priv->tail = nullptr;
  m->version = 0;
  // Resume after the last area shown completely, whatever came or went
  // meanwhile.
  if (last_addr) {
    vm_area_struct *vma = find_vma(mm, last_addr - 1);
    if (vma && vma->start <= last_addr) vma = m_next_vma(priv, vma);
    if (vma) return vma;
  }
  m->version = 0;
  if (pos < mm->map_count) {
    vm_area_struct *vma = mm->mmap;
    for (; pos; pos--) {
      m->version = vma->start;
      vma = vma->next;
    }
    return vma;
  }
  if (pos == mm->map_count && priv->tail) return priv->tail;
  vma_stop(priv);
  return nullptr;
}

void *m_next(seq_file *m, void *v, loff_t *pos) {
  auto *priv = static_cast<proc_maps_private *>(m->private_);
  (*pos)++;
  vm_area_struct *next = m_next_vma(priv, static_cast<vm_area_struct *>(v));
  if (!next) vma_stop(priv);
  return next;
}

void m_stop(seq_file *m, void *v) {
  auto *priv = static_cast<proc_maps_private *>(m->private_);
  if (!IS_ERR_OR_NULL(v)) vma_stop(priv);
  if (priv->task) {
    put_task_struct(priv->task);
    priv->task = nullptr;
  }
}

int proc_maps_open(inode *ino, file *f, const seq_operations *ops, int psize) {
  auto *priv = static_cast<proc_maps_private *>(__seq_open_private(f, ops, psize));
  if (!priv) return -ENOMEM;
  priv->ino = ino;
  priv->mm = proc_mem_open(ino, PTRACE_MODE_READ);
  if (IS_ERR(priv->mm)) {
    int err = static_cast<int>(PTR_ERR(priv->mm));
    seq_release_private(ino, f);
    return err;
  }
  return 0;
}

int proc_map_release(inode *ino, file *f) {
  auto *seq = static_cast<seq_file *>(f->private_data);
  auto *priv = static_cast<proc_maps_private *>(seq->private_);
  if (priv->mm) mmdrop(priv->mm);
  return seq_release_private(ino, f);
}

// The lowest page of a grows-down area is its guard page, not shown,
// unless the area continues a grows-down area right below it.
bool stack_guard_page_start(const vm_area_struct *vma, unsigned long addr) {
  if (!(vma->vm_flags & VM_GROWSDOWN) || vma->start != addr) return false;
  const vm_area_struct *prev = vma->prev;
  return !(prev && prev->end == addr && (prev->vm_flags & VM_GROWSDOWN));
}

// Whether the area holds the process's initial stack.
bool is_stack(const vm_area_struct *vma) {
  const mm_struct *mm = vma->owner_mm;
  return vma->start <= mm->start_stack && vma->end >= mm->start_stack;
}

void show_map_vma(seq_file *m, vm_area_struct *vma) {
  mm_struct *mm = vma->owner_mm;
  file *f = vma->mapped_file;
  unsigned long flags = vma->vm_flags;
  unsigned long ino = 0;
  unsigned long long pgoff = 0;
  dev_t dev = 0;
  const char *name = nullptr;

  if (f) {
    inode *i = file_inode(f);
    dev = i->i_sb->s_dev;
    ino = i->i_ino;
    pgoff = static_cast<unsigned long long>(vma->file_pgoff) << PAGE_SHIFT;
  }
  unsigned long start = vma->start;
  if (stack_guard_page_start(vma, start)) start += PAGE_SIZE;
  unsigned long end = vma->end;

  // The name column starts at a fixed width.
  seq_setwidth(m, 25 + sizeof(void *) * 6 - 1);
  seq_printf(m, "%08lx-%08lx %c%c%c%c %08llx %02x:%02x %lu ", start, end, flags & VM_READ ? 'r' : '-',
             flags & VM_WRITE ? 'w' : '-', flags & VM_EXEC ? 'x' : '-', flags & VM_MAYSHARE ? 's' : 'p', pgoff,
             MAJOR(dev), MINOR(dev), ino);

  if (f) {
    seq_pad(m, ' ');
    seq_file_path(m, f, "\n");
    seq_putc(m, '\n');
    return;
  }
  if (vma->vm_ops && vma->vm_ops->name) name = vma->vm_ops->name(vma);
  if (!name) {
    if (!mm)
      name = "[vdso]";
    else if (vma->start <= mm->brk && vma->end >= mm->start_brk)
      name = "[heap]";
    else if (is_stack(vma))
      name = "[stack]";
  }
  if (name) {
    seq_pad(m, ' ');
    seq_puts(m, name);
  }
  seq_putc(m, '\n');
}

int show_map(seq_file *m, void *v) {
  auto *vma = static_cast<vm_area_struct *>(v);
  show_map_vma(m, vma);
  m_cache_vma(m, vma);
  return 0;
}

const seq_operations proc_pid_maps_op = {.start = m_start, .stop = m_stop, .next = m_next, .show = show_map};
const seq_operations proc_tid_maps_op = {.start = m_start, .stop = m_stop, .next = m_next, .show = show_map};

int pid_maps_open(inode *ino, file *f) {
  return proc_maps_open(ino, f, &proc_pid_maps_op, sizeof(proc_maps_private));
}
int tid_maps_open(inode *ino, file *f) {
  return proc_maps_open(ino, f, &proc_tid_maps_op, sizeof(proc_maps_private));
}

// Page statistics of one area, in bytes; the proportional sizes in bytes
// shifted left by PSS_SHIFT, so sharing among many needs no rounding per
// page.
constexpr unsigned int PSS_SHIFT = 12;

struct mem_size_stats {
  unsigned long resident;
  unsigned long shared_clean;
  unsigned long shared_dirty;
  unsigned long private_clean;
  unsigned long private_dirty;
  unsigned long referenced;
  unsigned long anonymous;
  unsigned long anonymous_thp;
  unsigned long shmem_thp;
  unsigned long swap;
  unsigned long shared_hugetlb;
  unsigned long private_hugetlb;
  u64 pss;
  u64 swap_pss;
};

int page_mapcount(page *p) { return page_mapcount_raw(p) + 1; }

void smaps_account(mem_size_stats *mss, page *p, bool young, bool dirty) {
  constexpr unsigned long size = PAGE_SIZE;
  if (PageAnon(p)) mss->anonymous += size;
  mss->resident += size;
  if (young || PageReferenced(p)) mss->referenced += size;
  // Only this mapping holds the page: wholly private, even when it is
  // mapped from a file others could map too.
  if (page_count(p) == 1) {
    if (dirty || PageDirty(p))
      mss->private_dirty += size;
    else
      mss->private_clean += size;
    mss->pss += static_cast<u64>(size) << PSS_SHIFT;
    return;
  }
  int mapcount = page_mapcount(p);
  if (mapcount >= 2) {
    if (dirty || PageDirty(p))
      mss->shared_dirty += size;
    else
      mss->shared_clean += size;
    mss->pss += (static_cast<u64>(size) << PSS_SHIFT) / static_cast<u64>(mapcount);
  } else {
    if (dirty || PageDirty(p))
      mss->private_dirty += size;
    else
      mss->private_clean += size;
    mss->pss += static_cast<u64>(size) << PSS_SHIFT;
  }
}

// A swap entry (present bit clear, word not empty).
bool is_swap_pte(pte_t pte) { return !pte_none(pte) && !pte_present(pte); }

// PLACEHOLDER (swap): the number of users of a swap entry; no swap device
// exists yet, so an entry has one.
int swp_swapcount(pte_t) { return 1; }

void smaps_pte_entry(pte_t *pte, unsigned long addr, page_walk *walk) {
  auto *mss = static_cast<mem_size_stats *>(walk->private_data);
  vm_area_struct *vma = walk->vma;
  pte_t entry = *pte;
  if (pte_present(entry)) {
    page *p = vm_normal_page(vma, addr, entry);
    if (p) smaps_account(mss, p, pte_young(entry), pte_dirty(entry));
  } else if (is_swap_pte(entry)) {
    mss->swap += PAGE_SIZE;
    int mapcount = swp_swapcount(entry);
    u64 pss_delta = static_cast<u64>(PAGE_SIZE) << PSS_SHIFT;
    if (mapcount >= 2) pss_delta /= static_cast<u64>(mapcount);
    mss->swap_pss += pss_delta;
  }
}

// One leaf page table under the page-table lock, then a chance to
// reschedule.
int smaps_pte_range(pgd_t *pmd, unsigned long addr, unsigned long end, page_walk *walk) {
  mm_struct *mm = walk->mm;
  spin_lock(&mm->page_table_lock);
  pte_t *pte = pte_offset_map(pmd, addr);
  for (; addr != end; pte++, addr += PAGE_SIZE) smaps_pte_entry(pte, addr, walk);
  spin_unlock(&mm->page_table_lock);
  _cond_resched();
  return 0;
}

// The two-letter names of the area flags, bit 0 first.
const char mnemonics[32][2] = {
    {'r', 'd'}, {'w', 'r'}, {'e', 'x'}, {'s', 'h'}, {'m', 'r'}, {'m', 'w'}, {'m', 'e'}, {'m', 's'},
    {'g', 'd'}, {'u', 'm'}, {'p', 'f'}, {'d', 'w'}, {'u', 'w'}, {'l', 'o'}, {'i', 'o'}, {'s', 'r'},
    {'r', 'r'}, {'d', 'c'}, {'d', 'e'}, {'?', '?'}, {'a', 'c'}, {'n', 'r'}, {'h', 't'}, {'?', '?'},
    {'a', 'r'}, {'?', '?'}, {'d', 'd'}, {'?', '?'}, {'m', 'm'}, {'h', 'g'}, {'n', 'h'}, {'m', 'g'},
};

void show_smap_vma_flags(seq_file *m, vm_area_struct *vma) {
  seq_puts(m, "VmFlags: ");
  for (unsigned i = 0; i < 32; i++)
    if (vma->vm_flags & (1ul << i)) seq_printf(m, "%c%c ", mnemonics[i][0], mnemonics[i][1]);
  seq_putc(m, '\n');
}

int show_smap(seq_file *m, void *v) {
  auto *vma = static_cast<vm_area_struct *>(v);
  mem_size_stats mss{};
  page_walk walk{};
  walk.pmd_entry = smaps_pte_range;
  walk.mm = vma->owner_mm;
  walk.private_data = &mss;
  // PLACEHOLDER (shared memory and swap): swapped-out pages of a
  // shared-memory file are not counted until shared memory can swap.
  if (vma->owner_mm) walk_page_vma(vma, &walk);

  show_map_vma(m, vma);
  seq_printf(m,
             "Size:           %8lu kB\n"
             "Rss:            %8lu kB\n"
             "Pss:            %8lu kB\n"
             "Shared_Clean:   %8lu kB\n"
             "Shared_Dirty:   %8lu kB\n"
             "Private_Clean:  %8lu kB\n"
             "Private_Dirty:  %8lu kB\n"
             "Referenced:     %8lu kB\n"
             "Anonymous:      %8lu kB\n"
             "AnonHugePages:  %8lu kB\n"
             "ShmemPmdMapped: %8lu kB\n"
             "Shared_Hugetlb: %8lu kB\n"
             "Private_Hugetlb: %7lu kB\n"
             "Swap:           %8lu kB\n"
             "SwapPss:        %8lu kB\n"
             "KernelPageSize: %8lu kB\n"
             "MMUPageSize:    %8lu kB\n"
             "Locked:         %8lu kB\n",
             (vma->end - vma->start) >> 10, mss.resident >> 10,
             static_cast<unsigned long>(mss.pss >> (10 + PSS_SHIFT)), mss.shared_clean >> 10,
             mss.shared_dirty >> 10, mss.private_clean >> 10, mss.private_dirty >> 10, mss.referenced >> 10,
             mss.anonymous >> 10, mss.anonymous_thp >> 10, mss.shmem_thp >> 10, mss.shared_hugetlb >> 10,
             mss.private_hugetlb >> 10, mss.swap >> 10,
             static_cast<unsigned long>(mss.swap_pss >> (10 + PSS_SHIFT)), PAGE_SIZE >> 10, PAGE_SIZE >> 10,
             (vma->vm_flags & VM_LOCKED) ? static_cast<unsigned long>(mss.pss >> (10 + PSS_SHIFT)) : 0ul);
  show_smap_vma_flags(m, vma);
  m_cache_vma(m, vma);
  return 0;
}

const seq_operations proc_pid_smaps_op = {.start = m_start, .stop = m_stop, .next = m_next, .show = show_smap};
const seq_operations proc_tid_smaps_op = {.start = m_start, .stop = m_stop, .next = m_next, .show = show_smap};

int pid_smaps_open(inode *ino, file *f) {
  return proc_maps_open(ino, f, &proc_pid_smaps_op, sizeof(proc_maps_private));
}
int tid_smaps_open(inode *ino, file *f) {
  return proc_maps_open(ino, f, &proc_tid_smaps_op, sizeof(proc_maps_private));
}

}  // namespace

const file_operations proc_pid_maps_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = pid_maps_open,
    .release = proc_map_release,
};

const file_operations proc_tid_maps_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = tid_maps_open,
    .release = proc_map_release,
};

const file_operations proc_pid_smaps_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = pid_smaps_open,
    .release = proc_map_release,
};

const file_operations proc_tid_smaps_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = tid_smaps_open,
    .release = proc_map_release,
};

// --- clear_refs -------------------------------------------------------------------------------------

namespace {

enum clear_refs_types {
  CLEAR_REFS_ALL = 1,
  CLEAR_REFS_ANON,
  CLEAR_REFS_MAPPED,
  CLEAR_REFS_SOFT_DIRTY,
  CLEAR_REFS_MM_HIWATER_RSS,
  CLEAR_REFS_LAST,
};

struct clear_refs_private {
  clear_refs_types type;
};

int clear_refs_test_walk(unsigned long, unsigned long, page_walk *walk) {
  auto *cp = static_cast<clear_refs_private *>(walk->private_data);
  vm_area_struct *vma = walk->vma;
  if (vma->vm_flags & VM_PFNMAP) return 1;
  if (cp->type == CLEAR_REFS_ANON && vma->mapped_file) return 1;
  if (cp->type == CLEAR_REFS_MAPPED && !vma->mapped_file) return 1;
  return 0;
}

int clear_refs_pte_range(pgd_t *pmd, unsigned long addr, unsigned long end, page_walk *walk) {
  auto *cp = static_cast<clear_refs_private *>(walk->private_data);
  mm_struct *mm = walk->mm;
  spin_lock(&mm->page_table_lock);
  pte_t *pte = pte_offset_map(pmd, addr);
  for (; addr != end; pte++, addr += PAGE_SIZE) {
    pte_t entry = *pte;
    // Soft-dirty bits are not kept on this processor: nothing to clear.
    if (cp->type == CLEAR_REFS_SOFT_DIRTY || !pte_present(entry)) continue;
    page *p = vm_normal_page(walk->vma, addr, entry);
    if (!p) continue;
    // Old again: without the valid bit the next access faults and marks
    // the entry young (the whole space's TLB is flushed after the walk).
    if (pte_young(entry)) WRITE_ONCE(pte->pte, pte_val(pte_mkold(entry)));
    ClearPageReferenced(p);
  }
  spin_unlock(&mm->page_table_lock);
  _cond_resched();
  return 0;
}

ssize_t clear_refs_write(file *f, const char __user *buf, size_t count, loff_t *) {
  char buffer[13] = {};
  size_t n = count > sizeof buffer - 1 ? sizeof buffer - 1 : count;
  if (copy_from_user(buffer, buf, n)) return -EFAULT;
  int itype;
  int rv = kstrtoint(strim(buffer), 10, &itype);
  if (rv < 0) return rv;
  if (itype < CLEAR_REFS_ALL || itype >= CLEAR_REFS_LAST) return -EINVAL;
  auto type = static_cast<clear_refs_types>(itype);

  task_struct *task = get_proc_task(file_inode(f));
  if (!task) return -ESRCH;
  mm_struct *mm = get_task_mm(task);
  if (mm) {
    if (type == CLEAR_REFS_MM_HIWATER_RSS) {
      if (down_write_killable(&mm->mmap_sem)) {
        mmput(mm);
        put_task_struct(task);
        return -EINTR;
      }
      mm->hiwater_rss = get_mm_rss(mm);
      up_write(&mm->mmap_sem);
    } else {
      clear_refs_private cp{type};
      page_walk walk{};
      walk.pmd_entry = clear_refs_pte_range;
      walk.test_walk = clear_refs_test_walk;
      walk.mm = mm;
      walk.private_data = &cp;
      down_read(&mm->mmap_sem);
      if (mm->highest_end) walk_page_range(0, mm->highest_end, &walk);
      flush_tlb_mm(mm);
      up_read(&mm->mmap_sem);
    }
    mmput(mm);
  }
  put_task_struct(task);
  return static_cast<ssize_t>(count);
}

}  // namespace

const file_operations proc_clear_refs_operations = {
    .llseek = noop_llseek,
    .write = clear_refs_write,
};

// --- pagemap ----------------------------------------------------------------------------------------

namespace {

// One entry per virtual page.
using pagemap_entry_t = u64;
constexpr size_t PM_ENTRY_BYTES = sizeof(pagemap_entry_t);
constexpr unsigned int PM_PFRAME_BITS = 55;
constexpr u64 PM_PFRAME_MASK = (1ull << PM_PFRAME_BITS) - 1;
constexpr u64 PM_MMAP_EXCLUSIVE = 1ull << 56;
constexpr u64 PM_FILE = 1ull << 61;
constexpr u64 PM_SWAP = 1ull << 62;
constexpr u64 PM_PRESENT = 1ull << 63;
// The walk stops when the buffer is full: not an error.
constexpr int PM_END_OF_BUFFER = 1;
// One walk and one lock hold cover at most one page table's span.
constexpr unsigned long PAGEMAP_WALK_SIZE = PGDIR_SIZE;
constexpr unsigned long PAGEMAP_WALK_MASK = ~(PAGEMAP_WALK_SIZE - 1);
constexpr unsigned int PAGEMAP_ENTRIES = PAGEMAP_WALK_SIZE >> PAGE_SHIFT;

struct pagemapread {
  unsigned int pos, len;
  pagemap_entry_t *buffer;
  bool show_pfn;
};

int add_to_pagemap(pagemap_entry_t pme, pagemapread *pm) {
  pm->buffer[pm->pos++] = pme;
  if (pm->pos >= pm->len) return PM_END_OF_BUFFER;
  return 0;
}

// Soft-dirty is not tracked, so holes are zero inside and outside areas.
int pagemap_pte_hole(unsigned long start, unsigned long end, page_walk *walk) {
  auto *pm = static_cast<pagemapread *>(walk->private_data);
  for (unsigned long addr = start; addr != end; addr += PAGE_SIZE) {
    int err = add_to_pagemap(0, pm);
    if (err) return err;
  }
  return 0;
}

pagemap_entry_t pte_to_pagemap_entry(pagemapread *pm, vm_area_struct *vma, unsigned long addr, pte_t pte) {
  u64 frame = 0, flags = 0;
  page *p = nullptr;
  if (pte_present(pte)) {
    if (pm->show_pfn) frame = pte_pfn(pte);
    flags |= PM_PRESENT;
    p = vm_normal_page(vma, addr, pte);
  } else if (is_swap_pte(pte)) {
    // Swap type in bits 0-4, offset from bit 5.
    frame = pte_val(pte) >> 8;
    flags |= PM_SWAP;
  }
  if (p && !PageAnon(p)) flags |= PM_FILE;
  if (p && page_mapcount(p) == 1) flags |= PM_MMAP_EXCLUSIVE;
  return (frame & PM_PFRAME_MASK) | flags;
}

int pagemap_pmd_range(pgd_t *pmd, unsigned long addr, unsigned long end, page_walk *walk) {
  auto *pm = static_cast<pagemapread *>(walk->private_data);
  mm_struct *mm = walk->mm;
  int err = 0;
  spin_lock(&mm->page_table_lock);
  pte_t *pte = pte_offset_map(pmd, addr);
  for (; addr < end; pte++, addr += PAGE_SIZE) {
    err = add_to_pagemap(pte_to_pagemap_entry(pm, walk->vma, addr, *pte), pm);
    if (err) break;
  }
  spin_unlock(&mm->page_table_lock);
  _cond_resched();
  return err;
}

ssize_t pagemap_read(file *f, char __user *buf, size_t count, loff_t *ppos) {
  auto *mm = static_cast<mm_struct *>(f->private_data);
  if (!mm || !mmget_not_zero(mm)) return 0;
  ssize_t ret = -EINVAL;
  pagemapread pm{};
  page_walk walk{};
  unsigned long src = static_cast<unsigned long>(*ppos), svpfn, start_vaddr, end_vaddr;
  ssize_t copied = 0;
  // Whole entries only.
  if ((*ppos % PM_ENTRY_BYTES) || (count % PM_ENTRY_BYTES)) goto out_mm;
  ret = 0;
  if (!count) goto out_mm;

  // Frame numbers tell where memory lies physically: only for an opener
  // with the administrator's capability.
  pm.show_pfn = file_ns_capable(f, &init_user_ns, CAP_SYS_ADMIN);
  pm.len = PAGEMAP_ENTRIES;
  pm.buffer = static_cast<pagemap_entry_t *>(kmalloc_array(pm.len, PM_ENTRY_BYTES, GFP_KERNEL));
  ret = -ENOMEM;
  if (!pm.buffer) goto out_mm;

  walk.pmd_entry = pagemap_pmd_range;
  walk.pte_hole = pagemap_pte_hole;
  walk.mm = mm;
  walk.private_data = &pm;

  svpfn = src / PM_ENTRY_BYTES;
  start_vaddr = svpfn << PAGE_SHIFT;
  end_vaddr = mm->task_size;
  // A position past the user address space reads nothing.
  if (svpfn > mm->task_size >> PAGE_SHIFT) start_vaddr = end_vaddr;

  ret = 0;
  while (count && start_vaddr < end_vaddr) {
    unsigned long end = (start_vaddr + PAGEMAP_WALK_SIZE) & PAGEMAP_WALK_MASK;
    // The last chunk may wrap or pass the end of the user space.
    if (end < start_vaddr || end > end_vaddr) end = end_vaddr;
    pm.pos = 0;
    down_read(&mm->mmap_sem);
    ret = walk_page_range(start_vaddr, end, &walk);
    up_read(&mm->mmap_sem);
    start_vaddr = end;

    size_t len = count < PM_ENTRY_BYTES * pm.pos ? count : PM_ENTRY_BYTES * pm.pos;
    if (copy_to_user(buf, pm.buffer, len)) {
      ret = -EFAULT;
      goto out_free;
    }
    copied += static_cast<ssize_t>(len);
    buf += len;
    count -= len;
  }
  *ppos += copied;
  if (!ret || ret == PM_END_OF_BUFFER) ret = copied;

out_free:
  kfree(pm.buffer);
out_mm:
  mmput(mm);
  return ret;
}

int pagemap_open(inode *ino, file *f) {
  mm_struct *mm = proc_mem_open(ino, PTRACE_MODE_READ);
  if (IS_ERR(mm)) return static_cast<int>(PTR_ERR(mm));
  f->private_data = mm;
  return 0;
}

int pagemap_release(inode *, file *f) {
  if (auto *mm = static_cast<mm_struct *>(f->private_data)) mmdrop(mm);
  return 0;
}

}  // namespace

const file_operations proc_pagemap_operations = {
    .llseek = mem_lseek,
    .read = pagemap_read,
    .open = pagemap_open,
    .release = pagemap_release,
};

}  // namespace varnu
