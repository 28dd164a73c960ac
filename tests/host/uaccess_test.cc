// The user-memory model and the kernel's user-access routines on it: exact
// not-copied counts at faults, zero-filling after read faults, -EFAULT from
// the single-value and string routines, the access check, fault injection
// and a page-fault handler.
#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "host/user_memory.h"

#include <varnu/uaccess.h>

namespace {

using namespace varnu;
using namespace varnu::host;

// Layout: A read-write, B unmapped, E read-write, C read-only, D read-write.
constexpr u32 A = 0x10000, B = 0x11000, E = 0x12000, C = 0x13000, D = 0x14000;
// Matches the model's page size, so A, E, C and D each hold exactly one page.
constexpr u32 P = 4096;

// Each test gets a fresh space with four mapped pages and runs as a user thread. TearDown ends the
// scope before the member us is destroyed.
class UserAccess : public testing::Test {
 protected:
  user_space us;
  user_thread_scope *scope = nullptr;

  void SetUp() override {
    us.map(A, P);
    us.map(E, P);
    us.map(C, P, user_read);
    us.map(D, P);
    std::vector<unsigned char> pattern(P);
    for (u32 page : {A, E, C, D}) {
      // Each byte is its page number XOR its offset, truncated to 8 bits, e.g. A + 2 holds 0x10 ^
      // 2 = 0x12. byte_at recomputes it from any user address.
      for (u32 i = 0; i < P; i++) pattern[i] = static_cast<unsigned char>(page >> 12 ^ i);
      us.poke(page, pattern.data(), P);
    }
    scope = new user_thread_scope(us);
  }
  void TearDown() override { delete scope; }

  static unsigned char byte_at(u32 addr) { return static_cast<unsigned char>(addr >> 12 ^ (addr & (P - 1))); }
  static void __user *uptr(u32 a) { return reinterpret_cast<void __user *>(a); }
};

struct copy_case {
  const char *what;
  u32 addr;
  u32 len;
  unsigned long left;  // bytes not copied
};

// Half-way case: A + P - 40 leaves 40 bytes in A, and the other 60 would come from B, which is
// unmapped.
constexpr copy_case from_user_cases[] = {
    {"inside a page", A + 100, 200, 0},
    {"fault half-way: up to the unmapped page", A + P - 40, 100, 60},
    {"first byte unmapped", B + 10, 50, 50},
    {"read-only pages read", C, 2 * P, 0},
    {"across two mapped pages", E + P - 3, 10, 0},
    {"refused: ends in the kernel half", 0x7ffffff0, 0x20, 0x20},
    {"refused: starts in the kernel half", 0x80001000, 4, 4},
    {"nothing to copy", B, 0, 0},
};

TEST_F(UserAccess, CopyFromUserStopsAtTheFaultAndZeroFillsTheRest) {
  for (const copy_case &c : from_user_cases) {
    SCOPED_TRACE(c.what);
    // The 8 trailing 0xee bytes catch any write past len.
    std::vector<unsigned char> dst(c.len + 8, 0xee);
    EXPECT_EQ(copy_from_user(dst.data(), uptr(c.addr), c.len), c.left);
    // c.len - c.left is the number of bytes copied; those must match the pattern and the rest must
    // be zero.
    for (u32 i = 0; i < c.len - c.left; i++) ASSERT_EQ(dst[i], byte_at(c.addr + i)) << i;
    for (u32 i = c.len - c.left; i < c.len; i++) ASSERT_EQ(dst[i], 0) << i;
    for (u32 i = c.len; i < c.len + 8; i++) ASSERT_EQ(dst[i], 0xee) << "written past the end at " << i;
  }
}

TEST_F(UserAccess, InatomicCopyLeavesTheRestUntouched) {
  unsigned char dst[100];
  ::memset(dst, 0xee, sizeof dst);
  // Same range as the half-way case, but dst[40] onward keeps 0xee because this variant does not
  // zero-fill.
  EXPECT_EQ(__copy_from_user_inatomic(dst, uptr(A + P - 40), 100), 60u);
  EXPECT_EQ(dst[39], byte_at(A + P - 1));
  EXPECT_EQ(dst[40], 0xee);
  EXPECT_EQ(dst[99], 0xee);
}

constexpr copy_case to_user_cases[] = {
    {"fault half-way: up to the unmapped page", A + P - 40, 100, 60},
    {"into a read-only page", C + 8, 16, 16},
    {"up to a read-only page", E + P - 16, 32, 16},
    {"inside a page", D + 1, 33, 0},
    {"refused: ends in the kernel half", 0x7fffff00, 0x101, 0x101},
};

TEST_F(UserAccess, CopyToUserStopsAtTheFault) {
  std::vector<unsigned char> src(P);
  for (u32 i = 0; i < P; i++) src[i] = static_cast<unsigned char>(0xa0 + i);
  for (const copy_case &c : to_user_cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(copy_to_user(uptr(c.addr), src.data(), c.len), c.left);
    // Skips cases whose range reaches 0x80000000, e.g. 0x7fffff00 + 0x101, whose addresses the
    // space does not map.
    if (c.addr >= 0x80000000u - c.len) continue;
    for (u32 i = 0; i < c.len - c.left; i++) {
      unsigned char b;
      // peek ignores permissions, so written bytes can be read back from any mapped page.
      us.peek(c.addr + i, &b, 1);
      ASSERT_EQ(b, src[i]) << i;
    }
  }
  // The read-only page is untouched.
  unsigned char b;
  // C + 8 was the target of the read-only case, so an unchanged pattern byte shows the write was
  // refused.
  us.peek(C + 8, &b, 1);
  EXPECT_EQ(b, byte_at(C + 8));
}

TEST_F(UserAccess, ClearUserCountsWhatItCouldNotClear) {
  // 8 bytes are cleared at the end of A, and the other 8 fall in unmapped B.
  EXPECT_EQ(clear_user(uptr(A + P - 8), 16), 8u);
  unsigned char b[8];
  us.peek(A + P - 8, b, 8);
  for (unsigned char x : b) EXPECT_EQ(x, 0);
  EXPECT_EQ(clear_user(uptr(C), 4), 4u);
  EXPECT_EQ(clear_user(uptr(0x7ffffffc), 8), 8u);
}

TEST_F(UserAccess, SingleValuesReturnEfault) {
  u32 v = 0x1234;
  EXPECT_EQ(get_user(v, reinterpret_cast<const u32 __user *>(B)), -EFAULT);
  EXPECT_EQ(v, 0u);
  u16 h;
  EXPECT_EQ(get_user(h, reinterpret_cast<const u16 __user *>(A + 2)), 0);
  // Puts the byte at A + 2 in the low half, as a little-endian host stores it.
  EXPECT_EQ(h, byte_at(A + 2) | byte_at(A + 3) << 8);
  u64 q = 0;
  // Four bytes lie in A and four in B, so the read faults part-way.
  EXPECT_EQ(get_user(q, reinterpret_cast<const u64 __user *>(A + P - 4)), -EFAULT);  // straddles into B
  EXPECT_EQ(put_user(0xdeadbeefu, reinterpret_cast<u32 __user *>(D + 8)), 0);
  u32 back;
  us.peek(D + 8, &back, 4);
  EXPECT_EQ(back, 0xdeadbeefu);
  EXPECT_EQ(put_user(1u, reinterpret_cast<u32 __user *>(C)), -EFAULT);
  EXPECT_EQ(put_user(1u, reinterpret_cast<u32 __user *>(0x80000000)), -EFAULT);
  int *kp = nullptr;
  // 0x90000000 is no kernel pointer under the user limit, so the read faults and kp is zeroed.
  EXPECT_EQ(get_user(kp, reinterpret_cast<int *const __user *>(0x90000000)), -EFAULT);
  EXPECT_EQ(kp, nullptr);
}

TEST_F(UserAccess, Strings) {
  us.poke_string(A + 16, "hello");
  char buf[64];
  EXPECT_EQ(strncpy_from_user(buf, reinterpret_cast<const char __user *>(A + 16), sizeof buf), 5);
  EXPECT_STREQ(buf, "hello");
  // Count 3 ends before the NUL, so buf is unterminated and compared with memcmp.
  EXPECT_EQ(strncpy_from_user(buf, reinterpret_cast<const char __user *>(A + 16), 3), 3);
  EXPECT_EQ(::memcmp(buf, "hel", 3), 0);
  // No NUL before the unmapped page.
  std::string tail(40, 'x');
  // The 40 'x' bytes fill A to its end, so the scan runs into unmapped B.
  us.poke(A + P - 40, tail.data(), 40);
  EXPECT_EQ(strncpy_from_user(buf, reinterpret_cast<const char __user *>(A + P - 40), 64), -EFAULT);
  EXPECT_EQ(strncpy_from_user(buf, reinterpret_cast<const char __user *>(0x80000100), 8), -EFAULT);

  us.poke_string(D, "abc");
  auto s = reinterpret_cast<const char __user *>(D);
  EXPECT_EQ(strnlen_user(s, 2), 3);   // n + 1: no NUL within n bytes
  EXPECT_EQ(strnlen_user(s, 10), 4);  // with the NUL
  EXPECT_EQ(strlen_user(s), 4);
  EXPECT_EQ(strnlen_user(reinterpret_cast<const char __user *>(A + P - 40), 100), 0);  // fault
  EXPECT_EQ(strnlen_user(reinterpret_cast<const char __user *>(0x80000000), 10), 0);   // refused
}

TEST_F(UserAccess, InjectedFaultsAndThePageFaultHandler) {
  unsigned char dst[64];
  us.inject_fault(E);
  // Lies wholly in A, so the fault injected into E is not touched.
  EXPECT_EQ(copy_from_user(dst, uptr(A + P - 32), 32), 0u);
  EXPECT_EQ(copy_from_user(dst, uptr(E + 8), 16), 16u);  // the injected fault
  EXPECT_EQ(copy_from_user(dst, uptr(E + 8), 16), 0u);   // only once
  // The successful copy after it did not fault, so the recorded address is still the injected one.
  EXPECT_EQ(us.last_fault(), E + 8);

  // A handler that maps missing pages on demand.
  int calls = 0;
  // Maps only B's page and returns true, so resolve retries and succeeds. Any other address stays
  // a fault.
  us.set_fault_handler([&](u32 addr, bool write) {
    calls++;
    if (addr >> 12 != B >> 12) return false;
    us.map(B, P);
    return true;
  });
  // 8 bytes land in A, then B faults once, the handler maps it, and the retry writes the last 8.
  EXPECT_EQ(copy_to_user(uptr(A + P - 8), dst, 16), 0u);
  EXPECT_EQ(calls, 1);
  // No handler in atomic context: the access just faults.
  us.unmap(B, P);
  // A nonzero preempt_count makes resolve skip the handler.
  current_thread_info()->preempt_count = 1;
  EXPECT_EQ(copy_to_user(uptr(B), dst, 4), 4u);
  current_thread_info()->preempt_count = 0;
  EXPECT_EQ(calls, 1);
}

TEST_F(UserAccess, KernelLimitReachesKernelPointers) {
  // kernel_buf is on the test's stack, a host address the user space does not map.
  char kernel_buf[8] = "kernel";
  char dst[8] = {};
  // A user thread cannot name kernel memory ...
  EXPECT_EQ(copy_from_user(dst, reinterpret_cast<const void __user *>(kernel_buf), 7), 7u);
  // ... the kernel's limit (0) can, while user pages stay user pages.
  current_thread_info()->access_limit = KERNEL_ACCESS_LIMIT;
  EXPECT_EQ(copy_from_user(dst, reinterpret_cast<const void __user *>(kernel_buf), 7), 0u);
  EXPECT_STREQ(dst, "kernel");
  // A is mapped in the user model, so this copy takes the user path even under the kernel limit,
  // and B's fault leaves 4 bytes.
  EXPECT_EQ(copy_from_user(dst, uptr(A + P - 4), 8), 4u);
}

}  // namespace
