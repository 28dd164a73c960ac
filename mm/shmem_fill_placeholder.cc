// PLACEHOLDER for tmpfs's superblock filler (owner: tmpfs).  Weak, so the
// real filler replaces it.  Until tmpfs exists its callers get a ramfs
// superblock, which takes the same "mode=" option and keeps files in the
// page cache as tmpfs does (without size limits or swap).
#include <varnu/ramfs.h>
#include <varnu/shmem_fs.h>

namespace varnu {

__weak int shmem_fill_super(super_block *sb, void *data, int silent) { return ramfs_fill_super(sb, data, silent); }

}  // namespace varnu
