// Host port: atomic operations on a futex word in user memory (the
// processor's half; see arch/mips/include/mips/futex.h).  The word lives in
// the port's user-memory model: a page that is not mapped writable, or set
// to fault, gives -EFAULT exactly as the target's fix-up does.  Each
// operation is one step of the simulated machine (a switch point before it,
// as for any atomic read-modify-write), so it is atomic against the other
// CPU.
#pragma once

#include <varnu/types.h>

#ifndef __user
#define __user
#endif

namespace varnu {

int arch_futex_atomic_op_inuser(int op, u32 oparg, int *oval, u32 __user *uaddr);
int futex_atomic_cmpxchg_inatomic(u32 *uval, u32 __user *uaddr, u32 oldval, u32 newval);

}  // namespace varnu
