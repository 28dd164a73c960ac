// What the two halves of debugfs share: the proxy tables that the creators
// install and the file type's internal mount.
#pragma once

#include <varnu/debugfs.h>
#include <varnu/file.h>
#include <varnu/fs.h>

namespace varnu {

extern const file_operations debugfs_full_proxy_file_operations;
extern const file_operations debugfs_open_proxy_file_operations;

// Files whose inode owns its i_private record (the u32 arrays): the
// record is freed with the inode.
extern const inode_operations debugfs_owned_private_inode_operations;

extern fs_type debug_fs_type;

// The owner's table of a debugfs file, kept in its dentry.
inline const file_operations *debugfs_real_fops(const file *f) {
  return static_cast<const file_operations *>(f->f_path.dentry->d_fsdata);
}

// The "core" initcall: /sys/kernel/debug and the type's registration.
int debugfs_init();

// Forgets the registration and the internal mount (host tests).
void debugfs_reset_for_test();

}  // namespace varnu
