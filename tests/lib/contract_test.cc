// The host-build contract: kernel code and the host C library meet in one
// 32-bit test program without clashing.
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>

#include "host/test.h"

#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/string.h>

namespace {

TEST(HostContract, KernelAndLibraryMemcpyCoexist) {
  char a[16] = "kernel";
  char b[16] = {};
  char c[16] = {};
  EXPECT_EQ(varnu::memcpy(b, a, 7), b);
  EXPECT_EQ(::memcpy(c, a, 7), c);
  EXPECT_STREQ(b, "kernel");
  EXPECT_STREQ(c, "kernel");
  EXPECT_NE(reinterpret_cast<void *>(&varnu::memcpy), reinterpret_cast<void *>(&::memcpy));
}

TEST(HostContract, ErrorNumbersAreThisProcessors) {
  EXPECT_EQ(varnu::ENOSYS, 89);
  EXPECT_EQ(varnu::EOPNOTSUPP, 122);
  EXPECT_EQ(varnu::ENAMETOOLONG, 78);
  EXPECT_EQ(varnu::EOVERFLOW, 79);
  EXPECT_EQ(varnu::ETIMEDOUT, 145);
  EXPECT_EQ(varnu::ERESTARTSYS, 512);
  EXPECT_EQ(varnu::EDQUOT, 1133);
}

TEST(HostContract, ThirtyTwoBitModel) {
  static_assert(sizeof(long) == 4 && sizeof(void *) == 4 && sizeof(size_t) == 4);
  // o32 aligns 64-bit members to 8 bytes, i386 to 4: shared layouts must not
  // depend on it, so they say their alignment explicitly.
  struct S {
    varnu::u32 a;
    varnu::u64 b __attribute__((aligned(8)));
  };
  static_assert(sizeof(S) == 16 && offsetof(S, b) == 8);
}

TEST(HostContract, ErrorPointers) {
  void *p = varnu::ERR_PTR(-varnu::ENOMEM);
  EXPECT_TRUE(varnu::IS_ERR(p));
  EXPECT_EQ(varnu::PTR_ERR(p), -12);
  EXPECT_FALSE(varnu::IS_ERR(reinterpret_cast<void *>(0xfffff000u - 1)));
  EXPECT_TRUE(varnu::IS_ERR(reinterpret_cast<void *>(0xfffff001u)));
  EXPECT_TRUE(varnu::IS_ERR_OR_NULL(nullptr));
  EXPECT_EQ(varnu::PTR_ERR_OR_ZERO(&p), 0);
}

struct Outer {
  int x;
  varnu::u64 y;
  char tag;
};

TEST(HostContract, ContainerOf) {
  Outer o{};
  EXPECT_EQ(container_of(&o.tag, Outer, tag), &o);
  const Outer &co = o;
  const Outer *cp = container_of(&co.y, Outer, y);
  EXPECT_EQ(cp, &o);
}

}  // namespace
