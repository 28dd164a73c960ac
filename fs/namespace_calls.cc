// The mount, umount and pivot_root system calls: remounting, binding,
// changing the propagation type, moving and making new mounts; taking
// mounts out of the tree (also when their mount-point dentry goes away);
// and the expiry of automounted mounts.
#include "mount.h"
#include "pnode.h"

#include <varnu/bug.h>
#include <varnu/capability.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fcntl.h>
#include <varnu/fs.h>
#include <varnu/fs_pin.h>
#include <varnu/fs_struct.h>
#include <varnu/namei.h>
#include <varnu/nsproxy.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>

namespace varnu {

// Handles the mount, umount and pivot_root system calls by resolving user paths and then changing
// the mount tree under namespace_lock (outer) and lock_mount_hash (inner), with the superblock's
// s_umount held for remounts. sys_mount copies the type, device name and one page of options into
// kernel memory, and do_mount turns the MS_ flags into a per-mount flag word before dispatching to
// exactly one operation. sys_umount checks that its target is a mount root in the caller's
// namespace and then calls do_umount. Expiry works in two passes: a pass sets expiry_mark, and a
// later pass unmounts a mount that is still marked and not busy.
static constexpr unsigned long MOUNT_PAGE = 4096;
static constexpr unsigned long USER_TOP = 0x80000000;
static constexpr int MNT_ATIME_MASK = MNT_NOATIME | MNT_NODIRATIME | MNT_RELATIME;
static constexpr unsigned long NSFS_MAGIC = 0x6E736673;

// --- Copying the arguments -----------------------------------------------------------------

char *copy_mount_string(const void __user *data) {
  // Returns null for an absent pointer so optional strings stay optional; a failed copy comes back
  // as an error pointer, which sys_mount turns into a negative code with PTR_ERR_OR_ZERO.
  return data ? strndup_user(static_cast<const char __user *>(data), MOUNT_PAGE) : nullptr;
}

void *copy_mount_options(const void __user *data) {
  if (!data) return nullptr;
  auto *copy = static_cast<char *>(kmalloc(MOUNT_PAGE, GFP_KERNEL));
  if (!copy) return ERR_PTR(-ENOMEM);
  // The data may end early in a valid page: copy what can be read, up to
  // a page, never across the top of user space.  (For a kernel caller's
  // data the difference wraps and the whole page is copied.)
  unsigned long addr = reinterpret_cast<unsigned long>(data);
  unsigned long size = USER_TOP - addr;
  // The budget is the distance to USER_TOP, clamped to a page: data starting 100 bytes below
  // USER_TOP allows at most 100 bytes.
  if (size > MOUNT_PAGE) size = MOUNT_PAGE;
  unsigned long i = 0;
  // Copying byte by byte with get_user lets a fault end the copy early while keeping every byte
  // read before it.
  for (; i < size; i++) {
    char c;
    if (get_user(c, static_cast<const char __user *>(data) + i)) break;
    copy[i] = c;
  }
  // Only a fault on the first byte is an error; any shorter read counts as the whole argument.
  if (!i) {
    kfree(copy);
    return ERR_PTR(-EFAULT);
  }
  // When a whole page was copied nothing is cleared here, which is why do_mount forces the page's
  // last byte to zero.
  memset(copy + i, 0, MOUNT_PAGE - i);
  return copy;
}

// --- The operations of the mount call ---------------------------------------------------------

// The file of a mount namespace not newer than the caller's: binding it
// could make a namespace hold itself.
static bool mnt_ns_loop(dentry *d) {
  if (!is_mnt_ns_file(d)) return false;
  auto *nsc = static_cast<ns_core *>(d_inode(d)->i_private);
  // For example, with the caller's namespace at seq 5, a file for a namespace with seq 5 or 3
  // counts as a loop, and only seq 6 or higher may be bound.
  return current->nsproxy->mnt_ns->seq >= to_mnt_ns(nsc)->seq;
}

// Looks only at direct children of m whose mount point lies under d; do_loopback refuses a
// non-recursive bind when one of them is locked, because only old itself would be cloned.
static bool has_locked_children(mount *m, dentry *d) {
  for (mount *child : list_entries(&m->children, mount, child_node)) {
    if (!is_subdir(child->mp_dentry, d)) continue;
    if (IS_MNT_LOCKED(child)) return true;
  }
  return false;
}

static bool tree_contains_unbindable(mount *m) {
  // Visits m and every descendant in next_mnt order; do_move_mount uses this to refuse moving a
  // tree that holds an unbindable mount under a shared target.
  for (mount *p = m; p; p = next_mnt(p, m))
    if (IS_MNT_UNBINDABLE(p)) return true;
  return false;
}

// Only this mount's read-only state changes.
static int change_mount_flags(vfsmount *mnt, unsigned long ms_flags) {
  // Normalised to 0 or 1 so it can be compared with __mnt_is_readonly; a request that matches the
  // current state returns 0 at once.
  int readonly_request = (ms_flags & MS_RDONLY) ? 1 : 0;
  if (readonly_request == __mnt_is_readonly(mnt)) return 0;
  // Making a mount read-only goes through mnt_make_readonly, which can fail, while clearing the
  // flag is a plain bit change under the mount hash lock.
  if (readonly_request) return mnt_make_readonly(real_mount(mnt));
  lock_mount_hash();
  mnt->flags &= ~MNT_READONLY;
  unlock_mount_hash();
  return 0;
}

static int do_remount(path *p, unsigned long flags, int mnt_flags, void *data) {
  super_block *sb = p->mnt->sb;
  mount *m = real_mount(p->mnt);
  if (!check_mnt(m)) return -EINVAL;
  // Only a mount's root can be remounted; a path to a subdirectory of the mount gets -EINVAL.
  if (p->dentry != p->mnt->root) return -EINVAL;
  int err;
  down_write(&sb->s_umount);
  // A bind remount changes only this mount's read-only bit; any other remount needs CAP_SYS_ADMIN
  // and reconfigures the whole superblock.
  if (flags & MS_BIND)
    err = change_mount_flags(p->mnt, flags);
  else if (!capable(CAP_SYS_ADMIN))
    err = -EPERM;
  else
    err = do_remount_sb(sb, static_cast<int>(flags & ~MS_REMOUNT), data, 0);
  if (!err) {
    lock_mount_hash();
    // Only bits in MNT_USER_SETTABLE_MASK are replaced from mnt_flags; all other mount flags keep
    // their values.
    m->vfs.flags = (m->vfs.flags & ~MNT_USER_SETTABLE_MASK) | (mnt_flags & MNT_USER_SETTABLE_MASK);
    touch_mnt_namespace(m->ns);
    unlock_mount_hash();
  }
  up_write(&sb->s_umount);
  return err;
}

static int do_loopback(path *p, const char *old_name, bool recurse) {
  if (!old_name || !*old_name) return -EINVAL;
  path old_path;
  int err = kern_path(old_name, LOOKUP_FOLLOW | LOOKUP_AUTOMOUNT, &old_path);
  if (err) return err;
  err = -EINVAL;
  // The namespace-loop test runs before lock_mount, so failing here needs only the old_path
  // release at out.
  if (mnt_ns_loop(old_path.dentry)) goto out;
  {
    // Once lock_mount succeeds, every exit must go through out2 so the mountpoint is unlocked.
    mountpoint *mp = lock_mount(p);
    if (IS_ERR(mp)) {
      err = static_cast<int>(PTR_ERR(mp));
      goto out;
    }
    mount *old = real_mount(old_path.mnt);
    mount *parent = real_mount(p->mnt);
    mount *m;
    err = -EINVAL;
    if (IS_MNT_UNBINDABLE(old)) goto out2;
    if (!check_mnt(parent)) goto out2;
    // A source outside the caller's namespace is allowed only when it lives on the namespace-file
    // filesystem.
    if (!check_mnt(old) && old_path.dentry->d_sb->s_magic != NSFS_MAGIC) goto out2;
    if (!recurse && has_locked_children(old, old_path.dentry)) goto out2;
    // A recursive bind copies the whole subtree, namespace files included, while a plain bind
    // clones the single mount.
    if (recurse)
      m = copy_tree(old, old_path.dentry, CL_COPY_MNT_NS_FILE);
    else
      m = clone_mnt(old, old_path.dentry, 0);
    if (IS_ERR(m)) {
      err = static_cast<int>(PTR_ERR(m));
      goto out2;
    }
    // The new copy is never itself locked, even when the source mount was.
    m->vfs.flags &= ~MNT_LOCKED;
    err = graft_tree(m, parent, mp);
    // If grafting fails, the freshly built tree is torn down synchronously, so no half-attached
    // copy remains.
    if (err) {
      lock_mount_hash();
      umount_tree(m, UMOUNT_SYNC);
      unlock_mount_hash();
    }
  out2:
    unlock_mount(mp);
  }
out:
  path_put(&old_path);
  return err;
}

static int do_change_type(path *p, unsigned long ms_flags) {
  if (p->dentry != p->mnt->root) return -EINVAL;
  // After removing MS_REC and MS_SILENT, exactly one type bit must remain, so MS_SHARED|MS_SLAVE
  // gives -EINVAL.
  unsigned long type = ms_flags & ~(MS_REC | MS_SILENT);
  if (type != static_cast<unsigned long>(MS_SHARED) && type != static_cast<unsigned long>(MS_SLAVE) &&
      type != static_cast<unsigned long>(MS_PRIVATE) && type != static_cast<unsigned long>(MS_UNBINDABLE))
    return -EINVAL;
  mount *m = real_mount(p->mnt);
  bool recurse = ms_flags & MS_REC;
  int err = 0;
  namespace_lock();
  // Group ids are made before the hash lock is taken; if that fails, propagation is left
  // unchanged.
  if (type == static_cast<unsigned long>(MS_SHARED)) {
    err = invent_group_ids(m, recurse);
    if (err) goto out_unlock;
  }
  lock_mount_hash();
  // Without MS_REC the loop runs once, on m only.
  for (mount *q = m; q; q = recurse ? next_mnt(q, m) : nullptr) change_mnt_propagation(q, static_cast<int>(type));
  unlock_mount_hash();
out_unlock:
  namespace_unlock();
  return err;
}

static int do_move_mount(path *p, const char *old_name) {
  if (!old_name || !*old_name) return -EINVAL;
  path old_path, parent_path;
  int err = kern_path(old_name, LOOKUP_FOLLOW, &old_path);
  if (err) return err;
  mountpoint *mp = lock_mount(p);
  if (IS_ERR(mp)) {
    err = static_cast<int>(PTR_ERR(mp));
    goto out;
  }
  {
    mount *old = real_mount(old_path.mnt);
    mount *target = real_mount(p->mnt);
    err = -EINVAL;
    if (!check_mnt(target) || !check_mnt(old)) goto out1;
    if (IS_MNT_LOCKED(old)) goto out1;
    // Only the root of a whole mount can be moved, and never the root of a namespace (no parent).
    if (old_path.dentry != old_path.mnt->root) goto out1;
    if (!mnt_has_parent(old)) goto out1;
    // A directory must land on a directory and a non-directory on a non-directory.
    if (d_is_dir(p->dentry) != d_is_dir(old_path.dentry)) goto out1;
    // Moving out of a shared mount would have to propagate a removal.
    if (IS_MNT_SHARED(old->parent)) goto out1;
    if (IS_MNT_SHARED(target) && tree_contains_unbindable(old)) goto out1;
    err = -ELOOP;
    // Walks up from the target to the namespace root; meeting old means the target is inside the
    // tree being moved, e.g. moving /a onto /a/b gives -ELOOP.
    for (mount *q = target;; q = q->parent) {
      if (q == old) goto out1;
      if (!mnt_has_parent(q)) break;
    }
    // parent_path is filled only when the attach succeeds, so it is released at out1 only when err
    // is zero.
    err = attach_recursive_mnt(old, target, mp, &parent_path);
    if (err) goto out1;
    // A moved mount no longer expires.
    list_del_init(&old->expiry_node);
  }
out1:
  unlock_mount(mp);
  if (!err) path_put(&parent_path);
out:
  path_put(&old_path);
  return err;
}

static vfsmount *fs_set_subtype(vfsmount *mnt, const char *fstype) {
  // The subtype is the text after the first dot: "type.sub" gives "sub", "type." gives -EINVAL,
  // and a name without a dot gives an empty subtype.
  const char *subtype = strchr(fstype, '.');
  int err;
  if (subtype) {
    subtype++;
    err = -EINVAL;
    if (!subtype[0]) goto err;
  } else {
    subtype = "";
  }
  mnt->sb->s_subtype = kstrdup(subtype, GFP_KERNEL);
  err = -ENOMEM;
  if (!mnt->sb->s_subtype) goto err;
  return mnt;
err:
  // On failure the mount reference passed in is consumed, so the caller only has to check for an
  // error pointer.
  mntput(mnt);
  return static_cast<vfsmount *>(ERR_PTR(err));
}

static int do_new_mount(path *p, const char *fstype, unsigned long flags, int mnt_flags, const char *name,
                        void *data) {
  if (!fstype) return -EINVAL;
  fs_type *type = get_fs_type(fstype);
  if (!type) return -ENODEV;
  vfsmount *mnt = vfs_kern_mount(type, static_cast<int>(flags), name, data);
  if (!IS_ERR(mnt) && (type->fs_flags & FS_HAS_SUBTYPE) && !mnt->sb->s_subtype) mnt = fs_set_subtype(mnt, fstype);
  // The filesystem type reference is dropped whether or not the mount was made.
  put_filesystem(type);
  if (IS_ERR(mnt)) return static_cast<int>(PTR_ERR(mnt));
  int err = do_add_mount(real_mount(mnt), p, mnt_flags);
  // If adding the mount fails, the reference returned by vfs_kern_mount is dropped here.
  if (err) mntput(mnt);
  return err;
}

// The mount-flag word a request asks for.
static int mnt_flags_of(unsigned long flags) {
  int mnt_flags = 0;
  // Relatime is the default unless noatime is asked for; MS_STRICTATIME then clears relatime and
  // noatime, so MS_NOATIME|MS_STRICTATIME leaves no atime bit and MS_NODIRATIME alone gives
  // RELATIME|NODIRATIME.
  if (!(flags & MS_NOATIME)) mnt_flags |= MNT_RELATIME;
  if (flags & MS_NOSUID) mnt_flags |= MNT_NOSUID;
  if (flags & MS_NODEV) mnt_flags |= MNT_NODEV;
  if (flags & MS_NOEXEC) mnt_flags |= MNT_NOEXEC;
  if (flags & MS_NOATIME) mnt_flags |= MNT_NOATIME;
  if (flags & MS_NODIRATIME) mnt_flags |= MNT_NODIRATIME;
  if (flags & MS_STRICTATIME) mnt_flags &= ~(MNT_RELATIME | MNT_NOATIME);
  if (flags & MS_RDONLY) mnt_flags |= MNT_READONLY;
  return mnt_flags;
}

long do_mount(const char *dev_name, const char __user *dir_name, const char *type_page, unsigned long flags,
              void *data_page) {
  // A legacy magic value in the top bits is removed only when it matches exactly.
  if ((flags & MS_MGC_MSK) == MS_MGC_VAL) flags &= ~MS_MGC_MSK;
  if (data_page) static_cast<char *>(data_page)[MOUNT_PAGE - 1] = 0;
  path p;
  int retval = user_path_at(AT_FDCWD, dir_name, LOOKUP_FOLLOW, &p);
  if (retval) return retval;
  retval = -EPERM;
  if (!capable(CAP_SYS_ADMIN)) goto out;
  if ((flags & MS_MANDLOCK) && !capable(CAP_SYS_ADMIN)) goto out;
  {
    int mnt_flags = mnt_flags_of(flags);
    // A remount keeps the access-time behaviour unless it names one.
    if ((flags & MS_REMOUNT) && !(flags & (MS_NOATIME | MS_NODIRATIME | MS_RELATIME | MS_STRICTATIME))) {
      mnt_flags &= ~MNT_ATIME_MASK;
      mnt_flags |= p.mnt->flags & MNT_ATIME_MASK;
    }
    // These request bits are already in mnt_flags or are not meant for the superblock, so they are
    // cleared before dispatch.
    flags &= ~(MS_NOSUID | MS_NOEXEC | MS_NODEV | MS_ACTIVE | MS_BORN | MS_NOATIME | MS_NODIRATIME | MS_RELATIME |
               static_cast<unsigned long>(MS_KERNMOUNT) | MS_STRICTATIME | MS_NOREMOTELOCK |
               static_cast<unsigned long>(MS_SUBMOUNT));
    // Precedence decides mixed requests: MS_REMOUNT|MS_BIND is a bind remount, and
    // MS_BIND|MS_SHARED is a bind, not a propagation change.
    if (flags & MS_REMOUNT)
      retval = do_remount(&p, flags, mnt_flags, data_page);
    else if (flags & MS_BIND)
      retval = do_loopback(&p, dev_name, flags & MS_REC);
    else if (flags & static_cast<unsigned long>(MS_SHARED | MS_PRIVATE | MS_SLAVE | MS_UNBINDABLE))
      retval = do_change_type(&p, flags);
    else if (flags & MS_MOVE)
      retval = do_move_mount(&p, dev_name);
    else
      retval = do_new_mount(&p, type_page, flags, mnt_flags, dev_name, data_page);
  }
out:
  path_put(&p);
  return retval;
}

extern "C" long sys_mount(char __user *dev_name, char __user *dir_name, char __user *type, unsigned long flags,
                          void __user *data) {
  char *kernel_type = copy_mount_string(type);
  long ret = PTR_ERR_OR_ZERO(kernel_type);
  if (ret < 0) return ret;
  char *kernel_dev = copy_mount_string(dev_name);
  ret = PTR_ERR_OR_ZERO(kernel_dev);
  if (ret < 0) goto out_type;
  {
    void *options = copy_mount_options(data);
    ret = PTR_ERR_OR_ZERO(options);
    if (ret < 0) goto out_dev;
    ret = do_mount(kernel_dev, dir_name, kernel_type, flags, options);
    kfree(options);
  }
// The labels fall through, so each copied string is freed in the reverse order of its copying.
out_dev:
  kfree(kernel_dev);
out_type:
  kfree(kernel_type);
  return ret;
}

// --- Unmounting ----------------------------------------------------------------------------

// Gathers the idle shrinkable (automounted) mounts below parent into the
// graveyard, descending into shrinkable mounts that have children.
static int select_submounts(mount *parent, list_link *graveyard) {
  // Walks the tree depth-first without recursion: goto repeat descends into a shrinkable mount
  // with children, and the tail climbs back to resume at that mount's next sibling.
  mount *this_parent = parent;
  int found = 0;
  list_link *next;
repeat:
  next = this_parent->children.next;
resume:
  while (next != &this_parent->children) {
    list_link *tmp = next;
    next = tmp->next;
    mount *m = list_entry(tmp, mount, child_node);
    // Mounts that are not shrinkable are skipped together with their whole subtree.
    if (!(m->vfs.flags & MNT_SHRINKABLE)) continue;
    if (!list_empty(&m->children)) {
      this_parent = m;
      goto repeat;
    }
    // Only leaves are gathered, and only when nothing but their place in the tree holds them
    // (threshold 1).
    if (!propagate_mount_busy(m, 1)) {
      list_move_tail(&m->expiry_node, graveyard);
      found++;
    }
  }
  if (this_parent != parent) {
    next = this_parent->child_node.next;
    this_parent = this_parent->parent;
    goto resume;
  }
  return found;
}

static void shrink_submounts(mount *m) {
  list_link graveyard;
  list_init(&graveyard);
  // Passes repeat until one finds nothing, because unmounting leaves can make their shrinkable
  // parents childless and eligible next time.
  while (select_submounts(m, &graveyard)) {
    while (!list_empty(&graveyard)) {
      mount *g = list_first_entry(&graveyard, mount, expiry_node);
      touch_mnt_namespace(g->ns);
      umount_tree(g, UMOUNT_PROPAGATE | UMOUNT_SYNC);
    }
  }
}

static bool is_current_root_mount(mount *m) {
  fs_struct *fs = current->fs;
  spin_lock(&fs->lock);
  bool res = fs->root.mnt == &m->vfs;
  spin_unlock(&fs->lock);
  return res;
}

static int do_umount(mount *m, int flags) {
  super_block *sb = m->vfs.sb;
  int retval;
  if (flags & MNT_EXPIRE) {
    // The first call marks, a second one with no use in between unmounts.
    if (is_current_root_mount(m) || (flags & (MNT_FORCE | MNT_DETACH))) return -EINVAL;
    lock_mount_hash();
    // A count of exactly 2 means only the tree and the caller's lookup hold the mount.
    if (mnt_get_count(m) != 2) {
      unlock_mount_hash();
      return -EBUSY;
    }
    unlock_mount_hash();
    // xchg returns the old mark, so the first call sets it and returns -EAGAIN, while a second
    // call with the mark still set goes on to unmount.
    if (!xchg(&m->expiry_mark, 1)) return -EAGAIN;
  }
  // umount_begin runs before any busy check, so a forced unmount reaches the filesystem even if it
  // then fails with -EBUSY.
  if ((flags & MNT_FORCE) && sb->s_op->umount_begin) sb->s_op->umount_begin(sb);
  if (is_current_root_mount(m) && !(flags & MNT_DETACH)) {
    // The root stays; it only becomes read-only.
    if (!capable(CAP_SYS_ADMIN)) return -EPERM;
    down_write(&sb->s_umount);
    retval = 0;
    if (!(sb->s_flags & SB_RDONLY)) retval = do_remount_sb(sb, SB_RDONLY, nullptr, 0);
    up_write(&sb->s_umount);
    return retval;
  }
  namespace_lock();
  lock_mount_hash();
  event++;
  // A lazy detach ignores busyness and only needs the mount still to be in a namespace.
  if (flags & MNT_DETACH) {
    if (!list_empty(&m->ns_node)) umount_tree(m, UMOUNT_PROPAGATE);
    retval = 0;
  } else {
    // Idle automounted submounts are reaped first, so they do not make the parent look busy in the
    // following check with threshold 2.
    shrink_submounts(m);
    retval = -EBUSY;
    if (!propagate_mount_busy(m, 2)) {
      if (!list_empty(&m->ns_node)) umount_tree(m, UMOUNT_PROPAGATE | UMOUNT_SYNC);
      retval = 0;
    }
  }
  unlock_mount_hash();
  namespace_unlock();
  return retval;
}

extern "C" long sys_umount(char __user *name, int flags) {
  // Any unknown flag bit is refused before the path is even looked up.
  if (flags & ~(MNT_FORCE | MNT_DETACH | MNT_EXPIRE | UMOUNT_NOFOLLOW)) return -EINVAL;
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  // With UMOUNT_NOFOLLOW a final symbolic link is not followed.
  unsigned lookup_flags = (flags & UMOUNT_NOFOLLOW) ? 0 : LOOKUP_FOLLOW;
  path p;
  int retval = user_path_mountpoint_at(AT_FDCWD, name, lookup_flags, &p);
  if (retval) return retval;
  mount *m = real_mount(p.mnt);
  retval = -EINVAL;
  if (p.dentry != p.mnt->root) goto out;
  if (!check_mnt(m)) goto out;
  if (IS_MNT_LOCKED(m)) goto out;
  retval = -EPERM;
  if ((flags & MNT_FORCE) && !capable(CAP_SYS_ADMIN)) goto out;
  retval = do_umount(m, flags);
out:
  // Not mntput: an expiry mark just set must survive.
  dput(p.dentry);
  mntput_no_expire(m);
  return retval;
}

extern "C" long sys_oldumount(char __user *name) { return sys_umount(name, 0); }

void __detach_mounts(dentry *d) {
  // A record exists exactly while the dentry is marked: most removals
  // take no lock here.
  if (!d_mountpoint(d)) return;
  namespace_lock();
  lock_mount_hash();
  mountpoint *mp = lookup_mountpoint(d);
  if (IS_ERR_OR_NULL(mp)) goto out_unlock;
  event++;
  // Each pass removes the first mount attached at this dentry; the loop ends when no mount is left
  // there.
  while (!hlist_empty(&mp->mounts)) {
    mount *m = hlist_entry(mp->mounts.first, mount, mp_node);
    if (m->vfs.flags & MNT_UMOUNT) {
      // Left connected by a lazy unmount of its parent: it goes now.
      hlist_add_head(&m->umount_pin.s_node, &unmounted);
      m->ex_mountpoint = m->mp_dentry;
      unhash_mnt(m);
    } else {
      umount_tree(m, UMOUNT_CONNECTED);
    }
  }
  // The lookup's mountpoint reference is dropped only after every mount on it has been handled.
  put_mountpoint(mp);
out_unlock:
  unlock_mount_hash();
  namespace_unlock();
}

// --- pivot_root ------------------------------------------------------------------------------

extern "C" long sys_pivot_root(const char __user *new_root, const char __user *put_old) {
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  path new_p, old, root, parent_path, root_parent;
  long error = user_path_at(AT_FDCWD, new_root, LOOKUP_FOLLOW | LOOKUP_DIRECTORY, &new_p);
  if (error) return error;
  error = user_path_at(AT_FDCWD, put_old, LOOKUP_FOLLOW | LOOKUP_DIRECTORY, &old);
  if (error) goto out1;
  get_fs_root(current->fs, &root);
  {
    mountpoint *old_mp = lock_mount(&old);
    if (IS_ERR(old_mp)) {
      error = PTR_ERR(old_mp);
      goto out2;
    }
    mount *new_mnt = real_mount(new_p.mnt);
    mount *root_mnt = real_mount(root.mnt);
    mount *old_mnt = real_mount(old.mnt);
    error = -EINVAL;
    // None of the mounts involved, nor the parents of the new or current root, may be shared.
    if (IS_MNT_SHARED(old_mnt) || IS_MNT_SHARED(new_mnt->parent) || IS_MNT_SHARED(root_mnt->parent)) goto out4;
    if (!check_mnt(root_mnt) || !check_mnt(new_mnt)) goto out4;
    if (IS_MNT_LOCKED(new_mnt)) goto out4;
    error = -ENOENT;
    if (d_unlinked(new_p.dentry)) goto out4;
    error = -EBUSY;
    // Reusing the current root mount as the new root, or as put_old's mount, gives -EBUSY.
    if (new_mnt == root_mnt || old_mnt == root_mnt) goto out4;
    error = -EINVAL;
    // Both the current root and the new root must be mount roots with a parent mount.
    if (root.mnt->root != root.dentry) goto out4;
    if (!mnt_has_parent(root_mnt)) goto out4;
    if (new_p.mnt->root != new_p.dentry) goto out4;
    if (!mnt_has_parent(new_mnt)) goto out4;
    // put_old must lie below the new root, and the new root below the old.
    if (!is_path_reachable(old_mnt, old.dentry, &new_p)) goto out4;
    if (!is_path_reachable(new_mnt, new_p.dentry, &root)) goto out4;
    {
      mountpoint *root_mp = root_mnt->mp;
      read_seqlock_excl_mount();
      // An extra reference keeps the old root's mountpoint valid between detaching root_mnt and
      // attaching new_mnt there; put_mountpoint at the end drops it.
      root_mp->count++;
      read_sequnlock_excl_mount();
      lock_mount_hash();
      detach_mnt(new_mnt, &parent_path);
      detach_mnt(root_mnt, &root_parent);
      // The lock moves with the root position: the new root becomes locked and the old root, now
      // under put_old, is unlocked.
      if (IS_MNT_LOCKED(root_mnt)) {
        new_mnt->vfs.flags |= MNT_LOCKED;
        root_mnt->vfs.flags &= ~MNT_LOCKED;
      }
      // The old root goes under put_old, and the new root takes the old root's place beneath
      // root_parent.
      attach_mnt(root_mnt, old_mnt, old_mp);
      attach_mnt(new_mnt, real_mount(root_parent.mnt), root_mp);
      touch_mnt_namespace(current->nsproxy->mnt_ns);
      list_del_init(&new_mnt->expiry_node);
      put_mountpoint(root_mp);
      unlock_mount_hash();
    }
    chroot_fs_refs(&root, &new_p);
    error = 0;
  out4:
    unlock_mount(old_mp);
    // The two parent paths are filled only by the detaches, so they are released only on success.
    if (!error) {
      path_put(&root_parent);
      path_put(&parent_path);
    }
  }
out2:
  path_put(&root);
  path_put(&old);
out1:
  path_put(&new_p);
  return error;
}

// --- Automounts and expiry --------------------------------------------------------------------

int finish_automount(vfsmount *m, path *p) {
  mount *mnt = real_mount(m);
  // Two references are expected: on success do_add_mount keeps them, on failure both are dropped
  // at the end.
  BUG_ON(mnt_get_count(mnt) < 2);
  int err;
  // Mounting a filesystem's root onto that same dentry would loop, so it is refused.
  if (m->sb == p->mnt->sb && m->root == p->dentry) {
    err = -ELOOP;  // an automount onto itself
    goto fail;
  }
  // Inherits the parent mount's flags and adds MNT_SHRINKABLE, which makes it eligible for
  // select_submounts.
  err = do_add_mount(mnt, p, p->mnt->flags | MNT_SHRINKABLE);
  if (!err) return 0;
fail:
  // Takes the mount off any expiry list it was queued on, so a failed automount is not reaped
  // later.
  if (!list_empty(&mnt->expiry_node)) {
    namespace_lock();
    list_del_init(&mnt->expiry_node);
    namespace_unlock();
  }
  mntput(m);
  mntput(m);
  return err;
}

void mnt_set_expiry(vfsmount *mnt, list_link *expiry_list) {
  namespace_lock();
  list_add_tail(&real_mount(mnt)->expiry_node, expiry_list);
  namespace_unlock();
}

void mark_mounts_for_expiry(list_link *mounts) {
  if (list_empty(mounts)) return;
  list_link graveyard;
  list_init(&graveyard);
  namespace_lock();
  lock_mount_hash();
  // Unused since the previous pass (every mntput clears the mark).
  for (mount *m : list_entries_safe(mounts, mount, expiry_node)) {
    // A mount is reaped only if its mark was already set by an earlier pass and it is not busy at
    // threshold 1; a first sighting just sets the mark.
    if (!xchg(&m->expiry_mark, 1) || propagate_mount_busy(m, 1)) continue;
    list_move(&m->expiry_node, &graveyard);
  }
  while (!list_empty(&graveyard)) {
    mount *m = list_first_entry(&graveyard, mount, expiry_node);
    touch_mnt_namespace(m->ns);
    umount_tree(m, UMOUNT_PROPAGATE | UMOUNT_SYNC);
  }
  unlock_mount_hash();
  namespace_unlock();
}

int may_umount_tree(vfsmount *mnt) {
  mount *m = real_mount(mnt);
  int actual_refs = 0;
  int minimum_refs = 0;
  down_read(&namespace_sem);
  lock_mount_hash();
  // Each mount is held by its place in the tree and by one user.
  for (mount *p = m; p; p = next_mnt(p, m)) {
    actual_refs += mnt_get_count(p);
    minimum_refs += 2;
  }
  unlock_mount_hash();
  up_read(&namespace_sem);
  return actual_refs > minimum_refs ? 0 : 1;
}

int may_umount(vfsmount *mnt) {
  down_read(&namespace_sem);
  lock_mount_hash();
  // Unlike may_umount_tree, this checks only the top mount, through propagation, against a
  // threshold of 2.
  int ret = propagate_mount_busy(real_mount(mnt), 2) ? 0 : 1;
  unlock_mount_hash();
  up_read(&namespace_sem);
  return ret;
}

}  // namespace varnu
