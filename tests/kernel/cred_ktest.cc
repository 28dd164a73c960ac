// Credentials on the target: the boot task's record, prepare and abort,
// override and revert, and the copy at fork on the real allocator, each
// leaving the boot task's credentials as they were.
#include "host/ktest.h"

#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/errno.h>

namespace {

using namespace varnu;

// The boot task's subjective and objective records are both init_cred; its effective set fills the
// low word and, in the high word, the six bits of capabilities 32 to 37.
KTEST(KernelCred, BootTaskIsRootWithEveryCapability) {
  KTEST_EXPECT_EQ(current->cred, &init_cred);
  KTEST_EXPECT_EQ(current->real_cred, &init_cred);
  KTEST_EXPECT_EQ(init_cred.cap_effective.cap[0], 0xFFFFFFFFu);
  KTEST_EXPECT_EQ(init_cred.cap_effective.cap[1], 0x3Fu);
  // A granted capable() check sets PF_SUPERPRIV on the task, so the flags are saved first and
  // written back afterwards, leaving the boot task as it was.
  unsigned flags = current->flags;
  KTEST_EXPECT_TRUE(capable(CAP_SYS_ADMIN));
  KTEST_EXPECT_TRUE((current->flags & PF_SUPERPRIV) != 0);
  current->flags = flags;
}

KTEST(KernelCred, PrepareOverrideAndCopyLeaveTheBootRecord) {
  // Both counts are sampled before any step and checked again at the end: every record made below
  // must give back what it took from init_cred and root_user.
  int usage = atomic_read(&init_cred.usage);
  int processes = atomic_read(&root_user.processes);

  cred *n = prepare_creds();
  KTEST_EXPECT_NE(n, nullptr);
  if (!n) return;
  KTEST_EXPECT_EQ(atomic_read(&n->usage), 1);
  KTEST_EXPECT_EQ(n->user, &root_user);
  abort_creds(n);

  cred *k = prepare_kernel_cred(nullptr);
  KTEST_EXPECT_NE(k, nullptr);
  if (!k) return;
  k->fsuid = KUIDT_INIT(42);
  const cred *old = override_creds(k);
  KTEST_EXPECT_EQ(old, &init_cred);
  KTEST_EXPECT_EQ(__kuid_val(current_fsuid()), 42u);
  KTEST_EXPECT_EQ(current->real_cred, &init_cred);
  revert_creds(old);
  KTEST_EXPECT_EQ(current->cred, &init_cred);
  put_cred(k);

  // A new process gets its own record with usage 2, one for cred and one for real_cred, and
  // root_user's process count goes up by one; the test takes that count back by hand before
  // exit_creds.
  static task_struct child;
  KTEST_EXPECT_EQ(copy_creds(&child, 0), 0);
  KTEST_EXPECT_NE(child.cred, &init_cred);
  KTEST_EXPECT_EQ(atomic_read(&child.cred->usage), 2);
  KTEST_EXPECT_EQ(atomic_read(&root_user.processes), processes + 1);
  atomic_dec(&root_user.processes);
  exit_creds(&child);
  // Sharing puts init_cred in both pointers of the child, so its usage rises by 2.
  KTEST_EXPECT_EQ(copy_creds(&child, 0x00010000), 0);  // a thread shares the record
  KTEST_EXPECT_EQ(child.cred, &init_cred);
  KTEST_EXPECT_EQ(atomic_read(&init_cred.usage), usage + 2);
  atomic_dec(&root_user.processes);
  exit_creds(&child);
  // The refused copy keeps no reference, so the usage and process counts end where they started.
  KTEST_EXPECT_EQ(copy_creds(&child, 0x10000000), -EINVAL);

  KTEST_EXPECT_EQ(atomic_read(&init_cred.usage), usage);
  KTEST_EXPECT_EQ(atomic_read(&root_user.processes), processes);
}

}  // namespace
