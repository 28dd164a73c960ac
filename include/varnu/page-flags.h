// Page flags: bits 0-20 of a page's flags word (names as the flag-name
// table prints them), and the tests and setters built on them.
#pragma once

#include <varnu/bitops.h>
#include <varnu/mm_types.h>

namespace varnu {

enum pageflags : unsigned {
  PG_locked = 0,
  PG_error = 1,
  PG_referenced = 2,
  PG_uptodate = 3,
  PG_dirty = 4,
  PG_lru = 5,
  PG_active = 6,
  PG_waiters = 7,
  PG_slab = 8,
  PG_owner_priv_1 = 9,
  PG_arch_1 = 10,
  PG_reserved = 11,
  PG_private = 12,
  PG_private_2 = 13,
  PG_writeback = 14,
  PG_head = 15,
  PG_mappedtodisk = 16,
  PG_reclaim = 17,
  PG_swapbacked = 18,
  PG_unevictable = 19,
  PG_mlocked = 20,
  __NR_PAGEFLAGS = 21,
};

// Flags a page may not carry when it is freed (locked, lru, active, slab,
// reserved, private, private_2, writeback, unevictable, mlocked) and when it
// is handed out (all of them).
constexpr unsigned long PAGE_FLAGS_CHECK_AT_FREE = 0x187961;
constexpr unsigned long PAGE_FLAGS_CHECK_AT_PREP = (1UL << __NR_PAGEFLAGS) - 1;
static_assert(PAGE_FLAGS_CHECK_AT_FREE ==
              (BIT(PG_locked) | BIT(PG_lru) | BIT(PG_active) | BIT(PG_slab) | BIT(PG_reserved) |
               BIT(PG_private) | BIT(PG_private_2) | BIT(PG_writeback) | BIT(PG_unevictable) |
               BIT(PG_mlocked)));

// Atomic forms (other CPUs may change other bits of the word) and the
// double-underscore forms for pages nobody else can see.
#define __VARNU_PAGEFLAG(Name, bit)                                                               \
  __always_inline bool Page##Name(const page *p) { return (READ_ONCE(p->flags) >> (bit)) & 1; } \
  __always_inline void SetPage##Name(page *p) { set_bit((bit), &p->flags); }                     \
  __always_inline void ClearPage##Name(page *p) { clear_bit((bit), &p->flags); }                 \
  __always_inline void __SetPage##Name(page *p) { __set_bit((bit), &p->flags); }                 \
  __always_inline void __ClearPage##Name(page *p) { __clear_bit((bit), &p->flags); }             \
  __always_inline bool TestClearPage##Name(page *p) { return test_and_clear_bit((bit), &p->flags); }

__VARNU_PAGEFLAG(Locked, PG_locked)
__VARNU_PAGEFLAG(Error, PG_error)
__VARNU_PAGEFLAG(Referenced, PG_referenced)
__VARNU_PAGEFLAG(Uptodate, PG_uptodate)
__VARNU_PAGEFLAG(Dirty, PG_dirty)
__VARNU_PAGEFLAG(LRU, PG_lru)
__VARNU_PAGEFLAG(Active, PG_active)
__VARNU_PAGEFLAG(Waiters, PG_waiters)
__VARNU_PAGEFLAG(Slab, PG_slab)
__VARNU_PAGEFLAG(OwnerPriv1, PG_owner_priv_1)
__VARNU_PAGEFLAG(Arch1, PG_arch_1)
__VARNU_PAGEFLAG(Reserved, PG_reserved)
__VARNU_PAGEFLAG(Private, PG_private)
__VARNU_PAGEFLAG(Private2, PG_private_2)
__VARNU_PAGEFLAG(Writeback, PG_writeback)
__VARNU_PAGEFLAG(Head, PG_head)
__VARNU_PAGEFLAG(MappedToDisk, PG_mappedtodisk)
__VARNU_PAGEFLAG(Reclaim, PG_reclaim)
__VARNU_PAGEFLAG(SwapBacked, PG_swapbacked)
__VARNU_PAGEFLAG(Unevictable, PG_unevictable)
__VARNU_PAGEFLAG(Mlocked, PG_mlocked)
#undef __VARNU_PAGEFLAG

// Compound pages: the head carries PG_head, every tail page the head's
// address + 1 in its compound_head word.
__always_inline bool PageTail(const page *p) { return READ_ONCE(p->compound_head) & 1; }
__always_inline bool PageCompound(const page *p) { return PageHead(p) || PageTail(p); }
__always_inline page *compound_head(page *p) {
  unsigned long head = READ_ONCE(p->compound_head);
  return (head & 1) ? reinterpret_cast<page *>(head - 1) : p;
}
__always_inline void set_compound_head(page *tail, page *head) {
  WRITE_ONCE(tail->compound_head, reinterpret_cast<unsigned long>(head) + 1);
}
__always_inline void clear_compound_head(page *p) { WRITE_ONCE(p->compound_head, 0UL); }
__always_inline unsigned int compound_order(page *p) {
  return PageHead(p) ? p[1].compound_order : 0;
}

// A free buddy block's first page: map count PAGE_BUDDY_MAPCOUNT_VALUE.
__always_inline bool PageBuddy(const page *p) {
  return atomic_read(&p->_mapcount) == PAGE_BUDDY_MAPCOUNT_VALUE;
}
__always_inline void __SetPageBuddy(page *p) { atomic_set(&p->_mapcount, PAGE_BUDDY_MAPCOUNT_VALUE); }
__always_inline void __ClearPageBuddy(page *p) { atomic_set(&p->_mapcount, -1); }

__always_inline unsigned long page_private(const page *p) { return p->private_; }
__always_inline void set_page_private(page *p, unsigned long v) { p->private_ = v; }

}  // namespace varnu
