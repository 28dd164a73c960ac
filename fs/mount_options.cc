// Mount options saved by filesystems that print them back: a private copy
// published for lock-free readers, and the show_options slot that prints
// it.  Kept apart from the mount records so that code using mounts does
// not pull in the sequential-file code.
#include <varnu/bug.h>
#include <varnu/dcache.h>
#include <varnu/fs.h>
#include <varnu/mount.h>
#include <varnu/rcupdate.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>

namespace varnu {

void save_mount_options(super_block *sb, char *options) {
  BUG_ON(sb->s_options);
  rcu_assign_pointer(sb->s_options, kstrdup(options, GFP_KERNEL));
}

void replace_mount_options(super_block *sb, char *options) {
  char *old = sb->s_options;
  rcu_assign_pointer(sb->s_options, options);
  if (old) {
    synchronize_rcu();
    kfree(old);
  }
}

int generic_show_options(seq_file *m, dentry *root) {
  rcu_read_lock();
  const char *options = rcu_dereference(root->d_sb->s_options);
  if (options && options[0]) {
    seq_putc(m, ',');
    seq_escape(m, options, " \t\n\\");
  }
  rcu_read_unlock();
  return 0;
}

}  // namespace varnu
