// Local TLB maintenance: the per-processor set-up, invalidation of
// everything, of an address space, of a user or kernel range and of one
// page, the preload after a page fault, wired and temporary entries, ASID
// allocation and the diagnostic dump.  Every operation runs with local
// interrupts off while it holds EntryHi, Index and EntryLo, and puts the
// running ASID back in EntryHi before enabling them again.
#include <mips/cpu-features.h>
#include <mips/cpu-info.h>
#include <mips/mipsregs.h>
#include <mips/page.h>
#include <mips/mmu_context.h>
#include <mips/smp.h>
#include <mips/tlb_hw.h>
#include <mips/tlbex.h>
#include <mips/tlbflush.h>
#include <varnu/cmdline.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/irqflags.h>
#include <varnu/panic.h>
#include <varnu/printk.h>
#include <varnu/sched.h>

namespace varnu {

// Lowest slot used for temporary entries. Temporaries grow down from the top while wired entries
// grow up from 0. It is decremented before each use, so the first temporary lands one below the
// value tlb_init sets.
int temp_tlb_entry;

namespace {

constexpr unsigned long PAIR_MASK = ~0x1fffUL;  // a TLB entry maps an 8 KiB page pair

int tlb_size() { return cpu_data[raw_smp_processor_id()].tlb_entries; }

// Range flushes probe pair by pair up to this many pairs.
int range_flush_limit() {
  const cpu_info &c = cpu_data[raw_smp_processor_id()];
  // With an FTLB only an eighth of the entry count, otherwise half of it. For example, 64 entries
  // without an FTLB allow 32 pairs.
  return (c.option_bits & CPU_OPT_FTLB) ? c.tlb_entries / 8 : c.tlb_entries / 2;
}

// With EntryHi already holding the pair (and ASID) to drop: probe, and
// invalidate the matching entry if there is one.  Wired entries (the
// upper-memory mapping, the colour windows) are never invalidated here.
void probe_and_invalidate() {
  tlbw_use_hazard();
  tlb_probe();
  tlb_probe_hazard();
  // A missed probe sets the top bit of Index, which the cast to long turns into a negative number.
  const long idx = static_cast<long>(read_c0_index());
  // Zero EntryLo values make whatever gets written here invalid in both halves.
  write_c0_entrylo0(0);
  write_c0_entrylo1(0);
  if (idx < static_cast<long>(read_c0_wired())) return;  // not found (negative), or wired
  // Gives the slot an EntryHi derived from its own index, so each invalidated slot carries a tag
  // of its own.
  write_c0_entryhi(UNIQUE_ENTRYHI(static_cast<unsigned long>(idx)));
  tlbw_use_hazard();
  tlb_write_indexed();
  tlbw_use_hazard();
}

void probe_and_invalidate_range(unsigned long start, unsigned long end, unsigned long asid) {
  for (; start < end; start += 2 * PAGE_SIZE) {
    write_c0_entryhi(start | asid);
    probe_and_invalidate();
  }
}

mm_struct *current_active_mm() {
  task_struct *t = current;
  return t ? t->mm_in_use : nullptr;
}

}  // namespace

void local_flush_tlb_all() {
  unsigned long flags;
  local_irq_save(flags);
  const unsigned long old_hi = read_c0_entryhi();
  write_c0_entrylo0(0);
  write_c0_entrylo1(0);
  const int n = tlb_size();
  // Starting at Wired leaves the wired entries, such as the colour windows and add_wired_entry
  // mappings, in place.
  for (int i = static_cast<int>(read_c0_wired()); i < n; i++) {
    write_c0_entryhi(UNIQUE_ENTRYHI(static_cast<unsigned long>(i)));
    write_c0_index(static_cast<unsigned long>(i));
    tlbw_use_hazard();
    tlb_write_indexed();
  }
  tlbw_use_hazard();
  write_c0_entryhi(old_hi);
  local_irq_restore(flags);
}

void get_new_mmu_context(mm_struct *mm, unsigned cpu) {
  // The ASID sits in the low bits and a generation count above them. When the low bits wrap to
  // zero, a new generation starts. If the whole counter wraps to 0 it restarts at
  // ASID_FIRST_VERSION, because a context of 0 means "no ASID here" to the flush functions.
  u32 next = asid_cache(cpu) + ASID_INC;
  if (!(next & ASID_MASK)) {
    // The generation's 256 ASIDs are used up: no old entry may survive.
    local_flush_tlb_all();
    if (!next) next = ASID_FIRST_VERSION;
  }
  asid_cache(cpu) = next;
  cpu_context(cpu, mm) = next;
  // Loads the new ASID into EntryHi at once, which is why drop_mmu_context calls this only when
  // this processor is in the mm's mask.
  write_c0_entryhi(next & ASID_MASK);
}

void drop_mmu_context(mm_struct *mm, unsigned cpu) {
  if (cpumask_test_cpu(static_cast<int>(cpu), mm_cpumask(mm)))
    get_new_mmu_context(mm, cpu);
  else
    cpu_context(cpu, mm) = 0;
}

void local_flush_tlb_mm(mm_struct *mm) {
  const unsigned cpu = raw_smp_processor_id();
  // The mm never got an ASID here, so none of its entries can be in this TLB.
  if (!cpu_context(cpu, mm)) return;
  unsigned long flags;
  local_irq_save(flags);
  drop_mmu_context(mm, cpu);
  local_irq_restore(flags);
}

void local_flush_tlb_range(vm_area_struct *vma, unsigned long start, unsigned long end) {
  mm_struct *mm = vma->owner_mm;
  const unsigned cpu = raw_smp_processor_id();
  if (!cpu_context(cpu, mm)) return;
  unsigned long flags;
  local_irq_save(flags);
  start &= PAIR_MASK;
  // For example, start 0x401000 and end 0x403001 become 0x400000 and 0x404000, which is 2 pairs to
  // probe.
  end = (end + 2 * PAGE_SIZE - 1) & PAIR_MASK;
  const unsigned long pairs = (end - start) / (2 * PAGE_SIZE);
  if (pairs <= static_cast<unsigned long>(range_flush_limit())) {
    const unsigned long old_hi = read_c0_entryhi();
    probe_and_invalidate_range(start, end, cpu_asid(cpu, mm));
    write_c0_entryhi(old_hi);
    tlbw_use_hazard();
  } else {
    // For a large range, switching to a fresh ASID orphans all of the mm's entries at once, which
    // costs less than probing every pair.
    drop_mmu_context(mm, cpu);
  }
  local_irq_restore(flags);
}

void local_flush_tlb_kernel_range(unsigned long start, unsigned long end) {
  // A rough pair count taken before alignment: a 3-page range gives (3 + 1) / 2 = 2.
  const unsigned long pairs = ((end - start + PAGE_SIZE - 1) / PAGE_SIZE + 1) / 2;
  if (pairs > static_cast<unsigned long>(range_flush_limit())) {
    local_flush_tlb_all();
    return;
  }
  unsigned long flags;
  local_irq_save(flags);
  start &= PAIR_MASK;
  end = (end + 2 * PAGE_SIZE - 1) & PAIR_MASK;
  const unsigned long old_hi = read_c0_entryhi();
  probe_and_invalidate_range(start, end, 0);
  write_c0_entryhi(old_hi);
  tlbw_use_hazard();
  local_irq_restore(flags);
}

void local_flush_tlb_page(vm_area_struct *vma, unsigned long page) {
  const unsigned cpu = raw_smp_processor_id();
  if (!cpu_context(cpu, vma->owner_mm)) return;
  unsigned long flags;
  local_irq_save(flags);
  const unsigned long old_hi = read_c0_entryhi();
  // The pair address tagged with the mm's ASID on this processor, so only that process's entry
  // matches.
  write_c0_entryhi((page & PAIR_MASK) | cpu_asid(cpu, vma->owner_mm));
  probe_and_invalidate();
  write_c0_entryhi(old_hi);
  tlbw_use_hazard();
  local_irq_restore(flags);
}

void local_flush_tlb_one(unsigned long page) {
  unsigned long flags;
  local_irq_save(flags);
  const unsigned long old_hi = read_c0_entryhi();
  write_c0_entryhi(page & PAIR_MASK);
  probe_and_invalidate();
  write_c0_entryhi(old_hi);
  tlbw_use_hazard();
  local_irq_restore(flags);
}

void __update_tlb(vm_area_struct *vma, unsigned long address, pte_t) {
  // A debugger touching another process: its entries would carry the
  // wrong ASID.
  if (current_active_mm() != vma->owner_mm) return;
  unsigned long flags;
  local_irq_save(flags);
  address &= PAIR_MASK;
  // Keeps the running ASID, since the early return above guarantees vma's mm is the active one.
  write_c0_entryhi(address | (read_c0_entryhi() & ASID_MASK));
  tlbw_use_hazard();
  tlb_probe();
  tlb_probe_hazard();
  const long idx = static_cast<long>(read_c0_index());
  const pgd_t *pgd = vma->owner_mm->pgd + (address >> PGDIR_SHIFT);
  const pte_t *ptes = reinterpret_cast<const pte_t *>(pgd_val(*pgd));
  // Clearing bit 0 selects the even PTE of the pair. PTEs i and i+1 fill EntryLo0 and EntryLo1,
  // matching the 8 KiB pair the entry maps.
  const unsigned long i = (address >> PAGE_SHIFT) & 0x3fe;
  const bool rixi = cpu_has_rixi();
  write_c0_entrylo0(pte_to_entrylo(pte_val(ptes[i]), rixi));
  write_c0_entrylo1(pte_to_entrylo(pte_val(ptes[i + 1]), rixi));
  tlbw_use_hazard();
  // On a miss the hardware picks a random non-wired slot. On a hit the existing entry is
  // overwritten in place, so no second entry for the pair ever appears.
  if (idx < 0)
    tlb_write_random();
  else
    tlb_write_indexed();
  tlbw_use_hazard();
  local_irq_restore(flags);
}

namespace {

// Writes one entry at `index`, keeping the current EntryHi (the ASID) and
// PageMask.  Interrupts are off.
void write_entry_at(unsigned long index, unsigned long entrylo0, unsigned long entrylo1, unsigned long entryhi,
                    unsigned long pagemask) {
  const unsigned long old_hi = read_c0_entryhi();
  const unsigned long old_mask = read_c0_pagemask();
  write_c0_index(index);
  write_c0_pagemask(pagemask);
  write_c0_entryhi(entryhi);
  write_c0_entrylo0(entrylo0);
  write_c0_entrylo1(entrylo1);
  tlbw_use_hazard();
  tlb_write_indexed();
  tlbw_use_hazard();
  write_c0_entryhi(old_hi);
  write_c0_pagemask(old_mask);
  tlbw_use_hazard();
}

}  // namespace

void add_wired_entry(unsigned long entrylo0, unsigned long entrylo1, unsigned long entryhi,
                     unsigned long pagemask) {
  unsigned long flags;
  local_irq_save(flags);
  const unsigned long w = read_c0_wired();
  write_c0_wired(w + 1);
  write_entry_at(w, entrylo0, entrylo1, entryhi, pagemask);
  local_irq_restore(flags);
  // Flushes every non-wired entry, so none can duplicate the mapping that has just been wired.
  local_flush_tlb_all();
}

int add_temporary_entry(unsigned long entrylo0, unsigned long entrylo1, unsigned long entryhi,
                        unsigned long pagemask) {
  unsigned long flags;
  local_irq_save(flags);
  // Temporary entries grow down towards the wired ones, and the two must not meet.
  temp_tlb_entry--;
  if (temp_tlb_entry < static_cast<int>(read_c0_wired())) {
    local_irq_restore(flags);
    printk(KERN_WARNING "No TLB space left for add_temporary_entry\n");
    return -ENOSPC;
  }
  write_entry_at(static_cast<unsigned long>(temp_tlb_entry), entrylo0, entrylo1, entryhi, pagemask);
  local_irq_restore(flags);
  return 0;
}

namespace {

// Unknown PageMask values print as an empty size.
const char *page_size_text(unsigned long mask) {
  switch (mask) {
    case 0: return "4kb";
    case 0x6000: return "16kb";
    case 0x1e000: return "64kb";
    case 0x7e000: return "256kb";
    case 0x1fe000: return "1Mb";
    case 0x7fe000: return "4Mb";
    case 0x1ffe000: return "16Mb";
    case 0x7ffe000: return "64Mb";
    case 0x1fffe000: return "256Mb";
    case 0x7fffe000: return "1Gb";
    default: return "";
  }
}

void dump_entrylo(unsigned long lo, bool rixi, const char *end) {
  if (rixi) pr_cont("ri=%d xi=%d ", static_cast<int>((lo >> 31) & 1), static_cast<int>((lo >> 30) & 1));
  // The EntryLo PFN field shifted left by 6 gives the physical address. c is the cache attribute
  // from bits 5-3, followed by the dirty, valid and global bits.
  pr_cont("pa=%0*llx c=%d d=%d v=%d g=%d]%s", 8, static_cast<unsigned long long>(lo & 0x3ffffc0UL) << 6,
          static_cast<int>((lo >> 3) & 7), static_cast<int>((lo >> 2) & 1), static_cast<int>((lo >> 1) & 1),
          static_cast<int>(lo & 1), end);
}

}  // namespace

void dump_tlb_regs() {
  printk(KERN_INFO "Index    : %0x\n", static_cast<unsigned>(read_c0_index()));
  printk(KERN_INFO "PageMask : %0x\n", static_cast<unsigned>(read_c0_pagemask()));
  printk(KERN_INFO "EntryHi  : %0*lx\n", 8, read_c0_entryhi());
  printk(KERN_INFO "EntryLo0 : %0*lx\n", 8, read_c0_entrylo0());
  printk(KERN_INFO "EntryLo1 : %0*lx\n", 8, read_c0_entrylo1());
  printk(KERN_INFO "Wired    : %0x\n", static_cast<unsigned>(read_c0_wired()));
  if (cpu_has_rixi()) printk(KERN_INFO "PageGrain: %0x\n", static_cast<unsigned>(read_c0_pagegrain()));
}

void dump_tlb_all() {
  const unsigned long s_hi = read_c0_entryhi(), s_mask = read_c0_pagemask(), s_index = read_c0_index();
  const unsigned long asid = s_hi & ASID_MASK;
  const bool rixi = cpu_has_rixi();
  const int n = tlb_size();
  for (int i = 0; i < n; i++) {
    write_c0_index(static_cast<unsigned long>(i));
    tlb_read_hazard();
    tlb_read();
    tlb_read_hazard();
    const unsigned long hi = read_c0_entryhi(), mask = read_c0_pagemask();
    const unsigned long lo0 = read_c0_entrylo0(), lo1 = read_c0_entrylo1();
    // Skips entries tagged with an address from 0x80000000 to 0x8001ffff.
    if ((hi & 0xfffe0000UL) == 0x80000000UL) continue;
    // Entries invalid in both halves are shown only when they carry the running ASID.
    if (!((lo0 | lo1) & 1) && (hi & ASID_MASK) != asid) continue;
    printk("Index: %2d pgmask=%s ", i, page_size_text(mask));
    pr_cont("va=%0*lx asid=%0*lx", 8, hi & 0xffffe000UL, 2, hi & ASID_MASK);
    pr_cont("\n\t[");
    dump_entrylo(lo0, rixi, " [");
    dump_entrylo(lo1, rixi, "\n");
  }
  printk("\n");
  // tlb_read overwrote EntryHi, PageMask and the EntryLo registers, so the saved EntryHi (and with
  // it the ASID), Index and PageMask are written back.
  write_c0_entryhi(s_hi);
  write_c0_index(s_index);
  write_c0_pagemask(s_mask);
  tlbw_use_hazard();
}

}  // namespace varnu
