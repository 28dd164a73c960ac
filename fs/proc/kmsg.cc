// /proc/kmsg: the kernel log taken as it comes, through the syslog actions
// with the shared read position.
#include <varnu/errno.h>
#include <varnu/fcntl.h>
#include <varnu/file.h>
#include <varnu/init.h>
#include <varnu/poll.h>
#include <varnu/proc_fs.h>
#include <varnu/read_write.h>
#include <varnu/syslog.h>

namespace varnu {

namespace {

// Each open of /proc/kmsg goes through the syslog open action, and its result is the open's
// result, so a refusal there fails the open.
int kmsg_open(inode *, file *) { return do_syslog(SYSLOG_ACTION_OPEN, nullptr, 0, SYSLOG_FROM_PROC); }

// The close action's result is dropped, so release always reports success.
int kmsg_release(inode *, file *) {
  (void)do_syslog(SYSLOG_ACTION_CLOSE, nullptr, 0, SYSLOG_FROM_PROC);
  return 0;
}

ssize_t kmsg_read(file *f, char __user *buf, size_t count, loff_t *) {
  // A non-blocking reader with nothing unread gets -EAGAIN here rather than entering the read
  // action.
  if ((f->f_flags & O_NONBLOCK) && !do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC))
    return -EAGAIN;
  return do_syslog(SYSLOG_ACTION_READ, buf, static_cast<int>(count), SYSLOG_FROM_PROC);
}

unsigned int kmsg_poll(file *f, poll_table *wait) {
  // The poller is queued on log_wait before the unread size is checked, so text that arrives after
  // the check still wakes it.
  poll_wait(f, &log_wait, wait);
  if (do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC)) return 0x41;
  return 0;
}

}  // namespace

const file_operations proc_kmsg_operations = {
    .llseek = generic_file_llseek,
    .read = kmsg_read,
    .poll = kmsg_poll,
    .open = kmsg_open,
    .release = kmsg_release,
};

int proc_kmsg_init() {
  // Mode 0400 keeps the file to its owner; a failed create is not reported, and the initcall
  // always returns 0.
  proc_create("kmsg", 0400, nullptr, &proc_kmsg_operations);
  return 0;
}
fs_initcall(proc_kmsg_init);

}  // namespace varnu
