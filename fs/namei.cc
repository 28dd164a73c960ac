// Path lookup: kernel copies of path names, the walk of a name component
// by component through the dentry cache (crossing mounts, following
// symlinks, handling "." and ".."), whole-path and single-component
// lookups, and the parent preparation of the calls that create names.
//
// Every lookup runs through a three-pass driver: a lock-free pass, a
// pass with references when the first answers -ECHILD, and a pass with
// forced revalidation after -ESTALE.  The lock-free pass is not built
// yet: it answers -ECHILD at once, so the reference pass gives every
// result (correct, only slower under contention).
#include <varnu/atomic.h>
#include <varnu/filelock.h>
#include <varnu/bug.h>
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fd_placeholder.h>
#include <varnu/file.h>
#include <varnu/fs.h>
#include <varnu/fs_placeholders.h>
#include <varnu/fs_struct.h>
#include <varnu/mount.h>
#include <varnu/mm.h>
#include <varnu/namei.h>
#include <varnu/page-flags.h>
#include <varnu/page_placeholder.h>
#include <varnu/pagemap.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>
#include <varnu/wait.h>

#include "dcache_neighbours.h"
#include "mount.h"

namespace varnu {

// The two asserts fix the filename layout: a 16-byte header ahead of iname plus 4080 inline bytes,
// 4096 in all. getname_flags relies on the header and inline name sharing one names_cache object,
// and on the inline area ending where the object ends.
static_assert(sizeof(filename) == 16, "four header words before the inline name");
static_assert(EMBEDDED_NAME_MAX == 4080);

// Slab cache behind every filename and every raw name buffer from __getname; names_cache_init must
// run before any getname call uses it.
kmem_cache *names_cachep;
// Zero turns may_follow_link's ownership check off; any nonzero value turns it on.
int sysctl_protected_symlinks;

void names_cache_init() {
  // Each object is PATH_MAX_LEN bytes and holds either a filename header with its inline name or,
  // for long names, nothing but the name.
  names_cachep = kmem_cache_create("names_cache", PATH_MAX_LEN, 0, SLAB_LINE_ALIGN | SLAB_FAIL_PANIC, nullptr);
}

// Raw name buffers; the allocation can return null, and every caller in this file checks for that
// before use.
void *__getname() { return kmem_cache_alloc(names_cachep, GFP_KERNEL); }
void __putname(void *name) { kmem_cache_free(names_cachep, name); }

// ---- Path names ----------------------------------------------------------------------

filename *getname_flags(const char __user *uname, unsigned flags, int *empty) {
  // The name is first copied into the inline area behind the header. A copy of exactly
  // EMBEDDED_NAME_MAX bytes means no terminator fitted, so the whole object becomes the name
  // buffer and the header moves to its own block. The result has refcnt 1, or is an ERR_PTR.
  auto *result = static_cast<filename *>(__getname());
  if (!result) return ERR_PTR<filename>(-ENOMEM);
  char *kname = result->iname;
  result->name = kname;
  // A negative length is the copy's own error, such as a fault on the user pointer, and is
  // returned unchanged.
  long len = strncpy_from_user(kname, uname, EMBEDDED_NAME_MAX);
  if (len < 0) {
    __putname(result);
    return ERR_PTR<filename>(len);
  }
  // For example, a 5000-byte path copies 4080 bytes and returns 4080, which lands here; a 100-byte
  // path returns 100 and stays inline.
  if (len == static_cast<long>(EMBEDDED_NAME_MAX)) {
    // Too long for the inline area: the whole object holds the name and
    // the header moves to a small separate block.
    kname = reinterpret_cast<char *>(result);
    // The extra byte leaves room in iname, and name now points outside it; that difference is how
    // putname later knows to free two blocks.
    result = static_cast<filename *>(kzalloc(sizeof(filename) + 1, GFP_KERNEL));
    if (!result) {
      __putname(kname);
      return ERR_PTR<filename>(-ENOMEM);
    }
    result->name = kname;
    // The copy restarts from the first byte over the full object. A result of PATH_MAX_LEN again
    // means no terminator within the limit, so the name is refused with -ENAMETOOLONG.
    len = strncpy_from_user(kname, uname, PATH_MAX_LEN);
    if (len < 0 || len == PATH_MAX_LEN) {
      __putname(kname);
      kfree(result);
      return ERR_PTR<filename>(len < 0 ? len : -ENAMETOOLONG);
    }
  }
  // The count is set before the empty-name test so that putname can release the object by the
  // normal route.
  result->refcnt = 1;
  // *empty is reported even when LOOKUP_EMPTY lets the empty name through, so callers learn of it
  // either way.
  if (!len) {
    if (empty) *empty = 1;
    if (!(flags & LOOKUP_EMPTY)) {
      putname(result);
      return ERR_PTR<filename>(-ENOENT);
    }
  }
  // uptr keeps the caller's user pointer; names built by getname_kernel leave it null.
  result->uptr = uname;
  result->aname = nullptr;
  return result;
}

filename *getname(const char __user *name) { return getname_flags(name, 0, nullptr); }

filename *getname_kernel(const char *name) {
  // len counts the terminator, so "/etc" gives 5 and stays inline. A name of 4080 characters needs
  // 4081 bytes and takes the separate-header form.
  size_t len = strlen(name) + 1;
  auto *result = static_cast<filename *>(__getname());
  if (!result) return ERR_PTR<filename>(-ENOMEM);
  if (len <= EMBEDDED_NAME_MAX) {
    result->name = result->iname;
  } else if (len <= static_cast<size_t>(PATH_MAX_LEN)) {
    // The header comes from kmalloc and is not zeroed; every field is written below before the
    // result is returned.
    auto *tmp = static_cast<filename *>(kmalloc(sizeof(filename), GFP_KERNEL));
    if (!tmp) {
      __putname(result);
      return ERR_PTR<filename>(-ENOMEM);
    }
    tmp->name = reinterpret_cast<char *>(result);
    result = tmp;
  } else {
    __putname(result);
    return ERR_PTR<filename>(-ENAMETOOLONG);
  }
  // The terminator is copied as well. The cast is needed only because name is declared const; the
  // buffer is owned by this filename.
  memcpy(const_cast<char *>(result->name), name, len);
  result->uptr = nullptr;
  result->aname = nullptr;
  result->refcnt = 1;
  return result;
}

void putname(filename *name) {
  // A count already at zero or below means a put without a matching get, and the BUG_ON stops
  // there.
  BUG_ON(name->refcnt <= 0);
  if (--name->refcnt > 0) return;
  // A header whose name is not its own iname came from one of the two long-name paths: the name is
  // a whole names_cache object and the header a separate kmalloc block.
  if (name->name != name->iname) {
    __putname(const_cast<char *>(name->name));
    kfree(name);
  } else {
    __putname(name);
  }
}

// ---- The walk state ----------------------------------------------------------------------

namespace {

// WALK_FOLLOW follows a symlink at this component even without LOOKUP_FOLLOW. WALK_MORE says
// components remain, so a link body being walked is not yet finished and must stay on the stack.
constexpr int WALK_FOLLOW = 1;
constexpr int WALK_MORE = 2;

void set_nameidata(nameidata *p, int dfd, filename *name) {
  // The new state is pushed over any walk already running for this task and linked through
  // saved_nd. Each call must be paired with restore_nameidata.
  nameidata *old = current->nameidata;
  p->stack = p->internal;
  p->dfd = dfd;
  p->name = name;
  // The link count is inherited, so nested walks share one MAXSYMLINKS budget with the walk that
  // started them.
  p->total_link_count = old ? old->total_link_count : 0;
  p->saved_nd = old;
  p->depth = 0;
  p->path_ = {};
  current->nameidata = p;
}

void restore_nameidata() {
  nameidata *now = current->nameidata, *old = now->saved_nd;
  // The outer walk gets back the link count used inside, so links followed here still count
  // against it.
  current->nameidata = old;
  if (old) old->total_link_count = now->total_link_count;
  // Only a stack grown by nd_alloc_stack is heap memory; the inline pair is part of the nameidata.
  if (now->stack != now->internal) kfree(now->stack);
}

// Room for a third link: the 40-entry array replaces the inline pair.
int nd_alloc_stack(nameidata *nd) {
  // Acts only when a third link is about to be pushed onto the inline pair; deeper pushes reuse
  // the array. pick_link's total_link_count test stops pushes before depth can pass MAXSYMLINKS.
  if (nd->depth != 2 || nd->stack != nd->internal) return 0;
  auto *p = static_cast<nameidata::saved *>(kmalloc(MAXSYMLINKS * sizeof(nameidata::saved), GFP_KERNEL));
  if (!p) return -ENOMEM;
  memcpy(p, nd->internal, sizeof(nd->internal));
  nd->stack = p;
  return 0;
}

void put_link(nameidata *nd) {
  // Pops the top link. The delayed call releases whatever get_link kept alive for the body, such
  // as the page pinned by page_get_link.
  nameidata::saved *last = nd->stack + --nd->depth;
  do_delayed_call(&last->done);
  if (!(nd->flags & LOOKUP_RCU)) path_put(&last->link);
}

// Undoes everything a pass holds: pending links, the current position, and the root taken by
// set_root. It leaves nd ready for the next pass, which three_passes and do_filp_open run on the
// same nameidata.
void terminate_walk(nameidata *nd) {
  while (nd->depth) put_link(nd);
  if (!(nd->flags & LOOKUP_RCU)) {
    path_put(&nd->path_);
    // A root passed in with LOOKUP_ROOT belongs to the caller, so it is neither put here nor
    // cleared below.
    if (nd->root.mnt && !(nd->flags & LOOKUP_ROOT)) path_put(&nd->root);
  } else {
    nd->flags &= ~LOOKUP_RCU;
  }
  if (!(nd->flags & LOOKUP_ROOT)) nd->root = {};
  nd->path_ = {};
  nd->depth = 0;
}

void path_put_conditional(path *p, nameidata *nd) {
  // The mount is dropped only when p holds its own reference to it; a path on the walk's current
  // mount shares nd's reference, the rule followed by lookup_fast and follow_managed.
  dput(p->dentry);
  if (p->mnt != nd->path_.mnt) mntput(p->mnt);
}

// The walk's position moves to p (whose dentry reference passes over; its
// mount reference too when it differs from the current mount).
void path_to_nameidata(const path *p, nameidata *nd) {
  // In lock-free mode no references are held, so there is nothing to drop.
  if (!(nd->flags & LOOKUP_RCU)) {
    dput(nd->path_.dentry);
    if (nd->path_.mnt != p->mnt) mntput(nd->path_.mnt);
  }
  nd->path_.mnt = p->mnt;
  nd->path_.dentry = p->dentry;
}

// Takes a referenced copy of the process root; terminate_walk drops it unless the root came with
// LOOKUP_ROOT.
void set_root(nameidata *nd) { get_fs_root(current->fs, &nd->root); }

void nd_jump_root(nameidata *nd) {
  // Requires nd->root to be set. LOOKUP_JUMPED makes complete_walk ask the filesystem to
  // revalidate weakly if the walk ends here.
  path_put(&nd->path_);
  nd->path_ = nd->root;
  path_get(&nd->path_);
  nd->inode_ = d_inode(nd->path_.dentry);
  nd->flags |= LOOKUP_JUMPED;
}

int complete_walk(nameidata *nd) {
  dentry *d = nd->path_.dentry;
  // Only a walk that ended right after a jump (root, "..", a mount crossing, a link) is
  // revalidated, and only on filesystems that ask for it.
  if (!(nd->flags & LOOKUP_JUMPED)) return 0;
  if (!(d->d_flags & DCACHE_OP_WEAK_REVALIDATE)) return 0;
  int status = d->d_op->d_weak_revalidate(d, nd->flags);
  // A positive answer means valid. A zero becomes -ESTALE, which the three-pass drivers retry with
  // LOOKUP_REVAL.
  if (status > 0) return 0;
  return status ? status : -ESTALE;
}

const char *path_init(nameidata *nd, unsigned flags) {
  // The string returned is the name to walk, or an ERR_PTR that link_path_walk passes straight
  // back. The walk starts as a parent walk with LOOKUP_JUMPED set; the first normal component
  // clears that flag.
  const char *s = nd->name->name;
  nd->last_type = LAST_ROOT;
  nd->flags = flags | LOOKUP_JUMPED | LOOKUP_PARENT;
  nd->depth = 0;
  nd->path_ = {};
  nd->inode_ = nullptr;
  if (!(flags & LOOKUP_ROOT)) nd->root = {};
  // The lock-free pass is not built: the reference pass answers.
  if (flags & LOOKUP_RCU) return ERR_PTR<const char>(-ECHILD);
  // With LOOKUP_ROOT the caller's root is the start. A non-empty name needs it to be a directory
  // that can be searched, and search permission is checked here because link_path_walk checks only
  // the directories it enters.
  if (flags & LOOKUP_ROOT) {
    dentry *root = nd->root.dentry;
    if (*s && !d_can_lookup(root)) return ERR_PTR<const char>(-ENOTDIR);
    if (int err = inode_permission(d_inode(root), MAY_EXEC)) return ERR_PTR<const char>(err);
    nd->path_ = nd->root;
    nd->inode_ = d_inode(root);
    path_get(&nd->path_);
    return s;
  }
  nd->m_seq = read_seqbegin(&mount_lock);
  // An absolute name starts at the process root whatever dfd says.
  if (*s == '/') {
    set_root(nd);
    nd_jump_root(nd);
    return s;
  }
  if (nd->dfd == AT_FDCWD) {
    get_fs_pwd(current->fs, &nd->path_);
    nd->inode_ = d_inode(nd->path_.dentry);
    return s;
  }
  // The returned word packs the file pointer with flags in its two low bits. Bit 0 says a
  // reference was taken, which must be given back with fput on every exit.
  unsigned long v = __fdget_raw(static_cast<unsigned>(nd->dfd));
  auto *f = reinterpret_cast<file *>(v & ~3ul);
  if (!f) return ERR_PTR<const char>(-EBADF);
  dentry *d = f->f_path.dentry;
  // An empty name may start at any file, which serves AT_EMPTY_PATH lookups; a non-empty one needs
  // a directory.
  if (*s && !d_can_lookup(d)) {
    if (v & 1) fput(f);
    return ERR_PTR<const char>(-ENOTDIR);
  }
  nd->path_ = f->f_path;
  // The walk takes its own path reference before the file's reference may be dropped, so the
  // position stays valid after fput.
  path_get(&nd->path_);
  nd->inode_ = d_inode(d);
  if (v & 1) fput(f);
  return s;
}

// ---- Mount crossing ----------------------------------------------------------------------

int follow_automount(path *p, nameidata *nd, bool *need_mntput) {
  // -EREMOTE means the dentry has no automount operation.
  dentry *d = p->dentry;
  if (!d->d_op || !d->d_op->d_automount) return -EREMOTE;
  // Without an intent that needs the directory itself, an existing dentry is not automounted:
  // -EISDIR, which follow_managed treats as success, stops the walk on it.
  if (!(nd->flags & (LOOKUP_PARENT | LOOKUP_DIRECTORY | LOOKUP_OPEN | LOOKUP_CREATE | LOOKUP_AUTOMOUNT)) &&
      d->d_inode)
    return -EISDIR;
  // Only superblocks of the initial user namespace may trigger an automount.
  if (d->d_sb->s_user_ns != &init_user_ns) return -EACCES;
  // Each automount uses up one unit of the symlink budget, which bounds endless chains of
  // automounts.
  if (++nd->total_link_count >= MAXSYMLINKS) return -ELOOP;
  vfsmount *mnt = d->d_op->d_automount(p);
  if (IS_ERR(mnt)) {
    // Declining to mount while components follow leaves nothing to walk.
    if (PTR_ERR(mnt) == -EISDIR && (nd->flags & LOOKUP_PARENT)) return -EREMOTE;
    return static_cast<int>(PTR_ERR(mnt));
  }
  // A null mount means the mount already exists, and the caller's loop looks at the dentry again.
  if (!mnt) return 0;  // someone else mounted: look again
  // p->mnt may be the walk's own mount with no reference of its own; one is taken so that the
  // later path_put, or follow_managed's final put, stays balanced.
  if (!*need_mntput) {
    mntget(p->mnt);
    *need_mntput = true;
  }
  int err = finish_automount(mnt, p);
  // -EBUSY means another mount reached the spot first, so the loop looks again.
  if (err == -EBUSY) return 0;
  if (err) return err;
  path_put(p);
  p->mnt = mnt;
  p->dentry = dget(mnt->root);
  return 0;
}

// Any of these flags means the dentry may lead elsewhere before it can be used.
constexpr unsigned DCACHE_MANAGED = DCACHE_MOUNTED | DCACHE_NEED_AUTOMOUNT | DCACHE_MANAGE_TRANSIT;

// Crosses mounts and automount points on a referenced path; 1 on success.
int follow_managed(path *p, nameidata *nd) {
  // Loops until the dentry carries no managed flag, crossing mounts and triggering automounts in
  // turn. Returns 1 on success or a negative error with p released. need_mntput records whether p
  // now holds its own mount reference.
  vfsmount *start = p->mnt;
  bool need_mntput = false;
  int ret = 0;
  unsigned managed;
  while ((managed = READ_ONCE(p->dentry->d_flags) & DCACHE_MANAGED) != 0) {
    if (managed & DCACHE_MANAGE_TRANSIT) {
      // The filesystem may block a transit here; a negative answer ends the loop, though -EISDIR
      // is treated as success below.
      ret = p->dentry->d_op->d_manage(p, false);
      if (ret < 0) break;
    }
    if (managed & DCACHE_MOUNTED) {
      vfsmount *mounted = lookup_mnt(p);
      if (mounted) {
        dput(p->dentry);
        if (need_mntput) mntput(p->mnt);
        p->mnt = mounted;
        p->dentry = dget(mounted->root);
        need_mntput = true;
        continue;
      }
    }
    if (managed & DCACHE_NEED_AUTOMOUNT) {
      ret = follow_automount(p, nd, &need_mntput);
      if (ret < 0) break;
      continue;
    }
    break;
  }
  // Back on the starting mount (after an -EBUSY automount, say), the extra reference is dropped,
  // so p again shares nd's mount like a path that never moved.
  if (need_mntput && p->mnt == start) mntput(p->mnt);
  // A d_manage or automount answer of -EISDIR means stay on this dentry, so it is success like
  // zero.
  if (ret == -EISDIR || !ret) ret = 1;
  // Crossing a mount counts as a jump for complete_walk.
  if (need_mntput) nd->flags |= LOOKUP_JUMPED;
  if (ret < 0) path_put_conditional(p, nd);
  return ret;
}

bool path_connected(const path *p) {
  vfsmount *mnt = p->mnt;
  // A mount of a whole filesystem is always connected. A mount of a subtree needs the dentry to
  // lie under the mount's root, or ".." has left the visible tree.
  if (!mnt->sb || mnt->sb->s_root == mnt->root) return true;
  return is_subdir(p->dentry, mnt->root);
}

// Climbs one level without going above the walk's root. At the root of a mount it first moves up
// to the mountpoint and loops, since that dentry may be a mount root too. For example, ".." from
// the root of a filesystem mounted on /mnt reaches "/".
int follow_dotdot(nameidata *nd) {
  for (;;) {
    if (path_equal(&nd->path_, &nd->root)) break;
    if (nd->path_.dentry != nd->path_.mnt->root) {
      dentry *old = nd->path_.dentry;
      nd->path_.dentry = dget_parent(old);
      dput(old);
      // A dentry moved out from under a subtree mount leaves the parent unreachable, so the walk
      // fails rather than escape the mount.
      if (!path_connected(&nd->path_)) return -ENOENT;
      break;
    }
    // follow_up returns 0 at the top of the mount tree, where ".." stays put.
    if (!follow_up(&nd->path_)) break;
  }
  // Something may be mounted on the directory reached, and it hides the directory.
  follow_mount(&nd->path_);
  nd->inode_ = d_inode(nd->path_.dentry);
  return 0;
}

int handle_dots(nameidata *nd, int type) {
  if (type == LAST_DOTDOT) {
    // The root is taken lazily, since only ".." needs the bound.
    if (!nd->root.mnt) set_root(nd);
    return follow_dotdot(nd);
  }
  return 0;
}

// ---- One component -----------------------------------------------------------------------

int lookup_fast(nameidata *nd, path *p, inode **inodep) {
  // Cache only. Returns 0 on a miss, or when revalidation rejects the entry, so the caller goes to
  // lookup_slow. Returns 1 with *p and *inodep set, or a negative error.
  dentry *d = __d_lookup(nd->path_.dentry, &nd->last);
  if (!d) return 0;
  int status = 1;
  if (d->d_flags & DCACHE_OP_REVALIDATE) status = d->d_op->d_revalidate(d, nd->flags);
  if (status <= 0) {
    // A zero from revalidation means stale: the entry is invalidated so the slow path builds a
    // fresh one.
    if (!status) d_invalidate(d);
    dput(d);
    return status;
  }
  if (d_is_miss(d)) {
    dput(d);
    return -ENOENT;
  }
  // p borrows nd's mount reference, the case path_put_conditional and follow_managed allow for.
  p->mnt = nd->path_.mnt;
  p->dentry = d;
  int err = follow_managed(p, nd);
  if (err > 0) *inodep = d_inode(p->dentry);
  return err;
}

int pick_link(nameidata *nd, path *link, inode *ino) {
  // The count is tested before it goes up: once MAXSYMLINKS links have been taken, the next one
  // fails.
  if (nd->total_link_count++ >= MAXSYMLINKS) {
    // The link moves into nd so that terminate_walk releases its references.
    path_to_nameidata(link, nd);
    return -ELOOP;
  }
  // Each stack entry must own its mount reference, because put_link drops it with path_put.
  if (link->mnt == nd->path_.mnt) mntget(link->mnt);
  if (int error = nd_alloc_stack(nd)) {
    path_put(link);
    return error;
  }
  // The link is pushed and 1 returned, telling the caller to read the body with get_link.
  nameidata::saved *last = nd->stack + nd->depth++;
  last->link = *link;
  clear_delayed_call(&last->done);
  last->name = nullptr;
  last->seq = 0;
  nd->link_inode = ino;
  return 1;
}

int step_into(nameidata *nd, path *p, int flags, inode *ino) {
  // A step with no WALK_MORE ends the current link body, so that link is popped before the
  // position moves.
  if (!(flags & WALK_MORE) && nd->depth) put_link(nd);
  // A non-symlink, or a symlink that is not to be followed, becomes the new position; otherwise it
  // is pushed for following.
  if (!d_is_symlink(p->dentry) || !((flags & WALK_FOLLOW) || (nd->flags & LOOKUP_FOLLOW))) {
    path_to_nameidata(p, nd);
    nd->inode_ = ino;
    nd->seq = 0;
    return 0;
  }
  return pick_link(nd, p, ino);
}

int walk_component(nameidata *nd, int flags) {
  // ".", ".." and LAST_BIND need no lookup.
  if (nd->last_type != LAST_NORM) {
    int err = handle_dots(nd, nd->last_type);
    if (!(flags & WALK_MORE) && nd->depth) put_link(nd);
    return err;
  }
  path p;
  inode *ino = nullptr;
  int err = lookup_fast(nd, &p, &ino);
  if (err <= 0) {
    if (err < 0) return err;
    // The miss path takes the directory lock in shared mode, so several lookups in one directory
    // can run in parallel.
    dentry *d = lookup_slow(&nd->last, nd->path_.dentry, nd->flags);
    if (IS_ERR(d)) return static_cast<int>(PTR_ERR(d));
    p.mnt = nd->path_.mnt;
    p.dentry = d;
    err = follow_managed(&p, nd);
    if (err < 0) return err;
    if (d_is_miss(p.dentry)) {
      // The negative dentry moves into nd only so that terminate_walk releases it.
      path_to_nameidata(&p, nd);
      return -ENOENT;
    }
    ino = d_inode(p.dentry);
  }
  // The result is 0 when the walk moved, 1 when a symlink waits on the stack, or a negative error.
  return step_into(nd, &p, flags, ino);
}

// ---- Symlinks ----------------------------------------------------------------------------

const char *get_link(nameidata *nd) {
  // Reads the body of the link on top of the stack. LAST_BIND marks that nd->last no longer names
  // a component, so an empty rest is not looked up again. A null result means the body left
  // nothing to walk.
  nameidata::saved *last = nd->stack + nd->depth - 1;
  dentry *d = last->link.dentry;
  inode *ino = nd->link_inode;
  touch_atime(&last->link);
  cond_resched();
  nd->last_type = LAST_BIND;
  const char *res = ino->i_link;
  if (!res) {
    // The filesystem may register in last->done something to release, which put_link runs.
    res = ino->i_op->get_link(d, ino, &last->done);
    if (IS_ERR_OR_NULL(res)) return res;
  }
  // An absolute body restarts at the root and skips every leading slash; for example "///usr"
  // leaves "usr", and "/" leaves nothing, so null.
  if (*res == '/') {
    if (!nd->root.mnt) set_root(nd);
    nd_jump_root(nd);
    while (*++res == '/') {
    }
  }
  if (!*res) res = nullptr;
  return res;
}

// Links in sticky world-writable directories are followed only by their
// owner, or when the directory's owner owns them.
int may_follow_link(nameidata *nd) {
  // Refusal needs all of: the sysctl set, a follower who does not own the link, a parent that is
  // both sticky and world-writable, and a link whose owner differs from the parent's owner.
  if (!sysctl_protected_symlinks) return 0;
  const inode *ino = nd->link_inode;
  if (uid_eq(current_cred()->fsuid, ino->i_uid)) return 0;
  const inode *parent = nd->inode_;
  if ((parent->i_mode & (S_ISVTX | 0002)) != (S_ISVTX | 0002)) return 0;
  if (uid_valid(parent->i_uid) && uid_eq(parent->i_uid, ino->i_uid)) return 0;
  // In lock-free mode the refusal becomes -ECHILD so that the pass with references checks again.
  return (nd->flags & LOOKUP_RCU) ? -ECHILD : -EACCES;
}

const char *trailing_symlink(nameidata *nd) {
  // Runs after a last-component step returned 1; the link it follows is the one on top of the
  // stack.
  if (int error = may_follow_link(nd)) return ERR_PTR<const char>(error);
  // The walk becomes a parent walk again, since the body has components of its own.
  nd->flags |= LOOKUP_PARENT;
  // A null saved name makes link_path_walk treat the end of this body as the final component
  // instead of resuming an outer name.
  nd->stack[0].name = nullptr;
  const char *s = get_link(nd);
  // An empty string makes link_path_walk return 0 at once, and the last-component step then sees
  // LAST_BIND and only pops the link.
  return s ? s : "";
}

// Search permission on the directory entered, checked before every component.
int may_lookup(nameidata *nd) { return inode_permission(nd->inode_, MAY_EXEC); }

int link_path_walk(const char *name, nameidata *nd) {
  // Walks every component but the last, leaving it in nd->last and nd->last_type. A link body is
  // walked by parking the rest of the outer name in its stack entry. For example, with b a symlink
  // to "x/y", "a/b/c" walks a, pushes b, walks x and y, pops b, and leaves c as the last
  // component.
  if (IS_ERR(name)) return static_cast<int>(PTR_ERR(name));
  while (*name == '/') name++;
  // An empty name, or one of slashes only, leaves last_type as path_init set it, LAST_ROOT.
  if (!*name) return 0;
  for (;;) {
    if (int err = may_lookup(nd)) return err;
    dentry *parent = nd->path_.dentry;
    u32 len = 0;
    while (name[len] && name[len] != '/') len++;
    qstr q;
    // The hash is keyed by the parent dentry, and a filesystem's d_hash may replace it below.
    q.hash_len = hashlen_create(full_name_hash(parent, name, len), len);
    q.name = reinterpret_cast<const unsigned char *>(name);
    int type = LAST_NORM;
    if (name[0] == '.') {
      if (len == 1) {
        type = LAST_DOT;
      } else if (len == 2 && name[1] == '.') {
        type = LAST_DOTDOT;
        // A walk ending on ".." counts as a jump for complete_walk.
        nd->flags |= LOOKUP_JUMPED;
      }
    }
    if (type == LAST_NORM) {
      // A normal component cancels any earlier jump: only a jump at the very end calls for weak
      // revalidation.
      nd->flags &= ~LOOKUP_JUMPED;
      if (parent->d_flags & DCACHE_OP_HASH) {
        int err = parent->d_op->d_hash(parent, &q);
        if (err < 0) return err;
      }
    }
    nd->last = q;
    nd->last_type = type;
    name += len;
    while (*name == '/') name++;
    int err;
    if (!*name) {
      // The last component of this name: the caller's, unless a nested
      // link body ended here and the outer name resumes.
      if (!nd->depth) return 0;
      name = nd->stack[nd->depth - 1].name;
      if (!name) return 0;
      err = walk_component(nd, WALK_FOLLOW);
    } else {
      err = walk_component(nd, WALK_FOLLOW | WALK_MORE);
    }
    if (err < 0) return err;
    if (err) {
      const char *s = get_link(nd);
      if (IS_ERR(s)) return static_cast<int>(PTR_ERR(s));
      if (!s) {
        put_link(nd);
      } else {
        // The rest of the outer name waits in the link's stack entry until the body is walked.
        nd->stack[nd->depth - 1].name = name;
        name = s;
        continue;
      }
    }
    // Each component followed by more name must be a directory that can be looked up.
    if (!d_can_lookup(nd->path_.dentry)) return -ENOTDIR;
  }
}

int lookup_last(nameidata *nd) {
  // A trailing slash, seen as a character after the last component, forces a link to be followed
  // and the result to be a directory; "dir/link/" follows link.
  if (nd->last_type == LAST_NORM && nd->last.name[nd->last.len]) nd->flags |= LOOKUP_FOLLOW | LOOKUP_DIRECTORY;
  nd->flags &= ~LOOKUP_PARENT;
  return walk_component(nd, 0);
}

void move_out(nameidata *nd, path *out) {
  *out = nd->path_;
  nd->path_ = {};
}

int path_lookupat(nameidata *nd, unsigned flags, path *out) {
  const char *s = path_init(nd, flags);
  int err;
  while (!(err = link_path_walk(s, nd)) && (err = lookup_last(nd)) > 0) s = trailing_symlink(nd);
  if (!err) err = complete_walk(nd);
  // LOOKUP_DIRECTORY comes from the caller or from a trailing slash seen by lookup_last.
  if (!err && (nd->flags & LOOKUP_DIRECTORY) && !d_can_lookup(nd->path_.dentry)) err = -ENOTDIR;
  if (!err) move_out(nd, out);
  terminate_walk(nd);
  return err;
}

int path_parentat(nameidata *nd, unsigned flags, path *parent) {
  const char *s = path_init(nd, flags);
  // Stops before the last component; the caller reads nd.last and nd.last_type.
  int err = link_path_walk(s, nd);
  if (!err) err = complete_walk(nd);
  if (!err) move_out(nd, parent);
  terminate_walk(nd);
  return err;
}

// The last component is the mount point itself: found in the cache (or
// slowly without revalidation), then only mounts stacked on it crossed.
int mountpoint_last(nameidata *nd) {
  // The mount point itself is the target, so this is the final step and no longer a parent walk.
  nd->flags &= ~LOOKUP_PARENT;
  dentry *d;
  if (nd->last_type != LAST_NORM) {
    int error = handle_dots(nd, nd->last_type);
    if (error) return error;
    d = dget(nd->path_.dentry);
  } else {
    d = d_lookup(nd->path_.dentry, &nd->last);
    if (!d) {
      d = lookup_slow(&nd->last, nd->path_.dentry, nd->flags | LOOKUP_NO_REVAL);
      if (IS_ERR(d)) return static_cast<int>(PTR_ERR(d));
    }
  }
  if (d_is_miss(d)) {
    dput(d);
    return -ENOENT;
  }
  if (nd->depth) put_link(nd);
  path p = {nd->path_.mnt, d};
  return step_into(nd, &p, 0, d_inode(d));
}

int path_mountpoint(nameidata *nd, unsigned flags, path *out) {
  // Same loop as path_lookupat, but the last step comes from mountpoint_last.
  const char *s = path_init(nd, flags);
  int err;
  while (!(err = link_path_walk(s, nd)) && (err = mountpoint_last(nd)) > 0) s = trailing_symlink(nd);
  if (!err) {
    move_out(nd, out);
    // Only plain mounts stacked on the result are crossed, with no automount or transit handling.
    follow_mount(out);
  }
  terminate_walk(nd);
  return err;
}

// The three passes around one walker.
template <typename Walk>
int three_passes(nameidata *nd, unsigned flags, Walk walk) {
  // The same nameidata is reused across passes, which relies on each walker ending with
  // terminate_walk. For example, -ECHILD leads to the reference pass, and -ESTALE from that pass
  // leads to one forced revalidation.
  int retval = walk(nd, flags | LOOKUP_RCU);
  if (retval == -ECHILD) retval = walk(nd, flags);
  if (retval == -ESTALE) retval = walk(nd, flags | LOOKUP_REVAL);
  return retval;
}

}  // namespace

// ---- Opening: the last component ------------------------------------------------------------

namespace {


// Finds or creates the dentry of the last component for an open, with
// the directory locked: 1 with the dentry in *p (possibly negative),
// or an error.
int lookup_open(nameidata *nd, path *p, const open_flags *op, bool got_write, int *opened) {
  dentry *dir = nd->path_.dentry;
  inode *dir_inode = d_inode(dir);
  int open_flag = op->open_flag;
  umode_t mode = op->mode;
  int create_error = 0, error;
  // A directory already removed has S_DEAD set and takes no new names.
  if (dir_inode->i_flags & S_DEAD) return -ENOENT;
  *opened &= ~FILE_CREATED;
  waitqueue_head wq;
  init_waitqueue_head(&wq);
  dentry *d = d_lookup(dir, &nd->last);
  for (;;) {
    if (!d) {
      d = d_alloc_parallel(dir, &nd->last, &wq);
      if (IS_ERR(d)) return static_cast<int>(PTR_ERR(d));
    }
    // A dentry still in lookup is fresh and skips revalidation.
    if (d_in_lookup(d) || !(d->d_flags & DCACHE_OP_REVALIDATE)) break;
    error = d->d_op->d_revalidate(d, nd->flags);
    if (error > 0) break;
    if (error) {
      dput(d);
      return error;
    }
    // A stale entry is dropped and the loop asks d_alloc_parallel again, which gives an existing
    // entry or a new in-lookup one.
    d_invalidate(d);
    dput(d);
    d = nullptr;
  }
  if (!d->d_inode) {
    if (open_flag & O_CREAT) {
      // Filesystems with POSIX ACLs apply the umask themselves.
      if (!(dir->d_sb->s_flags & SB_POSIXACL)) mode = static_cast<umode_t>(mode & ~current_umask());
      // A create that is not allowed is not failed at once: O_CREAT is dropped and the error kept,
      // so opening an existing file still works on a read-only mount.
      if (!got_write) {
        create_error = -EROFS;
        open_flag &= ~O_CREAT;
      } else {
        create_error = inode_permission(dir_inode, MAY_WRITE | MAY_EXEC);
        if (create_error) open_flag &= ~O_CREAT;
      }
    }
    if (d_in_lookup(d)) {
      // The filesystem may return a different dentry, which then replaces the one allocated.
      dentry *res = dir_inode->i_op->lookup(dir_inode, d, nd->flags);
      d_lookup_done(d);
      if (res) {
        if (IS_ERR(res)) {
          dput(d);
          return static_cast<int>(PTR_ERR(res));
        }
        dput(d);
        d = res;
      }
    }
    if (!d->d_inode && (open_flag & O_CREAT)) {
      *opened |= FILE_CREATED;
      error = dir_inode->i_op->create ? dir_inode->i_op->create(dir_inode, d, mode, open_flag & O_EXCL) : -EACCES;
      if (error) {
        dput(d);
        return error;
      }
      // The mask is the value FS_CREATE has further down.
      fsnotify(dir_inode, 0x100, d_inode(d), FSNOTIFY_EVENT_INODE, d->d_name.name, 0);
    }
    // The saved error applies only when the name really does not exist.
    if (create_error && !d->d_inode) {
      dput(d);
      return create_error;
    }
  }
  p->dentry = d;
  p->mnt = nd->path_.mnt;
  return 1;
}

int handle_truncate(file *filp) {
  const path *p = &filp->f_path;
  inode *ino = d_inode(p->dentry);
  // Writers exclude executions of the file while it shrinks.
  if (int error = get_write_access(ino)) return error;
  int error = 0;
  // The test is for mandatory locking: a superblock mounted with it and a file with setgid set but
  // no group execute.
  if ((ino->i_sb->s_flags & SB_MANDLOCK) && (ino->i_mode & (S_ISGID | S_IXGRP)) == S_ISGID)
    error = locks_mandatory_locked(filp);
  if (!error) error = do_truncate(p->dentry, 0, ATTR_MTIME | ATTR_CTIME | ATTR_OPEN, filp);
  put_write_access(ino);
  return error;
}

int do_last(nameidata *nd, file *f, const open_flags *op, int *opened) {
  // Handles the last component of an open. Returns 0 when opened, 1 when a trailing symlink waits,
  // or a negative error. Write access to the mount is taken before the directory lock and dropped
  // at once unless a file was created; truncation takes it again later.
  int open_flag = op->open_flag;
  bool will_truncate = open_flag & O_TRUNC;
  bool got_write = false;
  int acc_mode = op->acc_mode;
  inode *ino = nullptr;
  inode *dir;
  path p;
  int error;

  nd->flags &= ~LOOKUP_PARENT;
  // The open's intent flags apply only to this final lookup.
  nd->flags |= op->intent;
  if (nd->last_type != LAST_NORM) {
    error = handle_dots(nd, nd->last_type);
    if (error) return error;
    goto finish_open;
  }
  if (!(open_flag & O_CREAT)) {
    if (nd->last.name[nd->last.len]) nd->flags |= LOOKUP_FOLLOW | LOOKUP_DIRECTORY;
    error = lookup_fast(nd, &p, &ino);
    // A cached hit skips the locked lookup and write access entirely.
    if (error > 0) goto finish_lookup;
    if (error < 0) return error;
  } else {
    // A create must first finish the walk to the parent, and a name that ends in a slash cannot be
    // created.
    error = complete_walk(nd);
    if (error) return error;
    if (nd->last.name[nd->last.len]) return -EISDIR;
  }
  if (open_flag & (O_CREAT | O_TRUNC | O_WRONLY | O_RDWR)) {
    // A failure counts only if this open needs to write.
    got_write = !mnt_want_write(nd->path_.mnt);
  }
  dir = d_inode(nd->path_.dentry);
  // A create takes the directory lock exclusively; a plain open shares it with other lookups.
  if (open_flag & O_CREAT)
    inode_lock(dir);
  else
    inode_lock_shared(dir);
  error = lookup_open(nd, &p, op, got_write, opened);
  if (open_flag & O_CREAT)
    inode_unlock(dir);
  else
    inode_unlock_shared(dir);
  if (error < 0) goto out;
  if (*opened & FILE_CREATED) {
    // The file was just created, so there is nothing to truncate and no access mode to check
    // again.
    will_truncate = false;
    acc_mode = 0;
    path_to_nameidata(&p, nd);
    nd->inode_ = d_inode(p.dentry);
    goto finish_open_created;
  }
  // Write access is held only for an open that created the file.
  if (got_write) {
    mnt_drop_write(nd->path_.mnt);
    got_write = false;
  }
  error = follow_managed(&p, nd);
  if (error < 0) return error;
  if (d_is_miss(p.dentry)) {
    path_to_nameidata(&p, nd);
    return -ENOENT;
  }
  // O_CREAT with O_EXCL on an existing name fails, whatever the name is.
  if ((open_flag & (O_EXCL | O_CREAT)) == (O_EXCL | O_CREAT)) {
    path_to_nameidata(&p, nd);
    return -EEXIST;
  }
  ino = d_inode(p.dentry);
finish_lookup:
  // A symlink here returns 1 up to path_openat.
  error = step_into(nd, &p, 0, ino);
  if (error) return error;
finish_open:
  error = complete_walk(nd);
  if (error) return error;
  error = -EISDIR;
  if ((open_flag & O_CREAT) && d_is_dir(nd->path_.dentry)) goto out;
  error = -ENOTDIR;
  if ((nd->flags & LOOKUP_DIRECTORY) && !d_can_lookup(nd->path_.dentry)) goto out;
  // Truncation applies only to regular files; it is silently skipped for anything else.
  if (!d_is_reg(nd->path_.dentry)) will_truncate = false;
  if (will_truncate) {
    error = mnt_want_write(nd->path_.mnt);
    if (error) goto out;
    got_write = true;
  }
finish_open_created:
  error = may_open(&nd->path_, acc_mode, open_flag);
  if (error) goto out;
  error = vfs_open(&nd->path_, f, current_cred());
  if (error) goto out;
  *opened |= FILE_OPENED;
  error = open_check_o_direct(f);
  if (!error && will_truncate) error = handle_truncate(f);
out:
  // A file already opened is released here with fput; path_openat then sees FILE_OPENED and skips
  // put_filp.
  if (error && (*opened & FILE_OPENED)) fput(f);
  if (error > 0) {
    // Such a value from a filesystem would be read as "follow a symlink", so it is turned into
    // -EINVAL.
    WARN_ON(1);  // a filesystem returned a positive value
    error = -EINVAL;
  }
  if (got_write) mnt_drop_write(nd->path_.mnt);
  return error;
}

int do_tmpfile(nameidata *nd, unsigned flags, const open_flags *op, file *f, int *opened) {
  // Creates an unnamed file in the directory named by the path, using the filesystem's tmpfile
  // operation.
  path p;
  int error = path_lookupat(nd, flags | LOOKUP_DIRECTORY, &p);
  if (error) return error;
  error = mnt_want_write(p.mnt);
  if (error) {
    path_put(&p);
    return error;
  }
  inode *dir = d_inode(p.dentry);
  error = inode_permission(dir, MAY_WRITE | MAY_EXEC);
  if (!error && !dir->i_op->tmpfile) error = -EOPNOTSUPP;
  if (!error) {
    qstr slash;
    // The name "/" cannot be any real component, so this dentry never collides with a lookup.
    slash.name = reinterpret_cast<const unsigned char *>("/");
    slash.hash_len = hashlen_create(full_name_hash(p.dentry, "/", 1), 1);
    dentry *child = d_alloc(p.dentry, &slash);
    if (!child) {
      error = -ENOMEM;
    } else {
      error = dir->i_op->tmpfile(dir, child, op->mode);
      // The new file's dentry replaces the directory's in p; the mount stays the same.
      dput(p.dentry);
      p.dentry = child;
    }
  }
  if (!error) error = may_open(&p, 0, op->open_flag);
  if (!error) {
    f->f_path.mnt = p.mnt;
    error = finish_open(f, p.dentry, nullptr, opened);
  }
  if (!error) {
    error = open_check_o_direct(f);
    if (error) {
      // After an open that succeeded, fput releases the file; FILE_OPENED keeps path_openat from
      // calling put_filp too.
      fput(f);
    } else if (!(op->open_flag & O_EXCL)) {
      inode *ino = d_inode(p.dentry);
      spin_lock(&ino->i_lock);
      // Without O_EXCL the file stays linkable, so vfs_link may later give it a name despite its
      // zero link count.
      ino->i_state |= I_LINKABLE;
      spin_unlock(&ino->i_lock);
    }
  }
  mnt_drop_write(p.mnt);
  path_put(&p);
  return error;
}

file *path_openat(nameidata *nd, const open_flags *op, unsigned flags) {
  if (flags & LOOKUP_RCU) return ERR_PTR<file>(-ECHILD);  // the lock-free pass is not built
  // Three kinds of open: unnamed files, O_PATH (a lookup opened without access checks) and the
  // normal walk ending in do_last.
  file *f = get_empty_filp();
  if (IS_ERR(f)) return f;
  f->f_flags = static_cast<unsigned>(op->open_flag);
  int opened = 0;
  int error;
  if (f->f_flags & __O_TMPFILE) {
    error = do_tmpfile(nd, flags, op, f, &opened);
  } else if (f->f_flags & O_PATH) {
    path p;
    error = path_lookupat(nd, flags, &p);
    if (!error) {
      error = vfs_open(&p, f, current_cred());
      path_put(&p);
      if (!error) opened |= FILE_OPENED;
    }
  } else {
    const char *s = path_init(nd, flags);
    while (!(error = link_path_walk(s, nd)) && (error = do_last(nd, f, op, &opened)) > 0) {
      // The open intent is cleared while a link body's components are walked; do_last sets it
      // again for the final one.
      nd->flags &= ~(LOOKUP_OPEN | LOOKUP_CREATE | LOOKUP_EXCL);
      s = trailing_symlink(nd);
    }
    terminate_walk(nd);
  }
  if (!(opened & FILE_OPENED)) put_filp(f);
  if (error) {
    // A filesystem's -EOPENSTALE becomes -ESTALE, so the caller retries with revalidation.
    if (error == -EOPENSTALE) error = (flags & LOOKUP_RCU) ? -ECHILD : -ESTALE;
    return ERR_PTR<file>(error);
  }
  return f;
}

}  // namespace

int may_open(const path *p, int acc_mode, int flag) {
  dentry *d = p->dentry;
  inode *ino = d_inode(d);
  if (!ino) return -ENOENT;
  // The file type decides the first answer: a symlink gives -ELOOP, writing a directory -EISDIR,
  // and devices need may_open_dev. For devices, fifos and sockets O_TRUNC is ignored.
  switch (ino->i_mode & S_IFMT) {
    case S_IFLNK:
      return -ELOOP;
    case S_IFDIR:
      if (acc_mode & MAY_WRITE) return -EISDIR;
      break;
    case S_IFBLK:
    case S_IFCHR:
      if (!may_open_dev(p)) return -EACCES;
      flag &= ~O_TRUNC;
      break;
    case S_IFIFO:
    case S_IFSOCK:
      flag &= ~O_TRUNC;
      break;
  }
  if (int error = inode_permission(ino, MAY_OPEN | acc_mode)) return error;
  // An append-only file may be opened for writing only with O_APPEND, and never truncated.
  if (IS_APPEND(ino)) {
    if ((flag & O_ACCMODE) != O_RDONLY && !(flag & O_APPEND)) return -EPERM;
    if (flag & O_TRUNC) return -EPERM;
  }
  // O_NOATIME is allowed only to the owner or a capable caller.
  if ((flag & O_NOATIME) && !inode_owner_or_capable(ino)) return -EPERM;
  return 0;
}

int finish_open(file *f, dentry *d, int (*open)(inode *, file *), int *opened) {
  // Opening one file twice stops here.
  BUG_ON(*opened & FILE_OPENED);
  f->f_path.dentry = d;
  int error = do_dentry_open(f, d_inode(d), open, current_cred());
  if (!error) *opened |= FILE_OPENED;
  return error;
}

int finish_no_open(file *f, dentry *d) {
  f->f_path.dentry = d;
  // 1 tells the caller the file was not opened; only the dentry is recorded.
  return 1;
}

file *do_filp_open(int dfd, filename *pathname, const open_flags *op) {
  nameidata nd;
  unsigned flags = static_cast<unsigned>(op->lookup_flags);
  set_nameidata(&nd, dfd, pathname);
  // The same three passes as three_passes, with the results compared as ERR_PTR values.
  file *f = path_openat(&nd, op, flags | LOOKUP_RCU);
  if (f == ERR_PTR<file>(-ECHILD)) f = path_openat(&nd, op, flags);
  if (f == ERR_PTR<file>(-ESTALE)) f = path_openat(&nd, op, flags | LOOKUP_REVAL);
  restore_nameidata();
  return f;
}

file *do_file_open_root(dentry *d, vfsmount *mnt, const char *name, const open_flags *op) {
  // A symlink as the starting dentry of an open is refused with -ELOOP.
  if (d_is_symlink(d) && (op->intent & LOOKUP_OPEN)) return ERR_PTR<file>(-ELOOP);
  filename *fname = getname_kernel(name);
  if (IS_ERR(fname)) return ERR_CAST<file>(fname);
  nameidata nd;
  unsigned flags = static_cast<unsigned>(op->lookup_flags) | LOOKUP_ROOT;
  // dfd is never read, because LOOKUP_ROOT makes path_init start at nd.root.
  set_nameidata(&nd, -1, fname);
  nd.root.mnt = mnt;
  nd.root.dentry = d;
  file *f = path_openat(&nd, op, flags | LOOKUP_RCU);
  if (f == ERR_PTR<file>(-ECHILD)) f = path_openat(&nd, op, flags);
  if (f == ERR_PTR<file>(-ESTALE)) f = path_openat(&nd, op, flags | LOOKUP_REVAL);
  restore_nameidata();
  putname(fname);
  return f;
}

// ---- Whole-path lookups ------------------------------------------------------------------

int filename_lookup(int dfd, filename *name, unsigned flags, path *out, path *root) {
  // A name that failed to copy is returned as its error. A good name is consumed: putname runs
  // whatever the result.
  if (IS_ERR(name)) return static_cast<int>(PTR_ERR(name));
  nameidata nd;
  set_nameidata(&nd, dfd, name);
  if (root) {
    // The caller's root is borrowed; LOOKUP_ROOT keeps terminate_walk from putting it.
    nd.root = *root;
    flags |= LOOKUP_ROOT;
  }
  int retval = three_passes(&nd, flags, [out](nameidata *n, unsigned f) { return path_lookupat(n, f, out); });
  restore_nameidata();
  putname(name);
  return retval;
}

int kern_path(const char *name, unsigned flags, path *out) {
  return filename_lookup(AT_FDCWD, getname_kernel(name), flags, out, nullptr);
}

int user_path_at_empty(int dfd, const char __user *name, unsigned flags, path *out, int *empty) {
  return filename_lookup(dfd, getname_flags(name, flags, empty), flags, out, nullptr);
}

int vfs_path_lookup(dentry *d, vfsmount *mnt, const char *name, unsigned flags, path *out) {
  path root = {mnt, d};
  return filename_lookup(AT_FDCWD, getname_kernel(name), flags, out, &root);
}

static int filename_mountpoint(int dfd, filename *name, path *out, unsigned flags) {
  if (IS_ERR(name)) return static_cast<int>(PTR_ERR(name));
  nameidata nd;
  set_nameidata(&nd, dfd, name);
  int error = three_passes(&nd, flags, [out](nameidata *n, unsigned f) { return path_mountpoint(n, f, out); });
  restore_nameidata();
  putname(name);
  return error;
}

int kern_path_mountpoint(int dfd, const char *name, path *out, unsigned flags) {
  return filename_mountpoint(dfd, getname_kernel(name), out, flags);
}

int user_path_mountpoint_at(int dfd, const char __user *name, unsigned flags, path *out) {
  return filename_mountpoint(dfd, getname(name), out, flags);
}

filename *filename_parentat(int dfd, filename *name, unsigned flags, path *parent, qstr *last, int *type) {
  if (IS_ERR(name)) return name;
  nameidata nd;
  set_nameidata(&nd, dfd, name);
  int retval = three_passes(&nd, flags, [parent](nameidata *n, unsigned f) { return path_parentat(n, f, parent); });
  // On success the name is not released, because *last points into its buffer: the caller must
  // putname after using last. On failure the name is freed here.
  if (!retval) {
    *last = nd.last;
    *type = nd.last_type;
  } else {
    putname(name);
    name = ERR_PTR<filename>(retval);
  }
  restore_nameidata();
  return name;
}

dentry *kern_path_locked(const char *name, path *parent) {
  qstr last;
  int type;
  filename *fname = filename_parentat(AT_FDCWD, getname_kernel(name), 0, parent, &last, &type);
  if (IS_ERR(fname)) return ERR_CAST<dentry>(fname);
  // ".", ".." and the root have no child to return.
  if (type != LAST_NORM) {
    path_put(parent);
    putname(fname);
    return ERR_PTR<dentry>(-EINVAL);
  }
  // On success the parent stays locked and referenced; the caller unlocks it and puts it.
  inode_lock(d_inode(parent->dentry));
  dentry *d = __lookup_hash(&last, parent->dentry, 0);
  if (IS_ERR(d)) {
    inode_unlock(d_inode(parent->dentry));
    path_put(parent);
  }
  putname(fname);
  return d;
}

// ---- Single components --------------------------------------------------------------------

dentry *lookup_dcache(const qstr *name, dentry *dir, unsigned flags) {
  dentry *d = d_lookup(dir, name);
  if (d && (d->d_flags & DCACHE_OP_REVALIDATE)) {
    int error = d->d_op->d_revalidate(d, flags);
    // A zero becomes ERR_PTR(0), a null pointer, so the caller treats the invalidated entry as a
    // miss.
    if (error <= 0) {
      if (!error) d_invalidate(d);
      dput(d);
      return ERR_PTR<dentry>(error);
    }
  }
  return d;
}

dentry *__lookup_hash(const qstr *name, dentry *base, unsigned flags) {
  // The caller holds the directory lock exclusively, so lookups and creates in the directory are
  // serialised.
  dentry *d = lookup_dcache(name, base, flags);
  if (d) return d;
  inode *dir = d_inode(base);
  if (dir->i_flags & S_DEAD) return ERR_PTR<dentry>(-ENOENT);
  d = d_alloc(base, name);
  if (!d) return ERR_PTR<dentry>(-ENOMEM);
  // The filesystem may hand back another dentry for the name, which replaces the one allocated.
  dentry *old = dir->i_op->lookup(dir, d, flags);
  if (old) {
    dput(d);
    d = old;
  }
  return d;
}

static dentry *__lookup_slow(const qstr *name, dentry *dir, unsigned flags) {
  inode *ino = d_inode(dir);
  if (ino->i_flags & S_DEAD) return ERR_PTR<dentry>(-ENOENT);
  waitqueue_head wq;
  init_waitqueue_head(&wq);
  for (;;) {
    // Either an existing dentry for the name or a new one marked in lookup; waiters on wq are
    // woken by d_lookup_done.
    dentry *d = d_alloc_parallel(dir, name, &wq);
    if (IS_ERR(d)) return d;
    if (!d_in_lookup(d)) {
      // LOOKUP_NO_REVAL skips revalidation. Otherwise an invalid entry is dropped and the loop
      // allocates again.
      if ((d->d_flags & DCACHE_OP_REVALIDATE) && !(flags & LOOKUP_NO_REVAL)) {
        int error = d->d_op->d_revalidate(d, flags);
        if (error <= 0) {
          if (!error) {
            d_invalidate(d);
            dput(d);
            continue;
          }
          dput(d);
          return ERR_PTR<dentry>(error);
        }
      }
      return d;
    }
    dentry *old = ino->i_op->lookup(ino, d, flags);
    d_lookup_done(d);
    if (old) {
      dput(d);
      d = old;
    }
    return d;
  }
}

dentry *lookup_slow(const qstr *name, dentry *dir, unsigned flags) {
  // A shared lock is enough, because d_alloc_parallel keeps two lookups of one name apart.
  inode *ino = d_inode(dir);
  inode_lock_shared(ino);
  dentry *d = __lookup_slow(name, dir, flags);
  inode_unlock_shared(ino);
  return d;
}

// The checks shared by both single-component lookups.
static int lookup_one_prepare(const char *name, dentry *base, int len, qstr *q) {
  // Empty names, ".", ".." and names containing '/' or NUL are refused with -EACCES; for example
  // "a/b" with len 3.
  if (len <= 0) return -EACCES;
  if (name[0] == '.' && (len == 1 || (len == 2 && name[1] == '.'))) return -EACCES;
  for (int i = 0; i < len; i++) {
    if (name[i] == '/' || name[i] == '\0') return -EACCES;
  }
  q->name = reinterpret_cast<const unsigned char *>(name);
  q->hash_len = hashlen_create(full_name_hash(base, name, static_cast<u32>(len)), static_cast<u32>(len));
  if (base->d_flags & DCACHE_OP_HASH) {
    int err = base->d_op->d_hash(base, q);
    if (err < 0) return err;
  }
  // Search permission on base is the last check.
  return inode_permission(d_inode(base), MAY_EXEC);
}

dentry *lookup_one_len(const char *name, dentry *base, int len) {
  // The caller must already hold base's inode lock, and the warning reports when it does not.
  WARN_ON_ONCE(!rwsem_is_locked(&d_inode(base)->i_rwsem));
  qstr q;
  if (int err = lookup_one_prepare(name, base, len, &q)) return ERR_PTR<dentry>(err);
  return __lookup_hash(&q, base, 0);
}

dentry *lookup_one_len_unlocked(const char *name, dentry *base, int len) {
  qstr q;
  if (int err = lookup_one_prepare(name, base, len, &q)) return ERR_PTR<dentry>(err);
  dentry *d = lookup_dcache(&q, base, 0);
  // The slow path takes the shared lock itself.
  if (!d) d = lookup_slow(&q, base, 0);
  return d;
}

// ---- Mount moves ---------------------------------------------------------------------------

int follow_up(path *p) {
  // Moves from the root of a mount to its mountpoint in the parent mount. Returns 0 at the top,
  // where a mount is its own parent.
  mount *mnt = real_mount(p->mnt);
  read_seqlock_excl_mount();
  mount *parent = mnt->parent;
  if (parent == mnt) {
    read_sequnlock_excl_mount();
    return 0;
  }
  // References to the parent are taken under the mount lock, before the old ones are dropped.
  mntget(&parent->vfs);
  dentry *mountpoint = dget(mnt->mp_dentry);
  read_sequnlock_excl_mount();
  dput(p->dentry);
  p->dentry = mountpoint;
  mntput(p->mnt);
  p->mnt = &parent->vfs;
  return 1;
}

int follow_down_one(path *p) {
  // Crosses exactly one mount, if any is stacked here.
  vfsmount *mounted = lookup_mnt(p);
  if (!mounted) return 0;
  path_put(p);
  p->mnt = mounted;
  p->dentry = dget(mounted->root);
  return 1;
}

int follow_down(path *p) {
  unsigned managed;
  // Crosses mounts and lets transit managers decide, but never triggers an automount.
  while ((managed = READ_ONCE(p->dentry->d_flags)) & (DCACHE_MOUNTED | DCACHE_MANAGE_TRANSIT)) {
    if (managed & DCACHE_MANAGE_TRANSIT) {
      int ret = p->dentry->d_op->d_manage(p, false);
      // -EISDIR means stop here without error.
      if (ret < 0) return ret == -EISDIR ? 0 : ret;
    }
    if (managed & DCACHE_MOUNTED) {
      vfsmount *mounted = lookup_mnt(p);
      if (!mounted) break;
      path_put(p);
      p->mnt = mounted;
      p->dentry = dget(mounted->root);
      continue;
    }
    break;
  }
  return 0;
}

int follow_mount(path *p) {
  int res = 0;
  // Crosses every mount stacked on the dentry; returns 1 if it moved at all.
  while (d_mountpoint(p->dentry)) {
    vfsmount *mounted = lookup_mnt(p);
    if (!mounted) break;
    path_put(p);
    p->mnt = mounted;
    p->dentry = dget(mounted->root);
    res = 1;
  }
  return res;
}

int path_pts(path *p) {
  // The parent directory, as ".." would reach it.
  dentry *old = p->dentry;
  p->dentry = dget_parent(old);
  dput(old);
  if (!path_connected(p)) return -ENOENT;
  // For example, a path at /dev/ptmx ends at /dev/pts and then on whatever is mounted there. On
  // failure p is left on the parent.
  dentry *parent = p->dentry;
  qstr q;
  q.name = reinterpret_cast<const unsigned char *>("pts");
  q.hash_len = hashlen_create(full_name_hash(parent, "pts", 3), 3);
  dentry *child = d_hash_and_lookup(parent, &q);
  if (IS_ERR_OR_NULL(child)) return -ENOENT;
  p->dentry = child;
  dput(parent);
  follow_mount(p);
  return 0;
}

void nd_jump_link(const path *p) {
  // Takes over p's references without taking new ones and moves the current task's walk to p. The
  // jump flag gets the result weakly revalidated.
  nameidata *nd = current->nameidata;
  path_put(&nd->path_);
  nd->path_ = *p;
  nd->inode_ = d_inode(p->dentry);
  nd->flags |= LOOKUP_JUMPED;
}

// ---- Creating a name ---------------------------------------------------------------------

static dentry *filename_create(int dfd, filename *name, path *p, unsigned lookup_flags) {
  // Returns a negative dentry for a new name, with the parent locked, write access to the mount
  // held and the parent path in *p; done_path_create undoes all three.
  bool is_dir = lookup_flags & LOOKUP_DIRECTORY;
  unsigned reval = lookup_flags & LOOKUP_REVAL;
  qstr last;
  int type;
  name = filename_parentat(dfd, name, reval, p, &last, &type);
  if (IS_ERR(name)) return ERR_CAST<dentry>(name);
  dentry *d = ERR_PTR<dentry>(-EEXIST);
  // ".", ".." and the root already exist, so -EEXIST.
  if (type != LAST_NORM) {
    path_put(p);
    putname(name);
    return d;
  }
  // The result of mnt_want_write is reported only after the name checks, so an existing name on a
  // read-only mount still gives -EEXIST.
  int err2 = mnt_want_write(p->mnt);
  inode_lock(d_inode(p->dentry));
  d = __lookup_hash(&last, p->dentry, reval | LOOKUP_CREATE | LOOKUP_EXCL);
  int error = 0;
  if (IS_ERR(d)) {
    error = static_cast<int>(PTR_ERR(d));
    d = nullptr;
  } else if (!d_is_miss(d)) {
    error = -EEXIST;
  } else if (!is_dir && last.name[last.len]) {
    // A trailing slash creates only directories.
    error = -ENOENT;
  } else if (err2) {
    error = err2;
  }
  if (!error) {
    // The name can go now: __lookup_hash has finished with last, which points into it.
    putname(name);
    return d;
  }
  dput(d);
  inode_unlock(d_inode(p->dentry));
  if (!err2) mnt_drop_write(p->mnt);
  path_put(p);
  putname(name);
  return ERR_PTR<dentry>(error);
}

dentry *kern_path_create(int dfd, const char *name, path *out, unsigned lookup_flags) {
  return filename_create(dfd, getname_kernel(name), out, lookup_flags);
}

dentry *user_path_create(int dfd, const char __user *name, path *out, unsigned lookup_flags) {
  return filename_create(dfd, getname(name), out, lookup_flags);
}

void done_path_create(path *p, dentry *d) {
  // Must follow a filename_create that succeeded, releasing in reverse order.
  dput(d);
  inode_unlock(d_inode(p->dentry));
  mnt_drop_write(p->mnt);
  path_put(p);
}


// ---- Permission checks ----------------------------------------------------------------------

namespace {

// fsnotify event bits, passed through notify below.
constexpr u32 FS_ATTRIB = 0x4;
constexpr u32 FS_MOVED_FROM = 0x40;
constexpr u32 FS_MOVED_TO = 0x80;
constexpr u32 FS_CREATE = 0x100;
constexpr u32 FS_MOVE_SELF = 0x800;
constexpr u32 FS_EVENT_ON_CHILD = 0x08000000;
constexpr u32 FS_DN_RENAME = 0x10000000;
constexpr u32 FS_ISDIR = 0x40000000;

void notify(inode *to, u32 mask, inode *obj, const unsigned char *name, u32 cookie = 0) {
  fsnotify(to, mask, obj, FSNOTIFY_EVENT_INODE, name, cookie);
}

// PLACEHOLDER (the POSIX ACL work): no inode carries an access ACL yet, so
// the check always falls back to the group bits (-EAGAIN: no ACL).
int check_acl(inode *, int) { return -EAGAIN; }

}  // namespace

int generic_permission(inode *ino, int mask) {
  // Picks one permission triplet: the owner's bits shifted down by 6, the group's by 3, or the
  // others' as they are. An ACL is consulted only for a non-owner on an ACL filesystem whose group
  // bits are not all zero.
  unsigned mode = ino->i_mode;
  bool decided = false;
  if (uid_eq(current_fsuid(), ino->i_uid)) {
    mode >>= 6;
    decided = true;
  } else if ((ino->i_sb->s_flags & SB_POSIXACL) && (mode & 0070)) {
    int error = check_acl(ino, mask);
    if (error == 0) return 0;
    if (error != -EAGAIN && error != -EACCES) return error;
    // -EACCES goes to the capability overrides with the group triplet's
    // answer already "no".
    if (error == -EACCES) {
      mode = 0;
      decided = true;
    }
  }
  if (!decided) {
    if (in_group_p(ino->i_gid)) mode >>= 3;
  }
  int want = mask & (MAY_READ | MAY_WRITE | MAY_EXEC);
  // For example, mode 0640, a caller who is neither owner nor in the group, and MAY_READ: the
  // other bits are 0, so the read falls through to the capability checks.
  if ((want & ~static_cast<int>(mode) & 7) == 0) return 0;

  // For directories CAP_DAC_OVERRIDE grants everything, and CAP_DAC_READ_SEARCH grants read and
  // search.
  if (S_ISDIR(ino->i_mode)) {
    if (capable_wrt_inode_uidgid(ino, CAP_DAC_OVERRIDE)) return 0;
    if (!(mask & MAY_WRITE) && capable_wrt_inode_uidgid(ino, CAP_DAC_READ_SEARCH)) return 0;
    return -EACCES;
  }
  // For files CAP_DAC_OVERRIDE grants execute only if some execute bit is set.
  if (!(mask & MAY_EXEC) || (ino->i_mode & 0111)) {
    if (capable_wrt_inode_uidgid(ino, CAP_DAC_OVERRIDE)) return 0;
  }
  if (want == MAY_READ && capable_wrt_inode_uidgid(ino, CAP_DAC_READ_SEARCH)) return 0;
  return -EACCES;
}

int __inode_permission(inode *ino, int mask) {
  if (mask & MAY_WRITE) {
    if (IS_IMMUTABLE(ino)) return -EPERM;
    // Nobody may write an inode whose owner cannot be represented.
    if (!uid_valid(ino->i_uid) || !gid_valid(ino->i_gid)) return -EACCES;
  }
  // IOP_FASTPERM records that the inode has no permission operation, so later calls skip the i_op
  // lookup.
  if (!(ino->i_opflags & IOP_FASTPERM)) {
    if (ino->i_op && ino->i_op->permission) return ino->i_op->permission(ino, mask);
    spin_lock(&ino->i_lock);
    ino->i_opflags |= IOP_FASTPERM;
    spin_unlock(&ino->i_lock);
  }
  return generic_permission(ino, mask);
}

int inode_permission(inode *ino, int mask) {
  if (mask & MAY_WRITE) {
    unsigned type = ino->i_mode & S_IFMT;
    // Writes on a read-only superblock fail with -EROFS for the file types this mask test selects.
    if ((ino->i_sb->s_flags & SB_RDONLY) && ((type & 0xD000) == S_IFREG || type == S_IFDIR)) return -EROFS;
  }
  return __inode_permission(ino, mask);
}

bool __check_sticky(inode *dir, inode *ino) {
  kuid_t fsuid = current_fsuid();
  // Deletion in a sticky directory is allowed to the file's owner, the directory's owner or a
  // CAP_FOWNER caller; true means refused.
  if (uid_eq(ino->i_uid, fsuid)) return false;
  if (uid_eq(dir->i_uid, fsuid)) return false;
  return !capable_wrt_inode_uidgid(ino, CAP_FOWNER);
}

int may_delete(inode *dir, dentry *victim, bool isdir) {
  // Checks, in order, that the victim exists, that the caller may write and search the directory,
  // the sticky and append-only rules, and that the victim's type matches isdir.
  if (d_is_miss(victim)) return -ENOENT;
  inode *ino = d_inode(victim);
  BUG_ON(victim->d_parent->d_inode != dir);
  if (int error = inode_permission(dir, MAY_WRITE | MAY_EXEC)) return error;
  if (IS_APPEND(dir)) return -EPERM;
  if (check_sticky(dir, ino) || IS_APPEND(ino) || IS_IMMUTABLE(ino) || (ino->i_flags & S_SWAPFILE) ||
      !uid_valid(ino->i_uid) || !gid_valid(ino->i_gid))
    return -EPERM;
  if (isdir) {
    if (!d_is_dir(victim)) return -ENOTDIR;
    // A root dentry cannot be removed, so -EBUSY.
    if (IS_ROOT(victim)) return -EBUSY;
  } else if (d_is_dir(victim)) {
    return -EISDIR;
  }
  if (dir->i_flags & S_DEAD) return -ENOENT;
  if (victim->d_flags & DCACHE_NFSFS_RENAMED) return -EBUSY;
  return 0;
}

int may_create(inode *dir, dentry *child) {
  if (child->d_inode) return -EEXIST;
  if (dir->i_flags & S_DEAD) return -ENOENT;
  // New inodes need ids that map into the filesystem, hence -EOVERFLOW.
  if (!uid_valid(current_fsuid()) || !gid_valid(current_fsgid())) return -EOVERFLOW;
  return inode_permission(dir, MAY_WRITE | MAY_EXEC);
}

// ---- Name-space operations -------------------------------------------------------------------

int vfs_create(inode *dir, dentry *d, umode_t mode, bool want_excl) {
  if (int error = may_create(dir, d)) return error;
  if (!dir->i_op->create) return -EACCES;
  // Only permission bits from the caller, always as a regular file.
  mode = static_cast<umode_t>((mode & 07777) | S_IFREG);
  int error = dir->i_op->create(dir, d, mode, want_excl);
  if (!error) notify(dir, FS_CREATE, d_inode(d), d->d_name.name);
  return error;
}

int vfs_mkdir(inode *dir, dentry *d, umode_t mode) {
  if (int error = may_create(dir, d)) return error;
  if (!dir->i_op->mkdir) return -EPERM;
  mode &= 01777;
  unsigned max_links = dir->i_sb->s_max_links;
  // The new directory's ".." adds a link to its parent, so a parent already at the limit refuses
  // it.
  if (max_links && dir->i_nlink >= max_links) return -EMLINK;
  int error = dir->i_op->mkdir(dir, d, mode);
  if (!error) notify(dir, FS_CREATE | FS_ISDIR, d_inode(d), d->d_name.name);
  return error;
}

int vfs_mknod(inode *dir, dentry *d, umode_t mode, dev_t dev) {
  if (int error = may_create(dir, d)) return error;
  if ((mode & 0xB000) == S_IFCHR && !capable(CAP_MKNOD)) return -EPERM;
  if (!dir->i_op->mknod) return -EPERM;
  int error = dir->i_op->mknod(dir, d, mode, dev);
  if (!error) notify(dir, FS_CREATE, d_inode(d), d->d_name.name);
  return error;
}

int vfs_symlink(inode *dir, dentry *d, const char *oldname) {
  if (int error = may_create(dir, d)) return error;
  if (!dir->i_op->symlink) return -EPERM;
  int error = dir->i_op->symlink(dir, d, oldname);
  if (!error) notify(dir, FS_CREATE, d_inode(d), d->d_name.name);
  return error;
}

int vfs_whiteout(inode *dir, dentry *d) {
  if (int error = may_create(dir, d)) return error;
  if (!dir->i_op->mknod) return -EPERM;
  // A whiteout is made as a character device with device number 0; no event is sent.
  return dir->i_op->mknod(dir, d, S_IFCHR, 0);
}

// Leases and delegations on an inode that a name operation changes.
static int try_break_deleg(inode *ino, inode **delegated) {
  // Only inodes with a lock context can hold a lease.
  if (!ino->i_flctx) return 0;
  int ret = __break_lease(ino, 0x81, 4);
  // A delegation that must be returned first: the caller gets a held inode to wait on, through
  // break_deleg_wait, once its locks are dropped.
  if (ret == -EWOULDBLOCK && delegated) {
    *delegated = ino;
    ihold(ino);
  }
  return ret;
}

int vfs_link(dentry *old_dentry, inode *dir, dentry *new_dentry, inode **delegated) {
  inode *ino = d_inode(old_dentry);
  if (!ino) return -ENOENT;
  if (int error = may_create(dir, new_dentry)) return error;
  if (dir->i_sb != ino->i_sb) return -EXDEV;
  if (IS_APPEND(ino) || IS_IMMUTABLE(ino)) return -EPERM;
  if (!uid_valid(ino->i_uid) || !gid_valid(ino->i_gid)) return -EPERM;
  if (!dir->i_op->link) return -EPERM;
  if (S_ISDIR(ino->i_mode)) return -EPERM;
  // The inode lock keeps the link count steady across the checks and the link.
  inode_lock(ino);
  int error;
  unsigned max_links = dir->i_sb->s_max_links;
  // A link count of zero means the file was unlinked, unless it is a linkable unnamed file from
  // do_tmpfile.
  if (ino->i_nlink == 0 && !(ino->i_state & I_LINKABLE)) {
    error = -ENOENT;
  } else if (max_links && ino->i_nlink >= max_links) {
    error = -EMLINK;
  } else {
    error = try_break_deleg(ino, delegated);
    if (!error) error = dir->i_op->link(old_dentry, dir, new_dentry);
  }
  if (!error && (ino->i_state & I_LINKABLE)) {
    // Only the first name given to a tmpfile clears the flag.
    spin_lock(&ino->i_lock);
    ino->i_state &= ~I_LINKABLE;
    spin_unlock(&ino->i_lock);
  }
  inode_unlock(ino);
  if (!error) {
    notify(ino, FS_ATTRIB, ino, nullptr);
    notify(dir, FS_CREATE, d_inode(new_dentry), new_dentry->d_name.name);
  }
  return error;
}

static void dont_mount(dentry *d) {
  // A dentry being removed must never get a mount.
  spin_lock(&d->d_lockref.lock);
  d->d_flags |= DCACHE_CANT_MOUNT;
  spin_unlock(&d->d_lockref.lock);
}

int vfs_unlink(inode *dir, dentry *d, inode **delegated) {
  inode *target = d_inode(d);
  if (int error = may_delete(dir, d, false)) return error;
  if (!dir->i_op->unlink) return -EPERM;
  inode_lock(target);
  int error;
  // A mountpoint in the caller's namespace cannot be unlinked.
  if (__is_local_mountpoint(d)) {
    error = -EBUSY;
  } else {
    error = try_break_deleg(target, delegated);
    if (!error) error = dir->i_op->unlink(dir, d);
    if (!error) {
      dont_mount(d);
      __detach_mounts(d);
    }
  }
  inode_unlock(target);
  // A dentry the filesystem renamed away in the NFS manner is left out of d_delete and out of the
  // event.
  if (!error && !(d->d_flags & DCACHE_NFSFS_RENAMED)) {
    notify(target, FS_ATTRIB, target, nullptr);
    d_delete(d);
  }
  return error;
}

int vfs_rmdir(inode *dir, dentry *d) {
  if (int error = may_delete(dir, d, true)) return error;
  if (!dir->i_op->rmdir) return -EPERM;
  // The extra reference keeps the dentry alive across shrinking and removal.
  dget(d);
  inode *victim = d_inode(d);
  inode_lock(victim);
  int error;
  if (__is_local_mountpoint(d)) {
    error = -EBUSY;
  } else {
    shrink_dcache_parent(d);
    error = dir->i_op->rmdir(dir, d);
    if (!error) {
      // S_DEAD makes later lookups and creates in the removed directory fail with -ENOENT.
      victim->i_flags |= S_DEAD;
      dont_mount(d);
      __detach_mounts(d);
    }
  }
  inode_unlock(victim);
  dput(d);
  if (!error) d_delete(d);
  return error;
}

int vfs_rename(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry, inode **delegated,
               unsigned flags) {
  inode *source = d_inode(old_dentry);
  inode *target = d_inode(new_dentry);
  bool is_dir = d_is_dir(old_dentry);
  bool new_is_dir = false;
  bool exchange = flags & RENAME_EXCHANGE;
  // Renaming a name onto another name of the same inode succeeds without doing anything.
  if (source == target) return 0;
  // The source must be deletable, and the target creatable if absent or deletable if present, with
  // the target's type checked against the source's, or against its own type for an exchange.
  int error = may_delete(old_dir, old_dentry, is_dir);
  if (error) return error;
  if (!target) {
    error = may_create(new_dir, new_dentry);
  } else {
    new_is_dir = d_is_dir(new_dentry);
    error = may_delete(new_dir, new_dentry, exchange ? new_is_dir : is_dir);
  }
  if (error) return error;
  if (!old_dir->i_op->rename) return -EPERM;
  // A directory that moves to another parent changes its "..".
  if (new_dir != old_dir) {
    if (is_dir && (error = inode_permission(source, MAY_WRITE))) return error;
    if (exchange && new_is_dir && (error = inode_permission(target, MAY_WRITE))) return error;
  }
  // The old name for the events; a failed copy only loses it there.
  char *old_name = kstrdup(reinterpret_cast<const char *>(old_dentry->d_name.name), GFP_KERNEL);
  dget(new_dentry);
  bool both = !is_dir || exchange;
  // Non-directories and exchanges lock both inodes; a plain directory move locks only the target,
  // if there is one.
  if (both)
    lock_two_nondirectories(source, target);
  else if (target)
    inode_lock(target);
  unsigned max_links = new_dir->i_sb->s_max_links;
  if (__is_local_mountpoint(old_dentry) || __is_local_mountpoint(new_dentry)) {
    // The limit matters only when a directory's ".." moves into a parent already full of links.
    error = -EBUSY;
  } else if (max_links && new_dir != old_dir &&
             ((is_dir && !new_is_dir && new_dir->i_nlink >= max_links) ||
              (exchange && !is_dir && new_is_dir && old_dir->i_nlink >= max_links))) {
    error = -EMLINK;
  } else {
    // A directory being replaced loses its cached children first.
    if (is_dir && target && !exchange) shrink_dcache_parent(new_dentry);
    if (!is_dir) error = try_break_deleg(source, delegated);
    if (!error && target && !new_is_dir) error = try_break_deleg(target, delegated);
    if (!error) error = old_dir->i_op->rename(old_dir, old_dentry, new_dir, new_dentry, flags);
    if (!error) {
      if (!exchange && target) {
        // A replaced directory is marked dead, and its mounts are detached.
        if (is_dir) target->i_flags |= S_DEAD;
        dont_mount(new_dentry);
        __detach_mounts(new_dentry);
      }
      // Filesystems with FS_RENAME_DOES_D_MOVE update the dentry cache themselves.
      if (!(old_dir->i_sb->s_type && (old_dir->i_sb->s_type->fs_flags & FS_RENAME_DOES_D_MOVE))) {
        if (!exchange)
          d_move(old_dentry, new_dentry);
        else
          d_exchange(old_dentry, new_dentry);
      }
    }
  }
  if (both)
    unlock_two_nondirectories(source, target);
  else if (target)
    inode_unlock(target);
  dput(new_dentry);
  if (!error) {
    auto move_events = [](inode *odir, inode *ndir, const unsigned char *oname, const unsigned char *nname,
                          bool isdir, inode *moved, inode *replaced) {
      // One cookie pairs the MOVED_FROM and MOVED_TO events of a single move; an exchange sends
      // two such pairs.
      u32 cookie = fsnotify_get_cookie();
      u32 dirbit = isdir ? FS_ISDIR : 0;
      u32 from = FS_MOVED_FROM | FS_EVENT_ON_CHILD | dirbit | (odir == ndir ? FS_DN_RENAME : 0);
      notify(odir, from, moved, oname, cookie);
      notify(ndir, FS_MOVED_TO | FS_EVENT_ON_CHILD | dirbit, moved, nname, cookie);
      if (replaced) notify(replaced, FS_ATTRIB, replaced, nullptr);
      notify(moved, FS_MOVE_SELF, moved, nullptr);
    };
    move_events(old_dir, new_dir, reinterpret_cast<const unsigned char *>(old_name), new_dentry->d_name.name,
                is_dir, source, exchange ? nullptr : target);
    if (exchange)
      move_events(new_dir, old_dir, old_dentry->d_name.name, new_dentry->d_name.name, new_is_dir, target,
                  nullptr);
  }
  kfree(old_name);
  return error;
}

dentry *lock_rename(dentry *p1, dentry *p2) {
  // One directory takes one lock and returns null.
  if (p1 == p2) {
    inode_lock(d_inode(p1));
    return nullptr;
  }
  // The per-superblock mutex keeps the tree's shape fixed while two parents are locked, and the
  // ancestor is locked before its descendant. sys_renameat2 refuses a rename whose source or
  // target equals the returned dentry.
  mutex_lock(&p1->d_sb->s_vfs_rename_mutex);
  if (dentry *p = d_ancestor(p2, p1)) {
    inode_lock(d_inode(p2));
    inode_lock(d_inode(p1));
    return p;
  }
  dentry *p = d_ancestor(p1, p2);
  inode_lock(d_inode(p1));
  inode_lock(d_inode(p2));
  return p;
}

void unlock_rename(dentry *p1, dentry *p2) {
  // Releases in reverse the locks lock_rename took for the same pair.
  inode_unlock(d_inode(p1));
  if (p1 != p2) {
    inode_unlock(d_inode(p2));
    mutex_unlock(&p1->d_sb->s_vfs_rename_mutex);
  }
}


// ---- Name-space system calls -------------------------------------------------------------------

int sysctl_protected_hardlinks;

namespace {

// A stale error gets exactly one retry, with LOOKUP_REVAL.
bool retry_estale(long error, unsigned flags) { return error == -ESTALE && !(flags & LOOKUP_REVAL); }

// Waits for a delegation on the inode to be returned; drops the inode.
int break_deleg_wait(inode **delegated) {
  // Blocks until the delegation is given back, then drops the reference try_break_deleg took.
  int error = __break_lease(*delegated, O_WRONLY, 4);
  iput(*delegated);
  *delegated = nullptr;
  return error;
}

// User device numbers: major in bits 8..19, minor in bits 0..7 and 20..31.
dev_t new_decode_dev(u32 dev) {
  // For example, 0x00100801 gives major 8 and minor 0x101.
  unsigned major = (dev & 0xfff00) >> 8;
  unsigned minor = (dev & 0xff) | ((dev >> 12) & 0xfff00);
  return MKDEV(major, minor);
}

umode_t apply_umask(const path *p, umode_t mode) {
  // On ACL filesystems the umask is left to the filesystem.
  if (!(p->dentry->d_sb->s_flags & SB_POSIXACL)) mode = static_cast<umode_t>(mode & ~current_umask());
  return mode;
}

}  // namespace

extern "C" long sys_mknodat(int dfd, const char __user *name, umode_t mode, unsigned dev) {
  // Type 0 means a regular file. Directories are refused with -EPERM, and any other type with
  // -EINVAL.
  switch (mode & S_IFMT) {
    case 0:
    case S_IFREG:
    case S_IFCHR:
    case S_IFBLK:
    case S_IFIFO:
    case S_IFSOCK:
      break;
    case S_IFDIR:
      return -EPERM;
    default:
      return -EINVAL;
  }
  unsigned lookup_flags = 0;
  long error;
  // A stale error retries the whole operation once with LOOKUP_REVAL.
  for (;;) {
    path p;
    dentry *d = user_path_create(dfd, name, &p, lookup_flags);
    if (IS_ERR(d)) return PTR_ERR(d);
    umode_t m = apply_umask(&p, mode);
    inode *dir = d_inode(p.dentry);
    switch (m & S_IFMT) {
      case 0:
      case S_IFREG:
        error = vfs_create(dir, d, m, true);
        break;
      case S_IFCHR:
      case S_IFBLK:
        error = vfs_mknod(dir, d, m, new_decode_dev(dev));
        break;
      default:
        error = vfs_mknod(dir, d, m, 0);
        break;
    }
    done_path_create(&p, d);
    if (!retry_estale(error, lookup_flags)) break;
    lookup_flags |= LOOKUP_REVAL;
  }
  return error;
}

extern "C" long sys_mknod(const char __user *name, umode_t mode, unsigned dev) {
  return sys_mknodat(AT_FDCWD, name, mode, dev);
}

extern "C" long sys_mkdirat(int dfd, const char __user *name, umode_t mode) {
  // LOOKUP_DIRECTORY lets the new name end with a slash.
  unsigned lookup_flags = LOOKUP_DIRECTORY;
  long error;
  for (;;) {
    path p;
    dentry *d = user_path_create(dfd, name, &p, lookup_flags);
    if (IS_ERR(d)) return PTR_ERR(d);
    error = vfs_mkdir(d_inode(p.dentry), d, apply_umask(&p, mode));
    done_path_create(&p, d);
    if (!retry_estale(error, lookup_flags)) break;
    lookup_flags |= LOOKUP_REVAL;
  }
  return error;
}

extern "C" long sys_mkdir(const char __user *name, umode_t mode) { return sys_mkdirat(AT_FDCWD, name, mode); }

long do_rmdir(int dfd, const char __user *pathname) {
  unsigned lookup_flags = 0;
  long error;
  for (;;) {
    path p;
    qstr last;
    int type;
    filename *name = filename_parentat(dfd, getname(pathname), lookup_flags, &p, &last, &type);
    if (IS_ERR(name)) return PTR_ERR(name);
    // ".." gives -ENOTEMPTY, "." -EINVAL and the root -EBUSY.
    switch (type) {
      case LAST_DOTDOT:
        error = -ENOTEMPTY;
        break;
      case LAST_DOT:
        error = -EINVAL;
        break;
      case LAST_ROOT:
        error = -EBUSY;
        break;
      default:
        error = mnt_want_write(p.mnt);
        if (error) break;
        inode_lock(d_inode(p.dentry));
        {
          dentry *d = __lookup_hash(&last, p.dentry, lookup_flags);
          if (IS_ERR(d)) {
            error = PTR_ERR(d);
          } else {
            error = d_is_miss(d) ? -ENOENT : vfs_rmdir(d_inode(p.dentry), d);
            dput(d);
          }
        }
        inode_unlock(d_inode(p.dentry));
        mnt_drop_write(p.mnt);
        break;
    }
    path_put(&p);
    putname(name);
    if (!retry_estale(error, lookup_flags)) break;
    lookup_flags |= LOOKUP_REVAL;
  }
  return error;
}

extern "C" long sys_rmdir(const char __user *name) { return do_rmdir(AT_FDCWD, name); }

long do_unlinkat(int dfd, const char __user *pathname) {
  unsigned lookup_flags = 0;
  long error;
  for (;;) {
    path p;
    qstr last;
    int type;
    filename *name = filename_parentat(dfd, getname(pathname), lookup_flags, &p, &last, &type);
    if (IS_ERR(name)) return PTR_ERR(name);
    // ".", ".." and the root cannot be unlinked.
    error = -EISDIR;
    if (type == LAST_NORM) error = mnt_want_write(p.mnt);
    if (!error) {
      inode *delegated = nullptr;
      for (;;) {
        inode *victim = nullptr;
        inode_lock(d_inode(p.dentry));
        dentry *d = __lookup_hash(&last, p.dentry, lookup_flags);
        if (IS_ERR(d)) {
          error = PTR_ERR(d);
        } else {
          // A trailing slash after a non-directory gives -ENOTDIR, and after a directory -EISDIR.
          if (last.name[last.len] || d_is_miss(d)) {
            error = d_is_miss(d) ? -ENOENT : d_is_dir(d) ? -EISDIR : -ENOTDIR;
          } else {
            victim = d_inode(d);
            ihold(victim);
            error = vfs_unlink(d_inode(p.dentry), d, &delegated);
          }
          dput(d);
        }
        inode_unlock(d_inode(p.dentry));
        // The last reference (and the freeing of the data) without the
        // directory lock.
        if (victim) iput(victim);
        // With a delegation pending, the wait happens after the directory is unlocked, and the
        // unlink is then redone.
        if (!delegated) break;
        error = break_deleg_wait(&delegated);
        if (error) break;
      }
      mnt_drop_write(p.mnt);
    }
    path_put(&p);
    putname(name);
    if (!retry_estale(error, lookup_flags)) break;
    lookup_flags |= LOOKUP_REVAL;
  }
  return error;
}

extern "C" long sys_unlinkat(int dfd, const char __user *name, int flag) {
  if (flag & ~AT_REMOVEDIR) return -EINVAL;
  if (flag & AT_REMOVEDIR) return do_rmdir(dfd, name);
  return do_unlinkat(dfd, name);
}

extern "C" long sys_unlink(const char __user *name) { return do_unlinkat(AT_FDCWD, name); }

extern "C" long sys_symlinkat(const char __user *oldname, int newdfd, const char __user *newname) {
  // The link body is copied once and reused on the retry.
  filename *from = getname(oldname);
  if (IS_ERR(from)) return PTR_ERR(from);
  unsigned lookup_flags = 0;
  long error;
  for (;;) {
    path p;
    dentry *d = user_path_create(newdfd, newname, &p, lookup_flags);
    if (IS_ERR(d)) {
      error = PTR_ERR(d);
      break;
    }
    error = vfs_symlink(d_inode(p.dentry), d, from->name);
    done_path_create(&p, d);
    if (!retry_estale(error, lookup_flags)) break;
    lookup_flags |= LOOKUP_REVAL;
  }
  putname(from);
  return error;
}

extern "C" long sys_symlink(const char __user *oldname, const char __user *newname) {
  return sys_symlinkat(oldname, AT_FDCWD, newname);
}

namespace {

// Hard links to another user's file only from a safe source.
int may_linkat(const path *link) {
  // A caller who neither owns the file nor is capable may link only a regular file that is not
  // setuid, not both setgid and group executable, and that they can read and write.
  if (!sysctl_protected_hardlinks) return 0;
  inode *ino = d_inode(link->dentry);
  if (inode_owner_or_capable(ino)) return 0;
  bool safe = S_ISREG(ino->i_mode) && !(ino->i_mode & S_ISUID) &&
              (ino->i_mode & (S_ISGID | S_IXGRP)) != (S_ISGID | S_IXGRP) &&
              !inode_permission(ino, MAY_READ | MAY_WRITE);
  return safe ? 0 : -EPERM;
}

}  // namespace

extern "C" long sys_linkat(int olddfd, const char __user *oldname, int newdfd, const char __user *newname,
                           int flags) {
  if (flags & ~(AT_SYMLINK_FOLLOW | AT_EMPTY_PATH)) return -EINVAL;
  unsigned how = 0;
  if (flags & AT_EMPTY_PATH) {
    // Linking by descriptor alone needs CAP_DAC_READ_SEARCH; without it the answer is -ENOENT.
    if (!capable(CAP_DAC_READ_SEARCH)) return -ENOENT;
    how = LOOKUP_EMPTY;
  }
  if (flags & AT_SYMLINK_FOLLOW) how |= LOOKUP_FOLLOW;
  long error;
  for (;;) {
    path old_path, new_path;
    error = user_path_at_empty(olddfd, oldname, how, &old_path, nullptr);
    if (error) return error;
    inode *delegated = nullptr;
    // The new name's walk gets only LOOKUP_REVAL, never the source's follow or empty flags.
    dentry *d = user_path_create(newdfd, newname, &new_path, how & LOOKUP_REVAL);
    if (IS_ERR(d)) {
      error = PTR_ERR(d);
    } else {
      // Both paths must be on the same mount, not just the same filesystem.
      if (old_path.mnt != new_path.mnt)
        error = -EXDEV;
      else if ((error = may_linkat(&old_path)) == 0)
        error = vfs_link(old_path.dentry, d_inode(new_path.dentry), d, &delegated);
      done_path_create(&new_path, d);
    }
    path_put(&old_path);
    // After a delegation is returned, the whole lookup is redone.
    if (delegated) {
      error = break_deleg_wait(&delegated);
      if (!error) continue;
      break;
    }
    if (!retry_estale(error, how)) break;
    how |= LOOKUP_REVAL;
  }
  return error;
}

extern "C" long sys_link(const char __user *oldname, const char __user *newname) {
  return sys_linkat(AT_FDCWD, oldname, AT_FDCWD, newname, 0);
}

extern "C" long sys_renameat2(int olddfd, const char __user *oldname, int newdfd, const char __user *newname,
                              unsigned flags) {
  if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE | RENAME_WHITEOUT)) return -EINVAL;
  // RENAME_EXCHANGE cannot be combined with RENAME_NOREPLACE or RENAME_WHITEOUT.
  if ((flags & (RENAME_NOREPLACE | RENAME_WHITEOUT)) && (flags & RENAME_EXCHANGE)) return -EINVAL;
  if ((flags & RENAME_WHITEOUT) && !capable(CAP_MKNOD)) return -EPERM;
  unsigned lookup_flags = 0;
  // A plain rename tells the filesystem that the target name may be replaced.
  unsigned target_flags = (flags & RENAME_EXCHANGE) ? 0 : LOOKUP_RENAME_TARGET;
  long error;
  for (;;) {
    path old_path, new_path;
    qstr old_last, new_last;
    int old_type, new_type;
    filename *from = filename_parentat(olddfd, getname(oldname), lookup_flags, &old_path, &old_last, &old_type);
    if (IS_ERR(from)) return PTR_ERR(from);
    filename *to = filename_parentat(newdfd, getname(newname), lookup_flags, &new_path, &new_last, &new_type);
    if (IS_ERR(to)) {
      error = PTR_ERR(to);
      path_put(&old_path);
      putname(from);
      if (!retry_estale(error, lookup_flags)) break;
      lookup_flags |= LOOKUP_REVAL;
      continue;
    }
    if (old_path.mnt != new_path.mnt)
      error = -EXDEV;
    else if (old_type != LAST_NORM)
      error = -EBUSY;
    else if (new_type != LAST_NORM)
      error = (flags & RENAME_NOREPLACE) ? -EEXIST : -EBUSY;
    else
      error = mnt_want_write(old_path.mnt);
    if (!error) {
      inode *delegated = nullptr;
      for (;;) {
        // The new directory is passed first; unlock_rename gets the same order.
        dentry *trap = lock_rename(new_path.dentry, old_path.dentry);
        dentry *old_dentry = __lookup_hash(&old_last, old_path.dentry, lookup_flags);
        dentry *new_dentry = nullptr;
        if (IS_ERR(old_dentry)) {
          error = PTR_ERR(old_dentry);
          old_dentry = nullptr;
        } else if (d_is_miss(old_dentry)) {
          error = -ENOENT;
        } else {
          new_dentry = __lookup_hash(&new_last, new_path.dentry, lookup_flags | target_flags);
          if (IS_ERR(new_dentry)) {
            error = PTR_ERR(new_dentry);
            new_dentry = nullptr;
          } else if ((flags & RENAME_NOREPLACE) && !d_is_miss(new_dentry)) {
            error = -EEXIST;
          } else if ((flags & RENAME_EXCHANGE) && d_is_miss(new_dentry)) {
            error = -ENOENT;
          } else if ((flags & RENAME_EXCHANGE) && !d_is_dir(new_dentry) && new_last.name[new_last.len]) {
            error = -ENOTDIR;
          } else if (!d_is_dir(old_dentry) &&
                     (old_last.name[old_last.len] || (!(flags & RENAME_EXCHANGE) && new_last.name[new_last.len]))) {
            error = -ENOTDIR;
          } else if (old_dentry == trap) {
            // The source is an ancestor of the target.
            error = -EINVAL;
          } else if (new_dentry == trap) {
            // The target is an ancestor of the source.
            error = (flags & RENAME_EXCHANGE) ? -EINVAL : -ENOTEMPTY;
          } else {
            error = vfs_rename(d_inode(old_path.dentry), old_dentry, d_inode(new_path.dentry), new_dentry,
                               &delegated, flags);
          }
        }
        // Both dentries may be null here, after a failed lookup.
        dput(new_dentry);
        dput(old_dentry);
        unlock_rename(new_path.dentry, old_path.dentry);
        if (!delegated) break;
        error = break_deleg_wait(&delegated);
        if (error) break;
      }
      mnt_drop_write(old_path.mnt);
    }
    path_put(&new_path);
    putname(to);
    path_put(&old_path);
    putname(from);
    if (!retry_estale(error, lookup_flags)) break;
    lookup_flags |= LOOKUP_REVAL;
  }
  return error;
}

extern "C" long sys_renameat(int olddfd, const char __user *oldname, int newdfd, const char __user *newname) {
  return sys_renameat2(olddfd, oldname, newdfd, newname, 0);
}

extern "C" long sys_rename(const char __user *oldname, const char __user *newname) {
  return sys_renameat2(AT_FDCWD, oldname, AT_FDCWD, newname, 0);
}

// ---- Link bodies ----------------------------------------------------------------------------

int readlink_copy(char __user *buffer, int buflen, const char *link) {
  // Copies at most buflen bytes, without a terminator, and returns the count; a link "target" with
  // buflen 3 gives "tar" and 3.
  if (IS_ERR(link)) return static_cast<int>(PTR_ERR(link));
  int len = static_cast<int>(strlen(link));
  if (len > buflen) len = buflen;
  if (copy_to_user(buffer, link, static_cast<unsigned long>(len))) return -EFAULT;
  return len;
}

int vfs_readlink(dentry *d, char __user *buf, int buflen) {
  inode *ino = d_inode(d);
  // IOP_DEFAULT_READLINK records a symlink with no readlink operation, so later calls go straight
  // to the body.
  if (!(ino->i_opflags & IOP_DEFAULT_READLINK)) {
    if (ino->i_op->readlink) return ino->i_op->readlink(d, buf, buflen);
    if (!d_is_symlink(d)) return -EINVAL;
    spin_lock(&ino->i_lock);
    ino->i_opflags |= IOP_DEFAULT_READLINK;
    spin_unlock(&ino->i_lock);
  }
  delayed_call done = {};
  const char *link = ino->i_link;
  if (!link) {
    link = ino->i_op->get_link(d, ino, &done);
    if (IS_ERR(link)) return static_cast<int>(PTR_ERR(link));
  }
  int res = readlink_copy(buf, buflen, link);
  // Releases whatever get_link kept for the body.
  do_delayed_call(&done);
  return res;
}

const char *vfs_get_link(dentry *d, delayed_call *done) {
  // Only symlinks have a body; anything else gives -EINVAL.
  if (!d_is_symlink(d)) return ERR_PTR<const char>(-EINVAL);
  inode *ino = d_inode(d);
  return ino->i_op->get_link(d, ino, done);
}


// ---- Symlink bodies in the page cache -----------------------------------------------------------

void page_put_link(void *arg) { put_page(static_cast<page *>(arg)); }

const char *page_get_link(dentry *d, inode *ino, delayed_call *done) {
  address_space *mapping = ino->i_mapping;
  page *pg;
  // A null dentry means the lock-free mode; -ECHILD sends the walk to the pass with references.
  if (!d) {
    // A lock-free walk may use only a page already cached and read.
    pg = find_get_page(mapping, 0);
    if (!pg) return ERR_PTR<const char>(-ECHILD);
    if (!PageUptodate(pg)) {
      put_page(pg);
      return ERR_PTR<const char>(-ECHILD);
    }
  } else {
    pg = read_cache_page(mapping, 0, mapping->a_ops->readpage, nullptr);
    if (IS_ERR(pg)) return ERR_CAST<const char>(pg);
  }
  // The page stays pinned until the delayed call runs.
  set_delayed_call(done, page_put_link, pg);
  // page_address needs a page in the kernel's direct map.
  BUG_ON(mapping_gfp_mask(mapping) & __GFP_HIGHMEM);
  char *kaddr = static_cast<char *>(page_address(pg));
  loff_t size = i_size_read(ino);
  // The body ends at the inode size, at most PATH_MAX_LEN - 1; a size of 12 puts the terminator at
  // kaddr[12].
  kaddr[size < PATH_MAX_LEN - 1 ? size : PATH_MAX_LEN - 1] = '\0';
  return kaddr;
}

int page_readlink(dentry *d, char __user *buffer, int buflen) {
  delayed_call done = {};
  int res = readlink_copy(buffer, buflen, page_get_link(d, d_inode(d), &done));
  do_delayed_call(&done);
  return res;
}

int __page_symlink(inode *ino, const char *symname, int len, int nofs) {
  address_space *mapping = ino->i_mapping;
  constexpr unsigned AOP_FLAG_UNINTERRUPTIBLE = 0x1, AOP_FLAG_NOFS = 0x4;
  unsigned flags = AOP_FLAG_UNINTERRUPTIBLE | (nofs ? AOP_FLAG_NOFS : 0);
  // len counts the terminator, which is not stored: "abc" with len 4 writes 3 bytes.
  unsigned n = static_cast<unsigned>(len - 1);
  for (;;) {
    page *pg;
    void *fsdata;
    int err = pagecache_write_begin(nullptr, mapping, 0, n, flags, &pg, &fsdata);
    if (err) return err;
    memcpy(page_address(pg), symname, n);
    err = pagecache_write_end(nullptr, mapping, 0, n, n, pg, fsdata);
    if (err < 0) return err;
    // A short write repeats the whole write from offset 0.
    if (static_cast<unsigned>(err) >= n) break;
  }
  __mark_inode_dirty(ino, I_DIRTY);
  return 0;
}

int page_symlink(inode *ino, const char *symname, int len) {
  // The NOFS flag is set when the mapping does not allow __GFP_FS allocations.
  return __page_symlink(ino, symname, len, !mapping_gfp_constraint(ino->i_mapping, __GFP_FS));
}

// Only get_link is set, so vfs_readlink takes its default route for these inodes.
const inode_operations page_symlink_inode_operations = {.get_link = page_get_link};

}  // namespace varnu
