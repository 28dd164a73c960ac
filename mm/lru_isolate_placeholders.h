// PLACEHOLDER (page reclaim, the vmscan code): taking one page off its LRU
// list, putting an isolated page back on the list its state calls for, and
// whether a page may be evicted at all.  Defined weakly in
// lru_isolate_placeholders.cc; reclaim defines them strongly (and takes
// these declarations over).
#pragma once

namespace varnu {

struct page;

// 0 with an extra reference and the page off its list, or -EBUSY.
int isolate_lru_page(page *p);
// Puts an isolated page back and drops the isolation reference.
void putback_lru_page(page *p);
// False when the page is locked in memory or its mapping is unevictable.
bool page_evictable(page *p);

}  // namespace varnu
