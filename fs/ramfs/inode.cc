// ramfs: every file and directory lives only in the page cache and the
// dentry cache; nothing is written back and its pages are never reclaimed.
// A file stays alive because its dentry is pinned from creation to unlink.
#include <varnu/ramfs.h>

#include <varnu/bitops.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/gfp.h>
#include <varnu/init.h>
#include <varnu/kstrtox.h>
#include <varnu/libfs.h>
#include <varnu/mm_struct.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/pagemap.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

int __set_page_dirty_no_writeback(page *pg);

namespace {

// Root directory permissions used when the options carry no "mode=" value.
constexpr umode_t RAMFS_DEFAULT_MODE = 0755;

struct ramfs_mount_opts {
  umode_t mode;
};

// Per-superblock data kept in s_fs_info: allocated in ramfs_fill_super, freed in ramfs_kill_sb.
struct ramfs_fs_info {
  ramfs_mount_opts mount_opts;
};

const super_operations ramfs_ops = {
    .drop_inode = generic_delete_inode,
    .statfs = simple_statfs,
    .show_options = generic_show_options,
};

// set_page_dirty marks pages dirty without starting writeback, so written data simply stays in the
// page cache.
const address_space_operations ramfs_aops = {
    .readpage = simple_readpage,
    .set_page_dirty = __set_page_dirty_no_writeback,
    .write_begin = simple_write_begin,
    .write_end = simple_write_end,
};

// Regular files are the generic page-cache files.  Splice is not built:
// its two slots stay empty until it is.
const file_operations ramfs_file_operations = {
    .llseek = generic_file_llseek,
    .read_iter = generic_file_read_iter,
    .write_iter = generic_file_write_iter,
    .mmap = generic_file_mmap,
    .fsync = noop_fsync,
    .get_unmapped_area = ramfs_mmu_get_unmapped_area,
};

const inode_operations ramfs_file_inode_operations = {
    .setattr = simple_setattr,
    .getattr = simple_getattr,
};

const inode_operations ramfs_dir_inode_operations = {
    .lookup = simple_lookup,
    .create = ramfs_create,
    .link = simple_link,
    .unlink = simple_unlink,
    .symlink = ramfs_symlink,
    .mkdir = ramfs_mkdir,
    .rmdir = simple_rmdir,
    .mknod = ramfs_mknod,
    .rename = simple_rename,
};

// "mode=%o" is the one option; others are ignored.  A malformed number is
// an error.
int ramfs_parse_options(const char *data, ramfs_mount_opts *opts) {
  // The default is set first, so a mount with no option string, or one without "mode=", gets 0755.
  // For example, "size=1,mode=1777" skips "size=1" and sets 01777, while "mode=" with nothing
  // after it fails with -EINVAL.
  opts->mode = RAMFS_DEFAULT_MODE;
  if (!data) return 0;
  const char *p = data;
  while (*p) {
    const char *end = strchr(p, ',');
    size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
    if (len > 5 && strncmp(p, "mode=", 5) == 0) {
      char number[24];
      // Values of 24 or more characters are rejected rather than truncated, so the copy plus its
      // terminator always fits in number.
      if (len - 5 >= sizeof(number)) return -EINVAL;
      memcpy(number, p + 5, len - 5);
      number[len - 5] = '\0';
      unsigned mode;
      if (kstrtouint(number, 8, &mode)) return -EINVAL;
      // Only the permission, set-ID and sticky bits are kept; the file type is added by the
      // caller.
      opts->mode = static_cast<umode_t>(mode & 07777);
    } else if (len == 5 && strncmp(p, "mode=", 5) == 0) {
      return -EINVAL;
    }
    // Steps past the token and at most one comma. An empty token between two commas has length 0
    // and is passed over by this same step.
    p += len;
    if (*p == ',') p++;
  }
  return 0;
}

dentry *ramfs_mount(fs_type *type, int flags, const char *, void *data) {
  return mount_nodev(type, flags, data, ramfs_fill_super);
}

void ramfs_kill_sb(super_block *sb) {
  // The options block is freed before kill_litter_super, which drops the dentries pinned by
  // ramfs_mknod and ramfs_symlink.
  kfree(sb->s_fs_info);
  kill_litter_super(sb);
}

}  // namespace

fs_type ramfs_fs_type = {
    .name = "ramfs",
    .fs_flags = FS_USERNS_MOUNT,
    .mount = ramfs_mount,
    .kill_sb = ramfs_kill_sb,
};

// Returns nullptr only when new_inode fails; callers turn that into -ENOSPC or -ENOMEM.
inode *ramfs_get_inode(super_block *sb, const inode *dir, umode_t mode, dev_t dev) {
  inode *ino = new_inode(sb);
  if (!ino) return nullptr;
  ino->i_ino = get_next_ino();
  inode_init_owner(ino, dir, mode);
  ino->i_mapping->a_ops = &ramfs_aops;
  // File data may use high memory and is marked unevictable, so reclaim never drops the only copy
  // of a page.
  mapping_set_gfp_mask(ino->i_mapping, GFP_HIGHUSER);
  mapping_set_unevictable(ino->i_mapping);
  ino->i_atime = ino->i_mtime = ino->i_ctime = current_time(ino);
  switch (mode & S_IFMT) {
    default:
      // Device nodes, FIFOs and sockets get the generic special-file setup with dev recorded.
      init_special_inode(ino, mode, dev);
      break;
    case S_IFREG:
      ino->i_op = &ramfs_file_inode_operations;
      ino->i_fop = &ramfs_file_operations;
      break;
    case S_IFDIR:
      ino->i_op = &ramfs_dir_inode_operations;
      ino->i_fop = &simple_dir_operations;
      // "." as well as the name in the parent.
      inc_nlink(ino);
      break;
    case S_IFLNK:
      ino->i_op = &page_symlink_inode_operations;
      // The target is read straight from the page by the symlink operations, so that page must
      // stay directly mapped.
      inode_nohighmem(ino);
      break;
  }
  return ino;
}

// The new dentry takes an extra reference: it is the only thing that
// keeps the file alive.
int ramfs_mknod(inode *dir, dentry *d, umode_t mode, dev_t dev) {
  inode *ino = ramfs_get_inode(dir->i_sb, dir, mode, dev);
  if (!ino) return -ENOSPC;
  d_instantiate(d, ino);
  dget(d);
  // The directory timestamps change only after the new entry is in place.
  dir->i_mtime = dir->i_ctime = current_time(dir);
  return 0;
}

int ramfs_mkdir(inode *dir, dentry *d, umode_t mode) {
  int retval = ramfs_mknod(dir, d, mode | S_IFDIR, 0);
  // The parent gains a link for the child's "..", and only when creation succeeded.
  if (!retval) inc_nlink(dir);
  return retval;
}

int ramfs_create(inode *dir, dentry *d, umode_t mode, bool) { return ramfs_mknod(dir, d, mode | S_IFREG, 0); }

int ramfs_symlink(inode *dir, dentry *d, const char *symname) {
  inode *ino = ramfs_get_inode(dir->i_sb, dir, S_IFLNK | 0777, 0);
  if (!ino) return -ENOSPC;
  // The length counts the terminating NUL, which page_symlink stores too.
  int len = static_cast<int>(strlen(symname)) + 1;
  int error = page_symlink(ino, symname, len);
  if (error) {
    // Dropping the only reference frees the new inode; the dentry stays negative.
    iput(ino);
    return error;
  }
  d_instantiate(d, ino);
  dget(d);
  dir->i_mtime = dir->i_ctime = current_time(dir);
  return 0;
}

unsigned long ramfs_mmu_get_unmapped_area(file *f, unsigned long addr, unsigned long len, unsigned long pgoff,
                                          unsigned long flags) {
  // Placement follows the calling process's own address-space layout.
  return current->mm->get_unmapped_area(f, addr, len, pgoff, flags);
}

int ramfs_fill_super(super_block *sb, void *data, int) {
  save_mount_options(sb, static_cast<char *>(data));
  auto *fsi = static_cast<ramfs_fs_info *>(kzalloc(sizeof(ramfs_fs_info), GFP_KERNEL));
  // Stored before the null check, so ramfs_kill_sb finds s_fs_info in every case, including after
  // an option error.
  sb->s_fs_info = fsi;
  if (!fsi) return -ENOMEM;
  if (int err = ramfs_parse_options(static_cast<const char *>(data), &fsi->mount_opts)) return err;
  sb->s_maxbytes = 0x7FFFFFFFFFFLL;
  sb->s_blocksize = PAGE_SIZE;
  sb->s_blocksize_bits = PAGE_SHIFT;
  sb->s_magic = RAMFS_MAGIC;
  sb->s_op = &ramfs_ops;
  // Timestamps keep nanosecond granularity.
  sb->s_time_gran = 1;
  // The root has no parent directory; its mode comes from the parsed "mode=" option.
  inode *ino = ramfs_get_inode(sb, nullptr, S_IFDIR | fsi->mount_opts.mode, 0);
  sb->s_root = ino ? d_make_root(ino) : nullptr;
  if (!sb->s_root) return -ENOMEM;
  return 0;
}

// Registered once: the early root registers it before the initcall runs.
int init_ramfs_fs() {
  static unsigned long once;
  // Bit 0 of once is set atomically, so any later call returns 0 without registering again.
  if (test_and_set_bit(0, &once)) return 0;
  return register_filesystem(&ramfs_fs_type);
}
fs_initcall(init_ramfs_fs);

}  // namespace varnu
