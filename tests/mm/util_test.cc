// Copies of kernel and user strings and buffers into allocated blocks:
// terminators, limits, read-only image strings kept as they are, and the
// errors of the user-memory forms (faults, missing terminators, allocation
// failures) with nothing left allocated.
#include <cstring>
#include <string>
#include <gtest/gtest.h>

#include "host/test.h"

#include "host/standins.h"
#include "host/user_memory.h"

#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/slab.h>

namespace {

using namespace varnu;
using namespace varnu::host;

TEST(MemoryUtilities, KernelCopies) {
  char *s = kstrdup("set-top", GFP_KERNEL);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "set-top");
  kfree(s);
  EXPECT_EQ(kstrdup(nullptr, GFP_KERNEL), nullptr);

  struct {
    const char *src;
    size_t max;
    const char *want;
  } nd[] = {{"abcdef", 3, "abc"}, {"abc", 10, "abc"}, {"abc", 0, ""}, {"", 5, ""}};
  for (auto &c : nd) {
    SCOPED_TRACE(c.src);
    char *d = kstrndup(c.src, c.max, GFP_KERNEL);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d, c.want);
    kfree(d);
  }

  const unsigned char bytes[] = {0, 1, 2, 0xff, 0};
  auto *m = static_cast<unsigned char *>(kmemdup(bytes, sizeof bytes, GFP_KERNEL));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(memcmp(m, bytes, sizeof bytes), 0);
  kfree(m);

  fail_allocations(0, 3);
  EXPECT_EQ(kstrdup("x", GFP_KERNEL), nullptr);
  EXPECT_EQ(kstrndup("x", 1, GFP_KERNEL), nullptr);
  EXPECT_EQ(kmemdup(bytes, 2, GFP_KERNEL), nullptr);
}

TEST(MemoryUtilities, ConstantStringsStayInTheImage) {
  static const char image_rodata[] = "kmalloc-node\0other";
  set_kernel_rodata(image_rodata, sizeof image_rodata);
  const char *same = kstrdup_const(image_rodata, GFP_KERNEL);
  EXPECT_EQ(same, image_rodata);
  kfree_const(same);  // nothing to free
  char heap[] = "not in the image";
  const char *copy = kstrdup_const(heap, GFP_KERNEL);
  ASSERT_NE(copy, heap);
  EXPECT_STREQ(copy, heap);
  EXPECT_EQ(alloc_outstanding().objects, 1u);
  kfree_const(copy);
  EXPECT_EQ(alloc_outstanding().objects, 0u);
}

class UserCopies : public testing::Test {
 protected:
  static constexpr u32 A = 0x10000, B = 0x11000;  // A mapped, B not
  user_space us;
  std::unique_ptr<user_thread_scope> scope;
  void SetUp() override {
    us.map(A, 4096);
    scope = std::make_unique<user_thread_scope>(us);
  }
  static const char __user *u(u32 a) { return reinterpret_cast<const char __user *>(a); }
};

TEST_F(UserCopies, MemdupUser) {
  us.poke(A, "payload", 7);
  auto *p = static_cast<char *>(memdup_user(u(A), 7));
  ASSERT_FALSE(IS_ERR(p));
  EXPECT_EQ(std::string(p, 7), "payload");
  kfree(p);
  auto *z = static_cast<char *>(memdup_user_nul(u(A), 3));
  ASSERT_FALSE(IS_ERR(z));
  EXPECT_STREQ(z, "pay");
  kfree(z);

  // A range running into the unmapped page faults; nothing stays allocated.
  EXPECT_EQ(PTR_ERR(memdup_user(u(B - 4), 8)), -EFAULT);
  EXPECT_EQ(PTR_ERR(memdup_user_nul(u(B - 4), 8)), -EFAULT);
  // Kernel addresses are outside the user range and never read.
  EXPECT_EQ(PTR_ERR(memdup_user(u(0x80001000), 4)), -EFAULT);
  fail_allocations(0, 1);
  EXPECT_EQ(PTR_ERR(memdup_user(u(A), 4)), -ENOMEM);
  EXPECT_EQ(alloc_outstanding().objects, 0u);
}

TEST_F(UserCopies, StrndupUser) {
  us.poke_string(A, "hello");
  char *s = strndup_user(u(A), 16);
  ASSERT_FALSE(IS_ERR(s));
  EXPECT_STREQ(s, "hello");
  kfree(s);
  // Exactly n bytes with the terminator fits; one fewer does not.
  s = strndup_user(u(A), 6);
  ASSERT_FALSE(IS_ERR(s));
  EXPECT_STREQ(s, "hello");
  kfree(s);
  EXPECT_EQ(PTR_ERR(strndup_user(u(A), 5)), -EINVAL);
  // A string running into the unmapped page, and a bad pointer.
  us.poke(B - 3, "abc", 3);
  EXPECT_EQ(PTR_ERR(strndup_user(u(B - 3), 100)), -EFAULT);
  EXPECT_EQ(PTR_ERR(strndup_user(u(B + 8), 100)), -EFAULT);
  EXPECT_EQ(alloc_outstanding().objects, 0u);
}

}  // namespace
