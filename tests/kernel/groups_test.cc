// Supplementary group lists: the sort and the binary search against the
// C++ library's as oracle over seeded random lists, and the getgroups and
// setgroups system calls with their limits, order of checks and faults.
#include <algorithm>
#include <cstring>
#include <random>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "host/standins.h"
#include "host/user_memory.h"

#include <varnu/errno.h>

#include "cred_fixture.h"
#include "groups_cases.h"

namespace {

using namespace varnu;
using namespace varnu::test;

// Builds a list that holds the ids in the given order, not yet sorted. The caller owns its
// reference and gives it back with put_group_info.
group_list *make_list(const std::vector<u32> &ids) {
  group_list *gi = groups_alloc(static_cast<int>(ids.size()));
  for (size_t i = 0; i < ids.size(); i++) gi->gid[i] = KGIDT_INIT(ids[i]);
  return gi;
}

// Reads the raw id values back in list order, so comparing with a std::sort'ed vector checks both
// the order and that every duplicate is kept.
std::vector<u32> ids_of(const group_list *gi) {
  std::vector<u32> v;
  for (int i = 0; i < gi->ngroups; i++) v.push_back(__kgid_val(gi->gid[i]));
  return v;
}

// std::sort and std::binary_search act as the oracle: after groups_sort the list must equal the
// library's sorted copy, and groups_search must answer 1 for exactly the probes that binary_search
// finds.
TEST_F(CredTest, SortAndSearchAgreeWithTheLibrary) {
  const std::vector<std::vector<u32>> fixed = {
      {30, 10, 20}, {}, {5}, {2, 1}, {7, 7, 7, 3}, {0xFFFFFFFEu, 1, 0x80000000u, 0}, {4, 3, 2, 1, 0},
  };
  // A fixed seed gives the same 60 random lists on every run, so a list named by SCOPED_TRACE in a
  // failure can be reproduced.
  std::mt19937 rng(0x5eed);
  std::vector<std::vector<u32>> lists = fixed;
  for (int n = 0; n < 60; n++) {
    // Lengths run from 0 to 199. Odd n draws full 32-bit ids, which exercise the unsigned order
    // past 0x7FFFFFFF. Even n draws ids below 64, so a long list holds many repeats.
    std::vector<u32> v(rng() % 200);
    for (u32 &x : v) x = (n % 2) ? rng() : rng() % 64;  // wide ids, or many repeats
    lists.push_back(v);
  }
  for (const auto &ids : lists) {
    SCOPED_TRACE(::testing::PrintToString(ids));
    group_list *gi = make_list(ids);
    groups_sort(gi);
    std::vector<u32> want = ids;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ids_of(gi), want);
    // The probes cover both ends of the u32 range, both sides of the top bit, small values likely
    // to sit in the narrow lists, and one id known to be present (ids[0], or 9 for the empty
    // list).
    for (u32 probe : {0u, 1u, 7u, 30u, 31u, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu, ids.empty() ? 9u : ids[0]})
      EXPECT_EQ(groups_search(gi, KGIDT_INIT(probe)), std::binary_search(want.begin(), want.end(), probe) ? 1 : 0)
          << probe;
    put_group_info(gi);
  }
  // A null list holds no ids: the search returns 0 for it.
  EXPECT_EQ(groups_search(nullptr, KGIDT_INIT(0)), 0);
}

// User address where the fixture places the id lists for the system calls.
constexpr u32 BUF = 0x20000;

// Adds a simulated user address space to CredTest, so the system calls copy ids to and from it and
// fault on unmapped or read-only pages.
class GroupCalls : public CredTest {
 protected:
  host::user_space us;
  void SetUp() override {
    CredTest::SetUp();
    us.map(BUF, 0x60000);  // room for 65,537 ids
    // A read-only page at 0x10000: getgroups writing there must fail with -EFAULT.
    us.map(0x10000, 0x1000, host::user_read);
  }
  gid_t __user *ubuf(u32 at = BUF) { return reinterpret_cast<gid_t __user *>(at); }
  void put_ids(const std::vector<u32> &ids) {
    // Each id takes 4 bytes in user memory. An empty list writes nothing and leaves whatever BUF
    // held.
    if (!ids.empty()) us.poke(BUF, ids.data(), ids.size() * 4);
  }
  std::vector<u32> get_ids(size_t n) {
    std::vector<u32> v(n);
    if (n) us.peek(BUF, v.data(), n * 4);
    return v;
  }
};

TEST_F(GroupCalls, SetgroupsChecks) {
  // One setgroups call per case. ret is the expected result; ids are the contents placed at BUF,
  // and on success they must come back sorted.
  struct c {
    const char *what;
    bool privileged;
    int size;
    std::vector<u32> ids;  // put at BUF
    u32 addr;
    long ret;
  };
  // Order of checks: the unprivileged case with size 65537 fails with -EPERM, not -EINVAL, so the
  // capability is checked before the size. An address 4 bytes before the end of the mapping holds
  // one id, and the second id faults.
  const c cases[] = {
      {"no groups", true, 0, {}, BUF, 0},
      {"three", true, 3, {30, 10, 20}, BUF, 0},
      {"65,537", true, 65537, {}, BUF, -EINVAL},
      {"negative size", true, -1, {}, BUF, -EINVAL},
      {"without CAP_SETGID, before the size", false, 65537, {}, BUF, -EPERM},
      {"without CAP_SETGID", false, 1, {5}, BUF, -EPERM},
      {"the invalid id", true, 2, {5, 0xFFFFFFFFu}, BUF, -EINVAL},
      {"unmapped list", true, 2, {}, 0x90000, -EFAULT},
      {"list running off the end", true, 2, {}, BUF + 0x60000 - 4, -EFAULT},
  };
  for (const c &k : cases) {
    SCOPED_TRACE(k.what);
    // Privileged means uid 0 with only CAP_SETGID. Unprivileged means uid 1000 with other
    // capabilities but not CAP_SETGID, so the missing capability alone explains -EPERM.
    become(k.privileged ? 0 : 1000, k.privileged ? caps_of({CAP_SETGID}) : caps_of({CAP_SETUID, CAP_SYS_ADMIN}));
    // Pointer identity: a failed call must leave the same cred object in place, with no new
    // credentials committed.
    const cred *before = current->cred;
    put_ids(k.ids);
    host::user_thread_scope scope(us);
    long ret = sys_setgroups(k.size, ubuf(k.addr));
    EXPECT_EQ(ret, k.ret);
    if (ret == 0) {
      std::vector<u32> want = k.ids;
      std::sort(want.begin(), want.end());
      EXPECT_EQ(ids_of(current_cred()->group_info), want);
    } else {
      // Compares the cred pointer taken before the call with the current one.
      EXPECT_EQ(current->cred, before) << "nothing installed";
    }
  }
}

TEST_F(GroupCalls, SetThenGet) {
  host::user_thread_scope scope(us);
  put_ids({30, 10, 20});
  ASSERT_EQ(sys_setgroups(3, ubuf()), 0);
  put_ids({99, 99, 99, 99});
  // A size of 0 asks only for the count (3 here). The 99s placed at BUF show that nothing is
  // copied out.
  EXPECT_EQ(sys_getgroups(0, ubuf()), 3) << "size 0 counts";
  EXPECT_EQ(get_ids(4), (std::vector<u32>{99, 99, 99, 99})) << "and writes nothing";
  // A buffer smaller than the list (2 < 3) is refused whole rather than filled in part.
  EXPECT_EQ(sys_getgroups(2, ubuf()), -EINVAL);
  EXPECT_EQ(get_ids(4), (std::vector<u32>{99, 99, 99, 99})) << "too small: nothing written";
  EXPECT_EQ(sys_getgroups(-1, ubuf()), -EINVAL);
  EXPECT_EQ(sys_getgroups(4, ubuf()), 3);
  // Only three ids are written, sorted. The fourth slot keeps its 99.
  EXPECT_EQ(get_ids(4), (std::vector<u32>{10, 20, 30, 99}));
  EXPECT_EQ(sys_getgroups(3, reinterpret_cast<gid_t __user *>(0x10000)), -EFAULT) << "read-only page";

  // The checks of the list (the file-system and effective group ids count too).
  EXPECT_EQ(in_group_p(KGIDT_INIT(20)), 1);
  // 21 is neither in the list nor the fsgid, so in_group_p returns 0.
  EXPECT_EQ(in_group_p(KGIDT_INIT(21)), 0);
  // The credentials are changed through prepare_creds and commit_creds, so in_group_p and
  // in_egroup_p read the new fsgid and egid from the current cred.
  cred *n = prepare_creds();
  ASSERT_NE(n, nullptr);
  n->fsgid = KGIDT_INIT(40);
  n->egid = KGIDT_INIT(50);
  commit_creds(n);
  EXPECT_EQ(in_group_p(KGIDT_INIT(40)), 1);
  // in_group_p tests the fsgid and the list, not the egid. in_egroup_p tests the egid and the
  // list, not the fsgid. 10 is found by both through the list.
  EXPECT_EQ(in_group_p(KGIDT_INIT(50)), 0);
  EXPECT_EQ(in_egroup_p(KGIDT_INIT(50)), 1);
  EXPECT_EQ(in_egroup_p(KGIDT_INIT(40)), 0);
  EXPECT_EQ(in_egroup_p(KGIDT_INIT(10)), 1);

  // The empty list replaces it.
  ASSERT_EQ(sys_setgroups(0, ubuf()), 0);
  // After the empty list is set, the count is 0 and earlier members are no longer found.
  EXPECT_EQ(sys_getgroups(0, ubuf()), 0);
  EXPECT_EQ(in_group_p(KGIDT_INIT(20)), 0);
}

// The largest list accepted is 65536 ids, equal to ngroups_max; the privileged 65537 case above is
// refused. The ids are placed from 65535 down to 0 so the sort has the most work.
TEST_F(GroupCalls, LargestListAndNoMemory) {
  host::user_thread_scope scope(us);
  std::vector<u32> ids(65536);
  for (u32 i = 0; i < ids.size(); i++) ids[i] = 65535 - i;
  put_ids(ids);
  ASSERT_EQ(sys_setgroups(65536, ubuf()), 0);
  EXPECT_EQ(ngroups_max, 65536);
  EXPECT_EQ(current_cred()->group_info->ngroups, 65536);
  EXPECT_EQ(sys_getgroups(65536, ubuf()), 65536);
  std::vector<u32> got = get_ids(65536);
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  EXPECT_EQ(got.front(), 0u);
  EXPECT_EQ(got.back(), 65535u);

  // Neither allocator has memory for the list; then no copy of the
  // credentials can be made.
  const cred *before = current->cred;
  // With allocation failing, setgroups returns -ENOMEM before any list is installed.
  host::fail_allocations(0, 2);
  EXPECT_EQ(sys_setgroups(3, ubuf()), -ENOMEM);
  group_list *gi = make_list({1});
  host::fail_allocations(0);
  // gi already exists here, so the -ENOMEM comes from copying the credentials. The call leaves gi
  // with the caller, which still drops it.
  EXPECT_EQ(set_current_groups(gi), -ENOMEM);
  put_group_info(gi);
  // Neither failure committed new credentials.
  EXPECT_EQ(current->cred, before);
}

}  // namespace
