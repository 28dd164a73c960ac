// PLACEHOLDER declaration of the mount system call for its kernel callers
// (devtmpfs), until the mount system call's owner declares it in its own
// header and deletes this one.
#pragma once

#include <varnu/stat.h>
#include <varnu/types.h>

namespace varnu {

extern "C" long sys_mount(char __user *dev_name, char __user *dir_name, char __user *type, unsigned long flags,
                          void __user *data);

}  // namespace varnu
