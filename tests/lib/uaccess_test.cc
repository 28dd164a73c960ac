// The checked user-access layer: the range check against the thread's
// access limit and what a refused range does, over stand-ins for the
// processor's routines (tests/lib/uaccess_fake).  The routines themselves
// are checked on the MIPS code under qemu-mipsel (tests/arch/mips/lib).
#include <cstring>
#include <gtest/gtest.h>

#include "host/test.h"

#include <varnu/uaccess.h>

namespace {

using namespace varnu;

struct range_case {
  unsigned long addr, size;
  bool user_ok;  // with the user limit; the kernel limit passes them all
};

constexpr range_case ranges[] = {
    {0x00000000, 0, true},
    {0x00400000, 4096, true},
    {0x7fffffff, 0, true},
    {0x7ffffff0, 15, true},
    {0x7ffffff0, 16, false},  // ends exactly at 0x80000000: the end is tested
    {0x7ffffff0, 17, false},
    {0x80000000, 0, false},
    {0x80000000, 4, false},
    {0xfffffff0, 0x20, false},  // wraps to 0x10: the start is tested
    {0x00000010, 0x80000000, false},  // the size is tested
    {0x00000010, 0xfffffff0, false},  // wraps to 0: start and end pass, the size does not
};

TEST(Uaccess, AccessOkTable) {
  for (const range_case &c : ranges) {
    const void *p = reinterpret_cast<const void *>(c.addr);
    fake_thread.access_limit = USER_ACCESS_LIMIT;
    EXPECT_EQ(access_ok(p, c.size), c.user_ok) << std::hex << c.addr << " " << c.size;
    fake_thread.access_limit = KERNEL_ACCESS_LIMIT;
    EXPECT_TRUE(access_ok(p, c.size)) << std::hex << c.addr << " " << c.size;
  }
  fake_thread.access_limit = USER_ACCESS_LIMIT;
}

class UaccessLayer : public testing::Test {
 protected:
  void SetUp() override {
    fake_thread.access_limit = USER_ACCESS_LIMIT;
    fake_user_fault = fake_user_base + fake_user_size;
    fake_calls = 0;
    for (unsigned i = 0; i < fake_user_size; i++) fake_user[i] = static_cast<unsigned char>(i * 7);
    ::memset(buf, 0xee, sizeof(buf));
  }
  static void *uptr(unsigned long a) { return reinterpret_cast<void *>(a); }
  unsigned char buf[64];
};

TEST_F(UaccessLayer, RefusedRangesDoNothingButZeroTheCopy) {
  EXPECT_EQ(copy_from_user(buf, uptr(0x7ffffff8), 8), 8u);
  for (int i = 0; i < 8; i++) EXPECT_EQ(buf[i], 0) << i;  // no stale kernel bytes
  EXPECT_EQ(buf[8], 0xee);
  EXPECT_EQ(copy_to_user(uptr(0x80000000), buf, 8), 8u);
  EXPECT_EQ(clear_user(uptr(0xc0000000), 8), 8u);
  u32 w = 5;
  EXPECT_EQ(get_user(w, static_cast<u32 *>(uptr(0x7ffffffe))), -EFAULT);
  EXPECT_EQ(w, 0u);
  EXPECT_EQ(put_user(w, static_cast<u32 *>(uptr(0x80000000))), -EFAULT);
  EXPECT_EQ(fake_calls, 0);
}

TEST_F(UaccessLayer, AcceptedRangesReachTheRoutines) {
  fake_user_fault = fake_user_base + 0x100;
  // A copy that faults 3 bytes in: the routine's count and zero-fill.
  EXPECT_EQ(copy_from_user(buf, uptr(fake_user_base + 0xfd), 10), 7u);
  EXPECT_EQ(buf[2], fake_user[0xff]);
  for (int i = 3; i < 10; i++) EXPECT_EQ(buf[i], 0) << i;
  EXPECT_EQ(copy_to_user(uptr(fake_user_base + 0xfc), buf, 10), 6u);
  EXPECT_EQ(clear_user(uptr(fake_user_base + 0xf0), 0x20), 0x10u);
  u16 h = 0;
  EXPECT_EQ(get_user(h, static_cast<u16 *>(uptr(fake_user_base + 2))), 0);
  EXPECT_EQ(h, fake_user[2] | fake_user[3] << 8);
  EXPECT_EQ(put_user(static_cast<u16>(0xbeef), static_cast<u16 *>(uptr(fake_user_base + 4))), 0);
  EXPECT_EQ(fake_user[4], 0xef);
  u64 d = 1;
  EXPECT_EQ(get_user(d, static_cast<u64 *>(uptr(fake_user_base + 0xfc))), -EFAULT);
  EXPECT_EQ(d, 0u);
  EXPECT_EQ(fake_calls, 6);
}

TEST_F(UaccessLayer, KernelThreadsNameAnything) {
  fake_thread.access_limit = KERNEL_ACCESS_LIMIT;
  EXPECT_EQ(copy_from_user(buf, uptr(0x90000000), 0), 0u);
  EXPECT_EQ(fake_calls, 1);
}

// The string routines check their own start and bound (they run to the
// limit, never past it), so the layer passes them straight through.
TEST_F(UaccessLayer, StringsPassThrough) {
  char d[8];
  EXPECT_EQ(strncpy_from_user(d, static_cast<char *>(uptr(0x80000000)), 8), 3);
  EXPECT_EQ(strnlen_user(static_cast<char *>(uptr(0x1000)), 8), 4);
  EXPECT_EQ(strlen_user(static_cast<char *>(uptr(0x1000))), 5);
  EXPECT_EQ(fake_calls, 3);
}

}  // namespace
