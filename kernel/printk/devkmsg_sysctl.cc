// The printk_devkmsg sysctl row, apart from the readers so that using the
// log does not pull in the sysctl value handlers.
#include <varnu/errno.h>
#include <varnu/string.h>
#include <varnu/sysctl.h>
#include <varnu/syslog.h>

namespace varnu {

int devkmsg_sysctl_set_loglvl(ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  unsigned int old = 0;
  char old_str[DEVKMSG_STR_MAX_SIZE];
  if (write) {
    if (devkmsg_log & DEVKMSG_LOG_MASK_LOCK) return -EINVAL;
    old = devkmsg_log;
    memcpy(old_str, devkmsg_log_str, DEVKMSG_STR_MAX_SIZE);
  }

  int err = proc_dostring(table, write, buffer, lenp, ppos);
  if (err) return err;

  if (write) {
    // The word and one terminating character, nothing else.
    int r = __control_devkmsg(devkmsg_log_str);
    if (r < 0 || static_cast<size_t>(r) + 1 != *lenp) {
      devkmsg_log = old;
      memcpy(devkmsg_log_str, old_str, DEVKMSG_STR_MAX_SIZE);
      return -EINVAL;
    }
  }
  return 0;
}

}  // namespace varnu
