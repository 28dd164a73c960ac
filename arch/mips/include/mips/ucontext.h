// The user context of an SA_SIGINFO handler and the two o32 signal frames
// the kernel writes on the user stack.  From the sigcontext onwards both
// frames have the same shape (the context, then the 16 bytes of the mask
// to restore).
#pragma once

#include <mips/sigcontext.h>
#include <varnu/compiler.h>
#include <varnu/signal.h>
#include <varnu/types.h>

namespace varnu {

// The alternate-stack record as user space sees it.
struct user_sigaltstack {
  u32 ss_sp;
  u32 ss_size;
  u32 ss_flags;
};
ASSERT_SIZE(user_sigaltstack, 12);

struct alignas(8) ucontext {
  u32 uc_flags;  // written 0
  u32 uc_link;   // written 0
  user_sigaltstack uc_stack;
  u32 pad0;
  sigcontext uc_mcontext;
  u32 uc_sigmask[4];  // the blocked set to restore
};
ASSERT_OFFSET(ucontext, uc_stack, 8);
ASSERT_OFFSET(ucontext, uc_mcontext, 24);
ASSERT_OFFSET(ucontext, uc_sigmask, 616);
ASSERT_SIZE(ucontext, 632);

// A handler installed without SA_SIGINFO.
struct alignas(8) sigframe {
  u32 sf_ass[4];  // argument save area for the handler's callees
  u32 sf_pad[2];  // not written
  sigcontext sf_sc;
  u32 sf_mask[4];
};
ASSERT_OFFSET(sigframe, sf_pad, 16);
ASSERT_OFFSET(sigframe, sf_sc, 24);
ASSERT_OFFSET(sigframe, sf_mask, 616);
ASSERT_SIZE(sigframe, 632);

// A handler installed with SA_SIGINFO.
struct alignas(8) rt_sigframe {
  u32 rs_ass[4];
  u32 rs_pad[2];
  siginfo rs_info;
  ucontext rs_uc;
};
ASSERT_OFFSET(rt_sigframe, rs_info, 24);
ASSERT_OFFSET(rt_sigframe, rs_uc, 152);
static_assert(offsetof(rt_sigframe, rs_uc) + offsetof(ucontext, uc_stack) == 160);
static_assert(offsetof(rt_sigframe, rs_uc) + offsetof(ucontext, uc_mcontext) == 176);
static_assert(offsetof(rt_sigframe, rs_uc) + offsetof(ucontext, uc_sigmask) == 768);
ASSERT_SIZE(rt_sigframe, 784);

}  // namespace varnu
