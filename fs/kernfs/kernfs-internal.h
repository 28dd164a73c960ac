// What the kernfs files share among themselves.
#pragma once

#include <varnu/kernfs.h>

namespace varnu {

// Frees a node's attribute record with its extended attributes.
void kernfs_free_iattrs(struct kernfs_iattrs *attrs);

}  // namespace varnu
