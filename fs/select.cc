// select, pselect6, poll and ppoll: each file's poll operation reports its
// ready events and registers the wait queues a later event is signalled
// on; the caller sleeps with a high-resolution timeout until a wake-up, a
// signal or the end time, and asks again.  Also the timeout helpers that
// epoll and recvmmsg share.
#include <varnu/poll.h>

#include <mips/page.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/fdtable.h>
#include <varnu/file.h>
#include <varnu/gfp.h>
#include <varnu/hrtimer.h>
#include <varnu/hrtimer_placeholders.h>
#include <varnu/rcupdate.h>
#include <varnu/resource.h>
#include <varnu/sched.h>
#include <varnu/sched/signal.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/time.h>
#include <varnu/timekeeping.h>
#include <varnu/uaccess.h>
#include <varnu/vmalloc.h>

namespace varnu {

// PLACEHOLDER: the network core's busy-poll setting; until the network
// core defines it, busy polling is off.
__weak unsigned int sysctl_net_busy_poll;

namespace {

// Longest slack a sleep gets (100 ms).
constexpr long MAX_SLACK = 100 * NSEC_PER_MSEC;
// Timeouts are not written back for tasks with this personality bit.
constexpr unsigned int STICKY_TIMEOUTS = 0x4000000;

constexpr size_t SELECT_STACK_ALLOC = 256;
constexpr size_t POLL_STACK_ALLOC = 256;

// Slack is 0.1% of the time left, or 0.5% for a task with a positive nice value, capped at
// MAX_SLACK. For example, 2 s left at nice 0 gives 2 * 1,000,000 = 2,000,000 ns (2 ms). A negative
// time means the end is already past and gets no slack.
long estimate_accuracy(const timespec64 *tv) {
  if (tv->tv_sec < 0) return 0;
  long divfactor = 1000;
  // Tasks with a positive nice value accept more slack.
  if (task_nice(current) > 0) divfactor /= 5;
  // Each 256-byte stack buffer spares an allocation for small calls: select's six bitmaps and
  // poll's first chunk of entries.
  if (tv->tv_sec > MAX_SLACK / (NSEC_PER_SEC / divfactor)) return MAX_SLACK;
  long slack = tv->tv_nsec / divfactor;
  slack += static_cast<long>(tv->tv_sec) * (NSEC_PER_SEC / divfactor);
  return slack > MAX_SLACK ? MAX_SLACK : slack;
}

}  // namespace

// Turns the absolute end time into the time left from now, then returns its slack. The result is
// never less than the task's own timer_slack_ns.
u64 select_estimate_accuracy(timespec64 *tv) {
  // Real-time tasks get their wake-up when they asked for it.
  if (rt_prio(current->prio)) return 0;
  timespec64 now;
  ktime_get_ts64(&now);
  now = timespec64_sub(*tv, now);
  u64 ret = static_cast<u64>(estimate_accuracy(&now));
  return ret < current->timer_slack_ns ? current->timer_slack_ns : ret;
}

// --- Registration ------------------------------------------------------------------

namespace {

// One more entry would end beyond the page.
bool poll_table_full(const poll_entry_page *table) {
  // table->entry is the next free slot. Each page holds its header followed by as many entries as
  // fit in PAGE_SIZE.
  return reinterpret_cast<unsigned long>(table->entry + 1) > PAGE_SIZE + reinterpret_cast<unsigned long>(table);
}

void free_poll_entry(poll_wait_entry *entry) {
  remove_wait_queue(entry->wait_address, &entry->wait);
  fput(entry->filp);
}

// Hands out the inline entries first, then slots from pages chained newest first. If a page
// allocation fails, it records -ENOMEM in p->error and returns null. That failure silently skips
// one registration, and the error is only reported when a pass finds nothing ready.
poll_wait_entry *poll_get_entry(poll_wait_queues *p) {
  if (p->inline_index < N_INLINE_POLL_ENTRIES) return p->inline_entries + p->inline_index++;
  poll_entry_page *table = p->table;
  if (!table || poll_table_full(table)) {
    auto *new_table = reinterpret_cast<poll_entry_page *>(__get_free_page(GFP_KERNEL));
    if (!new_table) {
      p->error = -ENOMEM;
      return nullptr;
    }
    new_table->entry = new_table->entries;
    new_table->next = table;
    p->table = new_table;
    table = new_table;
  }
  return table->entry++;
}

// The registered entry's private_ holds the poll_wait_queues, not a task. So a throwaway wait
// entry naming polling_task is built on the stack to wake the task through default_wake_function.
int __pollwake(wait_entry *wait, unsigned mode, int sync, void *key) {
  auto *pwq = static_cast<poll_wait_queues *>(wait->private_);
  DECLARE_WAITQUEUE(dummy_wait, pwq->polling_task);
  // The flag must be seen set before the task can run again: the sleeper
  // clears it only after its sleep (poll_schedule_timeout).
  smp_wmb();
  pwq->triggered = 1;
  return default_wake_function(&dummy_wait, mode, sync, key);
}

int pollwake(wait_entry *wait, unsigned mode, int sync, void *key) {
  poll_wait_entry *entry = container_of(wait, poll_wait_entry, wait);
  // A wake-up whose key shares no bit with the events recorded at registration is ignored. A null
  // key wakes the task in every case.
  if (key && !(reinterpret_cast<unsigned long>(key) & entry->key)) return 0;
  return __pollwake(wait, mode, sync, key);
}

// Called from a file's poll operation through pt._qproc. It adds one entry to the waitqueue the
// file names. get_file pins the file until poll_freewait drops it. The key copies the events asked
// for at this moment, as set by wait_key_set or do_pollfd.
void __pollwait(file *filp, waitqueue_head *wait_address, poll_table *p) {
  poll_wait_queues *pwq = container_of(p, poll_wait_queues, pt);
  poll_wait_entry *entry = poll_get_entry(pwq);
  if (!entry) return;
  entry->filp = get_file(filp);
  entry->wait_address = wait_address;
  entry->key = p->_key;
  init_wait_entry(&entry->wait, 0);
  entry->wait.func = pollwake;
  entry->wait.private_ = pwq;
  add_wait_queue(wait_address, &entry->wait);
}

}  // namespace

// Starts with every event of interest (~0UL) and no entries. Registration stays on until a caller
// clears _qproc.
void poll_initwait(poll_wait_queues *pwq) {
  pwq->pt._qproc = __pollwait;
  pwq->pt._key = ~0UL;
  pwq->polling_task = current;
  pwq->triggered = 0;
  pwq->error = 0;
  pwq->table = nullptr;
  pwq->inline_index = 0;
}

// Unhooks and releases the inline entries, then walks each page from its fill pointer back to its
// first entry and frees the page. A page is only allocated to hand out an entry at once, so every
// page holds at least one entry and the do/while never runs on an empty page.
void poll_freewait(poll_wait_queues *pwq) {
  for (int i = 0; i < pwq->inline_index; i++) free_poll_entry(pwq->inline_entries + i);
  poll_entry_page *p = pwq->table;
  while (p) {
    poll_wait_entry *entry = p->entry;
    do {
      entry--;
      free_poll_entry(entry);
    } while (entry > p->entries);
    poll_entry_page *old = p;
    p = p->next;
    free_page(reinterpret_cast<unsigned long>(old));
  }
}

// Returns 0 only when the timer expired. It returns -EINTR when woken or when a wake-up already
// set triggered, in which case it does not sleep. Setting the task state before testing the flag
// means a wake-up arriving in between makes the sleep return at once instead of being missed.
int poll_schedule_timeout(poll_wait_queues *pwq, int state, ktime *expires, u64 slack) {
  int rc = -EINTR;
  set_current_state(state);
  if (!pwq->triggered) rc = schedule_hrtimeout_range(expires, slack, HRTIMER_MODE_ABS);
  __set_current_state(TASK_RUNNING);
  // A wake-up between the last pass and this sleep set the flag; clearing
  // it after the sleep (with a full barrier) loses none.
  WRITE_ONCE(pwq->triggered, 0);
  smp_mb();
  return rc;
}

// --- Timeouts ----------------------------------------------------------------------

int poll_select_set_timeout(timespec64 *to, s64 sec, s64 nsec) {
  // A relative timeout becomes an absolute end time on the monotonic clock. A zero timeout stays
  // all zero, which do_select and do_poll read as "scan once, never sleep".
  timespec64 ts = {sec, static_cast<long>(nsec)};
  if (nsec < 0 || nsec >= NSEC_PER_SEC || !timespec64_valid(&ts)) return -EINVAL;
  // Optimise for the zero timeout: no wait at all.
  if (!sec && !nsec) {
    to->tv_sec = 0;
    to->tv_nsec = 0;
  } else {
    ktime_get_ts64(to);
    *to = timespec64_add_safe(*to, ts);
  }
  return 0;
}

// Writes the time left back to the user's timeout, as a timeval when timeval_form is set and
// otherwise as a timespec. Time already past is written as zero.
int poll_select_copy_remaining(timespec64 *end_time, void __user *p, int timeval_form, int ret) {
  if (!p) return ret;
  if (current->personality & STICKY_TIMEOUTS) goto sticky;
  // No update for a zero timeout.
  if (!end_time->tv_sec && !end_time->tv_nsec) return ret;
  {
    timespec64 rts;
    ktime_get_ts64(&rts);
    rts = timespec64_sub(*end_time, rts);
    // Past the end time the remainder is reported as zero rather than negative.
    if (rts.tv_sec < 0) rts.tv_sec = rts.tv_nsec = 0;
    if (timeval_form) {
      timeval rtv = {static_cast<long>(rts.tv_sec), rts.tv_nsec / NSEC_PER_USEC};
      if (!copy_to_user(p, &rtv, sizeof(rtv))) return ret;
    } else {
      timespec rt = {static_cast<long>(rts.tv_sec), rts.tv_nsec};
      if (!copy_to_user(p, &rt, sizeof(rt))) return ret;
    }
  }
  // A timeout in read-only memory is not updated; the call then cannot be
  // restarted (its remaining time would be wrong).
sticky:
  if (ret == -ERESTARTNOHAND) ret = -EINTR;
  return ret;
}

// --- select ------------------------------------------------------------------------

namespace {

// The six bitmaps of one select call: the caller's three sets, then the
// three result sets.
struct select_bitmaps {
  // Each pointer addresses fds_bytes(n) bytes of one array in a single block. The three result
  // sets are zeroed before polling and copied out afterwards.
  unsigned long *in, *out, *ex;
  unsigned long *res_in, *res_out, *res_ex;
};

// 4 bytes per 32 descriptors.
size_t fds_bytes(unsigned long nr) { return sizeof(long) * ((nr + BITS_PER_LONG - 1) / BITS_PER_LONG); }

// A null user pointer reads as an empty set, so select may pass any of the three sets as null.
int get_fd_set(unsigned long nr, void __user *ufdset, unsigned long *fdset) {
  size_t n = fds_bytes(nr);
  if (ufdset) return copy_from_user(fdset, ufdset, n) ? -EFAULT : 0;
  memset(fdset, 0, n);
  return 0;
}

// Returns the number of bytes not copied, so nonzero means a fault. A null user set is skipped.
unsigned long set_fd_set(unsigned long nr, void __user *ufdset, const unsigned long *fdset) {
  if (ufdset) return copy_to_user(ufdset, fdset, fds_bytes(nr));
  return 0;
}

void zero_fd_set(unsigned long nr, unsigned long *fdset) { memset(fdset, 0, fds_bytes(nr)); }

// Index n selects one word of each set, covering descriptors n*BITS_PER_LONG and up.
unsigned long all_bits_of(const select_bitmaps *fds, unsigned long n) {
  return fds->in[n] | fds->out[n] | fds->ex[n];
}

// Checks the sets against the open descriptors: -EBADF for a set bit of a
// descriptor that is not open, else one more than the highest set bit.
int max_select_fd(unsigned long n, const select_bitmaps *fds) {
  // The last, partial word first.
  unsigned long set = ~(~0UL << (n & (BITS_PER_LONG - 1)));
  // Worked with 32-bit longs and n = 70: n & 31 = 6, so set masks bits 0..5 of word 2 (descriptors
  // 64..69), and bits above n are ignored. If n is a multiple of the word size, set is 0 and no
  // partial word is checked.
  n /= BITS_PER_LONG;
  fdtable *fdt = files_fdtable(current->files);
  unsigned long *open_fds = fdt->open_fds + n;
  int max = 0;
  if (set) {
    set &= all_bits_of(fds, n);
    if (set) {
      if (set & ~*open_fds) return -EBADF;
      goto get_max;
    }
  }
  while (n) {
    open_fds--;
    n--;
    set = all_bits_of(fds, n);
    if (!set) continue;
    if (set & ~*open_fds) return -EBADF;
    if (max) continue;
  // Counts shifts up to the highest set bit. For example, descriptor 67 as the highest is bit 3 of
  // word 2, giving 4 + 2 * 32 = 68. Once max is known, lower words are still scanned, but only for
  // descriptors that are not open.
  get_max:
    do {
      max++;
      set >>= 1;
    } while (set);
    max += static_cast<int>(n * BITS_PER_LONG);
  }
  return max;
}

bool net_busy_loop_on() { return READ_ONCE(sysctl_net_busy_poll) != 0; }
// A microsecond clock for the busy-poll window.
unsigned long busy_loop_us_clock() { return static_cast<unsigned long>(ktime_get_ns() / 1000); }
// Microseconds now plus sysctl_net_busy_poll, which is read as a count of microseconds.
unsigned long busy_loop_end_time() { return busy_loop_us_clock() + READ_ONCE(sysctl_net_busy_poll); }
bool busy_loop_timeout(unsigned long end_time) {
  // The signed difference keeps the test right when the microsecond counter wraps.
  return static_cast<long>(busy_loop_us_clock() - end_time) > 0;
}

void wait_key_set(poll_table *wait, unsigned long in, unsigned long out, unsigned long bit, unsigned int busy_flag) {
  // POLLEX_SET is always asked for, plus the read or write events whose bit is set for this
  // descriptor. pollwake uses this key to drop wake-ups the caller does not care about.
  wait->_key = POLLEX_SET | busy_flag;
  if (in & bit) wait->_key |= POLLIN_SET;
  if (out & bit) wait->_key |= POLLOUT_SET;
}

// Each pass polls every descriptor set in the bitmaps. Then it either stops (something ready,
// timeout, signal or registration error), busy-polls again, or sleeps until a wake-up or the end
// time. Waitqueues are registered only on the first pass, because _qproc is cleared after it.
// retval counts ready events, so a descriptor ready for both read and write adds 2.
int do_select(int n, select_bitmaps *fds, timespec64 *end_time) {
  ktime expire, *to = nullptr;
  poll_wait_queues table;
  int retval, timed_out = 0;
  u64 slack = 0;
  unsigned int busy_flag = net_busy_loop_on() ? POLL_BUSY_LOOP : 0;
  unsigned long busy_end = 0;

  rcu_read_lock();
  // Reading the descriptor table needs the RCU read lock. The scan is then limited to one past the
  // highest descriptor set.
  retval = max_select_fd(static_cast<unsigned long>(n), fds);
  rcu_read_unlock();
  if (retval < 0) return retval;
  n = retval;

  poll_initwait(&table);
  poll_table *wait = &table.pt;
  if (end_time && !end_time->tv_sec && !end_time->tv_nsec) {
    // With a zero timeout nothing is registered and the loop stops after one pass.
    wait->_qproc = nullptr;
    timed_out = 1;
  }
  if (end_time && !timed_out) slack = select_estimate_accuracy(end_time);

  retval = 0;
  for (;;) {
    bool can_busy_loop = false;
    unsigned long *inp = fds->in, *outp = fds->out, *exp = fds->ex;
    unsigned long *rinp = fds->res_in, *routp = fds->res_out, *rexp = fds->res_ex;

    // An empty word skips all its descriptors at once. i may then pass n, which ends the loop.
    for (int i = 0; i < n; ++rinp, ++routp, ++rexp) {
      unsigned long in = *inp++, out = *outp++, ex = *exp++;
      unsigned long all_bits = in | out | ex;
      if (all_bits == 0) {
        i += BITS_PER_LONG;
        continue;
      }
      unsigned long res_in = 0, res_out = 0, res_ex = 0, bit = 1;
      for (unsigned j = 0; j < BITS_PER_LONG; ++j, ++i, bit <<= 1) {
        if (i >= n) break;
        if (!(bit & all_bits)) continue;
        fd f = fdget(static_cast<unsigned>(i));
        // A descriptor closed since max_select_fd checked it is skipped.
        if (!f.file) continue;
        unsigned int mask = DEFAULT_POLLMASK;
        if (f.file->f_op->poll) {
          wait_key_set(wait, in, out, bit, busy_flag);
          mask = f.file->f_op->poll(f.file, wait);
        }
        fdput(f);
        if ((mask & POLLIN_SET) && (in & bit)) {
          res_in |= bit;
          retval++;
          // Once anything is ready the call will not sleep, so no more waitqueues need
          // registering.
          wait->_qproc = nullptr;
        }
        if ((mask & POLLOUT_SET) && (out & bit)) {
          res_out |= bit;
          retval++;
          wait->_qproc = nullptr;
        }
        if ((mask & POLLEX_SET) && (ex & bit)) {
          res_ex |= bit;
          retval++;
          wait->_qproc = nullptr;
        }
        if (retval) {
          // Something is ready: no more busy polling.
          can_busy_loop = false;
          busy_flag = 0;
        } else if (busy_flag & mask) {
          // Only a busy-poll answer that was asked for counts.
          can_busy_loop = true;
        }
      }
      // Result words start zeroed, so only words with a ready bit are written.
      if (res_in) *rinp = res_in;
      if (res_out) *routp = res_out;
      if (res_ex) *rexp = res_ex;
      cond_resched();
    }
    // Queues registered on the first pass stay in place, so later passes only re-ask each poll
    // operation.
    wait->_qproc = nullptr;
    if (retval || timed_out || signal_pending(current)) break;
    if (table.error) {
      retval = table.error;
      break;
    }
    // The first busy-poll pass only sets the end of the window. Passes then repeat without
    // sleeping until the window ends or the scheduler wants the CPU.
    if (can_busy_loop && !need_resched()) {
      if (!busy_end) {
        busy_end = busy_loop_end_time();
        continue;
      }
      if (!busy_loop_timeout(busy_end)) continue;
    }
    busy_flag = 0;

    // The first sleep turns the end time into an expiry.
    if (end_time && !to) {
      expire = timespec64_to_ktime(*end_time);
      to = &expire;
    }
    // An expired timer sets timed_out but still allows one more pass. Descriptors that became
    // ready at the deadline are then still reported before the loop breaks.
    if (!poll_schedule_timeout(&table, TASK_INTERRUPTIBLE, to, slack)) timed_out = 1;
  }
  poll_freewait(&table);
  return retval;
}

}  // namespace

// Sizes the six bitmaps for n clamped to the table's max_fds. It copies the three user sets in,
// runs do_select, and copies the three result sets back over the user's sets. A null end_time
// waits without limit.
int core_sys_select(int n, unsigned long __user *inp, unsigned long __user *outp, unsigned long __user *exp,
                    timespec64 *end_time) {
  if (n < 0) return -EINVAL;

  rcu_read_lock();
  int max_fds = static_cast<int>(files_fdtable(current->files)->max_fds);
  rcu_read_unlock();
  if (n > max_fds) n = max_fds;

  // Small sets (320 descriptors) live on the stack.
  long stack_fds[SELECT_STACK_ALLOC / sizeof(long)];
  unsigned long nr = static_cast<unsigned long>(n);
  size_t size = fds_bytes(nr);
  void *bits = stack_fds;
  bool vmalloced = false;
  // Six bitmaps of size bytes each must fit in the stack buffer. For larger sets, vmalloc is tried
  // only when kmalloc fails for more than one page.
  if (size > sizeof(stack_fds) / 6) {
    size_t alloc_size = 6 * size;
    bits = kmalloc(alloc_size, GFP_KERNEL | __GFP_NOWARN);
    if (!bits && alloc_size > PAGE_SIZE) {
      bits = vmalloc(alloc_size);
      vmalloced = true;
    }
    if (!bits) return -ENOMEM;
  }
  select_bitmaps fds;
  auto *words = static_cast<unsigned long *>(bits);
  // The block holds six consecutive arrays of w words: in, out and ex, then their results.
  size_t w = size / sizeof(long);
  fds.in = words;
  fds.out = words + w;
  fds.ex = words + 2 * w;
  fds.res_in = words + 3 * w;
  fds.res_out = words + 4 * w;
  fds.res_ex = words + 5 * w;

  int ret;
  if ((ret = get_fd_set(nr, inp, fds.in)) || (ret = get_fd_set(nr, outp, fds.out)) ||
      (ret = get_fd_set(nr, exp, fds.ex)))
    goto out;
  zero_fd_set(nr, fds.res_in);
  zero_fd_set(nr, fds.res_out);
  zero_fd_set(nr, fds.res_ex);

  ret = do_select(n, &fds, end_time);
  // On an error the user's sets are left untouched.
  if (ret < 0) goto out;
  if (!ret) {
    // Interrupted before anything was ready: restart unless a handler ran.
    ret = -ERESTARTNOHAND;
    if (signal_pending(current)) goto out;
    ret = 0;
  }
  // A timeout (result 0 with no signal) still copies out the zeroed result sets, so the user's
  // sets come back empty.
  if (set_fd_set(nr, inp, fds.res_in) || set_fd_set(nr, outp, fds.res_out) || set_fd_set(nr, exp, fds.res_ex))
    ret = -EFAULT;

out:
  if (bits != stack_fds) {
    if (vmalloced)
      vfree(bits);
    else
      kfree(bits);
  }
  return ret;
}

extern "C" long sys_select(int n, unsigned long __user *inp, unsigned long __user *outp, unsigned long __user *exp,
                           timeval __user *tvp) {
  timespec64 end_time, *to = nullptr;
  if (tvp) {
    timeval tv;
    if (copy_from_user(&tv, tvp, sizeof(tv))) return -EFAULT;
    to = &end_time;
    // Microseconds beyond one second are carried into the seconds. For example, 1 s and 2,500,000
    // µs becomes 3 s and 500,000,000 ns.
    if (poll_select_set_timeout(to, static_cast<s64>(tv.tv_sec) + tv.tv_usec / USEC_PER_SEC,
                                static_cast<s64>(tv.tv_usec % USEC_PER_SEC) * NSEC_PER_USEC))
      return -EINVAL;
  }
  int ret = core_sys_select(n, inp, outp, exp, to);
  // end_time is only read when tvp is non-null, in which case it was set above.
  return poll_select_copy_remaining(&end_time, tvp, 1, ret);
}

namespace {

// Installs a temporary signal mask (SIGKILL and SIGSTOP stay unblocked);
// the old one goes to *saved.
int set_user_sigmask(const void __user *usigmask, size_t sigsetsize, sigset_t *saved) {
  // The size must match the kernel's sigset_t exactly.
  if (sigsetsize != sizeof(sigset_t)) return -EINVAL;
  sigset_t ksigmask;
  if (copy_from_user(&ksigmask, usigmask, sizeof(ksigmask))) return -EFAULT;
  sigdelsetmask(&ksigmask, (1UL << (SIGKILL - 1)) | (1UL << (SIGSTOP - 1)));
  sigprocmask(SIG_SETMASK, &ksigmask, saved);
  return 0;
}

// After the call: interrupted (-ERESTARTNOHAND), the old mask comes back
// once the handler ran; otherwise at once.
void restore_user_sigmask(bool installed, sigset_t *saved, int ret) {
  if (!installed) return;
  if (ret == -ERESTARTNOHAND) {
    current->saved_sigmask = *saved;
    WARN_ON(!signal_pending(current));
    set_tsk_thread_flag(current, TIF_RESTORE_SIGMASK);
  } else {
    sigprocmask(SIG_SETMASK, saved, nullptr);
  }
}

long do_pselect(int n, unsigned long __user *inp, unsigned long __user *outp, unsigned long __user *exp,
                timespec __user *tsp, const void __user *sigmask, size_t sigsetsize) {
  timespec64 end_time, *to = nullptr;
  if (tsp) {
    timespec ts;
    if (copy_from_user(&ts, tsp, sizeof(ts))) return -EFAULT;
    to = &end_time;
    if (poll_select_set_timeout(to, ts.tv_sec, ts.tv_nsec)) return -EINVAL;
  }
  sigset_t sigsaved;
  if (sigmask) {
    int err = set_user_sigmask(sigmask, sigsetsize, &sigsaved);
    if (err) return err;
  }
  int ret = core_sys_select(n, inp, outp, exp, to);
  // The remaining time is written first, so a failed write-back that turns -ERESTARTNOHAND into
  // -EINTR also makes the old mask come back at once.
  ret = poll_select_copy_remaining(&end_time, tsp, 0, ret);
  restore_user_sigmask(sigmask != nullptr, &sigsaved, ret);
  return ret;
}

}  // namespace

// The sixth argument points to two words: the signal-set pointer and its
// size.
extern "C" long sys_pselect6(int n, unsigned long __user *inp, unsigned long __user *outp,
                             unsigned long __user *exp, timespec __user *tsp, void __user *sig) {
  // An absent or zero pointer word leaves the mask pointer null, so do_pselect keeps the current
  // signal mask.
  u32 up = 0, sigsetsize = 0;
  if (sig) {
    auto *words = static_cast<u32 __user *>(sig);
    if (get_user(up, words) || get_user(sigsetsize, words + 1)) return -EFAULT;
  }
  return do_pselect(n, inp, outp, exp, tsp, reinterpret_cast<const void __user *>(static_cast<uintptr_t>(up)),
                    sigsetsize);
}

// --- poll --------------------------------------------------------------------------

namespace {

// poll's copy of the user's array: a chain of chunks.
struct poll_chunk {
  // A chunk holds len entries in the flexible array that follows. Chunks are linked in the order
  // of the user's array.
  poll_chunk *next;
  int len;
  pollfd entries[];
};

// The size check ties these counts to the page and entry sizes the chunk arithmetic in do_sys_poll
// relies on.
constexpr unsigned POLLFD_PER_PAGE = (PAGE_SIZE - sizeof(poll_chunk)) / sizeof(pollfd);  // 511
constexpr unsigned N_STACK_PPS = (POLL_STACK_ALLOC - sizeof(poll_chunk)) / sizeof(pollfd);  // 31
static_assert(POLLFD_PER_PAGE == 511 && N_STACK_PPS == 31);

// A negative descriptor reports 0 and counts as not ready. A descriptor that is not open reports
// POLLNVAL, which counts as ready. A file without a poll operation reports DEFAULT_POLLMASK. The
// return value is the revents stored in the entry.
unsigned int do_pollfd(pollfd *pfd, poll_table *pwait, bool *can_busy_poll, unsigned int busy_flag) {
  unsigned int mask = 0;
  int fdn = pfd->fd;
  if (fdn >= 0) {
    fd f = fdget(static_cast<unsigned>(fdn));
    mask = POLLNVAL;
    if (f.file) {
      unsigned int events = static_cast<u16>(pfd->events);
      mask = DEFAULT_POLLMASK;
      if (f.file->f_op->poll) {
        // The key limits wake-ups to the requested events plus errors and hang-ups.
        pwait->_key = events | POLLERR | POLLHUP | busy_flag;
        mask = f.file->f_op->poll(f.file, pwait);
        if (mask & busy_flag) *can_busy_poll = true;
      }
      // Only what was asked for, and errors and hang-ups always.
      mask &= events | POLLERR | POLLHUP;
      fdput(f);
    }
  }
  pfd->revents = static_cast<short>(mask);
  return mask;
}

// Same loop as do_select over the chunk list, but count is the number of entries with nonzero
// revents. When nothing is ready, count becomes the registration error, or -EINTR if a signal is
// pending. Either one ends the loop.
int do_poll(poll_chunk *list, poll_wait_queues *wait, timespec64 *end_time) {
  poll_table *pt = &wait->pt;
  ktime expire, *to = nullptr;
  int timed_out = 0, count = 0;
  u64 slack = 0;
  unsigned int busy_flag = net_busy_loop_on() ? POLL_BUSY_LOOP : 0;
  unsigned long busy_end = 0;

  if (end_time && !end_time->tv_sec && !end_time->tv_nsec) {
    pt->_qproc = nullptr;
    timed_out = 1;
  }
  if (end_time && !timed_out) slack = select_estimate_accuracy(end_time);

  for (;;) {
    bool can_busy_loop = false;
    for (poll_chunk *walk = list; walk; walk = walk->next) {
      for (pollfd *pfd = walk->entries, *end = pfd + walk->len; pfd != end; pfd++) {
        if (do_pollfd(pfd, pt, &can_busy_loop, busy_flag)) {
          count++;
          pt->_qproc = nullptr;
          busy_flag = 0;
          can_busy_loop = false;
        }
      }
    }
    pt->_qproc = nullptr;
    if (!count) {
      count = wait->error;
      if (signal_pending(current)) count = -EINTR;
    }
    if (count || timed_out) break;

    if (can_busy_loop && !need_resched()) {
      if (!busy_end) {
        busy_end = busy_loop_end_time();
        continue;
      }
      if (!busy_loop_timeout(busy_end)) continue;
    }
    busy_flag = 0;

    if (end_time && !to) {
      expire = timespec64_to_ktime(*end_time);
      to = &expire;
    }
    if (!poll_schedule_timeout(wait, TASK_INTERRUPTIBLE, to, slack)) timed_out = 1;
  }
  return count;
}

}  // namespace

// Copies the user's array into chunks, runs do_poll, and writes only each revents field back. It
// returns the ready count or an error. nfds above RLIMIT_NOFILE is refused.
int do_sys_poll(pollfd __user *ufds, unsigned int nfds, timespec64 *end_time) {
  if (nfds > task_rlimit(current, RLIMIT_NOFILE)) return -EINVAL;

  long stack_pps[POLL_STACK_ALLOC / sizeof(long)];
  auto *const head = reinterpret_cast<poll_chunk *>(stack_pps);
  poll_chunk *walk = head;
  unsigned long todo = nfds;
  int err = -EFAULT;

  // The first chunk holds up to 31 entries on the stack. Each later chunk holds up to 511 from
  // kmalloc. For example, 1000 entries split as 31, 511 and 458. With nfds 0 a single empty chunk
  // is kept, and do_poll just waits for the timeout or a signal.
  unsigned int len = nfds < N_STACK_PPS ? nfds : N_STACK_PPS;
  for (;;) {
    walk->next = nullptr;
    walk->len = static_cast<int>(len);
    if (!len) break;
    if (copy_from_user(walk->entries, ufds + (nfds - todo), sizeof(pollfd) * len)) goto out_fds;
    todo -= len;
    if (!todo) break;
    len = todo < POLLFD_PER_PAGE ? static_cast<unsigned int>(todo) : POLLFD_PER_PAGE;
    // On failure walk->next is already null, so the cleanup below still ends the chain properly.
    walk = walk->next = static_cast<poll_chunk *>(kmalloc(sizeof(poll_chunk) + sizeof(pollfd) * len, GFP_KERNEL));
    if (!walk) {
      err = -ENOMEM;
      goto out_fds;
    }
  }

  {
    poll_wait_queues table;
    poll_initwait(&table);
    int fdcount = do_poll(head, &table, end_time);
    poll_freewait(&table);

    pollfd __user *u = ufds;
    for (walk = head; walk; walk = walk->next) {
      for (int j = 0; j < walk->len; j++, u++)
        if (put_user(walk->entries[j].revents, &u->revents)) goto out_fds;
    }
    // If copying revents out faults, err keeps its -EFAULT.
    err = fdcount;
  }

out_fds:
  // The head chunk lives on the stack, so freeing starts with the second chunk.
  walk = head->next;
  while (walk) {
    poll_chunk *pos = walk;
    walk = walk->next;
    kfree(pos);
  }
  return err;
}

namespace {

// Saves the user array and the absolute end time, not the time left. A restarted poll therefore
// still ends at the original deadline, and has_timeout 0 means it waits without limit.
void arm_poll_restart(restart_block *rb, pollfd __user *ufds, unsigned int nfds, const timespec64 *end_time) {
  rb->fn = do_restart_poll;
  rb->poll.ufds = ufds;
  rb->poll.nfds = static_cast<int>(nfds);
  if (end_time) {
    rb->poll.tv_sec = static_cast<u32>(end_time->tv_sec);
    rb->poll.tv_nsec = end_time->tv_nsec;
    rb->poll.has_timeout = 1;
  } else {
    rb->poll.has_timeout = 0;
  }
}

}  // namespace

// Rebuilds the end time from the restart block and polls again. Interrupted once more, it keeps
// the same block and end time and asks to be restarted again.
long do_restart_poll(restart_block *rb) {
  auto *ufds = static_cast<pollfd __user *>(rb->poll.ufds);
  int nfds = rb->poll.nfds;
  timespec64 end_time, *to = nullptr;
  if (rb->poll.has_timeout) {
    end_time.tv_sec = rb->poll.tv_sec;
    end_time.tv_nsec = rb->poll.tv_nsec;
    to = &end_time;
  }
  int ret = do_sys_poll(ufds, static_cast<unsigned int>(nfds), to);
  if (ret == -EINTR) {
    rb->fn = do_restart_poll;
    ret = -ERESTART_RESTARTBLOCK;
  }
  return ret;
}

extern "C" long sys_poll(pollfd __user *ufds, unsigned int nfds, int timeout_msecs) {
  timespec64 end_time, *to = nullptr;
  // A negative timeout means no limit. For example, 2500 ms becomes 2 s and 500,000,000 ns, and 0
  // gives one pass with no sleep.
  if (timeout_msecs >= 0) {
    to = &end_time;
    poll_select_set_timeout(to, timeout_msecs / MSEC_PER_SEC, static_cast<s64>(timeout_msecs % MSEC_PER_SEC) * NSEC_PER_MSEC);
  }
  int ret = do_sys_poll(ufds, nfds, to);
  if (ret == -EINTR) {
    // Resumed after a handler with the same absolute end time.
    arm_poll_restart(current_restart_block(), ufds, nfds, to);
    ret = -ERESTART_RESTARTBLOCK;
  }
  return ret;
}

extern "C" long sys_ppoll(pollfd __user *ufds, unsigned int nfds, timespec __user *tsp, const void __user *sigmask,
                          size_t sigsetsize) {
  timespec64 end_time, *to = nullptr;
  if (tsp) {
    timespec ts;
    if (copy_from_user(&ts, tsp, sizeof(ts))) return -EFAULT;
    to = &end_time;
    if (poll_select_set_timeout(to, ts.tv_sec, ts.tv_nsec)) return -EINVAL;
  }
  sigset_t sigsaved;
  if (sigmask) {
    int err = set_user_sigmask(sigmask, sigsetsize, &sigsaved);
    if (err) return err;
  }
  // ppoll's restart goes through -ERESTARTNOHAND instead of the restart block, so the timeout
  // written back below carries the time left.
  int ret = do_sys_poll(ufds, nfds, to);
  // Usually restartable.
  if (ret == -EINTR) ret = -ERESTARTNOHAND;
  // The mask is restored with the value from before the write-back, so an interrupted call always
  // keeps the temporary mask until its handler runs.
  restore_user_sigmask(sigmask != nullptr, &sigsaved, ret);
  return poll_select_copy_remaining(&end_time, tsp, 0, ret);
}

// The SyS_ names are aliases of the sys_ entry points, sharing the same code.
extern "C" long SyS_select(int n, unsigned long __user *inp, unsigned long __user *outp, unsigned long __user *exp,
                           timeval __user *tvp) __attribute__((alias("sys_select")));
extern "C" long SyS_pselect6(int n, unsigned long __user *inp, unsigned long __user *outp,
                             unsigned long __user *exp, timespec __user *tsp, void __user *sig)
    __attribute__((alias("sys_pselect6")));
extern "C" long SyS_ppoll(pollfd __user *ufds, unsigned int nfds, timespec __user *tsp, const void __user *sigmask,
                          size_t sigsetsize) __attribute__((alias("sys_ppoll")));

}  // namespace varnu
