// TEST IMAGE ONLY: /proc/testdev_icount, the test device's instruction
// counter for user programs.  Reading the file gives "%u\n": the
// instructions the reading hardware thread has retired (low 32 bits), read
// when the read call reaches the file.  A program counts its own guest
// instructions between two reads; the cost of the reads themselves is the
// same each time, so it drops out of a difference between two measured
// loops (make bench, usr/fpu/fpbench.c).  Made only when the test device
// answers; the product image never contains it.
#include "ktest/test_files.h"

#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/printk.h>
#include <varnu/proc_fs.h>
#include <varnu/sprintf.h>
#include <varnu/uaccess.h>

namespace varnu {

namespace {

ssize_t icount_read(file *, char __user *buf, size_t size, loff_t *pos) {
  const u32 count = ktest_dev::read(ktest_dev::ICOUNT);
  char text[16];
  const int len = snprintf(text, sizeof(text), "%u\n", count);
  if (*pos >= len) return 0;
  size_t n = static_cast<size_t>(len - *pos);
  if (n > size) n = size;
  if (copy_to_user(buf, text + *pos, n)) return -EFAULT;
  *pos += static_cast<loff_t>(n);
  return static_cast<ssize_t>(n);
}

const file_operations icount_fops = {.read = icount_read};

}  // namespace

void ktest_icount_file_init() {
  if (!ktest_dev_present()) return;
  if (!proc_create("testdev_icount", 0444, nullptr, &icount_fops))
    pr_err("ktest: /proc/testdev_icount not made\n");
}

}  // namespace varnu
