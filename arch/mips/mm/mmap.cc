// Where a process's mappings go: the mmap base of a new program (bottom-up
// legacy layout or top-down below the stack gap, both optionally
// randomised), the randomised program break, and the choice of a free
// range that keeps shared mappings free of data-cache aliases.
#include <mips/cacheflush.h>
#include <mips/mmap.h>
#include <mips/page.h>
#include <varnu/errno.h>
#include <varnu/mm.h>
#include <varnu/mm_struct.h>
#include <varnu/mman.h>
#include <varnu/sched.h>

namespace varnu {

// Nonzero forces the bottom-up layout for every new program, whatever the personality and stack
// limit say.
int legacy_va_layout;

namespace {

constexpr unsigned long TASK_SIZE = 0x80000000UL;
constexpr unsigned long TASK_UNMAPPED_BASE = 0x2aaab000UL;  // a third of the task size, page aligned
constexpr unsigned long MIN_GAP = 0x8000000UL;              // 128 MiB
// Five sixths of the task size, with integer division first: 0x80000000 / 6 = 0x15555555, times 5
// = 0x6aaaaaa9. The clamp therefore always leaves at least a sixth of the address space below the
// stack gap for mappings.
constexpr unsigned long MAX_GAP = TASK_SIZE / 6 * 5;
static_assert(MAX_GAP == 0x6aaaaaa9UL);
constexpr unsigned long RLIM_INFINITY = 0x7fffffffUL;
constexpr unsigned int ADDR_COMPAT_LAYOUT = 0x0200000;

auto &vmh = vm_fault_placeholders;

// Without the hook the stack limit counts as 8 MiB, which the top-down layout raises to MIN_GAP
// anyway.
unsigned long stack_limit() { return vmh.stack_rlimit ? vmh.stack_rlimit() : 0x800000UL; }
// Without the hook every random offset is 0, so randomisation places nothing differently.
unsigned long random_long() { return vmh.get_random_long ? vmh.get_random_long() : 0; }

bool mmap_is_legacy() {
  const unsigned int personality = vmh.personality ? vmh.personality() : 0;
  if (personality & ADDR_COMPAT_LAYOUT) return true;
  // An unlimited stack gives no bound to reserve a gap below, so mappings grow up from
  // TASK_UNMAPPED_BASE instead.
  if (stack_limit() == RLIM_INFINITY) return true;
  return legacy_va_layout != 0;
}

// Rounds up to the alias boundary, then adds the colour of the file page. For a mask of 0x3fff,
// addr 0x10001000 and pgoff 1 give 0x10004000 + 0x1000 = 0x10005000.
unsigned long colour_align(unsigned long addr, unsigned long pgoff) {
  return ((addr + shm_align_mask) & ~shm_align_mask) + ((pgoff << PAGE_SHIFT) & shm_align_mask);
}

enum class direction { up, down };

unsigned long arch_get_unmapped_area_common(file *filp, unsigned long addr, unsigned long len, unsigned long pgoff,
                                            unsigned long flags, direction dir) {
  mm_struct *mm = current->mm;
  if (len > TASK_SIZE) return static_cast<unsigned long>(-ENOMEM);
  if (flags & MAP_FIXED) {
    // Written as a subtraction so addr + len cannot wrap; len is already at most TASK_SIZE, so the
    // subtraction cannot underflow.
    if (TASK_SIZE - len < addr) return static_cast<unsigned long>(-EINVAL);
    // A shared mapping must not alias other mappings of the same pages.
    if ((flags & MAP_SHARED) && ((addr - (pgoff << PAGE_SHIFT)) & shm_align_mask))
      return static_cast<unsigned long>(-EINVAL);
    return addr;
  }
  const bool do_colour_align = filp || (flags & MAP_SHARED);
  if (addr) {
    addr = do_colour_align ? colour_align(addr, pgoff) : PAGE_ALIGN(addr);
    vm_area_struct *vma = find_vma(mm, addr);
    // The hint is used only if the range ends below the task size and before the next area that
    // find_vma reports.
    if (TASK_SIZE - len >= addr && (!vma || addr + len <= vma->start)) return addr;
  }
  unmapped_area_request info = {};
  info.length = len;
  info.align_mask = do_colour_align ? (PAGE_MASK & shm_align_mask) : 0;
  info.align_offset = pgoff << PAGE_SHIFT;
  if (dir == direction::down) {
    info.flags = UNMAPPED_AREA_TOPDOWN;
    info.low_limit = PAGE_SIZE;
    info.high_limit = mm->mmap_base;
    addr = unmapped_area_topdown(&info);
    // Errors come back as negative values, whose low bits are set, so a page-aligned result means
    // the search succeeded.
    if (!(addr & ~PAGE_MASK)) return addr;
    // A failed top-down search: try bottom-up above the base.
  }
  info.flags = 0;
  info.low_limit = mm->mmap_base;
  info.high_limit = TASK_SIZE;
  return unmapped_area(&info);
}

}  // namespace

unsigned long arch_get_unmapped_area(file *filp, unsigned long addr, unsigned long len, unsigned long pgoff,
                                     unsigned long flags) {
  return arch_get_unmapped_area_common(filp, addr, len, pgoff, flags, direction::up);
}

unsigned long arch_get_unmapped_area_topdown(file *filp, unsigned long addr, unsigned long len, unsigned long pgoff,
                                             unsigned long flags) {
  return arch_get_unmapped_area_common(filp, addr, len, pgoff, flags, direction::down);
}

// A page offset from 0 to 0xfff pages.
unsigned long arch_mmap_rnd() { return (random_long() & 0xfffUL) << PAGE_SHIFT; }

void arch_pick_mmap_layout(mm_struct *mm) {
  task_struct *t = current;
  const unsigned long random_factor = (t && (t->flags & PF_RANDOMIZE)) ? arch_mmap_rnd() : 0;
  if (mmap_is_legacy()) {
    mm->mmap_base = TASK_UNMAPPED_BASE + random_factor;
    mm->get_unmapped_area = arch_get_unmapped_area;
    return;
  }
  unsigned long gap = stack_limit();
  if (gap < MIN_GAP) gap = MIN_GAP;
  if (gap > MAX_GAP) gap = MAX_GAP;
  // With an 8 MiB stack limit (raised to the 128 MiB minimum) and no randomisation: (0x80000000 +
  // 0xfff - 0x8000000) & PAGE_MASK = 0x78000000.
  mm->mmap_base = (TASK_SIZE + PAGE_SIZE - 1 - random_factor - gap) & PAGE_MASK;
  mm->get_unmapped_area = arch_get_unmapped_area_topdown;
}

unsigned long arch_randomize_brk(mm_struct *mm) {
  const unsigned long base = mm->brk;
  const unsigned long ret = PAGE_ALIGN(base + ((random_long() & 0x7ffUL) << PAGE_SHIFT));
  // If the sum wrapped past the top of the address space, the unrandomised break is returned
  // instead.
  return ret < mm->brk ? mm->brk : ret;
}

}  // namespace varnu
