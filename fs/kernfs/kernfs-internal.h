// What the kernfs files share among themselves.
#pragma once

#include <varnu/kernfs.h>

namespace varnu {

// Frees a node's attribute record with its extended attributes.
void kernfs_free_iattrs(struct kernfs_iattrs *attrs);

// The permission and getattr slots shared by the three inode kinds.
int kernfs_iop_permission(inode *ino, int mask);
int kernfs_iop_getattr(const path *p, struct kstat *stat, u32 request_mask, unsigned query_flags);

}  // namespace varnu
