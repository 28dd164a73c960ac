// PLACEHOLDER definitions of the dentry-cache, open-file and path services
// the inode and superblock code calls (include/varnu/dcache_placeholder.h):
// weak, each does what a host test's hook asks or the default noted in the
// header.  They go when the dentry cache lands.
#include <varnu/dcache_placeholder.h>

namespace varnu {

dcache_placeholder_hooks dcache_placeholders;

__weak inode *d_inode(const dentry *d) { return dcache_placeholders.d_inode ? dcache_placeholders.d_inode(d) : nullptr; }
__weak super_block *dentry_sb(const dentry *d) {
  return dcache_placeholders.d_sb ? dcache_placeholders.d_sb(d) : nullptr;
}
__weak dentry *d_real(dentry *d, const inode *ino, unsigned flags) {
  return dcache_placeholders.d_real ? dcache_placeholders.d_real(d, ino, flags) : d;
}
__weak dentry *file_dentry(const file *f) {
  return dcache_placeholders.file_dentry ? dcache_placeholders.file_dentry(f) : nullptr;
}
__weak inode *file_inode(const file *f) { return d_inode(file_dentry(f)); }
__weak dentry *path_dentry(const path *p) {
  return dcache_placeholders.path_dentry ? dcache_placeholders.path_dentry(p) : nullptr;
}
__weak vfsmount *path_mnt(const path *p) { return dcache_placeholders.path_mnt ? dcache_placeholders.path_mnt(p) : nullptr; }
__weak int mnt_flags(const vfsmount *mnt) { return dcache_placeholders.mnt_flags ? dcache_placeholders.mnt_flags(mnt) : 0; }

__weak dentry *d_make_root(inode *root) {
  if (dcache_placeholders.d_make_root) return dcache_placeholders.d_make_root(root);
  iput(root);
  return nullptr;
}
__weak dentry *dget(dentry *d) { return d; }
__weak void dput(dentry *d) {
  if (d && dcache_placeholders.dput) dcache_placeholders.dput(d);
}
__weak void shrink_dcache_sb(super_block *) {}
__weak void shrink_dcache_for_umount(super_block *sb) {
  dentry *root = sb->s_root;
  sb->s_root = nullptr;
  dput(root);
}
__weak long prune_dcache_sb(super_block *sb, shrink_control *sc) {
  return dcache_placeholders.prune_dcache_sb ? dcache_placeholders.prune_dcache_sb(sb, sc) : 0;
}
__weak void d_genocide(dentry *) {}

}  // namespace varnu
