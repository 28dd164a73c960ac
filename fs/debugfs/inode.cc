// debugfs: one in-memory superblock for the whole system in which any
// subsystem creates debugging files and directories with one call, mounted
// or not.  An internal mount is pinned while at least one entry exists;
// every entry holds one pin.  Removal waits for the read sections of
// debugfs_srcu, so that once it returns no proxied operation of the
// removed file is running.
#include <varnu/bug.h>
#include <varnu/debugfs.h>
#include <varnu/errno.h>
#include <varnu/err.h>
#include <varnu/fs_placeholders.h>
#include <varnu/init.h>
#include <varnu/kobject.h>
#include <varnu/libfs.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/pagemap.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/srcu.h>
#include <varnu/string.h>
#include <varnu/sysfs.h>

#include "../dcache_neighbours.h"
#include "internal.h"

namespace varnu {

DEFINE_SRCU(debugfs_srcu);

namespace {

vfsmount *debugfs_mount;
int debugfs_mount_count;
bool debugfs_registered;

constexpr umode_t DEBUGFS_DEFAULT_MODE = 0700;

// Change-notification masks sent to the parent directory.
constexpr u32 FS_MOVED_FROM = 0x40;
constexpr u32 FS_MOVED_TO = 0x80;
constexpr u32 FS_CREATE = 0x100;
constexpr u32 FS_MOVE_SELF = 0x800;
constexpr u32 FS_EVENT_ON_CHILD = 0x08000000;
constexpr u32 FS_DN_RENAME = 0x10000000;
constexpr u32 FS_ISDIR = 0x40000000;

// The mount options; they apply to the root directory only.
struct debugfs_mount_opts {
  kuid_t uid;
  kgid_t gid;
  umode_t mode;
};

struct debugfs_fs_info {
  debugfs_mount_opts mount_opts;
};

bool simple_positive(const dentry *d) { return d_really_is_positive(d) && !d_unhashed(d); }

inode *debugfs_get_inode(super_block *sb) {
  inode *ino = new_inode(sb);
  if (ino) {
    ino->i_ino = get_next_ino();
    ino->i_atime = ino->i_mtime = ino->i_ctime = current_time(ino);
  }
  return ino;
}

// A decimal or octal number filling [s, e); false when malformed or too
// large for 32 bits.
bool parse_number(const char *s, const char *e, unsigned base, u32 *out) {
  if (s == e) return false;
  u64 v = 0;
  for (; s < e; s++) {
    unsigned d = static_cast<unsigned>(*s - '0');
    if (d >= base) return false;
    v = v * base + d;
    if (v > 0xFFFFFFFFULL) return false;
  }
  *out = static_cast<u32>(v);
  return true;
}

bool starts_with(const char *s, const char *e, const char *prefix) {
  size_t n = strlen(prefix);
  return static_cast<size_t>(e - s) >= n && !memcmp(s, prefix, n);
}

int debugfs_parse_options(const char *data, debugfs_mount_opts *opts) {
  opts->mode = DEBUGFS_DEFAULT_MODE;
  if (!data) return 0;
  for (const char *s = data; *s;) {
    const char *e = strchrnul(s, ',');
    u32 v;
    if (starts_with(s, e, "uid=")) {
      if (!parse_number(s + 4, e, 10, &v) || !uid_valid(KUIDT_INIT(v))) return -EINVAL;
      opts->uid = KUIDT_INIT(v);
    } else if (starts_with(s, e, "gid=")) {
      if (!parse_number(s + 4, e, 10, &v) || !gid_valid(KGIDT_INIT(v))) return -EINVAL;
      opts->gid = KGIDT_INIT(v);
    } else if (starts_with(s, e, "mode=")) {
      if (!parse_number(s + 5, e, 8, &v)) return -EINVAL;
      opts->mode = static_cast<umode_t>(v & S_IALLUGO);
    }
    // Empty pieces and other options are ignored.
    s = *e ? e + 1 : e;
  }
  return 0;
}

void debugfs_apply_options(super_block *sb) {
  auto *fsi = static_cast<debugfs_fs_info *>(sb->s_fs_info);
  inode *root = d_inode(sb->s_root);
  root->i_mode = static_cast<umode_t>((root->i_mode & S_IFMT) | fsi->mount_opts.mode);
  root->i_uid = fsi->mount_opts.uid;
  root->i_gid = fsi->mount_opts.gid;
}

int debugfs_remount(super_block *sb, int *, char *data) {
  auto *fsi = static_cast<debugfs_fs_info *>(sb->s_fs_info);
  sync_filesystem(sb);
  int err = debugfs_parse_options(data, &fsi->mount_opts);
  if (err) return err;
  debugfs_apply_options(sb);
  return 0;
}

int debugfs_show_options(seq_file *m, dentry *root) {
  auto *fsi = static_cast<debugfs_fs_info *>(root->d_sb->s_fs_info);
  const debugfs_mount_opts *opts = &fsi->mount_opts;
  if (!uid_eq(opts->uid, GLOBAL_ROOT_UID)) seq_printf(m, ",uid=%u", __kuid_val(opts->uid));
  if (!gid_eq(opts->gid, GLOBAL_ROOT_GID)) seq_printf(m, ",gid=%u", __kgid_val(opts->gid));
  if (opts->mode != DEBUGFS_DEFAULT_MODE) seq_printf(m, ",mode=%o", opts->mode);
  return 0;
}

void debugfs_evict_inode(inode *ino) {
  truncate_inode_pages_final(&ino->i_data);
  clear_inode(ino);
  if (S_ISLNK(ino->i_mode)) kfree(ino->i_link);
  // A record the creator allocated for the file goes with its node.
  if (ino->i_op == &debugfs_owned_private_inode_operations) kfree(ino->i_private);
}

// The superblock's option record lives as long as the superblock.
void debugfs_put_super(super_block *sb) {
  kfree(sb->s_fs_info);
  sb->s_fs_info = nullptr;
}

const super_operations debugfs_super_operations = {
    .evict_inode = debugfs_evict_inode,
    .put_super = debugfs_put_super,
    .statfs = simple_statfs,
    .remount_fs = debugfs_remount,
    .show_options = debugfs_show_options,
};

vfsmount *debugfs_automount(path *p) {
  auto f = reinterpret_cast<debugfs_automount_t>(p->dentry->d_fsdata);
  return f(p->dentry, d_inode(p->dentry)->i_private);
}

const dentry_operations debugfs_dops = {
    .d_delete = always_delete_dentry,
    .d_automount = debugfs_automount,
};

int debug_fill_super(super_block *sb, void *data, int) {
  static const tree_descr debug_files[] = {{""}};
  save_mount_options(sb, static_cast<char *>(data));
  auto *fsi = static_cast<debugfs_fs_info *>(kzalloc(sizeof(debugfs_fs_info), GFP_KERNEL));
  sb->s_fs_info = fsi;
  if (!fsi) return -ENOMEM;
  int err = debugfs_parse_options(static_cast<const char *>(data), &fsi->mount_opts);
  if (!err) err = simple_fill_super(sb, DEBUGFS_MAGIC, debug_files);
  if (err) {
    kfree(fsi);
    sb->s_fs_info = nullptr;
    return err;
  }
  sb->s_op = &debugfs_super_operations;
  sb->s_d_op = &debugfs_dops;
  debugfs_apply_options(sb);
  return 0;
}

dentry *debug_mount(fs_type *type, int flags, const char *, void *data) {
  return mount_single(type, flags, data, debug_fill_super);
}

// The shared start of every creator: the parent locked and a negative
// dentry for the name, or an error pointer (nothing held).
dentry *start_creating(const char *name, dentry *parent) {
  if (IS_ERR(parent)) return parent;
  int error = simple_pin_fs(&debug_fs_type, &debugfs_mount, &debugfs_mount_count);
  if (error) return ERR_PTR<dentry>(error);
  if (!parent) parent = debugfs_mount->root;
  inode_lock(d_inode(parent));
  dentry *d = lookup_one_len(name, parent, static_cast<int>(strlen(name)));
  if (!IS_ERR(d) && d_really_is_positive(d)) {
    dput(d);
    d = ERR_PTR<dentry>(-EEXIST);
  }
  if (IS_ERR(d)) {
    inode_unlock(d_inode(parent));
    simple_release_fs(&debugfs_mount, &debugfs_mount_count);
  }
  return d;
}

dentry *failed_creating(dentry *d) {
  inode_unlock(d_inode(d->d_parent));
  dput(d);
  simple_release_fs(&debugfs_mount, &debugfs_mount_count);
  return nullptr;
}

// The lookup's reference and the pin taken at the start now belong to
// the entry.
dentry *end_creating(dentry *d) {
  inode_unlock(d_inode(d->d_parent));
  return d;
}

void notify_create(dentry *d, u32 mask) {
  fsnotify(d_inode(d->d_parent), mask, d_inode(d), FSNOTIFY_EVENT_INODE, d->d_name.name, 0);
}

dentry *__debugfs_create_file(const char *name, umode_t mode, dentry *parent, void *data,
                              const file_operations *proxy_fops, const file_operations *real_fops) {
  if (!(mode & S_IFMT)) mode |= S_IFREG;
  BUG_ON(!S_ISREG(mode));
  dentry *d = start_creating(name, parent);
  if (IS_ERR(d)) return nullptr;
  inode *ino = debugfs_get_inode(d->d_sb);
  if (unlikely(!ino)) return failed_creating(d);
  ino->i_mode = mode;
  ino->i_private = data;
  ino->i_fop = proxy_fops;
  d->d_fsdata = const_cast<file_operations *>(real_fops ? real_fops : &debugfs_noop_file_operations);
  d_instantiate(d, ino);
  notify_create(d, FS_CREATE);
  return end_creating(d);
}

// Removes one positive entry of parent (locked); true when it went (a
// directory that still has entries stays).
bool __debugfs_remove(dentry *d, dentry *parent) {
  if (!simple_positive(d)) return false;
  dget(d);
  int ret = 0;
  if (d_is_dir(d))
    ret = simple_rmdir(d_inode(parent), d);
  else
    simple_unlink(d_inode(parent), d);
  if (!ret) d_delete(d);
  dput(d);
  return !ret;
}

// Whether a directory has an entry still linked (negative dentries and
// directory cursors do not count).
bool has_positive_child(dentry *dir) {
  bool found = false;
  spin_lock(&dir->d_lockref.lock);
  for (dentry *child : list_entries(&dir->d_subdirs, dentry, d_child)) {
    if (simple_positive(child)) {
      found = true;
      break;
    }
  }
  spin_unlock(&dir->d_lockref.lock);
  return found;
}

void notify_move(inode *old_dir, inode *new_dir, const unsigned char *old_name, dentry *moved) {
  inode *ino = d_inode(moved);
  u32 dirbit = d_is_dir(moved) ? FS_ISDIR : 0;
  u32 cookie = fsnotify_get_cookie();
  u32 from = FS_MOVED_FROM | FS_EVENT_ON_CHILD | dirbit | (old_dir == new_dir ? FS_DN_RENAME : 0);
  fsnotify(old_dir, from, ino, FSNOTIFY_EVENT_INODE, old_name, cookie);
  fsnotify(new_dir, FS_MOVED_TO | FS_EVENT_ON_CHILD | dirbit, ino, FSNOTIFY_EVENT_INODE,
           moved->d_name.name, cookie);
  fsnotify(ino, FS_MOVE_SELF, ino, FSNOTIFY_EVENT_INODE, nullptr, 0);
}

}  // namespace

const inode_operations debugfs_owned_private_inode_operations = {};

fs_type debug_fs_type = {
    .name = "debugfs",
    .mount = debug_mount,
    .kill_sb = kill_litter_super,
};

dentry *debugfs_create_file(const char *name, u16 mode, dentry *parent, void *data,
                            const file_operations *fops) {
  return __debugfs_create_file(name, mode, parent, data,
                               fops ? &debugfs_full_proxy_file_operations : &debugfs_noop_file_operations,
                               fops);
}

dentry *debugfs_create_file_unsafe(const char *name, u16 mode, dentry *parent, void *data,
                                   const file_operations *fops) {
  return __debugfs_create_file(name, mode, parent, data,
                               fops ? &debugfs_open_proxy_file_operations : &debugfs_noop_file_operations,
                               fops);
}

dentry *debugfs_create_file_size(const char *name, u16 mode, dentry *parent, void *data,
                                 const file_operations *fops, u64 file_size) {
  dentry *d = debugfs_create_file(name, mode, parent, data, fops);
  if (d) d_inode(d)->i_size = static_cast<loff_t>(file_size);
  return d;
}

dentry *debugfs_create_dir(const char *name, dentry *parent) {
  dentry *d = start_creating(name, parent);
  if (IS_ERR(d)) return nullptr;
  inode *ino = debugfs_get_inode(d->d_sb);
  if (unlikely(!ino)) return failed_creating(d);
  ino->i_mode = S_IFDIR | 0755;
  ino->i_op = &simple_dir_inode_operations;
  ino->i_fop = &simple_dir_operations;
  // "." links the directory to itself.
  inc_nlink(ino);
  d_instantiate(d, ino);
  inc_nlink(d_inode(d->d_parent));
  notify_create(d, FS_CREATE | FS_ISDIR);
  return end_creating(d);
}

dentry *debugfs_create_automount(const char *name, dentry *parent, debugfs_automount_t f,
                                 void *data) {
  dentry *d = start_creating(name, parent);
  if (IS_ERR(d)) return nullptr;
  inode *ino = debugfs_get_inode(d->d_sb);
  if (unlikely(!ino)) return failed_creating(d);
  // A permanently empty directory: it already has its two links.
  make_empty_dir_inode(ino);
  ino->i_flags |= S_AUTOMOUNT;
  ino->i_private = data;
  d->d_fsdata = reinterpret_cast<void *>(f);
  d_instantiate(d, ino);
  inc_nlink(d_inode(d->d_parent));
  notify_create(d, FS_CREATE | FS_ISDIR);
  return end_creating(d);
}

dentry *debugfs_create_symlink(const char *name, dentry *parent, const char *target) {
  char *link = kstrdup(target, GFP_KERNEL);
  if (!link) return nullptr;
  dentry *d = start_creating(name, parent);
  if (IS_ERR(d)) {
    kfree(link);
    return nullptr;
  }
  inode *ino = debugfs_get_inode(d->d_sb);
  if (unlikely(!ino)) {
    kfree(link);
    return failed_creating(d);
  }
  ino->i_mode = S_IFLNK | 0777;
  ino->i_op = &simple_symlink_inode_operations;
  ino->i_link = link;
  d_instantiate(d, ino);
  return end_creating(d);
}

void debugfs_remove(dentry *d) {
  if (IS_ERR_OR_NULL(d)) return;
  dentry *parent = d->d_parent;
  if (!parent || d_really_is_negative(parent)) return;
  inode_lock(d_inode(parent));
  bool removed = __debugfs_remove(d, parent);
  inode_unlock(d_inode(parent));
  if (removed) simple_release_fs(&debugfs_mount, &debugfs_mount_count);
  synchronize_srcu(&debugfs_srcu);
}

void debugfs_remove_recursive(dentry *d) {
  if (IS_ERR_OR_NULL(d)) return;
  dentry *parent = d->d_parent;
  if (!parent || d_really_is_negative(parent)) return;

  parent = d;
down:
  inode_lock(d_inode(parent));
loop:
  // The list may change while its lock is dropped: rescan after every
  // removal.
  spin_lock(&parent->d_lockref.lock);
  for (dentry *child : list_entries(&parent->d_subdirs, dentry, d_child)) {
    if (!simple_positive(child)) continue;
    spin_unlock(&parent->d_lockref.lock);
    if (d_is_dir(child) && has_positive_child(child)) {
      // Deepest first.
      inode_unlock(d_inode(parent));
      parent = child;
      goto down;
    }
    if (__debugfs_remove(child, parent)) simple_release_fs(&debugfs_mount, &debugfs_mount_count);
    goto loop;
  }
  spin_unlock(&parent->d_lockref.lock);

  inode_unlock(d_inode(parent));
  {
    dentry *child = parent;
    parent = parent->d_parent;
    inode_lock(d_inode(parent));
    if (child != d) goto loop;
    bool removed = __debugfs_remove(child, parent);
    inode_unlock(d_inode(parent));
    // The last pin may take the superblock, the parent with it.
    if (removed) simple_release_fs(&debugfs_mount, &debugfs_mount_count);
  }
  synchronize_srcu(&debugfs_srcu);
}

dentry *debugfs_rename(dentry *old_dir, dentry *old_dentry, dentry *new_dir, const char *new_name) {
  dentry *d = nullptr;
  char *old_name = nullptr;
  dentry *trap = lock_rename(new_dir, old_dir);
  // Both directories and the source must exist; the source may be neither
  // an ancestor of the target directory nor a mount point.
  if (d_really_is_negative(old_dir) || d_really_is_negative(new_dir)) goto exit;
  if (d_really_is_negative(old_dentry) || old_dentry == trap || d_mountpoint(old_dentry)) goto exit;
  d = lookup_one_len(new_name, new_dir, static_cast<int>(strlen(new_name)));
  // Lookup failed, a loop, or an existing name: nothing changes.
  if (IS_ERR(d) || d == trap || d_really_is_positive(d)) goto exit;
  old_name = kstrdup(reinterpret_cast<const char *>(old_dentry->d_name.name), GFP_KERNEL);
  if (!old_name) goto exit;
  if (simple_rename(d_inode(old_dir), old_dentry, d_inode(new_dir), d, 0)) goto exit;
  d_move(old_dentry, d);
  notify_move(d_inode(old_dir), d_inode(new_dir), reinterpret_cast<const unsigned char *>(old_name),
              old_dentry);
  kfree(old_name);
  unlock_rename(new_dir, old_dir);
  dput(d);
  return old_dentry;
exit:
  kfree(old_name);
  if (d && !IS_ERR(d)) dput(d);
  unlock_rename(new_dir, old_dir);
  return nullptr;
}

bool debugfs_initialized() { return debugfs_registered; }

int debugfs_init() {
  int retval = sysfs_create_mount_point(kernel_kobj, "debug");
  if (retval) return retval;
  retval = register_filesystem(&debug_fs_type);
  if (retval)
    sysfs_remove_mount_point(kernel_kobj, "debug");
  else
    debugfs_registered = true;
  return retval;
}

// At the "core" level, after /sys/kernel (ksysfs_init) exists and before
// any user creates an entry.
core_initcall_sync(debugfs_init);

void debugfs_reset_for_test() {
  debugfs_registered = false;
  debugfs_mount = nullptr;
  debugfs_mount_count = 0;
}

}  // namespace varnu
