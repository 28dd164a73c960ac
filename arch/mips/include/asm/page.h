// Page geometry.
#pragma once

#define PAGE_SHIFT 12
#define PAGE_SIZE (1UL << PAGE_SHIFT)
#define PAGE_MASK (~(PAGE_SIZE - 1))

#ifndef __ASSEMBLY__
namespace varnu {

// Generated at start-up (asm/page-gen.h).  Both take kernel addresses of
// page-aligned pages; the pages of copy_page must not overlap.
extern "C" void clear_page(void *page);
extern "C" void copy_page(void *to, void *from);

}  // namespace varnu
#endif
