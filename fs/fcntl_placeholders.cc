// PLACEHOLDER definitions for fs/fcntl_placeholders.h (weak, so the
// owners' definitions win): no file supports locks, leases, directory
// notification or seals yet.
#include "fcntl_placeholders.h"

#include <varnu/errno.h>

namespace varnu {

__weak int fcntl_getlk(file *, unsigned int, void __user *) { return -EINVAL; }
__weak int fcntl_setlk(unsigned int, file *, unsigned int, void __user *) { return -EINVAL; }
__weak int fcntl_getlk64(file *, unsigned int, void __user *) { return -EINVAL; }
__weak int fcntl_setlk64(unsigned int, file *, unsigned int, void __user *) { return -EINVAL; }
__weak int fcntl_getlease(file *) { return -EINVAL; }
__weak int fcntl_setlease(unsigned int, file *, long) { return -EINVAL; }
__weak int fcntl_dirnotify(int, file *, unsigned long) { return -EINVAL; }
// Not a sealable file.
__weak long shmem_fcntl(file *, unsigned int, unsigned long) { return -EINVAL; }

}  // namespace varnu
