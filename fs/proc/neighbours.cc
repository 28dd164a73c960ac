// PLACEHOLDER definitions of the neighbours' services the proc filesystem
// calls (see neighbours.h): weak, so the owners' definitions replace them
// at link time.  Each goes when its owner lands.
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/fs.h>
#include <varnu/irq.h>
#include <varnu/proc_fs.h>
#include <varnu/seq_file.h>

#include "neighbours.h"

namespace varnu {

int arch_show_interrupts(seq_file *p, int prec);

// Directory reading: "." at position 0 and ".." at position 1.
__weak bool dir_emit_dots(file *f, dir_context *ctx) {
  dentry *d = f->f_path.dentry;
  if (ctx->pos == 0) {
    if (!dir_emit(ctx, ".", 1, d_inode(d)->i_ino, DT_DIR)) return false;
    ctx->pos = 1;
  }
  if (ctx->pos == 1) {
    if (!dir_emit(ctx, "..", 2, d_inode(d->d_parent)->i_ino, DT_DIR)) return false;
    ctx->pos = 2;
  }
  return true;
}

__weak ssize_t generic_read_dir(file *, char *, size_t, loff_t *) { return -EISDIR; }

// Seeking: set or move the position within [0, s_maxbytes].
__weak loff_t generic_file_llseek(file *f, loff_t offset, int whence) {
  switch (whence) {
    case 0: break;
    case 1: offset += f->f_pos; break;
    case 2: offset += i_size_read(file_inode(f)); break;
    default: return -EINVAL;
  }
  if (offset < 0) return -EINVAL;
  f->f_pos = offset;
  return offset;
}
__weak loff_t default_llseek(file *f, loff_t offset, int whence) { return generic_file_llseek(f, offset, whence); }

// Attributes: filled by the owner's code (nothing to fill here).
__weak void generic_fillattr(inode *, struct kstat *) {}

// The in-memory filesystem library.
__weak int simple_statfs(dentry *, kstatfs *) { return 0; }
namespace {
int always_delete(const dentry *) { return 1; }
}  // namespace
__weak extern const dentry_operations simple_dentry_operations = {.d_delete = always_delete};
__weak void make_empty_dir_inode(inode *ino) {
  set_nlink(ino, 2);
  ino->i_mode = S_IFDIR | 0555;
  ino->i_uid = GLOBAL_ROOT_UID;
  ino->i_gid = GLOBAL_ROOT_GID;
  ino->i_rdev = 0;
  ino->i_size = 0;
  ino->i_blkbits = 10;
  ino->i_blocks = 0;
}

// Text producers: no device tables and no per-interrupt lines yet; the
// processor's own summary lines close /proc/interrupts.
__weak void chrdev_show(seq_file *, long) {}
__weak void blkdev_show(seq_file *, long) {}
__weak int show_interrupts(seq_file *p, void *v) {
  if (*static_cast<loff_t *>(v) == static_cast<loff_t>(nr_irqs)) arch_show_interrupts(p, 3);
  return 0;
}
namespace {
void *no_cpuinfo(seq_file *, loff_t *) { return nullptr; }
void *no_cpuinfo_next(seq_file *, void *, loff_t *) { return nullptr; }
void no_cpuinfo_stop(seq_file *, void *) {}
int no_cpuinfo_show(seq_file *, void *) { return 0; }
}  // namespace
__weak extern const seq_operations cpuinfo_op = {no_cpuinfo, no_cpuinfo_stop, no_cpuinfo_next, no_cpuinfo_show};

// Kernel-internal mounts: none can be made yet.
__weak vfsmount *kern_mount_data(fs_type *, void *) { return ERR_PTR<vfsmount>(-ENOSYS); }
__weak void kern_unmount(vfsmount *) {}

// The per-process part of /proc: no process directories yet.
__weak dentry *proc_pid_lookup(inode *, dentry *, unsigned int) { return ERR_PTR<dentry>(-ENOENT); }
__weak int proc_pid_readdir(file *, dir_context *) { return 0; }
__weak void set_proc_pid_nlink() {}
__weak int proc_setup_self(super_block *) { return 0; }
__weak int proc_setup_thread_self(super_block *) { return 0; }

// /proc/sys: no table code yet.
__weak void sysctl_head_put(ctl_table_header *) {}
__weak int proc_sys_init() { return 0; }
// /proc/net: the link to the calling process's own network directory; the
// per-namespace directories come with the network tree.
__weak int proc_net_init() {
  proc_symlink("net", nullptr, "self/net");
  return 0;
}

}  // namespace varnu
