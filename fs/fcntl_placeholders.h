// PLACEHOLDER: the fcntl commands that belong to neighbours not built yet
// (POSIX and open-file-description locks, leases, directory notification,
// memfd seals), under their owners' names.  Weak definitions
// in fs/fcntl_placeholders.cc answer as for a file without that feature;
// each goes when its owner lands.
#pragma once

#include <varnu/file.h>

namespace varnu {

int fcntl_getlk(file *filp, unsigned int cmd, void __user *l);
int fcntl_setlk(unsigned int fd, file *filp, unsigned int cmd, void __user *l);
int fcntl_getlk64(file *filp, unsigned int cmd, void __user *l);
int fcntl_setlk64(unsigned int fd, file *filp, unsigned int cmd, void __user *l);
int fcntl_getlease(file *filp);
int fcntl_setlease(unsigned int fd, file *filp, long arg);
int fcntl_dirnotify(int fd, file *filp, unsigned long arg);
long shmem_fcntl(file *filp, unsigned int cmd, unsigned long arg);

}  // namespace varnu
