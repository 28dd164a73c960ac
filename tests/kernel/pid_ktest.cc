// Process identifiers in the test image: the boot left number 0 taken and
// the hash empty; records are handed out in order, found in the boot-time
// hash, and gone from it as soon as they are freed.  The namespace is put
// back as boot left it, so that the first process still gets number 1.
#include "host/ktest.h"

#include <varnu/err.h>
#include <varnu/pid.h>

namespace {

using namespace varnu;

KTEST(KernelPid, AllocateFindFree) {
  const int last = init_pid_ns.last_pid;
  const unsigned int hashed = init_pid_ns.nr_hashed;
  KTEST_EXPECT_EQ(hashed, PIDNS_HASH_ADDING);
  KTEST_EXPECT_NE(pid_hash, nullptr);
  KTEST_EXPECT_GE(pidhash_shift, 4u);
  KTEST_EXPECT_EQ(find_ge_pid(0, &init_pid_ns), nullptr);

  struct pid *p[3];
  for (int i = 0; i < 3; i++) {
    p[i] = alloc_pid(&init_pid_ns);
    KTEST_EXPECT_FALSE(IS_ERR(p[i]));
    if (IS_ERR(p[i])) return;
    KTEST_EXPECT_EQ(pid_nr(p[i]), last + 1 + i);
    KTEST_EXPECT_EQ(find_pid_ns(last + 1 + i, &init_pid_ns), p[i]);
  }
  KTEST_EXPECT_EQ(find_ge_pid(0, &init_pid_ns), p[0]);
  KTEST_EXPECT_EQ(next_pidmap(&init_pid_ns, static_cast<unsigned int>(last + 1)), last + 2);

  // Freed in the middle first: the lookup skips it at once.
  free_pid(p[1]);
  KTEST_EXPECT_EQ(find_pid_ns(last + 2, &init_pid_ns), nullptr);
  KTEST_EXPECT_EQ(find_ge_pid(last + 2, &init_pid_ns), p[2]);
  free_pid(p[2]);
  free_pid(p[0]);
  KTEST_EXPECT_EQ(find_ge_pid(0, &init_pid_ns), nullptr);
  // The hash's references go after a grace period (their callbacks wait
  // in the queue).

  // Emptying the namespace shut it; open it again as boot left it.
  init_pid_ns.nr_hashed = hashed;
  init_pid_ns.last_pid = last;
}

}  // namespace
