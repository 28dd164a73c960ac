// PLACEHOLDER: neighbours of the page-cache read, write, readahead and
// truncation paths that are not built yet, declared under their owners'
// names and defined weakly in mm/pagecache_placeholders.cc so the real
// ones replace them:
// - dirty throttling (balance_dirty_pages_ratelimited): the dirty-limits
//   issue; nothing is throttled yet;
// - page dirtying and writeback (set_page_dirty, __set_page_dirty_nobuffers,
//   cancel_dirty_page, wait_for_stable_page): the page-writeback issue;
//   the flag and the dirty tag are kept, the accounting is not;
// - remove_mapping: page reclaim (LRU scanning issue);
// - unmap_mapping_range: the page-table ranges;
// - vfs_fsync_range: the file-system sync issue; calls the file's fsync.
#pragma once

#include <varnu/fs.h>
#include <varnu/types.h>

namespace varnu {

void balance_dirty_pages_ratelimited(address_space *mapping);
int set_page_dirty(page *pg);
int __set_page_dirty_nobuffers(page *pg);
void cancel_dirty_page(page *pg);
void wait_for_stable_page(page *pg);
int remove_mapping(address_space *mapping, page *pg);
void unmap_mapping_range(address_space *mapping, loff_t holebegin, loff_t holelen, int even_cows);
int vfs_fsync_range(file *f, loff_t start, loff_t end, int datasync);

}  // namespace varnu
