// Log readers: the syslog system call with its shared reader position,
// clearing and console-level control, and /dev/kmsg with one position per
// open file, structured records and injected writes.
#include <varnu/capability.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/kernel.h>
#include <varnu/mutex.h>
#include <varnu/printk.h>
#include <varnu/ratelimit.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/syslog.h>
#include <varnu/wait.h>
#include <varnu/uaccess.h>

#include "../service_placeholders.h"
#include "internal.h"

namespace varnu {

// --- Waiting for records ---------------------------------------------------------

DECLARE_WAIT_QUEUE_HEAD(log_wait);

// True while any task sleeps on log_wait, for example a syslog READ or a blocking /dev/kmsg read
// in this file waiting for new records.
bool log_wait_active() { return waitqueue_active(&log_wait); }

// Wakes every interruptible sleeper on log_wait; each one re-tests its own condition
// (syslog_has_records or reader_has_records) and sleeps again if nothing new has arrived.
void log_wait_wake() { wake_up_interruptible(&log_wait); }

// --- Permissions -----------------------------------------------------------------

namespace {

// With dmesg_restrict set, every action needs a capability; without it, every action except
// READ_ALL and SIZE_BUFFER does, including unknown types.
bool syslog_action_restricted(int type) {
  if (dmesg_restrict) return true;
  // Reading the whole log and its size is open to all unless restricted.
  return type != SYSLOG_ACTION_READ_ALL && type != SYSLOG_ACTION_SIZE_BUFFER;
}

}  // namespace

// Returns 0 or -EPERM. Reads through /proc are passed without a check, then CAP_SYSLOG is tried,
// then CAP_SYS_ADMIN, which is still accepted but warned about. Example: CLEAR from a caller
// without either capability gives -EPERM, even when dmesg_restrict is off.
int check_syslog_permissions(int type, int source) {
  // /proc/kmsg was checked when it was opened.
  if (source == SYSLOG_FROM_PROC && type != SYSLOG_ACTION_OPEN) return 0;
  if (syslog_action_restricted(type)) {
    if (capable(CAP_SYSLOG)) return 0;
    if (capable(CAP_SYS_ADMIN)) {
      // Function-static, so the deprecation warning is printed once for all callers rather than
      // once per call.
      static bool warned;
      if (!warned) {
        warned = true;
        pr_warn("%s (%d): Attempt to access syslog with CAP_SYS_ADMIN but no CAP_SYSLOG (deprecated).\n",
                placeholder_current_comm(), placeholder_current_pid());
      }
      return 0;
    }
    return -EPERM;
  }
  return 0;
}

// --- syslog ---------------------------------------------------------------------------

namespace {

// The console level saved by "console off", or LOGLEVEL_DEFAULT.
int saved_console_loglevel = LOGLEVEL_DEFAULT;

// Room for one rendered record: the text plus its "<prio>" and time-stamp prefix.
constexpr size_t SYSLOG_LINE_MAX = LOG_LINE_MAX + PREFIX_MAX;

// When records past syslog_seq have been overwritten, the reader jumps to the oldest surviving
// record. Any partial progress is dropped because the partly returned record no longer exists. The
// caller holds logbuf_lock.
void syslog_skip_lost() {
  if (syslog_seq < log_first_seq) {
    syslog_seq = log_first_seq;
    syslog_idx = log_first_idx;
    syslog_partial = 0;
  }
}

// Consuming read: whole records, or one record in parts when the buffer
// is smaller than it.
int syslog_print(char __user *buf, int size) {
  char *text = static_cast<char *>(kmalloc(SYSLOG_LINE_MAX, GFP_KERNEL));
  if (!text) return -ENOMEM;
  int len = 0;
  while (size > 0) {
    unsigned long flags;
    spin_lock_irqsave(&logbuf_lock, flags);
    syslog_skip_lost();
    if (syslog_seq == log_next_seq) {
      spin_unlock_irqrestore(&logbuf_lock, flags);
      break;
    }
    // Bytes of this record already returned by an earlier partial read; the copy starts at text +
    // skip.
    size_t skip = syslog_partial;
    const log_record *msg = log_from_idx(syslog_idx);
    size_t n = msg_print_text(msg, true, text, SYSLOG_LINE_MAX);
    if (syslog_partial >= n) {
      // The record renders shorter than what was already returned (the
      // time prefix was switched off meanwhile): it is done.
      syslog_idx = log_next(syslog_idx);
      syslog_seq++;
      syslog_partial = 0;
      spin_unlock_irqrestore(&logbuf_lock, flags);
      continue;
    }
    // There are three cases. If the rest of the record fits, it is finished and the position
    // advances. If nothing has been copied yet, a size-byte slice is copied and remembered in
    // syslog_partial. Otherwise the loop stops and the record waits for the next call. Example: a
    // 100-byte record with size 40 copies 40 bytes and sets syslog_partial to 40; the next call
    // copies the other 60 bytes from text + 40 and advances.
    if (n - syslog_partial <= static_cast<size_t>(size)) {
      syslog_idx = log_next(syslog_idx);
      syslog_seq++;
      n -= syslog_partial;
      syslog_partial = 0;
    } else if (!len) {
      n = size;
      syslog_partial += static_cast<u32>(n);
    } else {
      n = 0;
    }
    // The lock is released before copy_to_user, which may fault and sleep.
    spin_unlock_irqrestore(&logbuf_lock, flags);
    if (!n) break;
    if (copy_to_user(buf, text + skip, n)) {
      // The position has already moved past the data. A fault after some bytes were copied returns
      // that count; only a fault on the first copy returns -EFAULT.
      if (!len) len = -EFAULT;
      break;
    }
    len += static_cast<int>(n);
    size -= static_cast<int>(n);
    buf += n;
  }
  kfree(text);
  return len;
}

// A non-consuming read that starts at clear_seq and leaves syslog_seq untouched; it sizes the
// records first, then copies them.
int syslog_print_all(char __user *buf, int size, bool clear) {
  char *text = static_cast<char *>(kmalloc(SYSLOG_LINE_MAX, GFP_KERNEL));
  if (!text) return -ENOMEM;
  int len = 0;
  unsigned long flags;
  spin_lock_irqsave(&logbuf_lock, flags);
  if (buf) {
    size_t total = 0;
    u64 seq = clear_seq;
    u32 idx = clear_idx;
    // The first pass sums the rendered sizes by calling msg_print_text with no buffer, which
    // measures without writing.
    while (seq < log_next_seq) {
      total += msg_print_text(log_from_idx(idx), true, nullptr, 0);
      idx = log_next(idx);
      seq++;
    }
    // Only the newest records that fit.
    seq = clear_seq;
    idx = clear_idx;
    // Drops the oldest records until the rest fit. Example: records of 50, 60 and 70 bytes with
    // size 140 give a total of 180; dropping the 50-byte record leaves 130, so the 60- and 70-byte
    // records are copied.
    while (total > static_cast<size_t>(size) && seq < log_next_seq) {
      total -= msg_print_text(log_from_idx(idx), true, nullptr, 0);
      idx = log_next(idx);
      seq++;
    }
    // Snapshot of the end, so records logged while the lock is dropped for a copy are not read in
    // this call.
    u64 next_seq = log_next_seq;
    while (len >= 0 && seq < next_seq) {
      size_t textlen = msg_print_text(log_from_idx(idx), true, text, SYSLOG_LINE_MAX);
      idx = log_next(idx);
      seq++;
      spin_unlock_irqrestore(&logbuf_lock, flags);
      if (copy_to_user(buf + len, text, textlen))
        len = -EFAULT;
      else
        len += static_cast<int>(textlen);
      spin_lock_irqsave(&logbuf_lock, flags);
      // The lock was released during the copy, so the writer may have overwritten the next record.
      if (seq < log_first_seq) {
        // Overwritten meanwhile: go on from the oldest record.
        seq = log_first_seq;
        idx = log_first_idx;
      }
    }
  }
  // This runs after the copy, so READ_CLEAR returns the records and then hides them from later
  // READ_ALL calls and from SEEK_DATA.
  if (clear) {
    clear_seq = log_next_seq;
    clear_idx = log_next_idx;
  }
  spin_unlock_irqrestore(&logbuf_lock, flags);
  kfree(text);
  return len;
}

// Lockless test used as a wait condition; READ_ONCE keeps each value to a single load.
bool syslog_has_records() { return READ_ONCE(syslog_seq) != READ_ONCE(log_next_seq); }

}  // namespace

// The permission check runs first for every type, so an unknown type from an unprivileged caller
// gets -EPERM before the switch can return -EINVAL.
int do_syslog(int type, char __user *buf, int len, int source) {
  int error = check_syslog_permissions(type, source);
  if (error) return error;

  switch (type) {
    case SYSLOG_ACTION_CLOSE:
    case SYSLOG_ACTION_OPEN:
      return 0;
    case SYSLOG_ACTION_READ:
      if (!buf || len < 0) return -EINVAL;
      if (!len) return 0;
      if (!access_ok(buf, len)) return -EFAULT;
      // A non-zero result means a signal ended the wait.
      error = static_cast<int>(wait_event_interruptible(log_wait, syslog_has_records()));
      if (error) return error;
      return syslog_print(buf, len);
    case SYSLOG_ACTION_READ_CLEAR:
    case SYSLOG_ACTION_READ_ALL:
      if (!buf || len < 0) return -EINVAL;
      if (!len) return 0;
      if (!access_ok(buf, len)) return -EFAULT;
      return syslog_print_all(buf, len, type == SYSLOG_ACTION_READ_CLEAR);
    case SYSLOG_ACTION_CLEAR: {
      unsigned long flags;
      spin_lock_irqsave(&logbuf_lock, flags);
      clear_seq = log_next_seq;
      clear_idx = log_next_idx;
      spin_unlock_irqrestore(&logbuf_lock, flags);
      return 0;
    }
    case SYSLOG_ACTION_CONSOLE_OFF:
      // Only the first CONSOLE_OFF saves the level. Example: with level 7, OFF saves 7 and sets
      // the minimum; a second OFF keeps the saved 7; ON restores 7.
      if (saved_console_loglevel == LOGLEVEL_DEFAULT) saved_console_loglevel = console_loglevel;
      console_loglevel = minimum_console_loglevel;
      return 0;
    case SYSLOG_ACTION_CONSOLE_ON:
      if (saved_console_loglevel != LOGLEVEL_DEFAULT) {
        console_loglevel = saved_console_loglevel;
        saved_console_loglevel = LOGLEVEL_DEFAULT;
      }
      return 0;
    case SYSLOG_ACTION_CONSOLE_LEVEL:
      // The level is passed in len. Valid values are 1 to 8, raised to at least
      // minimum_console_loglevel. The saved level is forgotten, so a later CONSOLE_ON changes
      // nothing.
      if (len < 1 || len > 8) return -EINVAL;
      if (len < minimum_console_loglevel) len = minimum_console_loglevel;
      console_loglevel = len;
      saved_console_loglevel = LOGLEVEL_DEFAULT;
      return 0;
    case SYSLOG_ACTION_SIZE_UNREAD: {
      unsigned long flags;
      spin_lock_irqsave(&logbuf_lock, flags);
      syslog_skip_lost();
      // /proc callers get a count of unread records; other callers get unread rendered bytes,
      // minus the part of a record already returned.
      if (source == SYSLOG_FROM_PROC) {
        error = static_cast<int>(log_next_seq - syslog_seq);
      } else {
        u64 seq = syslog_seq;
        u32 idx = syslog_idx;
        error = 0;
        while (seq < log_next_seq) {
          error += static_cast<int>(msg_print_text(log_from_idx(idx), true, nullptr, 0));
          idx = log_next(idx);
          seq++;
        }
        error -= static_cast<int>(syslog_partial);
      }
      spin_unlock_irqrestore(&logbuf_lock, flags);
      return error;
    }
    case SYSLOG_ACTION_SIZE_BUFFER:
      // Reports the buffer's capacity, not how much of it is in use.
      return static_cast<int>(log_buf_len);
    default:
      return -EINVAL;
  }
}

// Uses SYSLOG_FROM_READER, so the /proc exemption in check_syslog_permissions never applies here.
extern "C" long sys_syslog(int type, char __user *buf, int len) { return do_syslog(type, buf, len, SYSLOG_FROM_READER); }

// --- /dev/kmsg -------------------------------------------------------------------------

unsigned int devkmsg_log;
// Text form of devkmsg_log for the sysctl; "ratelimit" matches the value 0.
char devkmsg_log_str[DEVKMSG_STR_MAX_SIZE] = "ratelimit";

// Per-open state: a read position independent of syslog_seq, a write rate limit, and space for one
// extended record.
struct devkmsg_reader {
  u64 seq;
  u32 idx;
  ratelimit_state rs;
  mutex lock;  // one reader call at a time
  char buf[CONSOLE_EXT_LOG_MAX];
};

namespace {

constexpr unsigned POLLIN = 0x0001, POLLPRI = 0x0002, POLLERR = 0x0008, POLLNVAL = 0x0020,
                   POLLRDNORM = 0x0040;
constexpr int SEEK_SET = 0, SEEK_END = 2, SEEK_DATA = 3;

bool reader_has_records(const devkmsg_reader *user) { return READ_ONCE(user->seq) != READ_ONCE(log_next_seq); }

}  // namespace

// OFF refuses every open. Write-only opens skip the read permission check. A new reader starts at
// the oldest record.
int devkmsg_open(devkmsg_reader **out, bool write_only) {
  *out = nullptr;
  if (devkmsg_log & DEVKMSG_LOG_MASK_OFF) return -EPERM;
  // Writers need no permission to read.
  if (!write_only) {
    int err = check_syslog_permissions(SYSLOG_ACTION_READ_ALL, SYSLOG_FROM_READER);
    if (err) return err;
  }
  devkmsg_reader *user = static_cast<devkmsg_reader *>(kmalloc(sizeof(devkmsg_reader), GFP_KERNEL));
  if (!user) return -ENOMEM;
  // Writes are limited to a burst of 10 per interval of 5000. With RATELIMIT_MSG_ON_RELEASE, the
  // count of suppressed writes is reported at release time.
  ratelimit_state_init(&user->rs, 5000, 10);
  ratelimit_set_flags(&user->rs, RATELIMIT_MSG_ON_RELEASE);
  mutex_init(&user->lock);
  unsigned long flags;
  spin_lock_irqsave(&logbuf_lock, flags);
  user->idx = log_first_idx;
  user->seq = log_first_seq;
  spin_unlock_irqrestore(&logbuf_lock, flags);
  *out = user;
  return 0;
}

// Returns one record per call. If the record is larger than count the call returns -EINVAL, but
// the record is still counted as read.
ssize_t devkmsg_read(devkmsg_reader *user, char __user *buf, size_t count, bool nonblock) {
  if (!user) return -EBADF;
  int ret = mutex_lock_interruptible(&user->lock);
  if (ret) return ret;

  unsigned long flags;
  spin_lock_irqsave(&logbuf_lock, flags);
  // The condition is re-tested under the lock after each wake-up, because the wait condition was
  // checked without it.
  while (user->seq == log_next_seq) {
    if (nonblock) {
      spin_unlock_irqrestore(&logbuf_lock, flags);
      mutex_unlock(&user->lock);
      return -EAGAIN;
    }
    spin_unlock_irqrestore(&logbuf_lock, flags);
    ret = static_cast<int>(wait_event_interruptible(log_wait, reader_has_records(user)));
    if (ret) {
      mutex_unlock(&user->lock);
      return ret;
    }
    spin_lock_irqsave(&logbuf_lock, flags);
  }

  // After -EPIPE, the next read returns the oldest surviving record.
  if (user->seq < log_first_seq) {
    // Our next record was overwritten: report the loss once.
    user->idx = log_first_idx;
    user->seq = log_first_seq;
    spin_unlock_irqrestore(&logbuf_lock, flags);
    mutex_unlock(&user->lock);
    return -EPIPE;
  }

  const log_record *msg = log_from_idx(user->idx);
  size_t len = msg_print_ext_header(user->buf, sizeof(user->buf), msg, user->seq);
  // The body gets only the space the header left; both helpers stop at the end of user->buf.
  len += msg_print_ext_body(user->buf + len, sizeof(user->buf) - len, log_dict(msg), msg->dict_len,
                            log_text(msg), msg->text_len);
  user->idx = log_next(user->idx);
  user->seq++;
  spin_unlock_irqrestore(&logbuf_lock, flags);

  ssize_t r;
  if (len > count)
    r = -EINVAL;
  else if (copy_to_user(buf, user->buf, len))
    r = -EFAULT;
  else
    r = static_cast<ssize_t>(len);
  mutex_unlock(&user->lock);
  return r;
}

// Returns len even when the write is dropped because writes are off or over the rate limit.
ssize_t devkmsg_write(devkmsg_reader *user, const char __user *ubuf, size_t len) {
  if (!user || len > LOG_LINE_MAX) return -EINVAL;
  ssize_t ret = static_cast<ssize_t>(len);

  // Ignored, but reported as written, when writes are off or limited.
  if (devkmsg_log & DEVKMSG_LOG_MASK_OFF) return ret;
  if (!(devkmsg_log & DEVKMSG_LOG_MASK_ON)) {
    // ___ratelimit returns 0 once the burst for the interval is used up.
    if (!___ratelimit(&user->rs, placeholder_current_comm())) return ret;
  }

  char *buf = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
  if (!buf) return -ENOMEM;
  if (copy_from_user(buf, ubuf, len)) {
    kfree(buf);
    return -EFAULT;
  }
  // The terminator is needed by the prefix parse and by the "%s" format below.
  buf[len] = '\0';

  // "<N>" sets the level (N & 7) and, when non-zero, the facility (N >> 3);
  // the kernel facility 0 cannot be injected.
  int level = default_message_loglevel;
  // Facility 1 is the default. Example: "<14>" gives level 6 and facility 1; "<3>" gives level 3
  // and keeps facility 1; "<191>" gives level 7 and facility 23. Text without a closing '>' is
  // logged unchanged.
  int facility = 1;
  const char *line = buf;
  if (line[0] == '<') {
    const char *endp;
    unsigned long u = static_cast<unsigned long>(logtext::parse_ull(line + 1, &endp, 10));
    if (endp[0] == '>') {
      level = static_cast<int>(u & 7);
      if ((u >> 3) & 0xff) facility = static_cast<int>((u >> 3) & 0xff);
      line = endp + 1;
    }
  }
  // The user text goes through "%s", so it is never used as a format string.
  printk_emit(facility, level, nullptr, 0, "%s", line);
  kfree(buf);
  return ret;
}

// Only offset 0 is accepted; whence picks the oldest record, the first record after the last
// clear, or the end. Any other whence, such as SEEK_CUR, returns -EINVAL.
loff_t devkmsg_llseek(devkmsg_reader *user, loff_t offset, int whence) {
  if (!user) return -EBADF;
  if (offset) return -ESPIPE;
  loff_t ret = 0;
  unsigned long flags;
  spin_lock_irqsave(&logbuf_lock, flags);
  switch (whence) {
    case SEEK_SET:
      user->idx = log_first_idx;
      user->seq = log_first_seq;
      break;
    case SEEK_DATA:
      // The first record after the last clear.
      user->idx = clear_idx;
      user->seq = clear_seq;
      break;
    case SEEK_END:
      user->idx = log_next_idx;
      user->seq = log_next_seq;
      break;
    default:
      ret = -EINVAL;
  }
  spin_unlock_irqrestore(&logbuf_lock, flags);
  return ret;
}

unsigned int devkmsg_poll(devkmsg_reader *user) {
  if (!user) return POLLERR | POLLNVAL;
  unsigned int ret = 0;
  unsigned long flags;
  spin_lock_irqsave(&logbuf_lock, flags);
  // POLLERR and POLLPRI mark that records were lost, so the next read returns -EPIPE.
  if (user->seq < log_next_seq) {
    if (user->seq < log_first_seq)
      ret = POLLIN | POLLRDNORM | POLLERR | POLLPRI;
    else
      ret = POLLIN | POLLRDNORM;
  }
  spin_unlock_irqrestore(&logbuf_lock, flags);
  return ret;
}

void devkmsg_release(devkmsg_reader *user) {
  if (!user) return;
  // Prints the count of suppressed writes, because RATELIMIT_MSG_ON_RELEASE was set at open.
  ratelimit_state_exit(&user->rs);
  kfree(user);
}

// Returns the length of the matched keyword, or -EINVAL when none matches.
int __control_devkmsg(const char *str) {
  if (!str) return -EINVAL;
  if (!logtext::ncmp(str, "on", 2)) {
    devkmsg_log = DEVKMSG_LOG_MASK_ON;
    return 2;
  }
  if (!logtext::ncmp(str, "off", 3)) {
    devkmsg_log = DEVKMSG_LOG_MASK_OFF;
    return 3;
  }
  if (!logtext::ncmp(str, "ratelimit", 9)) {
    devkmsg_log = 0;
    return 9;
  }
  return -EINVAL;
}

// Handles the boot parameter. It mirrors "on" or "off" into devkmsg_log_str; "ratelimit" keeps the
// initial text. It then sets the lock bit.
int control_devkmsg(char *str) {
  if (__control_devkmsg(str) < 0) return 1;
  // Keep the sysctl's text in step with the mode.
  if (devkmsg_log == DEVKMSG_LOG_MASK_ON)
    logtext::copy(devkmsg_log_str, "on", sizeof(devkmsg_log_str));
  else if (devkmsg_log == DEVKMSG_LOG_MASK_OFF)
    logtext::copy(devkmsg_log_str, "off", sizeof(devkmsg_log_str));
  // The sysctl cannot change it any more.
  devkmsg_log |= DEVKMSG_LOG_MASK_LOCK;
  return 0;
}
// Ties control_devkmsg to the "printk.devkmsg=" boot argument.
__setup("printk.devkmsg=", control_devkmsg);

}  // namespace varnu
