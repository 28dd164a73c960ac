// The scheduler's system calls, called as a user program calls them: the
// arguments in user memory, pid 0 for the caller, the errors in the
// order the calls check them.
#include <cstring>
#include <functional>
#include <gtest/gtest.h>

#include "host/test.h"

#include "host/user_memory.h"
#include "kernel/pid_env.h"

#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/sched_syscalls.h>

#include "sched_harness.h"

namespace {

using namespace varnu;
using namespace varnu::test;

// The only mapped user range: SetUp maps 4096 bytes here, so offsets 0 to 4095 from it are valid
// and anything past them is not.
constexpr u32 UADDR = 0x10000;  // one page of user memory
// Never mapped by this fixture, so every call handed this address is expected to fail its user
// copy with -EFAULT.
constexpr u32 NOWHERE = 0x20000;

struct syscalls : ::testing::Test {
  varnu::host::pid_env pids;
  host::machine m{1};
  // Built from m, so m must be declared above it; members are constructed in declaration order.
  sched_harness h{m, {.two_cpus = true, .tick = true, .stoppers = true}};
  host::user_space us;
  // Storage for the credentials that unprivileged() installs; as a member it outlives the task
  // that points at it.
  cred user{};

  void SetUp() override { us.map(UADDR, 4096); }
  // Drops the limit hook that NiceClampsAndChecksTheLimit installs, so no later test sees it.
  void TearDown() override { sched_placeholders.rlimit = nullptr; }
  // The calls act on the caller: run the body in a task of its own, as a
  // user thread.
  void run(std::function<void()> body) {
    // The lambda captures body by reference; that holds because run does not return until the task
    // has finished or the wait has given up.
    auto *k = h.spawn(
        "caller",
        [&] {
          // For the body's duration, user accesses resolve through us, so uptr addresses reach the
          // page mapped in SetUp.
          host::user_thread_scope s(us);
          body();
        },
        0);
    // ASSERT_TRUE in a void helper returns only from run, so a caller that never finishes fails
    // the test while the rest of the test body still runs.
    ASSERT_TRUE(h.run_until([k] { return k->finished; }, host::now() + 1000000000ULL));
  }
  template <typename T>
  T __user *uptr(u32 offset = 0) {
    // A user-side address for the syscalls to take; the test never dereferences it, and kptr gives
    // the host view of the same byte.
    return reinterpret_cast<T __user *>(static_cast<uintptr_t>(UADDR + offset));
  }
  // Host pointer to the same bytes as uptr(offset): the test writes call arguments and reads
  // results through it.
  void *kptr(u32 offset = 0) { return us.resolve(UADDR + offset, true); }
  // The caller as user 1000 with no capabilities.
  void unprivileged() {
    // Starts from init_cred so every field left untouched keeps init's value; only the ids and
    // capability sets change.
    user = init_cred;
    user.uid = user.euid = user.suid = user.fsuid = KUIDT_INIT(1000);
    user.cap_permitted = user.cap_effective = __cap_empty_set;
    // Both pointers are set, so a check that reads either credential sees uid 1000 with empty
    // capabilities.
    current->cred = current->real_cred = &user;
  }
};

TEST_F(syscalls, NiceClampsAndChecksTheLimit) {
  run([&] {
    // Nice 0 plus 100 is clamped to the top of the range, 19.
    EXPECT_EQ(SyS_nice(100), 0);
    EXPECT_EQ(task_nice(current), 19);
    EXPECT_EQ(SyS_nice(-5), 0);  // privileged
    EXPECT_EQ(task_nice(current), 14);
    unprivileged();
    // The hook gives 0 for resource 13 and a large limit for every other resource.
    sched_placeholders.rlimit = [](task_struct *, int n, bool) -> unsigned long { return n == 13 ? 0 : 0x7fffffff; };
    // Without capabilities and with the hook's 0 limit, lowering nice fails and leaves the value
    // at 14.
    EXPECT_EQ(SyS_nice(-100), -EPERM);
    EXPECT_EQ(task_nice(current), 14);
    EXPECT_EQ(SyS_nice(3), 0);  // raising the nice value needs nothing
    EXPECT_EQ(task_nice(current), 17);
  });
}

// No run(): these calls look at no task, so they are called from the test thread; policy 4 and -1
// stand for unknown policies.
TEST_F(syscalls, PriorityRanges) {
  const struct {
    int policy;
    long max, min;
  } cases[] = {{SCHED_NORMAL, 0, 0}, {SCHED_FIFO, 99, 1}, {SCHED_RR, 99, 1}, {SCHED_BATCH, 0, 0},
               {4, -EINVAL, -EINVAL}, {SCHED_IDLE, 0, 0}, {SCHED_DEADLINE, 0, 0}, {-1, -EINVAL, -EINVAL}};
  for (const auto &c : cases) {
    EXPECT_EQ(SyS_sched_get_priority_max(c.policy), c.max) << c.policy;
    EXPECT_EQ(SyS_sched_get_priority_min(c.policy), c.min) << c.policy;
  }
}

TEST_F(syscalls, PolicyAndParameterRoundTrip) {
  run([&] {
    *static_cast<int *>(kptr()) = 10;
    // The checks run in this order: bad policy, null parameter, negative pid, unreadable
    // parameter, then unknown pid.
    EXPECT_EQ(SyS_sched_setscheduler(0, -2, uptr<varnu::sched_param>()), -EINVAL);
    EXPECT_EQ(SyS_sched_setscheduler(0, SCHED_FIFO, nullptr), -EINVAL);
    EXPECT_EQ(SyS_sched_setscheduler(-1, SCHED_FIFO, uptr<varnu::sched_param>()), -EINVAL);
    EXPECT_EQ(SyS_sched_setscheduler(0, SCHED_FIFO, reinterpret_cast<varnu::sched_param __user *>(NOWHERE)), -EFAULT);
    EXPECT_EQ(SyS_sched_setscheduler(12345, SCHED_FIFO, uptr<varnu::sched_param>()), -ESRCH);
    // The reset-on-fork bit is accepted alongside the policy, and getscheduler reports it back in
    // the result.
    EXPECT_EQ(SyS_sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, uptr<varnu::sched_param>()), 0);
    EXPECT_EQ(SyS_sched_getscheduler(0), SCHED_FIFO | SCHED_RESET_ON_FORK);
    // The result goes to offset 8 so it cannot be confused with the input priority still at offset
    // 0.
    EXPECT_EQ(SyS_sched_getparam(0, uptr<varnu::sched_param>(8)), 0);
    EXPECT_EQ(*static_cast<int *>(kptr(8)), 10);
    // sched_setparam keeps the policy and changes the priority.
    *static_cast<int *>(kptr()) = 20;
    EXPECT_EQ(SyS_sched_setparam(0, uptr<varnu::sched_param>()), 0);
    EXPECT_EQ(SyS_sched_getscheduler(0), SCHED_FIFO | SCHED_RESET_ON_FORK);
    EXPECT_EQ(SyS_sched_getparam(0, uptr<varnu::sched_param>(8)), 0);
    EXPECT_EQ(*static_cast<int *>(kptr(8)), 20);
    // An unwritable destination fails the copy-out with -EFAULT.
    EXPECT_EQ(SyS_sched_getparam(0, reinterpret_cast<varnu::sched_param __user *>(NOWHERE)), -EFAULT);
    EXPECT_EQ(SyS_sched_getscheduler(-1), -EINVAL);
    EXPECT_EQ(SyS_sched_getscheduler(12345), -ESRCH);
    // Back to normal: the priority record of a normal thread reads 0.
    *static_cast<int *>(kptr()) = 0;
    // The parameter record holds 0 before the switch, since a normal policy is set with priority
    // 0.
    EXPECT_EQ(SyS_sched_setscheduler(0, SCHED_NORMAL, uptr<varnu::sched_param>()), 0);
    EXPECT_EQ(SyS_sched_getparam(0, uptr<varnu::sched_param>(8)), 0);
    EXPECT_EQ(*static_cast<int *>(kptr(8)), 0);
  });
}

TEST_F(syscalls, AttributeRecordSizes) {
  run([&] {
    // Host view of the attribute record at UADDR; 48 bytes is the size the call reports as its
    // own.
    auto *a = static_cast<sched_attributes *>(kptr());
    const struct {
      u32 size;
      unsigned char byte48;
      long want;
    } cases[] = {{0, 0, 0}, {48, 0, 0}, {49, 0, 0}, {49, 1, -E2BIG}, {47, 0, -E2BIG}, {4097, 0, -E2BIG}, {4096, 0, 0}};
    for (const auto &c : cases) {
      SCOPED_TRACE(c.size);
      // The whole page is cleared each round so only byte48 decides whether trailing bytes are
      // zero.
      std::memset(a, 0, 4096);
      a->size = c.size;
      a->policy = SCHED_NORMAL;
      a->nice = 5;
      static_cast<unsigned char *>(kptr())[48] = c.byte48;
      EXPECT_EQ(SyS_sched_setattr(0, uptr<sched_attributes>(), 0), c.want);
      // On -E2BIG the call writes its own size, 48, back into the user record; otherwise nice 5
      // has been applied.
      if (c.want == -E2BIG) EXPECT_EQ(a->size, 48u);
      else EXPECT_EQ(task_nice(current), 5);
    }
    std::memset(a, 0, 48);
    a->policy = static_cast<u32>(-1);
    // Policy -1 is rejected, and so is any nonzero flags argument, even with a valid record.
    EXPECT_EQ(SyS_sched_setattr(0, uptr<sched_attributes>(), 0), -EINVAL);
    EXPECT_EQ(SyS_sched_setattr(0, uptr<sched_attributes>(), 1), -EINVAL);
    EXPECT_EQ(SyS_sched_setattr(0, reinterpret_cast<sched_attributes __user *>(NOWHERE), 0), -EFAULT);
    // The nice value is clamped.
    std::memset(a, 0, 48);
    a->nice = 40;
    EXPECT_EQ(SyS_sched_setattr(0, uptr<sched_attributes>(), 0), 0);
    EXPECT_EQ(task_nice(current), 19);

    // Filled with 0xff so the bytes getattr writes stand out from those it leaves alone.
    std::memset(a, 0xff, 64);
    // A buffer size below 48 or above 4096 is rejected before anything is written.
    EXPECT_EQ(SyS_sched_getattr(0, uptr<sched_attributes>(), 47, 0), -EINVAL);
    EXPECT_EQ(SyS_sched_getattr(0, uptr<sched_attributes>(), 4097, 0), -EINVAL);
    EXPECT_EQ(SyS_sched_getattr(0, uptr<sched_attributes>(), 64, 0), 0);
    EXPECT_EQ(a->size, 48u);
    EXPECT_EQ(a->policy, static_cast<u32>(SCHED_NORMAL));
    EXPECT_EQ(a->nice, 19);
    EXPECT_EQ(static_cast<unsigned char *>(kptr())[48], 0xff);  // only 48 bytes written
    // The whole user area must pass the access check, not only 48 bytes.
    EXPECT_EQ(SyS_sched_getattr(0, reinterpret_cast<sched_attributes __user *>(0x7fffffd0), 64, 0), -EFAULT);
  });
}

TEST_F(syscalls, AffinityLengthsAndMasks) {
  run([&] {
    auto *word = static_cast<u32 *>(kptr());
    const struct {
      unsigned len;
      long want;
    } get_cases[] = {{2, -EINVAL}, {0, -EINVAL}, {4, 4}, {8, 4}, {6, -EINVAL}};
    for (const auto &c : get_cases) {
      *word = 0xdeadbeef;
      EXPECT_EQ(SyS_sched_getaffinity(0, c.len, uptr<unsigned long>()), c.want) << c.len;
      if (c.want == 4) EXPECT_EQ(*word, 1u);  // pinned to CPU 0
    }
    // A length of 1 reads one byte: the last byte of the page is enough.
    // (The caller stays on CPU 0, where its user memory is.)
    *static_cast<unsigned char *>(kptr(4095)) = 0x01;
    // Reading one byte at offset 4095 stays inside the page; four bytes at 4094 run past its end
    // and fault.
    EXPECT_EQ(SyS_sched_setaffinity(0, 1, uptr<unsigned long>(4095)), 0);
    EXPECT_EQ(SyS_sched_setaffinity(0, 4, uptr<unsigned long>(4094)), -EFAULT);
    EXPECT_EQ(SyS_sched_getaffinity(0, 4, uptr<unsigned long>(8)), 4);
    // The mask is still CPU 0 alone.
    EXPECT_EQ(*static_cast<u32 *>(kptr(8)), 1u);
    *word = 1;
    EXPECT_EQ(SyS_sched_setaffinity(0, 4, uptr<unsigned long>()), 0);
    EXPECT_EQ(SyS_sched_setaffinity(0, 4, reinterpret_cast<unsigned long __user *>(NOWHERE)), -EFAULT);
    // No task has pid 12345, so lookup fails with -ESRCH after the mask was read.
    EXPECT_EQ(SyS_sched_setaffinity(12345, 4, uptr<unsigned long>()), -ESRCH);
    // A thread whose affinity is fixed.
    current->flags |= PF_NO_SETAFFINITY;
    EXPECT_EQ(SyS_sched_setaffinity(0, 4, uptr<unsigned long>()), -EINVAL);
    // The flag is cleared again so the task ends as it started.
    current->flags &= ~PF_NO_SETAFFINITY;
  });
}

TEST_F(syscalls, RoundRobinIntervalAndMembarrier) {
  run([&] {
    *static_cast<int *>(kptr()) = 5;
    // SCHED_RR with priority 5 (written at offset 0 above).
    EXPECT_EQ(SyS_sched_setscheduler(0, SCHED_RR, uptr<varnu::sched_param>()), 0);
    EXPECT_EQ(SyS_sched_rr_get_interval(0, uptr<varnu::timespec>(8)), 0);
    const auto *t = static_cast<const varnu::timespec *>(kptr(8));
    EXPECT_EQ(t->tv_sec, 0);
    EXPECT_EQ(t->tv_nsec, 100000000);  // 100 jiffies of 1 ms
    // A negative pid is rejected before the user copy.
    EXPECT_EQ(SyS_sched_rr_get_interval(-1, uptr<varnu::timespec>(8)), -EINVAL);
    EXPECT_EQ(SyS_sched_rr_get_interval(0, reinterpret_cast<varnu::timespec __user *>(NOWHERE)), -EFAULT);
    *static_cast<int *>(kptr()) = 0;
    EXPECT_EQ(SyS_sched_setscheduler(0, SCHED_NORMAL, uptr<varnu::sched_param>()), 0);

    // The query returns the set of supported commands, which is only MEMBARRIER_CMD_SHARED.
    EXPECT_EQ(SyS_membarrier(MEMBARRIER_CMD_QUERY, 0), MEMBARRIER_CMD_SHARED);
    EXPECT_EQ(SyS_membarrier(MEMBARRIER_CMD_SHARED, 0), 0);  // one CPU online: at once
    // Command 2 is not in the returned set, and the query itself is rejected when flags are
    // nonzero.
    EXPECT_EQ(SyS_membarrier(2, 0), -EINVAL);
    EXPECT_EQ(SyS_membarrier(MEMBARRIER_CMD_QUERY, 1), -EINVAL);
    // The table's names are the same functions.
    EXPECT_EQ(reinterpret_cast<void *>(&sys_nice), reinterpret_cast<void *>(&SyS_nice));
  });
}

}  // namespace
