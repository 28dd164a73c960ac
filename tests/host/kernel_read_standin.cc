// PLACEHOLDER (kernel memory access): probe_kernel_read on the host port
// reads only page-arena memory (kernel objects live there); anything else
// faults.
#include <cstring>

#include <gtest/gtest.h>

#include "host/test.h"

#include "host/arena.h"

#include <varnu/errno.h>
#include <varnu/kthread_task_placeholder.h>

namespace varnu {

long probe_kernel_read(void *dst, const void *src, size_t size) {
  if (!host::in_arena(src, size)) return -EFAULT;
  memcpy(dst, src, size);
  return 0;
}

}  // namespace varnu
