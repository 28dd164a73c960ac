// Kernel access to user memory.
// PLACEHOLDER: only the one copy the library's parsers need, until the
// user-access layer (the processor-primitives issue on the target, the host
// processor port on the host) provides the whole interface under this name.
#pragma once

#include <varnu/types.h>

#ifndef __user
#define __user
#endif

namespace varnu {

// Copies n bytes from user memory after checking that the whole range is
// the caller's to read; on a fault the rest of the destination is zeroed.
// Returns the number of bytes not copied.
unsigned long copy_from_user(void *to, const void __user *from, unsigned long n);

}  // namespace varnu
