// Readers of the kernel log: the syslog system call (and /proc/kmsg, its
// front end) and the character device /dev/kmsg.
#pragma once

#include <varnu/compiler.h>
#include <varnu/types.h>
#include <varnu/uaccess.h>

namespace varnu {

enum : int {
  SYSLOG_ACTION_CLOSE = 0,
  SYSLOG_ACTION_OPEN = 1,
  SYSLOG_ACTION_READ = 2,
  SYSLOG_ACTION_READ_ALL = 3,
  SYSLOG_ACTION_READ_CLEAR = 4,
  SYSLOG_ACTION_CLEAR = 5,
  SYSLOG_ACTION_CONSOLE_OFF = 6,
  SYSLOG_ACTION_CONSOLE_ON = 7,
  SYSLOG_ACTION_CONSOLE_LEVEL = 8,
  SYSLOG_ACTION_SIZE_UNREAD = 9,
  SYSLOG_ACTION_SIZE_BUFFER = 10,
};
// Who asks: the system call, or /proc/kmsg (whose open was checked).
enum : int { SYSLOG_FROM_READER = 0, SYSLOG_FROM_PROC = 1 };

int do_syslog(int type, char __user *buf, int len, int source);
// Readers of the log wait here for new records (/proc/kmsg, /dev/kmsg).
struct waitqueue_head;
extern waitqueue_head log_wait;
int check_syslog_permissions(int type, int source);
extern "C" long sys_syslog(int type, char __user *buf, int len);

// /dev/kmsg.  One reader state per open file: its own position in the
// log, a rate limit for its writes and a read buffer.  The file operations
// of the memory-device driver pass the state kept in the open file.
struct devkmsg_reader;
struct ctl_table;
// O_WRONLY opens skip the read permission check.  0 or -EPERM, -ENOMEM.
int devkmsg_open(devkmsg_reader **out, bool write_only);
// One record per call in the /dev/kmsg form.  -EAGAIN (non-blocking, no
// record), -EPIPE once after records were lost, -EINVAL when the record
// does not fit (it is skipped), -EFAULT, -EBADF without a state.
ssize_t devkmsg_read(devkmsg_reader *user, char __user *buf, size_t count, bool nonblock);
// Logs one record ("<N>" prefix: level N & 7, facility N >> 3, default
// user facility); the whole length, or -EINVAL (over 992 bytes), -EFAULT,
// -ENOMEM.
ssize_t devkmsg_write(devkmsg_reader *user, const char __user *buf, size_t len);
// whence 0 (oldest), 3 (first after the last clear), 2 (end); the offset
// must be 0 (-ESPIPE).
loff_t devkmsg_llseek(devkmsg_reader *user, loff_t offset, int whence);
// POLLIN|POLLRDNORM (65) when a record waits, plus POLLERR|POLLPRI (75)
// when records were lost; POLLERR|POLLNVAL (40) without a state.
unsigned int devkmsg_poll(devkmsg_reader *user);
void devkmsg_release(devkmsg_reader *user);

// printk_devkmsg: the mode of /dev/kmsg writes and opens.
enum : unsigned int {
  DEVKMSG_LOG_MASK_ON = 1 << 0,   // never limit
  DEVKMSG_LOG_MASK_OFF = 1 << 1,  // opens fail, writes are ignored
  DEVKMSG_LOG_MASK_LOCK = 1 << 2, // set by the boot option: fixed
};
constexpr size_t DEVKMSG_STR_MAX_SIZE = 10;
extern unsigned int devkmsg_log;
extern char devkmsg_log_str[DEVKMSG_STR_MAX_SIZE];
// The length of the mode word str begins with ("on", "off", "ratelimit"),
// setting the mode; or -EINVAL.
int __control_devkmsg(const char *str);
// Boot option "printk.devkmsg=" (the value as given): 0 when it was
// applied (not consumed), 1 for an unknown value.
int control_devkmsg(char *str);
// Sysctl printk_devkmsg: reads show the mode word; a write must be a mode
// word and one terminating character (else -EINVAL, nothing changed).
int devkmsg_sysctl_set_loglvl(ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos);

}  // namespace varnu
