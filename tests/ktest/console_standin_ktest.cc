// TEST IMAGE ONLY: a stand-in for the terminal subsystem's console.
//
// PLACEHOLDER for the console of the terminal layer (terminals and serial
// console issues): until it exists, /dev/console (5, 1) has no driver and
// process 1 starts without descriptors 0-2.  The test image registers this
// character device under the console's number instead, so that the user
// programs it runs write to the early serial port (prom_putchar), as the
// kernel's own early messages do.  Reads find nothing (end of file).  The
// product image never contains it; the terminal layer's console replaces
// it, and this file goes with it.
#include "ktest/test_files.h"

#include <mips/vazudav.h>
#include <varnu/cdev.h>
#include <varnu/file.h>
#include <varnu/fs.h>
#include <varnu/printk.h>
#include <varnu/read_write.h>
#include <varnu/uaccess.h>

namespace varnu {

namespace {

ssize_t standin_read(file *, char __user *, size_t, loff_t *) { return 0; }

ssize_t standin_write(file *, const char __user *buf, size_t count, loff_t *) {
  char chunk[64];
  size_t done = 0;
  while (done < count) {
    size_t n = count - done < sizeof(chunk) ? count - done : sizeof(chunk);
    if (copy_from_user(chunk, buf + done, n)) return done ? static_cast<ssize_t>(done) : -EFAULT;
    // The terminal's output processing would turn a newline into a
    // carriage return and a newline.
    for (size_t i = 0; i < n; i++) {
      if (chunk[i] == '\n') prom_putchar('\r');
      prom_putchar(chunk[i]);
    }
    done += n;
  }
  return static_cast<ssize_t>(count);
}

const file_operations standin_fops = {
    .owner = nullptr,
    .llseek = noop_llseek,
    .read = standin_read,
    .write = standin_write,
};

}  // namespace

void ktest_console_standin_init() {
  int err = __register_chrdev(5, 1, 1, "console", &standin_fops);
  if (err < 0) pr_err("ktest: console stand-in: cannot register (5, 1): %d\n", err);
}

}  // namespace varnu
