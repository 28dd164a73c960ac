// Attribute copies for stacked filesystems, from a lower inode to an
// upper one.
#include <varnu/fs.h>
#include <varnu/statfs.h>

namespace varnu {

// Copies size and block count from src to dst. i_blocks is read under src's lock, and dst's size
// is written inside its seqcount section, so i_size_read on dst never sees a half-written value.
void fsstack_copy_inode_size(inode *dst, inode *src) {
  loff_t i_size = i_size_read(src);
  spin_lock(&src->i_lock);
  u64 i_blocks = src->i_blocks;
  spin_unlock(&src->i_lock);
  spin_lock(&dst->i_lock);
  write_seqcount_begin(&dst->i_size_seqcount);
  dst->i_size = i_size;
  write_seqcount_end(&dst->i_size_seqcount);
  dst->i_blocks = i_blocks;
  spin_unlock(&dst->i_lock);
}

// Copies mode, ownership, device number, times, block bits, flags and link count; size and blocks
// are left to fsstack_copy_inode_size.
void fsstack_copy_attr_all(inode *dest, const inode *src) {
  dest->i_mode = src->i_mode;
  dest->i_uid = src->i_uid;
  dest->i_gid = src->i_gid;
  dest->i_rdev = src->i_rdev;
  dest->i_atime = src->i_atime;
  dest->i_mtime = src->i_mtime;
  dest->i_ctime = src->i_ctime;
  dest->i_blkbits = src->i_blkbits;
  dest->i_flags = src->i_flags;
  set_nlink(dest, src->i_nlink);
}

}  // namespace varnu
