// Host port: atomic operations on futex words in the user-memory model
// (mips/futex.h).
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "host/test.h"

#include "host/machine.h"
#include "host/user_memory.h"

#include <mips/futex.h>
#include <varnu/errno.h>

namespace varnu {

using namespace varnu::host;

namespace {

// The word's host bytes for a write, or null when the access faults.  The
// model is consulted like any user access: a fault handler runs only
// outside atomic context.
u32 *futex_word(u32 __user *uaddr) {
  user_space *us = user_space::active();
  if (!us) return nullptr;
  u32 a = static_cast<u32>(reinterpret_cast<uintptr_t>(uaddr));
  if (a & 3) return nullptr;
  return reinterpret_cast<u32 *>(us->resolve(a, true));
}

}  // namespace

int arch_futex_atomic_op_inuser(int op, u32 oparg, int *oval, u32 __user *uaddr) {
  if (op < 0 || op > 4) return -ENOSYS;
  switch_point();
  u32 *w = futex_word(uaddr);
  if (!w) return -EFAULT;
  u32 old = *w;
  switch (op) {
    case 0: *w = oparg; break;
    case 1: *w = old + oparg; break;
    case 2: *w = old | oparg; break;
    case 3: *w = old & ~oparg; break;
    default: *w = old ^ oparg; break;
  }
  *oval = static_cast<int>(old);
  return 0;
}

int futex_atomic_cmpxchg_inatomic(u32 *uval, u32 __user *uaddr, u32 oldval, u32 newval) {
  switch_point();
  u32 *w = futex_word(uaddr);
  if (!w) return -EFAULT;
  u32 cur = *w;
  if (cur == oldval) *w = newval;
  *uval = cur;
  return 0;
}

}  // namespace varnu
