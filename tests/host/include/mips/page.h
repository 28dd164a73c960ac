// Host port: page geometry and the conversion between kernel virtual and
// physical addresses.  Physical memory is the port's page arena (RAM from
// physical 0); kernel virtual addresses of RAM are host pointers into it, so
// the conversion goes through the arena's base instead of the fixed kernel
// window of the target.  Converting an address outside the arena stops the
// test with a report.
#pragma once

#include <varnu/compiler.h>
#include <varnu/types.h>

#define PAGE_SHIFT 12
#define PAGE_SIZE (1UL << PAGE_SHIFT)
#define PAGE_MASK (~(PAGE_SIZE - 1))

namespace varnu {

// Base of the page arena (tests/host/arena.cc); set before any test runs.
extern unsigned long __host_arena_base;
extern unsigned long __host_arena_size;
[[noreturn]] void __host_bad_address(const char *what, unsigned long addr);

// Physical address of RAM's first byte.
constexpr unsigned long PHYS_OFFSET = 0;

// Page clear and copy (plain on the host: tests/host/user_page_port.cc).
extern "C" void clear_page(void *page);
extern "C" void copy_page(void *to, void *from);

__always_inline unsigned long __host_pa(unsigned long va) {
  unsigned long off = va - __host_arena_base;
  if (unlikely(off >= __host_arena_size)) __host_bad_address("__pa", va);
  return off + PHYS_OFFSET;
}

__always_inline void *__host_va(unsigned long pa) {
  unsigned long off = pa - PHYS_OFFSET;
  if (unlikely(off >= __host_arena_size)) __host_bad_address("__va", pa);
  return reinterpret_cast<void *>(off + __host_arena_base);
}

__always_inline phys_addr_t virt_to_phys(const volatile void *x) {
  return __host_pa(reinterpret_cast<unsigned long>(x));
}
__always_inline void *phys_to_virt(phys_addr_t pa) { return __host_va(pa); }

}  // namespace varnu

// Kernel virtual address of RAM's first byte: a run-time value here.
#define PAGE_OFFSET (::varnu::__host_arena_base)
#define __pa(x) (::varnu::__host_pa((unsigned long)(x)))
#define __va(x) (::varnu::__host_va((unsigned long)(x)))
