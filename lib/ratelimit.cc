// Rate limits.
#include <varnu/irqflags.h>
#include <varnu/jiffies.h>
#include <varnu/ratelimit.h>

namespace varnu {

const char *__ratelimit_current_comm() { return "swapper/0"; }

int ___ratelimit(ratelimit_state *rs, const char *func) {
  unsigned long flags;
  int ret;

  if (!rs->interval) return 1;

  // Contention means another processor (or an interrupted holder on this
  // one) is deciding right now: refuse rather than wait, and count nothing.
  local_irq_save(flags);
  if (!_raw_spin_trylock(&rs->lock)) {
    local_irq_restore(flags);
    return 0;
  }

  unsigned long now = READ_ONCE(jiffies);
  if (!rs->begin) rs->begin = now;

  if (time_after(now, rs->begin + rs->interval)) {
    if (rs->missed && !(rs->flags & RATELIMIT_MSG_ON_RELEASE)) {
      printk(KERN_WARNING "%s: %d callbacks suppressed\n", func, rs->missed);
      rs->missed = 0;
    }
    rs->begin = now;
    rs->printed = 0;
  }

  if (rs->burst && rs->burst > rs->printed) {
    rs->printed++;
    ret = 1;
  } else {
    rs->missed++;
    ret = 0;
  }

  _raw_spin_unlock_irqrestore(&rs->lock, flags);
  return ret;
}

}  // namespace varnu
