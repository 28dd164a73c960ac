// Bad inodes: an inode a filesystem could not read after hashing it.  Every
// operation on it fails with -EIO; it keeps its number and references and
// is evicted like any unhashed inode when the last reference goes.
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fs.h>

namespace varnu {

namespace {

dentry *bad_inode_lookup(inode *, dentry *, unsigned) { return ERR_PTR<dentry>(-EIO); }
const char *bad_inode_get_link(dentry *, inode *, delayed_call *) { return ERR_PTR<const char>(-EIO); }
int bad_inode_permission(inode *, int) { return -EIO; }
posix_acl *bad_inode_get_acl(inode *, int) { return ERR_PTR<posix_acl>(-EIO); }
int bad_inode_readlink(dentry *, char __user *, int) { return -EIO; }
int bad_inode_create(inode *, dentry *, umode_t, bool) { return -EIO; }
int bad_inode_link(dentry *, inode *, dentry *) { return -EIO; }
int bad_inode_unlink(inode *, dentry *) { return -EIO; }
int bad_inode_symlink(inode *, dentry *, const char *) { return -EIO; }
int bad_inode_mkdir(inode *, dentry *, umode_t) { return -EIO; }
int bad_inode_rmdir(inode *, dentry *) { return -EIO; }
int bad_inode_mknod(inode *, dentry *, umode_t, dev_t) { return -EIO; }
int bad_inode_rename2(inode *, dentry *, inode *, dentry *, unsigned) { return -EIO; }
int bad_inode_setattr(dentry *, iattr *) { return -EIO; }
int bad_inode_getattr(const path *, kstat *, u32, unsigned) { return -EIO; }
ssize_t bad_inode_listxattr(dentry *, char *, size_t) { return -EIO; }
int bad_inode_fiemap(inode *, fiemap_extent_info *, u64, u64) { return -EIO; }
int bad_inode_update_time(inode *, timespec *, int) { return -EIO; }
int bad_inode_atomic_open(inode *, dentry *, file *, unsigned, umode_t, int *) { return -EIO; }
int bad_inode_tmpfile(inode *, dentry *, umode_t) { return -EIO; }
int bad_inode_set_acl(inode *, posix_acl *, int) { return -EIO; }

}  // namespace

// The only slot of the bad inode's file operations.
int bad_file_open(inode *, file *) { return -EIO; }

// The open-file operations record belongs to the open-file code; until it
// defines the table the reference resolves to no table.
extern const file_operations bad_file_ops __attribute__((weak));

const inode_operations bad_inode_ops = {
    .lookup = bad_inode_lookup,
    .get_link = bad_inode_get_link,
    .permission = bad_inode_permission,
    .get_acl = bad_inode_get_acl,
    .readlink = bad_inode_readlink,
    .create = bad_inode_create,
    .link = bad_inode_link,
    .unlink = bad_inode_unlink,
    .symlink = bad_inode_symlink,
    .mkdir = bad_inode_mkdir,
    .rmdir = bad_inode_rmdir,
    .mknod = bad_inode_mknod,
    .rename = bad_inode_rename2,
    .setattr = bad_inode_setattr,
    .getattr = bad_inode_getattr,
    .listxattr = bad_inode_listxattr,
    .fiemap = bad_inode_fiemap,
    .update_time = bad_inode_update_time,
    .atomic_open = bad_inode_atomic_open,
    .tmpfile = bad_inode_tmpfile,
    .set_acl = bad_inode_set_acl,
};

void make_bad_inode(inode *ino) {
  remove_inode_hash(ino);
  ino->i_mode = S_IFREG;
  ino->i_atime = ino->i_mtime = ino->i_ctime = current_time(ino);
  ino->i_op = &bad_inode_ops;
  ino->i_opflags &= ~IOP_XATTR;
  ino->i_fop = &bad_file_ops;
}

bool is_bad_inode(inode *ino) { return ino->i_op == &bad_inode_ops; }

void iget_failed(inode *ino) {
  make_bad_inode(ino);
  unlock_new_inode(ino);
  iput(ino);
}

}  // namespace varnu
