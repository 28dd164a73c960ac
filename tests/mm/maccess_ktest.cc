// Fault-safe kernel access on the processor: an unmapped kernel address
// gives -EFAULT through the exception table instead of an oops, and the
// string copy stops and terminates within its count.
#include "host/ktest.h"

#include <varnu/errno.h>
#include <varnu/mm_fault.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>

namespace {

using namespace varnu;

// The last page of the kernel's mapping window: nothing maps it.
const void *const kUnmapped = reinterpret_cast<const void *>(0xff1ec000UL);

KTEST(MmuAccess, ProbeKernelReadAndWrite) {
  static const char src[8] = "probed";
  char dst[8] = {};
  KTEST_EXPECT_EQ(probe_kernel_read(dst, src, sizeof dst), 0);
  KTEST_EXPECT_EQ(memcmp(dst, src, sizeof dst), 0);
  KTEST_EXPECT_EQ(probe_kernel_read(dst, kUnmapped, 4), -EFAULT);
  KTEST_EXPECT_EQ(probe_kernel_write(const_cast<void *>(kUnmapped), src, 4), -EFAULT);
  char out[8] = {};
  KTEST_EXPECT_EQ(probe_kernel_write(out, src, sizeof out), 0);
  KTEST_EXPECT_EQ(memcmp(out, src, sizeof out), 0);
  KTEST_EXPECT_EQ(pagefault_disabled(), false);
}

KTEST(MmuAccess, StrncpyFromUnsafe) {
  char buf[8];
  for (char &ch : buf) ch = 'x';
  KTEST_EXPECT_EQ(strncpy_from_unsafe(buf, "abcdef", 4), 4);
  KTEST_EXPECT_EQ(memcmp(buf, "abc\0xxxx", 8), 0);
  KTEST_EXPECT_EQ(strncpy_from_unsafe(buf, "ab", 8), 3);
  KTEST_EXPECT_EQ(memcmp(buf, "ab\0", 3), 0);
  KTEST_EXPECT_EQ(strncpy_from_unsafe(buf, "ab", 0), 0);
  KTEST_EXPECT_EQ(strncpy_from_unsafe(buf, kUnmapped, 8), -EFAULT);
  KTEST_EXPECT_EQ(buf[0], '\0');
}

}  // namespace
