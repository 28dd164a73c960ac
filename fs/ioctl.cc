// The ioctl call: the commands every file answers itself (close-on-exec,
// non-blocking and asynchronous modes, sizes, freezing, the extent map,
// cloning and deduplication), those of regular files (block mapping,
// readable bytes, space reservation), and the file's own slot for the
// rest.  Also the helpers filesystems use to fill an extent map, with the
// generic walk over a get-block callback.
#include <varnu/buffer_head.h>
#include <varnu/capability.h>
#include <varnu/errno.h>
#include <varnu/fcntl.h>
#include <varnu/fdtable.h>
#include <varnu/file.h>
#include <varnu/fs.h>
#include <varnu/ioctl.h>
#include <varnu/mount.h>
#include <varnu/open_attr.h>
#include <varnu/pagemap.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/stat.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>

namespace varnu {

// PLACEHOLDER (the file-to-file copies: sendfile, copy_file_range, clone
// and dedupe): the whole-range clone and deduplication entry points.  No
// filesystem here clones or deduplicates yet: every request is refused.
__weak int vfs_clone_file_range(file *, loff_t, file *, loff_t, u64) { return -EOPNOTSUPP; }
__weak int vfs_dedupe_file_range(file *, file_dedupe_range *) { return -EOPNOTSUPP; }

namespace {

constexpr int FALLOC_FL_KEEP_SIZE = 0x1;
// The largest deduplication record copied in.
constexpr size_t DEDUPE_RECORD_MAX = 4096;

int ioctl_fionbio(file *filp, int __user *argp) {
  int on;
  if (get_user(on, argp)) return -EFAULT;
  spin_lock(&filp->f_lock);
  if (on)
    filp->f_flags |= O_NONBLOCK;
  else
    filp->f_flags &= ~O_NONBLOCK;
  spin_unlock(&filp->f_lock);
  return 0;
}

// The flag itself is the fasync code's to change.
int ioctl_fioasync(unsigned int fd, file *filp, int __user *argp) {
  int on;
  if (get_user(on, argp)) return -EFAULT;
  const unsigned flag = on ? FASYNC : 0;
  int error = 0;
  if ((flag ^ filp->f_flags) & FASYNC) error = filp->f_op->fasync ? filp->f_op->fasync(static_cast<int>(fd), filp, on) : -ENOTTY;
  return error < 0 ? error : 0;
}

int ioctl_fsfreeze(file *filp) {
  super_block *sb = file_inode(filp)->i_sb;
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  if (!sb->s_op->freeze_fs && !sb->s_op->freeze_super) return -EOPNOTSUPP;
  if (sb->s_op->freeze_super) return sb->s_op->freeze_super(sb);
  return freeze_super(sb);
}

int ioctl_fsthaw(file *filp) {
  super_block *sb = file_inode(filp)->i_sb;
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  if (sb->s_op->thaw_super) return sb->s_op->thaw_super(sb);
  return thaw_super(sb);
}

// Clips the range to the largest file size; 0 or the error.
int fiemap_check_ranges(super_block *sb, u64 start, u64 len, u64 *new_len) {
  const u64 maxbytes = static_cast<u64>(sb->s_maxbytes);
  *new_len = len;
  if (len == 0) return -EINVAL;
  if (start > maxbytes) return -EFBIG;
  if (len > maxbytes || maxbytes - len < start) *new_len = maxbytes - start;
  return 0;
}

int ioctl_fiemap(file *filp, unsigned long arg) {
  inode *ino = file_inode(filp);
  auto __user *ufiemap = reinterpret_cast<fiemap __user *>(arg);
  if (!ino->i_op || !ino->i_op->fiemap) return -EOPNOTSUPP;
  fiemap req;
  if (copy_from_user(&req, ufiemap, sizeof req)) return -EFAULT;
  if (req.fm_extent_count > FIEMAP_MAX_EXTENTS) return -EINVAL;
  u64 len;
  if (int error = fiemap_check_ranges(ino->i_sb, req.fm_start, req.fm_length, &len)) return error;

  fiemap_extent_info info = {};
  info.fi_flags = req.fm_flags;
  info.fi_extents_max = req.fm_extent_count;
  info.fi_extents_start = reinterpret_cast<fiemap_extent __user *>(arg + sizeof(fiemap));
  if (req.fm_extent_count && !access_ok(info.fi_extents_start, info.fi_extents_max * sizeof(fiemap_extent)))
    return -EFAULT;
  if (info.fi_flags & FIEMAP_FLAG_SYNC) filemap_write_and_wait(ino->i_mapping);

  int error = ino->i_op->fiemap(ino, &info, req.fm_start, len);
  req.fm_flags = info.fi_flags;
  req.fm_mapped_extents = info.fi_extents_mapped;
  if (copy_to_user(ufiemap, &req, sizeof req)) error = -EFAULT;
  return error;
}

long ioctl_file_clone(file *dst_file, unsigned long srcfd, u64 off, u64 olen, u64 destoff) {
  fd src = fdget(static_cast<unsigned int>(srcfd));
  if (!src.file) return -EBADF;
  int ret = -EXDEV;
  if (src.file->f_path.mnt == dst_file->f_path.mnt) {
    super_block *sb = file_inode(dst_file)->i_sb;
    sb_start_write(sb);
    ret = vfs_clone_file_range(src.file, static_cast<loff_t>(off), dst_file, static_cast<loff_t>(destoff), olen);
    sb_end_write(sb);
  }
  fdput(src);
  return ret;
}

long ioctl_file_clone_range(file *filp, void __user *argp) {
  file_clone_range args;
  if (copy_from_user(&args, argp, sizeof args)) return -EFAULT;
  return ioctl_file_clone(filp, static_cast<unsigned long>(args.src_fd), args.src_offset, args.src_length,
                          args.dest_offset);
}

long ioctl_file_dedupe_range(file *filp, file_dedupe_range __user *argp) {
  u16 count;
  if (get_user(count, &argp->dest_count)) return -EFAULT;
  const size_t size = sizeof(file_dedupe_range) + count * sizeof(file_dedupe_range_info);
  if (size > DEDUPE_RECORD_MAX) return -ENOMEM;
  auto *same = static_cast<file_dedupe_range *>(kmalloc(size, GFP_KERNEL));
  if (!same) return -ENOMEM;
  long ret = -EFAULT;
  if (!copy_from_user(same, argp, size)) {
    // The record as read: a count changed meanwhile must not widen it.
    same->dest_count = count;
    ret = vfs_dedupe_file_range(filp, same);
    if (!ret && copy_to_user(argp, same, size)) ret = -EFAULT;
  }
  kfree(same);
  return ret;
}

int ioctl_fibmap(file *filp, int __user *p) {
  address_space *mapping = filp->f_mapping;
  if (!mapping->a_ops || !mapping->a_ops->bmap) return -EINVAL;
  if (!capable(CAP_SYS_RAWIO)) return -EPERM;
  int block;
  if (get_user(block, p)) return -EFAULT;
  const int res = static_cast<int>(mapping->a_ops->bmap(mapping, static_cast<unsigned long>(block)));
  return put_user(res, p);
}

int ioctl_preallocate(file *filp, void __user *argp) {
  inode *ino = file_inode(filp);
  space_resv sr;
  if (copy_from_user(&sr, argp, sizeof sr)) return -EFAULT;
  switch (sr.l_whence) {
    case 0:
      break;
    case 1:
      sr.l_start += filp->f_pos;
      break;
    case 2:
      sr.l_start += i_size_read(ino);
      break;
    default:
      return -EINVAL;
  }
  return vfs_fallocate(filp, FALLOC_FL_KEEP_SIZE, sr.l_start, sr.l_len);
}

// The commands of regular files; the rest go to the file's slot.
int file_ioctl(file *filp, unsigned int cmd, unsigned long arg) {
  inode *ino = file_inode(filp);
  auto __user *p = reinterpret_cast<int __user *>(arg);
  switch (cmd) {
    case FIBMAP:
      return ioctl_fibmap(filp, p);
    case FIONREAD:
      return put_user(static_cast<int>(i_size_read(ino) - filp->f_pos), p);
    case FS_IOC_RESVSP:
    case FS_IOC_RESVSP64:
      return ioctl_preallocate(filp, p);
  }
  return static_cast<int>(vfs_ioctl(filp, cmd, arg));
}

loff_t blk_to_logical(inode *ino, u64 blk) { return static_cast<loff_t>(blk << ino->i_blkbits); }
u64 logical_to_blk(inode *ino, loff_t offset) { return static_cast<u64>(offset) >> ino->i_blkbits; }

}  // namespace

long vfs_ioctl(file *filp, unsigned int cmd, unsigned long arg) {
  if (!filp->f_op->unlocked_ioctl) return -ENOTTY;
  long error = filp->f_op->unlocked_ioctl(filp, cmd, arg);
  if (error == -ENOIOCTLCMD) error = -ENOTTY;
  return error;
}

int do_vfs_ioctl(file *filp, unsigned int fd, unsigned int cmd, unsigned long arg) {
  auto __user *argp = reinterpret_cast<int __user *>(arg);
  inode *ino = file_inode(filp);
  switch (cmd) {
    case FIOCLEX:
      set_close_on_exec(fd, 1);
      return 0;
    case FIONCLEX:
      set_close_on_exec(fd, 0);
      return 0;
    case FIONBIO:
      return ioctl_fionbio(filp, argp);
    case FIOASYNC:
      return ioctl_fioasync(fd, filp, argp);
    case FIOQSIZE:
      if (S_ISDIR(ino->i_mode) || S_ISREG(ino->i_mode) || S_ISLNK(ino->i_mode)) {
        const loff_t res = inode_get_bytes(ino);
        return copy_to_user(argp, &res, sizeof res) ? -EFAULT : 0;
      }
      return -ENOTTY;
    case FIFREEZE:
      return ioctl_fsfreeze(filp);
    case FITHAW:
      return ioctl_fsthaw(filp);
    case FS_IOC_FIEMAP:
      return ioctl_fiemap(filp, arg);
    case FIGETBSZ:
      return put_user(static_cast<int>(ino->i_sb->s_blocksize), argp);
    case FICLONE:
      return static_cast<int>(ioctl_file_clone(filp, arg, 0, 0, 0));
    case FICLONERANGE:
      return static_cast<int>(ioctl_file_clone_range(filp, argp));
    case FIDEDUPERANGE:
      return static_cast<int>(ioctl_file_dedupe_range(filp, reinterpret_cast<file_dedupe_range __user *>(arg)));
    default:
      if (S_ISREG(ino->i_mode)) return file_ioctl(filp, cmd, arg);
      return static_cast<int>(vfs_ioctl(filp, cmd, arg));
  }
}

extern "C" long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg) {
  struct fd f = fdget(fd);
  if (!f.file) return -EBADF;
  const int error = do_vfs_ioctl(f.file, fd, cmd, arg);
  fdput(f);
  return error;
}

// --- Filling an extent map --------------------------------------------------------

int fiemap_check_flags(fiemap_extent_info *info, u32 fs_flags) {
  const u32 incompat = info->fi_flags & ~(FIEMAP_FLAGS_COMPAT & fs_flags);
  if (incompat) {
    info->fi_flags = incompat;
    return -EBADR;
  }
  return 0;
}

int fiemap_fill_next_extent(fiemap_extent_info *info, u64 logical, u64 phys, u64 len, u32 flags) {
  if (info->fi_extents_max == 0) {
    info->fi_extents_mapped++;
    return (flags & FIEMAP_EXTENT_LAST) ? 1 : 0;
  }
  if (info->fi_extents_mapped >= info->fi_extents_max) return 1;
  // What some flags imply.
  if (flags & FIEMAP_EXTENT_DELALLOC) flags |= FIEMAP_EXTENT_UNKNOWN;
  if (flags & FIEMAP_EXTENT_DATA_ENCRYPTED) flags |= FIEMAP_EXTENT_ENCODED;
  if (flags & (FIEMAP_EXTENT_DATA_TAIL | FIEMAP_EXTENT_DATA_INLINE)) flags |= FIEMAP_EXTENT_NOT_ALIGNED;

  fiemap_extent extent;
  memset(&extent, 0, sizeof extent);
  extent.fe_logical = logical;
  extent.fe_physical = phys;
  extent.fe_length = len;
  extent.fe_flags = flags;
  if (copy_to_user(info->fi_extents_start + info->fi_extents_mapped, &extent, sizeof extent)) return -EFAULT;
  info->fi_extents_mapped++;
  if (info->fi_extents_mapped == info->fi_extents_max) return 1;
  return (flags & FIEMAP_EXTENT_LAST) ? 1 : 0;
}

// Contiguous blocks are reported as one merged extent; the last extent
// before the end of the file (or before the first hole past it) is marked
// last.  The caller keeps the size stable (the inode lock).
int __generic_block_fiemap(inode *ino, fiemap_extent_info *info, loff_t start, loff_t len, get_block_t *get_block) {
  int ret = fiemap_check_flags(info, FIEMAP_FLAG_SYNC);
  if (ret) return ret;

  const loff_t isize = i_size_read(ino);
  bool past_eof = false, whole_file = false;
  if (len >= isize) {
    whole_file = true;
    len = isize;
  }
  // Some filesystems cannot map less than a block.
  if (logical_to_blk(ino, len) == 0) len = blk_to_logical(ino, 1);
  u64 start_blk = logical_to_blk(ino, start);
  const u64 last_blk = logical_to_blk(ino, start + len - 1);

  u64 logical = 0, phys = 0, size = 0;
  u32 flags = FIEMAP_EXTENT_MERGED;
  for (;;) {
    // Ask for the whole length: as many contiguous blocks as possible at once.
    // The request size is a 32-bit word: a longer length asks for the
    // most whole blocks that fit (never for 0 bytes, which maps nothing).
    buffer_head map_bh;
    memset(&map_bh, 0, sizeof map_bh);
    map_bh.b_size = len > 0xFFFFFFFF ? (0xFFFFFFFFu >> ino->i_blkbits) << ino->i_blkbits : static_cast<u32>(len);
    ret = get_block(ino, start_blk, &map_bh, 0);
    if (ret) break;

    if (!buffer_mapped(&map_bh)) {
      // A hole.  The first one past the end of the file ends the map, and
      // the extent before it is the last.
      start_blk++;
      if (!past_eof && blk_to_logical(ino, start_blk) >= isize) past_eof = true;
      if (past_eof && size) {
        flags = FIEMAP_EXTENT_MERGED | FIEMAP_EXTENT_LAST;
        ret = fiemap_fill_next_extent(info, logical, phys, size, flags);
      } else if (size) {
        ret = fiemap_fill_next_extent(info, logical, phys, size, flags);
        size = 0;
      }
      if (start_blk > last_blk || past_eof || ret) break;
    } else {
      // Data beyond the range asked for (not the whole file): what is
      // pending is not the file's last extent.
      if (start_blk > last_blk && !whole_file) {
        ret = fiemap_fill_next_extent(info, logical, phys, size, flags);
        break;
      }
      if (size) {
        ret = fiemap_fill_next_extent(info, logical, phys, size, flags);
        if (ret) break;
      }
      logical = static_cast<u64>(blk_to_logical(ino, start_blk));
      phys = static_cast<u64>(blk_to_logical(ino, map_bh.b_blocknr));
      size = map_bh.b_size;
      flags = FIEMAP_EXTENT_MERGED;
      start_blk += logical_to_blk(ino, static_cast<loff_t>(size));
      if (!past_eof && logical + size >= static_cast<u64>(isize)) past_eof = true;
    }
    cond_resched();
    if (fatal_signal_pending(current)) {
      ret = -EINTR;
      break;
    }
  }
  // 1: the array is full or the last extent was reported.
  return ret == 1 ? 0 : ret;
}

int generic_block_fiemap(inode *ino, fiemap_extent_info *info, u64 start, u64 len, get_block_t *get_block) {
  inode_lock(ino);
  int ret = __generic_block_fiemap(ino, info, static_cast<loff_t>(start), static_cast<loff_t>(len), get_block);
  inode_unlock(ino);
  return ret;
}

}  // namespace varnu
