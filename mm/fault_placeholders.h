// PLACEHOLDER: services the fault and pinning code calls whose owners have
// not landed, declared with their owners' names.  Each is defined weakly in
// mm/fault_placeholders.cc; the owner's definition replaces it and its
// issue deletes the line there.
//   - writeback (the page-cache writeback issue): set_page_dirty_lock
//     (set_page_dirty and balance_dirty_pages_ratelimited stand in
//     mm/pagecache_placeholders.cc).
#pragma once

#include <mips/pgtable.h>
#include <varnu/pagewalk.h>
#include <varnu/types.h>

namespace varnu {

struct address_space;
struct page;
struct vm_area_struct;


// Marks the page dirty through its mapping; whether it became dirty now.
int set_page_dirty(page *pg);
int set_page_dirty_lock(page *pg);
void balance_dirty_pages_ratelimited(address_space *mapping);

}  // namespace varnu
