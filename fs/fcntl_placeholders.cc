// PLACEHOLDER definitions for fs/fcntl_placeholders.h (weak, so the
// owners' definitions win): no file supports directory notification or
// seals yet.
#include "fcntl_placeholders.h"

#include <varnu/errno.h>

namespace varnu {

__weak int fcntl_dirnotify(int, file *, unsigned long) { return -EINVAL; }
// Not a sealable file.
__weak long shmem_fcntl(file *, unsigned int, unsigned long) { return -EINVAL; }

}  // namespace varnu
