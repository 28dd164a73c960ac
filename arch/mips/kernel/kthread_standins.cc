// target-only
// PLACEHOLDER: target definitions of what kernel threads need of services
// not built yet (see <varnu/kthread_task_placeholder.h>).  Weak, so that
// the owner's definition replaces its stand-in.
//   - kernel memory access: probe_kernel_read through the user copy
//     routine, whose exception-table fix-ups catch the fault.
#include <asm/uaccess.h>
#include <varnu/compiler.h>
#include <varnu/errno.h>
#include <varnu/kthread_task_placeholder.h>
#include <varnu/uaccess.h>

namespace varnu {

__weak long probe_kernel_read(void *dst, const void *src, size_t size) {
  pagefault_disable();
  unsigned long left = __copy_from_user_inatomic(dst, static_cast<const void __user *>(src), size);
  pagefault_enable();
  return left ? -EFAULT : 0;
}

}  // namespace varnu
