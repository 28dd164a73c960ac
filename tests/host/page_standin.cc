// Host port: page descriptors.
// PLACEHOLDER for the physical-memory issue's `page` and page allocator
// (include/varnu/page_placeholder.h), the processor port's fast pinning of
// user pages and the cache-maintenance hook; those issues replace this
// file.  One descriptor per page-arena frame: pages from alloc_pages come
// from __get_free_pages (so the port's leak accounting covers them) and
// hold a reference count whose last put frees them; every other frame
// (kmalloc memory, a test's buffers in the arena) keeps an owner's
// reference that put_page never drops.
#include <cstring>
#include <map>
#include <gtest/gtest.h>

#include "host/arena.h"
#include "host/machine.h"
#include "host/standins.h"
#include "host/user_memory.h"

#include "host/test.h"

#include <varnu/errno.h>
#include <varnu/gfp.h>
#include <varnu/page_placeholder.h>
#include <varnu/uaccess.h>

namespace varnu {

struct page {
  int extra_refs;        // references beyond the first
  bool from_allocator;   // alloc_pages handed it out (the first page of the block)
  unsigned order;
};

}  // namespace varnu

namespace varnu::host {

bool frame_owned_by_slab(const void *addr);

namespace {

page descs[arena_pages];
std::map<const page *, unsigned long> flushes;

unsigned long pfn_of(const page *p) {
  if (p < descs || p >= descs + arena_pages) fatal("page %p: not a page descriptor", static_cast<const void *>(p));
  return static_cast<unsigned long>(p - descs);
}

}  // namespace

void page_standin_reset() {
  for (auto &d : descs)
    if (!d.from_allocator) d = {};
  flushes.clear();
}

unsigned long dcache_page_flushes(const void *page_addr) {
  auto it = flushes.find(virt_to_page(page_addr));
  return it == flushes.end() ? 0 : it->second;
}

unsigned long dcache_page_flushes_total() {
  unsigned long n = 0;
  for (auto &e : flushes) n += e.second;
  return n;
}

}  // namespace varnu::host

namespace varnu {

using namespace varnu::host;

void *page_address(const page *p) { return __va(pfn_of(p) << PAGE_SHIFT); }

page *virt_to_page(const void *addr) { return &descs[__pa(addr) >> PAGE_SHIFT]; }

unsigned long page_to_pfn(const page *p) { return pfn_of(p); }

page *pfn_to_page(unsigned long pfn) {
  if (pfn >= arena_pages) fatal("pfn_to_page(%#lx): beyond the arena", pfn);
  return &descs[pfn];
}

void get_page(page *p) {
  pfn_of(p);
  p->extra_refs++;
}

void put_page(page *p) {
  pfn_of(p);
  if (p->extra_refs > 0) {
    p->extra_refs--;
    return;
  }
  if (!p->from_allocator) {
    ADD_FAILURE() << "host: put_page of frame " << pfn_of(p)
                  << ": the last reference of a page the page allocator did not hand out";
    return;
  }
  unsigned order = p->order;
  *p = {};
  free_pages(reinterpret_cast<unsigned long>(page_address(p)), order);
}

int page_count(page *p) {
  pfn_of(p);
  return p->extra_refs + 1;
}

bool PageSlab(const page *p) { return frame_owned_by_slab(page_address(p)); }

// Weak: where the real page allocator (mm/page_alloc.cc) is linked into a
// test, its definitions win.
__attribute__((weak)) page *alloc_pages(gfp_t gfp_mask, unsigned int order) {
  unsigned long a = __get_free_pages(gfp_mask, order);
  if (!a) return nullptr;
  page *p = virt_to_page(reinterpret_cast<void *>(a));
  *p = {0, true, order};
  return p;
}

__attribute__((weak)) void __free_pages(page *p, unsigned int order) {
  if (p->from_allocator && p->order != order)
    ADD_FAILURE() << "host: __free_pages of order " << order << " for a block of order " << p->order;
  put_page(p);
}

int get_user_pages_fast(unsigned long start, int nr_pages, int write, page **pages) {
  if (nr_pages <= 0) return 0;
  unsigned long len = static_cast<unsigned long>(nr_pages) << PAGE_SHIFT;
  if ((start & ~PAGE_MASK) || start + len < start || start + len > USER_ACCESS_LIMIT) return -EFAULT;
  user_space *us = user_space::active();
  int pinned = 0;
  for (; us && pinned < nr_pages; pinned++) {
    unsigned char *b = us->resolve(static_cast<u32>(start + (static_cast<unsigned long>(pinned) << PAGE_SHIFT)), write);
    // Only pages backed by arena frames (user_space::map_page) have descriptors.
    if (!b || !in_arena(b, PAGE_SIZE)) break;
    pages[pinned] = virt_to_page(b);
    get_page(pages[pinned]);
  }
  return pinned ? pinned : -EFAULT;
}

void __flush_dcache_page(page *p) {
  pfn_of(p);
  flushes[p]++;
}

}  // namespace varnu
