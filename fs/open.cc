// Opening and closing files: the open request built from the flags, the
// binding of an empty file to a resolved path, the open system calls and
// the kernel's opens by name, by root and by path, and closing.
#include <varnu/bug.h>
#include <varnu/filelock.h>
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fd_placeholder.h>
#include <varnu/file.h>
#include <varnu/fs.h>
#include <varnu/fs_placeholders.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/printk.h>
#include <varnu/sched.h>

namespace varnu {

namespace {

constexpr unsigned FMODE_SEEK_BITS = FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE;  // 0x1c
constexpr unsigned LEASE_WRITE_TYPE = 0x20;

// Files and mappings that only name a location.
const file_operations empty_fops = {};

}  // namespace

// Turns open flags and a mode into the open request: the permissions to check (acc_mode), the
// flags kept on the file, the lookup intent and the path-walk flags. On -EINVAL, op may already be
// partly written.
int build_open_flags(int flags, umode_t mode, open_flags *op) {
  // Indexed by the two access-mode bits: 0 reads, 1 writes, and both 2 and 3 ask for read and
  // write.
  static constexpr int acc_table[4] = {MAY_READ, MAY_WRITE, MAY_READ | MAY_WRITE, MAY_READ | MAY_WRITE};
  int lookup_flags = 0;
  int acc_mode = acc_table[flags & O_ACCMODE];
  // The mode only counts when a file may be created. The permission bits (07777) are kept and the
  // type is forced to regular, so 0100644 becomes 0644 | S_IFREG.
  if (flags & (O_CREAT | __O_TMPFILE))
    op->mode = static_cast<umode_t>((mode & 07777) | S_IFREG);
  else
    op->mode = 0;
  // O_CLOEXEC and FMODE_NONOTIFY_FLAG are not kept in the file's flags; do_sys_open passes the
  // caller's unmasked flags to get_unused_fd_flags instead.
  flags &= ~static_cast<int>(FMODE_NONOTIFY_FLAG | O_CLOEXEC);
  if (flags & __O_SYNC) flags |= O_DSYNC;
  if (flags & __O_TMPFILE) {
    // Taken together, the __O_TMPFILE, O_DIRECTORY and O_CREAT bits must equal O_TMPFILE exactly,
    // and an unnamed temporary file must be opened for writing.
    if ((flags & (__O_TMPFILE | O_DIRECTORY | O_CREAT)) != static_cast<int>(O_TMPFILE)) return -EINVAL;
    if (!(acc_mode & MAY_WRITE)) return -EINVAL;
  } else if (flags & O_PATH) {
    // O_PATH keeps just these three bits and asks for no access. This masking comes before the
    // O_TRUNC test, so O_PATH | O_TRUNC | O_RDWR checks no permission.
    flags &= O_DIRECTORY | O_NOFOLLOW | O_PATH;
    acc_mode = 0;
  }
  op->open_flag = flags;
  if (flags & O_TRUNC) acc_mode |= MAY_WRITE;
  if (flags & O_APPEND) acc_mode |= MAY_APPEND;
  op->acc_mode = acc_mode;
  // O_PATH opens carry no intent to the lookup; other opens do, with create and exclusive intents
  // only under O_CREAT.
  if (flags & O_PATH) {
    op->intent = 0;
  } else {
    op->intent = LOOKUP_OPEN;
    if (flags & O_CREAT) {
      op->intent |= LOOKUP_CREATE;
      if (flags & O_EXCL) op->intent |= LOOKUP_EXCL;
    }
  }
  if (flags & O_DIRECTORY) lookup_flags |= LOOKUP_DIRECTORY;
  if (!(flags & O_NOFOLLOW)) lookup_flags |= LOOKUP_FOLLOW;
  op->lookup_flags = lookup_flags;
  return 0;
}

// False when either the mount or its superblock forbids device nodes.
bool may_open_dev(const path *p) {
  return !(p->mnt->flags & MNT_NODEV) && !(p->mnt->sb->s_iflags & SB_I_NODEV);
}

// Binds f to ino. It fills mode, path, inode and mapping, takes write access and the ops' module,
// breaks leases and calls the open method. On failure f keeps no path or inode, and freeing f is
// left to the caller.
int do_dentry_open(file *f, inode *ino, int (*open)(inode *, file *), const cred *) {
  int error;
  // Access mode plus one, masked: 0, 1 and 2 become 1, 2 and 3, so read-write holds both low bits.
  // Seeking and positional I/O start allowed.
  f->f_mode = ((f->f_flags + 1) & O_ACCMODE) | (f->f_flags & FMODE_NONOTIFY_FLAG) | FMODE_SEEK_BITS;
  // Dropped again at cleanup_file, so every error path below releases it exactly once.
  path_get(&f->f_path);
  f->f_inode = ino;
  f->f_mapping = ino->i_mapping;
  // An O_PATH file only names a location. Its mode becomes just FMODE_PATH and it gets the empty
  // ops, with no write access, lease break or open method.
  if (f->f_flags & O_PATH) {
    f->f_mode = FMODE_PATH;
    f->f_op = &empty_fops;
    return 0;
  }
  unsigned type = ino->i_mode & S_IFMT;
  // Devices, FIFOs and sockets take neither the inode's write access nor the mount's write count,
  // so opening them for writing does not depend on the mount being writable.
  bool special = type == S_IFCHR || type == S_IFBLK || type == S_IFIFO || type == S_IFSOCK;
  if ((f->f_mode & FMODE_WRITE) && !special) {
    error = get_write_access(ino);
    if (error) goto cleanup_file;
    // If the mount refuses writing, the inode write access just taken is given back.
    error = __mnt_want_write(f->f_path.mnt);
    if (error) {
      put_write_access(ino);
      goto cleanup_file;
    }
    // FMODE_WRITER records that both counts are held, so cleanup_all knows to drop them.
    f->f_mode |= FMODE_WRITER;
  }
  if (S_ISREG(ino->i_mode) || S_ISDIR(ino->i_mode)) f->f_mode |= FMODE_ATOMIC_POS;
  f->f_op = ino->i_fop;
  // With no ops, or with a module that cannot be pinned, f_op is cleared so cleanup_all does not
  // put a module it never got.
  if (!f->f_op || (f->f_op->owner && !try_module_get(f->f_op->owner))) {
    WARN_ON(!f->f_op);
    f->f_op = nullptr;
    error = -ENODEV;
    goto cleanup_all;
  }
  if (ino->i_flctx) {
    error = __break_lease(ino, f->f_flags, LEASE_WRITE_TYPE);
    if (error) goto cleanup_all;
  }
  // A caller-supplied open method replaces the ops' own.
  if (!open) open = f->f_op->open;
  if (open) {
    error = open(ino, f);
    if (error) goto cleanup_all;
  }
  if ((f->f_mode & FMODE_READ) && (f->f_op->read || f->f_op->read_iter)) f->f_mode |= FMODE_CAN_READ;
  if ((f->f_mode & FMODE_WRITE) && (f->f_op->write || f->f_op->write_iter)) f->f_mode |= FMODE_CAN_WRITE;
  f->f_flags &= ~(O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC);
  file_ra_state_init(&f->f_ra, f->f_mapping->host ? f->f_mapping->host->i_mapping : f->f_mapping);
  return 0;

// Undoing runs in the reverse order of taking: module, then write counts, then at cleanup_file the
// path reference.
cleanup_all:
  if (f->f_op && f->f_op->owner) module_put(f->f_op->owner);
  if (f->f_mode & FMODE_WRITER) {
    put_write_access(ino);
    __mnt_drop_write(f->f_path.mnt);
  }
cleanup_file:
  path_put(&f->f_path);
  f->f_path.mnt = nullptr;
  f->f_path.dentry = nullptr;
  f->f_inode = nullptr;
  return error;
}

// d_real picks the real dentry behind a stacked one: f_path keeps the path the caller named, but
// the inode bound is the real dentry's.
int vfs_open(const path *p, file *f, const cred *c) {
  dentry *d = d_real(p->dentry, nullptr, f->f_flags);
  if (IS_ERR(d)) return static_cast<int>(PTR_ERR(d));
  f->f_path = *p;
  return do_dentry_open(f, d_inode(d), nullptr, c);
}

// O_DIRECT needs direct_IO in the mapping's address-space ops, else -EINVAL; files without
// O_DIRECT always pass.
int open_check_o_direct(file *f) {
  if (f->f_flags & O_DIRECT) {
    if (!f->f_mapping->a_ops || !f->f_mapping->a_ops->direct_IO) return -EINVAL;
  }
  return 0;
}

// A failed vfs_open leaves nothing open, so put_filp only frees the file. A failed O_DIRECT check
// comes after a full open, so fput is used instead.
file *dentry_open(const path *p, int flags, const cred *c) {
  BUG_ON(!p->mnt);
  file *f = get_empty_filp();
  if (IS_ERR(f)) return f;
  f->f_flags = static_cast<unsigned>(flags);
  int error = vfs_open(p, f, c);
  if (error) {
    put_filp(f);
    return ERR_PTR<file>(error);
  }
  error = open_check_o_direct(f);
  if (error) {
    fput(f);
    return ERR_PTR<file>(error);
  }
  return f;
}

// Opens a second file on the same path with the old file's flags and credentials; unlike
// dentry_open it makes no O_DIRECT check.
file *filp_clone_open(file *oldfile) {
  file *f = get_empty_filp();
  if (IS_ERR(f)) return f;
  f->f_flags = oldfile->f_flags;
  int error = vfs_open(&oldfile->f_path, f, oldfile->f_cred);
  if (error) {
    put_filp(f);
    return ERR_PTR<file>(error);
  }
  return f;
}

file *file_open_name(filename *name, int flags, umode_t mode) {
  open_flags op;
  int err = build_open_flags(flags, mode, &op);
  return err ? ERR_PTR<file>(err) : do_filp_open(AT_FDCWD, name, &op);
}

// The filename copy is released whether or not the open succeeded.
file *filp_open(const char *name, int flags, umode_t mode) {
  filename *fname = getname_kernel(name);
  if (IS_ERR(fname)) return ERR_CAST<file>(fname);
  file *f = file_open_name(fname, flags, mode);
  putname(fname);
  return f;
}

file *file_open_root(dentry *d, vfsmount *mnt, const char *name, int flags, umode_t mode) {
  open_flags op;
  int err = build_open_flags(flags, mode, &op);
  if (err) return ERR_PTR<file>(err);
  return do_file_open_root(d, mnt, name, &op);
}

// Flags are checked, the name copied in and a descriptor reserved before the open. The file is
// installed last, so no descriptor is visible before its file is ready. On failure the reserved
// number is returned to the table and the error becomes the result.
long do_sys_open(int dfd, const char __user *name, int flags, umode_t mode) {
  open_flags op;
  int fd = build_open_flags(flags, mode, &op);
  if (fd) return fd;
  filename *tmp = getname(name);
  if (IS_ERR(tmp)) return PTR_ERR(tmp);
  fd = get_unused_fd_flags(static_cast<unsigned>(flags));
  if (fd >= 0) {
    file *f = do_filp_open(dfd, tmp, &op);
    if (IS_ERR(f)) {
      put_unused_fd(static_cast<unsigned>(fd));
      fd = static_cast<int>(PTR_ERR(f));
    } else {
      // The open event, to the parent's watchers and to the inode.
      inode *ino = file_inode(f);
      u32 mask = 0x20 | (S_ISDIR(ino->i_mode) ? 0x40000000u : 0u);
      __fsnotify_parent(&f->f_path, f->f_path.dentry, mask);
      fsnotify(ino, mask, &f->f_path, 1, nullptr, 0);
      fd_install(static_cast<unsigned>(fd), f);
    }
  }
  putname(tmp);
  return fd;
}

extern "C" long sys_open(const char __user *name, int flags, umode_t mode) {
  return do_sys_open(AT_FDCWD, name, flags, mode);
}

extern "C" long sys_openat(int dfd, const char __user *name, int flags, umode_t mode) {
  return do_sys_open(dfd, name, flags, mode);
}

extern "C" long sys_creat(const char __user *name, umode_t mode) {
  return sys_open(name, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

// A zero count is only logged and reports success. The flush result is returned, but fput runs
// whatever it says.
int filp_close(file *f, void *id) {
  if (!atomic_read(&f->f_count)) {
    printk(KERN_ERR "VFS: Close: file count is 0\n");
    return 0;
  }
  int retval = 0;
  if (f->f_op->flush) retval = f->f_op->flush(f, id);
  // O_PATH files skip directory-notify and POSIX-lock cleanup.
  if (!(f->f_mode & FMODE_PATH)) {
    dnotify_flush(f, id);
    locks_remove_posix(f, id);
  }
  fput(f);
  return retval;
}

extern "C" long sys_close(unsigned int fd) {
  int retval = __close_fd(current->files, fd);
  // The descriptor is gone: an interrupted flush cannot be restarted.
  if (retval == -ERESTARTSYS || retval == -ERESTARTNOINTR || retval == -ERESTARTNOHAND ||
      retval == -ERESTART_RESTARTBLOCK)
    retval = -EINTR;
  return retval;
}

int generic_file_open(inode *ino, file *f) {
  // Without O_LARGEFILE, a file of size 2147483648 (one past 0x7fffffff) gives -EOVERFLOW.
  if (!(f->f_flags & O_LARGEFILE) && i_size_read(ino) > 0x7fffffffLL) return -EOVERFLOW;
  return 0;
}

// Clears the seek and positional bits that do_dentry_open set, so the file cannot be repositioned.
int nonseekable_open(inode *, file *f) {
  f->f_mode &= ~FMODE_SEEK_BITS;
  return 0;
}

char *file_path(file *f, char *buf, int buflen) { return d_path(&f->f_path, buf, buflen); }

}  // namespace varnu
