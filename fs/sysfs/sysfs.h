// What the sysfs files share among themselves.
#pragma once

#include <varnu/spinlock.h>
#include <varnu/sysfs.h>

namespace varnu {

extern spinlock sysfs_symlink_target_lock;

}  // namespace varnu
