// PLACEHOLDER: the fcntl commands that belong to neighbours not built yet
// (directory notification, memfd seals), under their owners' names.  Weak definitions
// in fs/fcntl_placeholders.cc answer as for a file without that feature;
// each goes when its owner lands.
#pragma once

#include <varnu/file.h>

namespace varnu {

int fcntl_dirnotify(int fd, file *filp, unsigned long arg);
long shmem_fcntl(file *filp, unsigned int cmd, unsigned long arg);

}  // namespace varnu
