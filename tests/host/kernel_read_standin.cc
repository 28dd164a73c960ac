// Host port: probe_kernel_read.  The host cannot take a fault on a kernel
// pointer, so only page-arena memory (where kernel objects live) can be
// read; anything else is reported as a fault.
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
