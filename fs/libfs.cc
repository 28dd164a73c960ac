// The library of in-memory and pseudo filesystems.  In an in-memory
// filesystem a name exists exactly as long as its dentry is in the cache:
// every positive dentry carries one extra reference (the pin) from the
// moment it is linked until it is unlinked.
#include <varnu/libfs.h>

#include <varnu/atomic.h>
#include <varnu/bug.h>
#include <varnu/cred.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fs_placeholders.h>
#include <varnu/gfp.h>
#include <varnu/kstrtox.h>
#include <varnu/mm.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/page-flags.h>
#include <varnu/page_placeholder.h>
#include <varnu/pagemap.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>

namespace varnu {

// The longest name simple_lookup accepts, and the name length simple_statfs reports.
constexpr unsigned NAME_MAX = 255;

// --- Trivial operations ----------------------------------------------------------------

int always_delete_dentry(const dentry *) { return 1; }
// A directory can't be read with read(); its entries are listed through iterate_shared instead.
ssize_t generic_read_dir(file *, char __user *, size_t, loff_t *) { return -EISDIR; }
// Syncing always succeeds at once, since nothing is written back.
int noop_fsync(file *, loff_t, loff_t, int) { return 0; }
// Reports success without marking the page dirty. Because simple_write_end dirties pages through
// a_ops when it can, pages of inodes using anon_aops are never marked dirty.
int anon_set_page_dirty(page *) { return 0; }
// Every lease request is refused with EINVAL.
int simple_nosetlease(file *, long, file_lock **, void **) { return -EINVAL; }

// private_data is only overwritten when i_private is non-null; a null i_private leaves the file's
// existing value in place.
int simple_open(inode *ino, file *f) {
  if (ino->i_private) f->private_data = ino->i_private;
  return 0;
}

// The target is the string already held in i_link, so the delayed_call is never set.
const char *simple_get_link(dentry *, inode *ino, delayed_call *) { return ino->i_link; }
// The body is freed with kfree, so it must have come from the kmalloc family.
void kfree_link(void *body) { kfree(body); }

// Every name misses, so no child dentry is ever made under an empty directory.
dentry *empty_dir_lookup(inode *, dentry *, unsigned) { return static_cast<dentry *>(ERR_PTR(-ENOENT)); }
// Setting attributes is refused, so the fixed mode and owner set by make_empty_dir_inode cannot
// change.
int empty_dir_setattr(dentry *, iattr *) { return -EPERM; }
int empty_dir_getattr(const path *p, kstat *stat, u32, unsigned) {
  generic_fillattr(d_inode(p->dentry), stat);
  return 0;
}
// No extended attributes are listed.
ssize_t empty_dir_listxattr(dentry *, char *, size_t) { return -EOPNOTSUPP; }

// Seeking within [0, maxsize] with the end of file at eof.
static loff_t bounded_llseek(file *f, loff_t offset, int whence, loff_t maxsize, loff_t eof) {
  // whence 0 is absolute, 1 is relative to f_pos, and 2 is relative to eof. A relative seek of 0
  // returns the current position before any range check.
  switch (whence) {
    case 0:
      break;
    case 1:
      if (offset == 0) return f->f_pos;
      offset += f->f_pos;
      break;
    case 2:
      offset += eof;
      break;
    default:
      return -EINVAL;
  }
  // With maxsize and eof both 2, a seek of -1 from the end gives 1. A seek to 3, or to any
  // negative position, gives EINVAL.
  if (offset < 0 || offset > maxsize) return -EINVAL;
  // f_version is reset only on a real move, so seeking to the current position keeps it.
  if (offset != f->f_pos) {
    f->f_pos = offset;
    f->f_version = 0;
  }
  return offset;
}

// Both the limit and the end are 2, the position just after the two dot entries.
loff_t empty_dir_llseek(file *f, loff_t offset, int whence) { return bounded_llseek(f, offset, whence, 2, 2); }

// "." at position 0 and ".." at 1, both directories.
bool dir_emit_dots(file *f, dir_context *ctx) {
  dentry *d = f->f_path.dentry;
  // ctx->pos advances only after dir_emit succeeds. If the caller's buffer fills, the next call
  // resumes at the same dot.
  if (ctx->pos == 0) {
    if (!dir_emit(ctx, ".", 1, d_inode(d)->i_ino, DT_DIR)) return false;
    ctx->pos = 1;
  }
  if (ctx->pos == 1) {
    // d_parent is read under the dentry's own lock, so the parent's inode number is taken from a
    // consistent pointer.
    spin_lock(&d->d_lockref.lock);
    unsigned long parent_ino = d_inode(d->d_parent)->i_ino;
    spin_unlock(&d->d_lockref.lock);
    if (!dir_emit(ctx, "..", 2, parent_ino, DT_DIR)) return false;
    ctx->pos = 2;
  }
  return true;
}

int empty_dir_readdir(file *f, dir_context *ctx) {
  // The result can be ignored because an empty directory has nothing after the dots.
  dir_emit_dots(f, ctx);
  return 0;
}

// --- Directories on the dentry cache -------------------------------------------------

static bool simple_positive(const dentry *d) { return d_really_is_positive(d) && !d_unhashed(d); }

// A name that is not already in the dentry cache does not exist, so the lookup always adds a
// negative dentry and returns null. The always-delete dentry operations are set only when the
// superblock has none of its own.
dentry *simple_lookup(inode *, dentry *d, unsigned) {
  if (d->d_name.len > NAME_MAX) return static_cast<dentry *>(ERR_PTR(-ENAMETOOLONG));
  if (!d->d_sb->s_d_op) d_set_d_op(d, &simple_dentry_operations);
  d_add(d, nullptr);
  return nullptr;
}

int simple_link(dentry *old_dentry, inode *dir, dentry *d) {
  inode *ino = d_inode(old_dentry);
  // One current_time call stamps the inode and both directory times together.
  ino->i_ctime = dir->i_ctime = dir->i_mtime = current_time(ino);
  inc_nlink(ino);
  // The new name holds its own inode reference, and dget adds the pin that keeps the new name
  // alive.
  ihold(ino);
  dget(d);
  d_instantiate(d, ino);
  return 0;
}

// Returns 1 when no child is both positive and hashed, so negative dentries don't count. The
// parent's lock is taken before each child's.
int simple_empty(dentry *d) {
  int ret = 0;
  spin_lock(&d->d_lockref.lock);
  for (dentry *child : list_entries(&d->d_subdirs, dentry, d_child)) {
    spin_lock(&child->d_lockref.lock);
    bool positive = simple_positive(child);
    spin_unlock(&child->d_lockref.lock);
    if (positive) goto out;
  }
  ret = 1;
out:
  spin_unlock(&d->d_lockref.lock);
  return ret;
}

// dput drops the pin taken when the name was linked, so the dentry can go once nobody else holds
// it.
int simple_unlink(inode *dir, dentry *d) {
  inode *ino = d_inode(d);
  ino->i_ctime = dir->i_ctime = dir->i_mtime = current_time(ino);
  drop_nlink(ino);
  dput(d);
  return 0;
}

// The directory loses one link here and one in simple_unlink, so an empty directory's count of 2
// reaches 0. The parent loses the link that the child's ".." gave it.
int simple_rmdir(inode *dir, dentry *d) {
  if (!simple_empty(d)) return -ENOTEMPTY;
  drop_nlink(d_inode(d));
  simple_unlink(dir, d);
  drop_nlink(dir);
  return 0;
}

// Only flag bit 0 is accepted, anything else gives EINVAL. The function adjusts link counts and
// times but does not move the dentry itself.
int simple_rename(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry, unsigned flags) {
  inode *ino = d_inode(old_dentry);
  bool they_are_dirs = d_is_dir(old_dentry);
  if (flags & ~1u) return -EINVAL;
  // A negative target has no children, so it passes. A non-empty target directory stops the rename
  // before anything changes.
  if (!simple_empty(new_dentry)) return -ENOTEMPTY;
  if (d_really_is_positive(new_dentry)) {
    inode *victim = d_inode(new_dentry);
    simple_unlink(new_dir, new_dentry);
    // The replaced directory loses its second link. old_dir loses a link while new_dir stays
    // level, since new_dir drops the victim's ".." but gains the moved directory's.
    if (they_are_dirs) {
      drop_nlink(victim);
      drop_nlink(old_dir);
    }
  } else if (they_are_dirs) {
    drop_nlink(old_dir);
    inc_nlink(new_dir);
  }
  old_dir->i_ctime = old_dir->i_mtime = new_dir->i_ctime = new_dir->i_mtime = ino->i_ctime = current_time(old_dir);
  return 0;
}

// --- Directory reading with a cursor ---------------------------------------------------

// The count-th positive child after `from`, without the parent's lock; a
// walk that skipped entries while a cursor moved starts again.
static dentry *next_positive(dentry *parent, list_link *from, int count) {
  // i_dir_seq is odd while move_cursor edits the list. Clearing bit 0 makes a walk that began
  // mid-edit differ from the later read and retry. A count of 1 returns the first positive child
  // after from; a count of 0 never matches and gives null.
  unsigned *seq = &parent->d_inode->i_dir_seq;
  for (;;) {
    int i = count;
    bool skipped = false;
    unsigned n = smp_load_acquire(seq) & ~1u;
    dentry *res = nullptr;
    // Dentries reached during the walk stay in memory until the unlock, even without the parent's
    // lock.
    rcu_read_lock();
    for (list_link *p = READ_ONCE(from->next); p != &parent->d_subdirs; p = READ_ONCE(p->next)) {
      dentry *d = list_entry(p, dentry, d_child);
      if (!simple_positive(d)) {
        skipped = true;
      } else if (!--i) {
        res = d;
        break;
      }
    }
    rcu_read_unlock();
    // The walk is checked against the sequence only when it passed non-positive entries. A walk
    // that met only positive children is used as is.
    if (skipped) {
      // This orders the list reads before the sequence is read again.
      smp_rmb();
      if (unlikely(READ_ONCE(*seq) != n)) continue;
    }
    return res;
  }
}

// Moves the cursor right after `after` (at the tail for none).
static void move_cursor(dentry *cursor, list_link *after) {
  // The parent's lock keeps out other cursor moves. The cmpxchg then turns an even sequence odd,
  // spinning while another writer holds it odd.
  dentry *parent = cursor->d_parent;
  unsigned *seq = &parent->d_inode->i_dir_seq;
  unsigned n;
  spin_lock(&parent->d_lockref.lock);
  for (;;) {
    n = READ_ONCE(*seq);
    if (!(n & 1) && cmpxchg(seq, n, n + 1) == n) break;
    cpu_relax();
  }
  list_del(&cursor->d_child);
  if (after)
    list_add(&cursor->d_child, after);
  else
    list_add_tail(&cursor->d_child, &parent->d_subdirs);
  // Ending on n + 2 makes the sequence even and different from its start, so any walk that
  // overlapped the move retries.
  smp_store_release(seq, n + 2);
  spin_unlock(&parent->d_lockref.lock);
}

int dcache_dir_open(inode *, file *f) {
  // Each open directory gets its own cursor dentry, released in dcache_dir_close.
  f->private_data = d_alloc_cursor(f->f_path.dentry);
  return f->private_data ? 0 : -ENOMEM;
}

int dcache_dir_close(inode *, file *f) {
  dput(static_cast<dentry *>(f->private_data));
  return 0;
}

// Only whence 0 and 1 are accepted, and a negative result gives EINVAL. For f_pos 5, n is 3, so
// the cursor sits after the third positive child and readdir goes on with the fourth, which is
// position 5 after the two dots.
loff_t dcache_dir_lseek(file *f, loff_t offset, int whence) {
  dentry *d = f->f_path.dentry;
  switch (whence) {
    case 1:
      offset += f->f_pos;
      [[fallthrough]];
    case 0:
      if (offset >= 0) break;
      [[fallthrough]];
    default:
      return -EINVAL;
  }
  if (offset != f->f_pos) {
    f->f_pos = offset;
    if (f->f_pos >= 2) {
      auto *cursor = static_cast<dentry *>(f->private_data);
      int n = static_cast<int>(f->f_pos - 2);
      inode_lock_shared(d->d_inode);
      // At position 2 the count is 0, which finds nothing, so the cursor goes to the tail.
      dentry *to = next_positive(d, &d->d_subdirs, n);
      move_cursor(cursor, to ? &to->d_child : nullptr);
      inode_unlock_shared(d->d_inode);
    }
  }
  return offset;
}

// Children are emitted one at a time from the cursor, with ctx->pos rising by one for each. The
// cursor moves once at the end, past the last entry emitted, so each call makes at most one
// sequence write.
int dcache_readdir(file *f, dir_context *ctx) {
  dentry *d = f->f_path.dentry;
  auto *cursor = static_cast<dentry *>(f->private_data);
  if (!dir_emit_dots(f, ctx)) return 0;
  // Position 2 reads from the head, so a seek there needs no cursor.
  list_link *p = ctx->pos == 2 ? &d->d_subdirs : &cursor->d_child;
  bool moved = false;
  while (dentry *next = next_positive(d, p, 1)) {
    // The file-type bits of the mode, shifted down, give the entry type passed to dir_emit.
    if (!dir_emit(ctx, reinterpret_cast<const char *>(next->d_name.name), static_cast<int>(next->d_name.len),
                  d_inode(next)->i_ino, (d_inode(next)->i_mode >> 12) & 15))
      break;
    moved = true;
    p = &next->d_child;
    ctx->pos++;
  }
  // When nothing was emitted, the cursor stays where it was.
  if (moved) move_cursor(cursor, p);
  return 0;
}

// --- Superblocks, inodes and internal mounts -------------------------------------------

int simple_statfs(dentry *d, kstatfs *buf) {
  // Only the type, block size and name length are filled in; the other fields are left as the
  // caller passed them.
  buf->f_type = static_cast<s32>(d->d_sb->s_magic);
  buf->f_bsize = PAGE_SIZE;
  buf->f_namelen = NAME_MAX;
  return 0;
}

int simple_getattr(const path *p, kstat *stat, u32, unsigned) {
  inode *ino = d_inode(p->dentry);
  generic_fillattr(ino, stat);
  // Blocks are counted in 512-byte units. With 4096-byte pages, 3 cached pages give 24 blocks.
  stat->blocks = static_cast<u64>(ino->i_mapping->nrpages) << (PAGE_SHIFT - 9);
  return 0;
}

int simple_setattr(dentry *d, iattr *attr) {
  inode *ino = d_inode(d);
  // A nonzero result from setattr_prepare is returned before anything changes.
  if (int error = setattr_prepare(d, attr)) return error;
  // The pages beyond a smaller size leave the cache.
  if (attr->ia_valid & ATTR_SIZE) truncate_setsize(ino, attr->ia_size);
  setattr_copy(ino, attr);
  __mark_inode_dirty(ino, I_DIRTY);
  return 0;
}

// Each table entry with a name gets a regular-file inode whose number is its index. A null name is
// skipped but still uses up its index, and a name starting with a zero byte ends the table.
int simple_fill_super(super_block *sb, unsigned long magic, const tree_descr *files) {
  sb->s_blocksize = PAGE_SIZE;
  sb->s_blocksize_bits = PAGE_SHIFT;
  sb->s_magic = magic;
  sb->s_op = &simple_super_operations;
  // Times are kept to the nanosecond.
  sb->s_time_gran = 1;

  inode *ino = new_inode(sb);
  if (!ino) return -ENOMEM;
  // The root directory is inode 1: no file in the table may use it.
  ino->i_ino = 1;
  ino->i_mode = S_IFDIR | 0755;
  ino->i_atime = ino->i_mtime = ino->i_ctime = current_time(ino);
  ino->i_op = &simple_dir_inode_operations;
  ino->i_fop = &simple_dir_operations;
  // A directory starts with two links, its own name and its ".".
  set_nlink(ino, 2);
  dentry *root = d_make_root(ino);
  if (!root) return -ENOMEM;
  for (unsigned long i = 0; !files->name || files->name[0]; i++, files++) {
    if (!files->name) continue;
    if (unlikely(i == 1))
      printk(KERN_WARNING "%s: %s passed in a files arraywith an index of 1!\n", "simple_fill_super",
             sb->s_type->name);
    dentry *d = d_alloc_name(root, files->name);
    // On failure, the children already added are killed and shrunk away before the root is
    // released, and the call returns ENOMEM.
    if (!d) goto out;
    ino = new_inode(sb);
    if (!ino) {
      dput(d);
      goto out;
    }
    // The type is always regular file, with the permission bits taken from the table.
    ino->i_mode = static_cast<umode_t>(S_IFREG | files->mode);
    ino->i_atime = ino->i_mtime = ino->i_ctime = current_time(ino);
    ino->i_fop = files->ops;
    ino->i_ino = i;
    d_add(d, ino);
  }
  sb->s_root = root;
  return 0;
out:
  d_genocide(root);
  shrink_dcache_parent(root);
  dput(root);
  return -ENOMEM;
}

// The superblock is internal to the kernel and cannot be mounted by users. Its root dentry is
// named by name and allocated directly. The caller receives an extra reference to the root.
dentry *mount_pseudo_xattr(fs_type *type, const char *name, const super_operations *ops,
                           const xattr_handler *const *xattr, const dentry_operations *dops, unsigned long magic) {
  constexpr unsigned long SB_NOUSER = 0x80000000UL;
  super_block *s = sget_userns(type, nullptr, set_anon_super, static_cast<int>(SB_KERNMOUNT | SB_NOUSER),
                               &init_user_ns, nullptr);
  if (IS_ERR(s)) return static_cast<dentry *>(ERR_CAST(s));
  s->s_maxbytes = 0x7FFFFFFFFFFLL;
  s->s_blocksize = PAGE_SIZE;
  s->s_blocksize_bits = PAGE_SHIFT;
  s->s_magic = magic;
  // A null ops pointer falls back to simple_super_operations.
  s->s_op = ops ? ops : &simple_super_operations;
  s->s_xattr = xattr;
  s->s_time_gran = 1;
  inode *root = new_inode(s);
  if (!root) goto enomem;
  root->i_ino = 1;
  root->i_mode = S_IFDIR | 0600;
  root->i_atime = root->i_mtime = root->i_ctime = current_time(root);
  {
    qstr d_name{};
    // name is measured with strlen, so it must be NUL-terminated.
    d_name.len = static_cast<u32>(strlen(name));
    d_name.name = reinterpret_cast<const unsigned char *>(name);
    dentry *d = __d_alloc(s, &d_name);
    if (!d) {
      // The root inode is released here because no dentry owns it yet.
      iput(root);
      goto enomem;
    }
    d_instantiate(d, root);
    s->s_root = d;
  }
  // Dentries allocated later under this superblock get dops; simple_lookup then leaves them as
  // they are.
  s->s_d_op = dops;
  s->s_flags |= SB_ACTIVE;
  return dget(s->s_root);
enomem:
  // The partly built superblock is torn down, and the call returns ENOMEM.
  deactivate_locked_super(s);
  return static_cast<dentry *>(ERR_PTR(-ENOMEM));
}

// Guards every *mount and *count pair passed to simple_pin_fs and simple_release_fs.
DEFINE_SPINLOCK(pin_fs_lock);

// The first caller mounts the filesystem, and every later caller just takes a reference and bumps
// the count. The lock is not held across vfs_kern_mount, so two callers may both mount; only the
// first stored mount is kept.
int simple_pin_fs(fs_type *type, vfsmount **mount, int *count) {
  vfsmount *mnt = nullptr;
  spin_lock(&pin_fs_lock);
  if (unlikely(!*mount)) {
    spin_unlock(&pin_fs_lock);
    mnt = vfs_kern_mount(type, MS_KERNMOUNT, type->name, nullptr);
    if (IS_ERR(mnt)) return static_cast<int>(PTR_ERR(mnt));
    spin_lock(&pin_fs_lock);
    if (!*mount) *mount = mnt;
  }
  mntget(*mount);
  ++*count;
  spin_unlock(&pin_fs_lock);
  // Ours was stored (the reference above keeps it) or another caller won.
  mntput(mnt);
  return 0;
}

void simple_release_fs(vfsmount **mount, int *count) {
  spin_lock(&pin_fs_lock);
  vfsmount *mnt = *mount;
  // The last release clears *mount, so the next pin mounts afresh. Each release must match one
  // successful pin.
  if (!--*count) *mount = nullptr;
  spin_unlock(&pin_fs_lock);
  // The reference is dropped after the lock is released.
  mntput(mnt);
}

inode *alloc_anon_inode(super_block *sb) {
  inode *ino = new_inode_pseudo(sb);
  if (!ino) return static_cast<inode *>(ERR_PTR(-ENOMEM));
  // The inode number comes from get_next_ino, and anon_aops makes page dirtying a no-op.
  ino->i_ino = get_next_ino();
  ino->i_mapping->a_ops = &anon_aops;
  // All dirty: never put on a writeback list.
  ino->i_state = I_DIRTY;
  ino->i_mode = 0600;
  // The inode is owned by the caller's filesystem user and group ids.
  ino->i_uid = current_fsuid();
  ino->i_gid = current_fsgid();
  ino->i_flags |= S_PRIVATE;
  ino->i_atime = ino->i_mtime = ino->i_ctime = current_time(ino);
  return ino;
}

// Makes a read-only root-owned directory that lists only its dots and refuses lookup and setattr.
// is_empty_dir_inode recognises it by these two tables.
void make_empty_dir_inode(inode *ino) {
  set_nlink(ino, 2);
  ino->i_mode = S_IFDIR | 0555;
  ino->i_uid = GLOBAL_ROOT_UID;
  ino->i_gid = GLOBAL_ROOT_GID;
  ino->i_rdev = 0;
  ino->i_size = 0;
  ino->i_blkbits = PAGE_SHIFT;
  ino->i_blocks = 0;
  ino->i_op = &empty_dir_inode_operations;
  // The xattr flag is cleared so no extended-attribute handling is offered.
  ino->i_opflags &= static_cast<u16>(~IOP_XATTR);
  ino->i_fop = &empty_dir_operations;
}

bool is_empty_dir_inode(inode *ino) {
  // Both tables must match.
  return ino->i_fop == &empty_dir_operations && ino->i_op == &empty_dir_inode_operations;
}

// --- Page-cache hooks -------------------------------------------------------------------

static void zero_page_range(page *pg, unsigned from, unsigned to) {
  // An empty or reversed range writes nothing.
  if (to > from) memset(static_cast<char *>(page_address(pg)) + from, 0, to - from);
}

// With no backing store, every page read in is all zeros. It is marked up to date and unlocked
// before returning.
int simple_readpage(file *, page *pg) {
  zero_page_range(pg, 0, PAGE_SIZE);
  __flush_dcache_page(pg);
  SetPageUptodate(pg);
  unlock_page(pg);
  return 0;
}

// Finds or creates the page at index pos >> PAGE_SHIFT, locked and referenced until
// simple_write_end. With 4096-byte pages, pos 4100 and len 10 give index 1 and from 4, and bytes 0
// to 4 and 14 to 4096 are zeroed.
int simple_write_begin(file *, address_space *mapping, loff_t pos, unsigned len, unsigned, page **pagep,
                       void **) {
  unsigned long index = static_cast<unsigned long>(pos >> PAGE_SHIFT);
  page *pg = pagecache_get_page(mapping, index, PCG_LOCK | PCG_WRITE | PCG_CREATE, mapping->gfp_mask);
  if (!pg) return -ENOMEM;
  *pagep = pg;
  // A full-page write or an up-to-date page needs no zeroing.
  if (!PageUptodate(pg) && len != PAGE_SIZE) {
    unsigned from = static_cast<unsigned>(pos & (PAGE_SIZE - 1));
    zero_page_range(pg, 0, from);
    zero_page_range(pg, from + len, PAGE_SIZE);
    __flush_dcache_page(pg);
  }
  return 0;
}

int simple_write_end(file *, address_space *mapping, loff_t pos, unsigned len, unsigned copied, page *pg, void *) {
  inode *ino = mapping->host;
  loff_t last_pos = pos + copied;
  if (!PageUptodate(pg)) {
    // After a short copy, the uncopied part of the range is zeroed, so the page holds no stale
    // bytes once it is marked up to date.
    if (copied < len) {
      unsigned from = static_cast<unsigned>(pos & (PAGE_SIZE - 1));
      zero_page_range(pg, from + copied, from + len);
    }
    SetPageUptodate(pg);
  }
  // The size only grows under the page lock, inside the size counter.
  if (last_pos > ino->i_size) i_size_write(ino, last_pos);
  // The mapping's own set_page_dirty is used when present; for anon_aops it does nothing.
  if (mapping->a_ops && mapping->a_ops->set_page_dirty)
    mapping->a_ops->set_page_dirty(pg);
  else
    SetPageDirty(pg);
  unlock_page(pg);
  put_page(pg);
  return static_cast<int>(copied);
}

// --- Block-filesystem helpers ------------------------------------------------------------

int generic_check_addressable(unsigned blocksize_bits, u64 num_blocks) {
  if (unlikely(num_blocks == 0)) return 0;
  u64 last_fs_block = num_blocks - 1;
  if (blocksize_bits < 9 || blocksize_bits > PAGE_SHIFT) return -EINVAL;
  u64 last_fs_page = last_fs_block >> (PAGE_SHIFT - blocksize_bits);
  if (last_fs_block > (~0ULL >> (blocksize_bits - 9)) || last_fs_page > 0xFFFFFFFFULL) return -EFBIG;
  return 0;
}

// --- Files whose content is a kernel buffer -------------------------------------------

ssize_t simple_read_from_buffer(void __user *to, size_t count, loff_t *pos, const void *from,
                                size_t available) {
  // A read at or past the end, or of zero bytes, returns 0. With 10 bytes available, pos 7 and
  // count 100, 3 bytes are copied and pos becomes 10. A partial fault returns what was copied;
  // only a total failure gives EFAULT.
  loff_t p = *pos;
  if (p < 0) return -EINVAL;
  if (static_cast<u64>(p) >= available || !count) return 0;
  if (count > available - static_cast<size_t>(p)) count = available - static_cast<size_t>(p);
  size_t left = copy_to_user(to, static_cast<const char *>(from) + p, count);
  if (left == count) return -EFAULT;
  count -= left;
  *pos = p + static_cast<loff_t>(count);
  return static_cast<ssize_t>(count);
}

ssize_t simple_write_to_buffer(void *to, size_t available, loff_t *pos, const void __user *from,
                               size_t count) {
  // A write is clamped the same way, so it never goes past available and cannot grow the buffer.
  loff_t p = *pos;
  if (p < 0) return -EINVAL;
  if (static_cast<u64>(p) >= available || !count) return 0;
  if (count > available - static_cast<size_t>(p)) count = available - static_cast<size_t>(p);
  // copy_from_user zeroes what it could not copy.
  size_t left = copy_from_user(static_cast<char *>(to) + p, from, count);
  if (left == count) return -EFAULT;
  count -= left;
  *pos = p + static_cast<loff_t>(count);
  return static_cast<ssize_t>(count);
}

ssize_t memory_read_from_buffer(void *to, size_t count, loff_t *pos, const void *from,
                                size_t available) {
  // This is a kernel-to-kernel copy with no fault path, so a count of 0 returns 0 without error.
  loff_t p = *pos;
  if (p < 0) return -EINVAL;
  if (static_cast<u64>(p) >= available) return 0;
  if (count > available - static_cast<size_t>(p)) count = available - static_cast<size_t>(p);
  memcpy(to, static_cast<const char *>(from) + p, count);
  *pos = p + static_cast<loff_t>(count);
  return static_cast<ssize_t>(count);
}

// Attaching a transaction page is atomic against a second writer of the
// same open file.
DEFINE_SPINLOCK(simple_transaction_lock);

// The request is copied into a zeroed page attached to the file, and the page's data is returned
// for the caller to parse. The caller writes its response into the same page and then calls
// simple_transaction_set.
char *simple_transaction_get(file *f, const char __user *buf, size_t size) {
  if (size > SIMPLE_TRANSACTION_LIMIT) return ERR_PTR<char>(-EFBIG);
  auto *ar = reinterpret_cast<simple_transaction_argresp *>(get_zeroed_page(GFP_KERNEL));
  if (!ar) return ERR_PTR<char>(-ENOMEM);
  spin_lock(&simple_transaction_lock);
  // Only one write per open file.
  if (f->private_data) {
    spin_unlock(&simple_transaction_lock);
    free_page(reinterpret_cast<unsigned long>(ar));
    return ERR_PTR<char>(-EBUSY);
  }
  f->private_data = ar;
  spin_unlock(&simple_transaction_lock);
  // A fault leaves the page attached: the file takes no further write.
  if (copy_from_user(ar->data, buf, size)) return ERR_PTR<char>(-EFAULT);
  return ar->data;
}

void simple_transaction_set(file *f, size_t n) {
  auto *ar = static_cast<simple_transaction_argresp *>(f->private_data);
  // A length larger than the page's data area stops the kernel.
  BUG_ON(n > sizeof(ar->data));
  // The response bytes are in place before readers see their length.
  smp_mb();
  ar->size = static_cast<u32>(n);
}

ssize_t simple_transaction_read(file *f, char __user *buf, size_t size, loff_t *pos) {
  auto *ar = static_cast<simple_transaction_argresp *>(f->private_data);
  // Before any write, the file reads as empty.
  if (!ar) return 0;
  // ar->size stays 0 until simple_transaction_set runs, because the page was zeroed.
  return simple_read_from_buffer(buf, size, pos, ar->data, ar->size);
}

int simple_transaction_release(inode *, file *f) {
  free_page(reinterpret_cast<unsigned long>(f->private_data));
  return 0;
}

// A null get or set makes reads or writes fail with EACCES. fmt formats one unsigned 64-bit value.
// The file cannot seek.
int simple_attr_open(inode *ino, file *f, int (*get)(void *, u64 *), int (*set)(void *, u64),
                     const char *fmt) {
  auto *attr = static_cast<simple_attr *>(kmalloc(sizeof(simple_attr), GFP_KERNEL));
  if (!attr) return -ENOMEM;
  attr->get = get;
  attr->set = set;
  attr->get_buf[0] = attr->set_buf[0] = 0;
  attr->data = ino->i_private;
  attr->fmt = fmt;
  // The mutex serialises reads and writes on the same open file, which share these buffers.
  __mutex_init(&attr->mtx, "&attr->mutex", nullptr);
  f->private_data = attr;
  return nonseekable_open(ino, f);
}

int simple_attr_release(inode *, file *f) {
  kfree(f->private_data);
  return 0;
}

ssize_t simple_attr_read(file *f, char __user *buf, size_t len, loff_t *pos) {
  auto *attr = static_cast<simple_attr *>(f->private_data);
  if (!attr->get) return -EACCES;
  int ret = mutex_lock_interruptible(&attr->mtx);
  if (ret) return ret;
  size_t size;
  if (*pos) {
    // A continued read shows the value read at position 0.
    size = strlen(attr->get_buf);
  } else {
    u64 val;
    ret = attr->get(attr->data, &val);
    if (ret) {
      mutex_unlock(&attr->mtx);
      return ret;
    }
    // scnprintf returns the number of bytes it stored, so an over-long value is cut to the buffer.
    size = static_cast<size_t>(scnprintf(attr->get_buf, sizeof(attr->get_buf), attr->fmt,
                                         static_cast<unsigned long long>(val)));
  }
  ssize_t r = simple_read_from_buffer(buf, len, pos, attr->get_buf, size);
  mutex_unlock(&attr->mtx);
  return r;
}

// The file position is ignored. At most one byte less than set_buf is copied, then NUL-terminated
// and parsed.
ssize_t simple_attr_write(file *f, const char __user *buf, size_t len, loff_t *) {
  auto *attr = static_cast<simple_attr *>(f->private_data);
  if (!attr->set) return -EACCES;
  int ret = mutex_lock_interruptible(&attr->mtx);
  if (ret) return ret;
  ssize_t r = -EFAULT;
  size_t size = len < sizeof(attr->set_buf) - 1 ? len : sizeof(attr->set_buf) - 1;
  if (!copy_from_user(attr->set_buf, buf, size)) {
    attr->set_buf[size] = 0;
    // Base 0 lets the prefix choose the base, as with strtoll: 0x for hex, 0 for octal.
    u64 val = static_cast<u64>(simple_strtoll(attr->set_buf, nullptr, 0));
    ret = attr->set(attr->data, val);
    // The whole write counts as taken, even beyond what was parsed.
    r = ret ? ret : static_cast<ssize_t>(len);
  }
  mutex_unlock(&attr->mtx);
  return r;
}

// --- Tables ------------------------------------------------------------------------------

const file_operations simple_dir_operations = {
    .llseek = dcache_dir_lseek,
    .read = generic_read_dir,
    .iterate_shared = dcache_readdir,
    .open = dcache_dir_open,
    .release = dcache_dir_close,
    .fsync = noop_fsync,
};

// Only lookup is provided, so names come from simple_lookup's negative dentries.
const inode_operations simple_dir_inode_operations = {
    .lookup = simple_lookup,
};

const super_operations simple_super_operations = {
    .statfs = simple_statfs,
};

// Unused dentries are dropped at their last dput rather than kept in the cache.
const dentry_operations simple_dentry_operations = {
    .d_delete = always_delete_dentry,
};

const inode_operations simple_symlink_inode_operations = {
    .get_link = simple_get_link,
};

// There is no open, so no cursor is allocated, and listing yields only the dots.
const file_operations empty_dir_operations = {
    .llseek = empty_dir_llseek,
    .read = generic_read_dir,
    .iterate_shared = empty_dir_readdir,
    .fsync = noop_fsync,
};

const inode_operations empty_dir_inode_operations = {
    .lookup = empty_dir_lookup,
    .permission = generic_permission,
    .setattr = empty_dir_setattr,
    .getattr = empty_dir_getattr,
    .listxattr = empty_dir_listxattr,
};

// Used by alloc_anon_inode; dirtying a page is a no-op.
const address_space_operations anon_aops = {
    .set_page_dirty = anon_set_page_dirty,
};

}  // namespace varnu
