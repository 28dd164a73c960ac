// PLACEHOLDER: neighbours of open and close not built yet (weak
// definitions in fs/namei_neighbours.cc).  The descriptor-table services
// are <varnu/fdtable.h>'s.
#pragma once

#include <varnu/fdtable.h>
#include <varnu/types.h>

namespace varnu {

// Neighbours of open and close (weak PLACEHOLDERs in
// fs/namei_neighbours.cc): readahead state, directory notification,
// truncation.
struct file_ra_state;
struct address_space;
struct dentry;
void file_ra_state_init(file_ra_state *ra, address_space *mapping);
void dnotify_flush(file *f, void *id);
int do_truncate(dentry *d, loff_t length, unsigned time_attrs, file *filp);
// The page cache's read of one page through a filler (the mapping's
// readpage): the referenced, up-to-date page or an error pointer.
struct page;
page *read_cache_page(address_space *mapping, unsigned long index, int (*filler)(file *, page *), file *data);

}  // namespace varnu
