// Anonymous-inode files.  One inode on an internal, never registered
// pseudo filesystem serves every such file; the per-object dentry carries
// the name that the descriptor links in /proc show.
#include <varnu/anon_inodes.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/fcntl.h>
#include <varnu/fdtable.h>
#include <varnu/file.h>
#include <varnu/fs.h>
#include <varnu/fs_placeholders.h>
#include <varnu/init.h>
#include <varnu/libfs.h>
#include <varnu/mount.h>
#include <varnu/panic.h>
#include <varnu/string.h>

namespace varnu {

vfsmount *anon_inode_mnt;
inode *anon_inode_inode;  // none before start-up succeeds

namespace {

// Names are made on demand: "anon_inode:" and the creator's name.
char *anon_inodefs_dname(dentry *d, char *buffer, int buflen) {
  return dynamic_dname(d, buffer, buflen, "anon_inode:%s",
                      reinterpret_cast<const char *>(d->d_name.name));
}

const dentry_operations anon_inodefs_dentry_operations = {.d_dname = anon_inodefs_dname};

dentry *anon_inodefs_mount(fs_type *type, int, const char *, void *) {
  return mount_pseudo_xattr(type, "anon_inode:", nullptr, nullptr, &anon_inodefs_dentry_operations,
                            ANON_INODE_FS_MAGIC);
}

// Mounted by the kernel only: never on the list of filesystem types, so
// user space cannot mount it.
fs_type anon_inode_fs_type = {
    .name = "anon_inodefs",
    .fs_flags = 0,
    .mount = anon_inodefs_mount,
    .kill_sb = kill_anon_super,
};

}  // namespace

file *anon_inode_getfile(const char *name, const file_operations *fops, void *priv, int flags) {
  if (IS_ERR_OR_NULL(anon_inode_inode)) return static_cast<file *>(ERR_PTR(-ENODEV));
  if (fops->owner && !try_module_get(fops->owner)) return static_cast<file *>(ERR_PTR(-ENOENT));

  qstr this_name{};
  this_name.name = reinterpret_cast<const unsigned char *>(name);
  this_name.len = static_cast<u32>(strlen(name));
  this_name.hash = 0;
  path p;
  p.dentry = d_alloc_pseudo(anon_inode_mnt->sb, &this_name);
  if (!p.dentry) {
    if (fops->owner) module_put(fops->owner);
    return static_cast<file *>(ERR_PTR(-ENOMEM));
  }
  p.mnt = mntget(anon_inode_mnt);
  // Every file's dentry holds its own reference on the shared inode.
  ihold(anon_inode_inode);
  d_instantiate(p.dentry, anon_inode_inode);

  unsigned uflags = static_cast<unsigned>(flags);
  file *f = alloc_file(&p, ((uflags + 1) & O_ACCMODE) | (uflags & FMODE_NONOTIFY), fops);
  if (IS_ERR(f)) {
    path_put(&p);
    if (fops->owner) module_put(fops->owner);
    return f;
  }
  f->f_mapping = anon_inode_inode->i_mapping;
  f->f_flags = uflags & (O_ACCMODE | O_NONBLOCK);
  f->private_data = priv;
  return f;
}

int anon_inode_getfd(const char *name, const file_operations *fops, void *priv, int flags) {
  int fd = get_unused_fd_flags(static_cast<unsigned>(flags));
  if (fd < 0) return fd;
  file *f = anon_inode_getfile(name, fops, priv, flags);
  if (IS_ERR(f)) {
    put_unused_fd(static_cast<unsigned>(fd));
    return static_cast<int>(PTR_ERR(f));
  }
  fd_install(static_cast<unsigned>(fd), f);
  return fd;
}

int __init anon_inode_init() {
  anon_inode_mnt = kern_mount(&anon_inode_fs_type);
  if (IS_ERR(anon_inode_mnt)) panic("anon_inode_init() kernel mount failed (%ld)\n", PTR_ERR(anon_inode_mnt));
  anon_inode_inode = alloc_anon_inode(anon_inode_mnt->sb);
  if (IS_ERR(anon_inode_inode)) panic("anon_inode_init() inode allocation failed (%ld)\n", PTR_ERR(anon_inode_inode));
  return 0;
}
fs_initcall(anon_inode_init);

void anon_inode_reset_for_test() {
  if (!IS_ERR_OR_NULL(anon_inode_inode)) iput(anon_inode_inode);
  anon_inode_inode = nullptr;
  if (!IS_ERR_OR_NULL(anon_inode_mnt)) kern_unmount(anon_inode_mnt);
  anon_inode_mnt = nullptr;
}

}  // namespace varnu
