// Path names and path lookup: the kernel copy of a name (`filename`), the
// state of one walk (`nameidata`), whole-path and single-component
// lookups, mount moves; the permission checks and the name-space
// operations on directories; creating names from a path.
#pragma once

#include <varnu/atomic.h>
#include <varnu/compiler.h>
#include <varnu/errno.h>
#include <varnu/dcache.h>
#include <varnu/fcntl.h>
#include <varnu/fs.h>
#include <varnu/mount.h>
#include <varnu/types.h>

namespace varnu {

struct vfsmount;
struct kmem_cache;
struct delayed_call;

constexpr int PATH_MAX_LEN = 4096;  // bytes of a path name including its NUL

// Walk flags.
constexpr unsigned LOOKUP_FOLLOW = 0x1;
constexpr unsigned LOOKUP_DIRECTORY = 0x2;
constexpr unsigned LOOKUP_AUTOMOUNT = 0x4;
constexpr unsigned LOOKUP_PARENT = 0x10;
constexpr unsigned LOOKUP_REVAL = 0x20;
constexpr unsigned LOOKUP_RCU = 0x40;
constexpr unsigned LOOKUP_NO_REVAL = 0x80;
constexpr unsigned LOOKUP_OPEN = 0x100;
constexpr unsigned LOOKUP_CREATE = 0x200;
constexpr unsigned LOOKUP_EXCL = 0x400;
constexpr unsigned LOOKUP_RENAME_TARGET = 0x800;
constexpr unsigned LOOKUP_JUMPED = 0x1000;
constexpr unsigned LOOKUP_ROOT = 0x2000;
constexpr unsigned LOOKUP_EMPTY = 0x4000;

// Kinds of the last component.
enum { LAST_NORM = 0, LAST_ROOT = 1, LAST_DOT = 2, LAST_DOTDOT = 3, LAST_BIND = 4 };

// Symlinks and automounts followed by one lookup at most.
constexpr int MAXSYMLINKS = 40;

// Access mask bits of the permission checks.
constexpr int MAY_EXEC = 0x1;
constexpr int MAY_WRITE = 0x2;
constexpr int MAY_READ = 0x4;
constexpr int MAY_APPEND = 0x8;
constexpr int MAY_ACCESS = 0x10;
constexpr int MAY_OPEN = 0x20;
constexpr int MAY_CHDIR = 0x40;
constexpr int MAY_NOT_BLOCK = 0x80;

// Rename flags.
constexpr unsigned RENAME_NOREPLACE = 0x1;
constexpr unsigned RENAME_EXCHANGE = 0x2;
constexpr unsigned RENAME_WHITEOUT = 0x4;

// Inode flag: the directory was removed.
constexpr unsigned S_DEAD = 0x10;
// Inode operation flag: readlink through get_link.
constexpr u16 IOP_DEFAULT_READLINK = 0x10;
// Dentry flag: renamed away by a network filesystem.
constexpr unsigned DCACHE_NFSFS_RENAMED = 0x1000;
// Filesystem-type flag: its rename moves the dentries itself.
constexpr int FS_RENAME_DOES_D_MOVE = 0x8000;

// A kernel copy of a path name, in one "names_cache" object (the name
// inline after the header when it is shorter than 4080 bytes).
struct filename {
  const char *name;
  const char __user *uptr;
  void *aname;
  int refcnt;
  char iname[];
};
constexpr unsigned EMBEDDED_NAME_MAX = PATH_MAX_LEN - 16;

extern kmem_cache *names_cachep;
void names_cache_init();

filename *getname_flags(const char __user *name, unsigned flags, int *empty);
filename *getname(const char __user *name);
filename *getname_kernel(const char *name);
void putname(filename *name);

// "names_cache" buffers of PATH_MAX_LEN bytes.
void *__getname();
void __putname(void *name);

// A deferred release filled by a get_link slot.
struct delayed_call {
  void (*fn)(void *);
  void *arg;
};
inline void set_delayed_call(delayed_call *c, void (*fn)(void *), void *arg) {
  c->fn = fn;
  c->arg = arg;
}
inline void do_delayed_call(delayed_call *c) {
  if (c->fn) c->fn(c->arg);
}
inline void clear_delayed_call(delayed_call *c) { c->fn = nullptr; }

// The state of one walk (on the caller's stack).
struct nameidata {
  path path_;
  qstr last;
  path root;
  inode *inode_;
  unsigned flags;
  unsigned seq, m_seq;
  int last_type;
  unsigned depth;
  int total_link_count;
  struct saved {
    path link;
    delayed_call done;
    const char *name;
    unsigned seq;
  } *stack, internal[2];
  filename *name;
  nameidata *saved_nd;
  inode *link_inode;
  unsigned root_seq;
  int dfd;
};

// Whole-path lookups: 0 with a referenced path, or an error; the name
// is always consumed.
int filename_lookup(int dfd, filename *name, unsigned flags, path *out, path *root);
int kern_path(const char *name, unsigned flags, path *out);
int user_path_at_empty(int dfd, const char __user *name, unsigned flags, path *out, int *empty);
inline int user_path_at(int dfd, const char __user *name, unsigned flags, path *out) {
  return user_path_at_empty(dfd, name, flags, out, nullptr);
}
int vfs_path_lookup(dentry *dentry, vfsmount *mnt, const char *name, unsigned flags, path *out);
int kern_path_mountpoint(int dfd, const char *name, path *out, unsigned flags);
int user_path_mountpoint_at(int dfd, const char __user *name, unsigned flags, path *out);
// All but the last component: the name on success (last points into it).
filename *filename_parentat(int dfd, filename *name, unsigned flags, path *parent, qstr *last, int *type);
dentry *kern_path_locked(const char *name, path *parent);

// Single components (the caller holds the directory's lock).
dentry *lookup_one_len(const char *name, dentry *base, int len);
dentry *lookup_one_len_unlocked(const char *name, dentry *base, int len);
dentry *__lookup_hash(const qstr *name, dentry *base, unsigned flags);
dentry *lookup_dcache(const qstr *name, dentry *dir, unsigned flags);
dentry *lookup_slow(const qstr *name, dentry *dir, unsigned flags);

// Mount moves on a referenced path.
int follow_up(path *p);
int follow_down_one(path *p);
int follow_down(path *p);
int follow_mount(path *p);
void nd_jump_link(const path *p);
// From the multiplexer's device node to what is mounted on "pts" beside it.
int path_pts(path *p);

// Creating a name: the parent locked, a negative dentry for the last
// component; done_path_create unlocks and releases.
dentry *kern_path_create(int dfd, const char *name, path *out, unsigned lookup_flags);
dentry *user_path_create(int dfd, const char __user *name, path *out, unsigned lookup_flags);
void done_path_create(path *p, dentry *d);

extern int sysctl_protected_symlinks;

// Permission checks and name-space operations.
int inode_permission(inode *ino, int mask);
int __inode_permission(inode *ino, int mask);
int generic_permission(inode *ino, int mask);
bool __check_sticky(inode *dir, inode *ino);
inline bool check_sticky(inode *dir, inode *ino) { return (dir->i_mode & S_ISVTX) && __check_sticky(dir, ino); }
int may_delete(inode *dir, dentry *victim, bool isdir);
int may_create(inode *dir, dentry *child);
int vfs_create(inode *dir, dentry *d, umode_t mode, bool want_excl);
int vfs_mkdir(inode *dir, dentry *d, umode_t mode);
int vfs_mknod(inode *dir, dentry *d, umode_t mode, dev_t dev);
int vfs_symlink(inode *dir, dentry *d, const char *oldname);
int vfs_link(dentry *old_dentry, inode *dir, dentry *new_dentry, inode **delegated);
int vfs_unlink(inode *dir, dentry *d, inode **delegated);
int vfs_rmdir(inode *dir, dentry *d);
int vfs_rename(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry, inode **delegated,
               unsigned flags);
int vfs_whiteout(inode *dir, dentry *d);
dentry *lock_rename(dentry *p1, dentry *p2);
void unlock_rename(dentry *p1, dentry *p2);

// ---- Opening ----------------------------------------------------------------------

// One open request, built from the open flags and mode.
struct open_flags {
  int open_flag;
  umode_t mode;
  int acc_mode;
  int intent;
  int lookup_flags;
};
// The open state passed along the open path.
constexpr int FILE_CREATED = 0x1;
constexpr int FILE_OPENED = 0x2;

// Write access to an inode: a count of writers, negative while writes
// are denied (an executable being run).
inline bool atomic_inc_unless_negative(atomic_t *v) {
  int c = atomic_read(v);
  while (c >= 0) {
    int old = atomic_cmpxchg(v, c, c + 1);
    if (old == c) return true;
    c = old;
  }
  return false;
}
inline int get_write_access(inode *ino) { return atomic_inc_unless_negative(&ino->i_writecount) ? 0 : -ETXTBSY; }
inline void put_write_access(inode *ino) { atomic_dec(&ino->i_writecount); }

struct cred;
int build_open_flags(int flags, umode_t mode, open_flags *op);
file *do_filp_open(int dfd, filename *pathname, const open_flags *op);
file *do_file_open_root(dentry *d, vfsmount *mnt, const char *name, const open_flags *op);
int may_open(const path *p, int acc_mode, int flag);
bool may_open_dev(const path *p);
int vfs_open(const path *p, file *f, const cred *c);
int do_dentry_open(file *f, inode *ino, int (*open)(inode *, file *), const cred *c);
int finish_open(file *f, dentry *d, int (*open)(inode *, file *), int *opened);
int finish_no_open(file *f, dentry *d);
int open_check_o_direct(file *f);
file *dentry_open(const path *p, int flags, const cred *c);
file *filp_clone_open(file *f);
file *file_open_name(filename *name, int flags, umode_t mode);
file *filp_open(const char *name, int flags, umode_t mode);
file *file_open_root(dentry *d, vfsmount *mnt, const char *name, int flags, umode_t mode);
long do_sys_open(int dfd, const char __user *name, int flags, umode_t mode);
int filp_close(file *f, void *id);
int generic_file_open(inode *ino, file *f);
int nonseekable_open(inode *ino, file *f);
char *file_path(file *f, char *buf, int buflen);

extern "C" {
long sys_open(const char __user *name, int flags, umode_t mode);
long sys_openat(int dfd, const char __user *name, int flags, umode_t mode);
long sys_creat(const char __user *name, umode_t mode);
long sys_close(unsigned int fd);
}

// ---- Name-space system calls and link bodies ------------------------------------------

extern int sysctl_protected_hardlinks;
long do_rmdir(int dfd, const char __user *name);
long do_unlinkat(int dfd, const char __user *name);
int readlink_copy(char __user *buffer, int buflen, const char *link);
int vfs_readlink(dentry *d, char __user *buf, int buflen);
const char *vfs_get_link(dentry *d, delayed_call *done);
// Bodies kept at the start of page 0 of the link's page cache.
const char *page_get_link(dentry *d, inode *ino, delayed_call *done);
void page_put_link(void *pg);
int page_readlink(dentry *d, char __user *buffer, int buflen);
int __page_symlink(inode *ino, const char *symname, int len, int nofs);
int page_symlink(inode *ino, const char *symname, int len);
extern const inode_operations page_symlink_inode_operations;

extern "C" {
long sys_mknodat(int dfd, const char __user *name, umode_t mode, unsigned dev);
long sys_mknod(const char __user *name, umode_t mode, unsigned dev);
long sys_mkdirat(int dfd, const char __user *name, umode_t mode);
long sys_mkdir(const char __user *name, umode_t mode);
long sys_rmdir(const char __user *name);
long sys_unlinkat(int dfd, const char __user *name, int flag);
long sys_unlink(const char __user *name);
long sys_symlinkat(const char __user *oldname, int newdfd, const char __user *newname);
long sys_symlink(const char __user *oldname, const char __user *newname);
long sys_linkat(int olddfd, const char __user *oldname, int newdfd, const char __user *newname, int flags);
long sys_link(const char __user *oldname, const char __user *newname);
long sys_renameat2(int olddfd, const char __user *oldname, int newdfd, const char __user *newname, unsigned flags);
long sys_renameat(int olddfd, const char __user *oldname, int newdfd, const char __user *newname);
long sys_rename(const char __user *oldname, const char __user *newname);
}

}  // namespace varnu
