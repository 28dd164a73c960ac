// target-only
// PLACEHOLDER for the user-copy routine until the processor-primitives
// issue provides the checked copy with its exception-table fix-ups.  Until
// then no user memory is read: every copy reports a fault, so the callers
// fail safely with -EFAULT instead of touching an unchecked address.
#include <varnu/string.h>
#include <varnu/uaccess.h>

namespace varnu {

unsigned long copy_from_user(void *to, const void __user *, unsigned long n) {
  memset(to, 0, n);
  return n;
}

}  // namespace varnu
