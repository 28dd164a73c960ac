// target-only
// Kernel accesses that may meet an unmapped address: the access limit is
// opened to the whole address space and page faults are disabled, so a
// fault is fixed up through the exception table and reported as -EFAULT
// instead of being handled.  Never sleeps; any context.  (The host port
// cannot fault on a kernel pointer and has its own probe_kernel_read.)
#include <mips/thread_info.h>
#include <mips/uaccess.h>
#include <varnu/errno.h>
#include <varnu/mm_fault.h>
#include <varnu/uaccess.h>

namespace varnu {

namespace {

// Runs fn with the whole address space open and page faults disabled.
template <typename Fn>
auto unsafe_access(Fn fn) {
  auto *ti = current_thread_info();
  const unsigned long old_limit = ti->access_limit;
  ti->access_limit = KERNEL_ACCESS_LIMIT;
  pagefault_disable();
  auto ret = fn();
  pagefault_enable();
  ti->access_limit = old_limit;
  return ret;
}

}  // namespace

long probe_kernel_read(void *dst, const void *src, size_t size) {
  const unsigned long left =
      unsafe_access([&] { return __copy_from_user_inatomic(dst, static_cast<const void __user *>(src), size); });
  return left ? -EFAULT : 0;
}

long probe_kernel_write(void *dst, const void *src, size_t size) {
  const unsigned long left =
      unsafe_access([&] { return __copy_to_user(static_cast<void __user *>(dst), src, size); });
  return left ? -EFAULT : 0;
}

// Copies byte by byte up to and including a NUL, count bytes or a fault;
// the last byte written becomes NUL.  The bytes read including the NUL, or
// -EFAULT after a fault.
long strncpy_from_unsafe(char *dst, const void *unsafe_addr, long count) {
  if (count <= 0) return 0;
  const char *src = static_cast<const char *>(unsafe_addr);
  long ret = unsafe_access([&] {
    char *d = dst;
    long r;
    do {
      r = __get_user(*d, reinterpret_cast<const char __user *>(src++)) ? -EFAULT : 0;
      d++;
    } while (d[-1] && r == 0 && d - dst < count);
    d[-1] = '\0';
    return r ? r : d - dst;
  });
  return ret;
}

}  // namespace varnu
