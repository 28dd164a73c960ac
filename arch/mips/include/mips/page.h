// Page geometry and the conversion between kernel virtual and physical
// addresses: kernel virtual = physical + 0x80000000 for all kernel memory
// (the linear window over the first GiB and the wired entry above it).
#pragma once

#define PAGE_SHIFT 12
#define PAGE_SIZE (1UL << PAGE_SHIFT)
#define PAGE_MASK (~(PAGE_SIZE - 1))

#ifndef __ASSEMBLY__

#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

// Generated at start-up (mips/page-gen.h).  Both take kernel addresses of
// page-aligned pages; the pages of copy_page must not overlap.
extern "C" void clear_page(void *page);
extern "C" void copy_page(void *to, void *from);

// Physical address of RAM's first byte.
constexpr unsigned long PHYS_OFFSET = 0;
constexpr unsigned long __KERNEL_VIRT_BASE = 0x80000000UL;

__always_inline phys_addr_t virt_to_phys(const volatile void *x) {
  return static_cast<phys_addr_t>(reinterpret_cast<unsigned long>(x) - __KERNEL_VIRT_BASE + PHYS_OFFSET);
}
__always_inline void *phys_to_virt(phys_addr_t pa) {
  return reinterpret_cast<void *>(static_cast<unsigned long>(pa) - PHYS_OFFSET + __KERNEL_VIRT_BASE);
}

}  // namespace varnu

#define PAGE_OFFSET (::varnu::__KERNEL_VIRT_BASE)
#define __pa(x) ((unsigned long)(x) - ::varnu::__KERNEL_VIRT_BASE + ::varnu::PHYS_OFFSET)
#define __va(x) ((void *)((unsigned long)(x) - ::varnu::PHYS_OFFSET + ::varnu::__KERNEL_VIRT_BASE))

#endif  // __ASSEMBLY__
