// PLACEHOLDER for the descriptor table's services that path walks, open
// and close call (the descriptor-table work, `files` branch, defines the
// real ones; the weak definitions in fs/namei_neighbours.cc answer "no
// such descriptor" / -EMFILE until then).
#pragma once

#include <varnu/types.h>

namespace varnu {

struct file;
struct files_struct;

// The file of a descriptor in a word: bit 0 says the caller drops a file
// reference (fput); 0 when the descriptor is not open.  The raw form
// also returns files opened for a path only.
unsigned long __fdget(unsigned int fd);
unsigned long __fdget_raw(unsigned int fd);
// Reserve the lowest free descriptor (O_CLOEXEC marks it), give it back,
// fill it with a file (the reference passes to the table).
int get_unused_fd_flags(unsigned flags);
void put_unused_fd(unsigned int fd);
void fd_install(unsigned int fd, file *f);
// Removes a descriptor and closes its file (filp_close), or -EBADF.
int __close_fd(files_struct *files, unsigned int fd);

// Neighbours of open and close (weak PLACEHOLDERs in
// fs/namei_neighbours.cc): readahead state, directory notification and
// POSIX locks of an owner, mandatory locks, truncation.
struct file_ra_state;
struct address_space;
struct dentry;
void file_ra_state_init(file_ra_state *ra, address_space *mapping);
void dnotify_flush(file *f, void *id);
void locks_remove_posix(file *f, void *id);
int locks_mandatory_locked(file *f);
int do_truncate(dentry *d, loff_t length, unsigned time_attrs, file *filp);
// The page cache's read of one page through a filler (the mapping's
// readpage): the referenced, up-to-date page or an error pointer.
struct page;
page *read_cache_page(address_space *mapping, unsigned long index, int (*filler)(file *, page *), file *data);

}  // namespace varnu
