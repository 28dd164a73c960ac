// /proc/kmsg as process 1 reads it: the log taken record by record in the
// syslog form, "nothing unread" for a non-blocking reader, and a blocking
// reader that sleeps until a kernel thread logs a record.
#include "host/ktest.h"

#include <varnu/err.h>
#include <varnu/fcntl.h>
#include <varnu/fs.h>
#include <varnu/kthread.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/pid.h>
#include <varnu/printk.h>
#include <varnu/proc_fs.h>
#include <varnu/read_write.h>
#include <varnu/string.h>
#include <varnu/timer.h>

namespace {

using namespace varnu;

file *open_kmsg(int flags) {
  if (!init_pid_ns.proc_mnt && pid_ns_prepare_proc(&init_pid_ns)) return ERR_PTR<file>(-ENOENT);
  vfsmount *mnt = init_pid_ns.proc_mnt;
  return file_open_root(mnt->root, mnt, "kmsg", flags, 0);
}

char text[4096];

// Logs a record after process 1 has gone to sleep on the log.
int late_logger(void *) {
  msleep(20);
  printk(KERN_INFO "ktest: kmsg wake-up record\n");
  return 0;
}

KTEST(ProcKmsg, ReadsTheLogAndSleepsForMore) {
  file *f = open_kmsg(O_RDONLY | O_NONBLOCK);
  KTEST_EXPECT_FALSE(IS_ERR(f));
  if (IS_ERR(f)) return;
  // Everything logged so far, in the syslog form: "<level>" and the time.
  loff_t pos = 0;
  ssize_t n = kernel_read(f, text, sizeof(text) - 1, &pos);
  KTEST_EXPECT_GT(n, 0);
  text[n > 0 ? n : 0] = 0;
  KTEST_EXPECT_EQ(text[0], '<');
  KTEST_EXPECT_EQ(text[2], '>');
  KTEST_EXPECT_EQ(text[3], '[');
  while (n > 0) n = kernel_read(f, text, sizeof(text) - 1, &pos);
  // All taken: a non-blocking reader is told to come back.
  KTEST_EXPECT_EQ(n, -EAGAIN);
  KTEST_EXPECT_EQ(filp_close(f, nullptr), 0);

  // A blocking reader sleeps until the logger's record arrives.
  f = open_kmsg(O_RDONLY);
  KTEST_EXPECT_FALSE(IS_ERR(f));
  if (IS_ERR(f)) return;
  task_struct *logger = kthread_run(late_logger, nullptr, "kmsg-logger");
  KTEST_EXPECT_FALSE(IS_ERR(logger));
  bool seen = false;
  for (int reads = 0; !seen && reads < 50 && !IS_ERR(logger); reads++) {
    n = kernel_read(f, text, sizeof(text) - 1, &pos);
    KTEST_EXPECT_GT(n, 0);
    if (n <= 0) break;
    text[n] = 0;
    seen = strstr(text, "ktest: kmsg wake-up record\n") != nullptr;
  }
  KTEST_EXPECT_TRUE(seen);
  KTEST_EXPECT_EQ(filp_close(f, nullptr), 0);
}

}  // namespace
