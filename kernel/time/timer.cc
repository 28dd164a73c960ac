// The timer wheel, the sleeping functions built on it and the per-tick
// entry update_process_times.
#include <mips/processor.h>
#include <varnu/bitmap.h>
#include <varnu/bug.h>
#include <varnu/cpumask.h>
#include <varnu/diagnostics.h>
#include <varnu/hrtimer.h>
#include <varnu/init.h>
#include <varnu/interrupt.h>
#include <varnu/irq_placeholders.h>
#include <varnu/irq_work.h>
#include <varnu/irqflags.h>
#include <varnu/jiffies.h>
#include <varnu/percpu.h>
#include <varnu/posix-timers.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/spinlock.h>
#include <varnu/time.h>
#include <varnu/timer.h>
#include <varnu/timekeeping.h>

namespace varnu {

void account_process_tick(task_struct *p, int user_tick);
void scheduler_tick();

namespace {

// One wheel per CPU.
struct alignas(64) timer_base {
  // Guards the buckets, pending_map, clk and running_timer; expire_timers drops it only around
  // each callback.
  spinlock lock;
  // The timer whose callback runs or ran last in the current __run_timers pass. __mod_timer keeps
  // such a timer on this wheel, and try_to_del_timer_sync refuses to remove it.
  timer_list *running_timer;
  unsigned long clk;  // the next jiffy the wheel processes
  // Written into a timer's flags when it moves here, so lock_timer_base finds this base.
  unsigned int cpu;
  // One bit per bucket, set on enqueue; detach clears it only for a bucket's last timer, and
  // collect_expired_timers clears it when it empties a bucket.
  unsigned long pending_map[WHEEL_SIZE / BITS_PER_LONG];
  // LVL_DEPTH levels of LVL_SIZE buckets; bucket index is level × LVL_SIZE + slot.
  hlist_anchor vectors[WHEEL_SIZE];
};

DEFINE_PER_CPU(timer_base, timer_bases);

// Unlinked timers carry this in their next link.
hlist_link *const TIMER_ENTRY_STATIC = reinterpret_cast<hlist_link *>(0x200);

// From the asserts below, LVL_SIZE is 64 and LVL_CLK_SHIFT is 3. So a level-0 bucket spans 1
// jiffy, level 1 spans 8 and level 2 spans 64.
constexpr unsigned int lvl_shift(unsigned int n) { return n * LVL_CLK_SHIFT; }
constexpr unsigned long lvl_gran(unsigned int n) { return 1ul << lvl_shift(n); }
// The smallest delta of level n (n >= 1).
constexpr unsigned long lvl_start(unsigned int n) { return (LVL_SIZE - 1) << ((n - 1) * LVL_CLK_SHIFT); }

static_assert(lvl_start(1) == 63 && lvl_start(2) == 504 && lvl_start(3) == 4032 && lvl_start(8) == 0x7e00000);
static_assert(WHEEL_TIMEOUT_CUTOFF == lvl_start(LVL_DEPTH) && WHEEL_TIMEOUT_MAX == 0x3e000000);

// Rounds expires up to the next granularity step, never down, so a timer never fires early. E.g.
// expires 1000 at level 1: (1000 + 8) >> 3 = 126, slot 126 & 63 = 62, index 64 + 62 = 126; it
// fires at jiffy 1008.
constexpr unsigned int calc_index(unsigned long expires, unsigned int lvl) {
  expires = (expires + lvl_gran(lvl)) >> lvl_shift(lvl);
  return lvl * LVL_SIZE + (expires & (LVL_SIZE - 1));
}

timer_base *get_timer_cpu_base(unsigned int cpu) { return per_cpu_ptr(&timer_bases, cpu); }
timer_base *get_timer_this_cpu_base() { return this_cpu_ptr(&timer_bases); }
// The owning CPU sits in the TIMER_CPUMASK bits of the flags.
timer_base *get_timer_base(u32 tflags) { return get_timer_cpu_base(tflags & TIMER_CPUMASK); }

unsigned int timer_get_idx(const timer_list *timer) { return (timer->flags & TIMER_ARRAYMASK) >> TIMER_ARRAYSHIFT; }
void timer_set_idx(timer_list *timer, unsigned int idx) {
  // The bucket index is packed into flags so that detach and __mod_timer can find it again.
  timer->flags = (timer->flags & ~TIMER_ARRAYMASK) | (idx << TIMER_ARRAYSHIFT);
}

void enqueue_timer(timer_base *base, timer_list *timer, unsigned int idx) {
  // Pushed at the head, marked pending and its index recorded; the caller holds base->lock.
  hlist_add_head(&timer->entry, &base->vectors[idx]);
  __set_bit(idx, base->pending_map);
  timer_set_idx(timer, idx);
}

void __internal_add_timer(timer_base *base, timer_list *timer) {
  // The index is computed against base->clk, which only changes under the lock.
  enqueue_timer(base, timer, calc_wheel_index(timer->expires, base->clk));
}

void detach_timer(timer_list *timer, bool clear_pending) {
  hlist_link *entry = &timer->entry;
  __hlist_del(entry);
  // Only clear_pending nulls the back link, as init_timer_key leaves it. __mod_timer and
  // timers_dead_cpu pass false because they re-enqueue at once.
  if (clear_pending) entry->back = nullptr;
  entry->next = TIMER_ENTRY_STATIC;
}

int detach_if_pending(timer_list *timer, timer_base *base, bool clear_pending) {
  if (!timer_pending(timer)) return 0;
  unsigned int idx = timer_get_idx(timer);
  // The bucket's pending bit is cleared only when this timer is its only entry: no next link and
  // the back link at the bucket head.
  if (!timer->entry.next && timer->entry.back == &base->vectors[idx].first) __clear_bit(idx, base->pending_map);
  detach_timer(timer, clear_pending);
  return 1;
}

timer_base *lock_timer_base(timer_list *timer, unsigned long *flags) {
  for (;;) {
    // The flags are read again under the lock because the timer may have moved between the read
    // and the lock. While TIMER_MIGRATING is set no lock is taken and the loop spins.
    u32 tf = READ_ONCE(timer->flags);
    if (!(tf & TIMER_MIGRATING)) {
      timer_base *base = get_timer_base(tf);
      spin_lock_irqsave(&base->lock, *flags);
      if (READ_ONCE(timer->flags) == tf) return base;
      spin_unlock_irqrestore(&base->lock, *flags);
    }
    cpu_relax();
  }
}

// Moves the timer's ownership to `to` (the old base's lock held); returns
// with the new base's lock held.
timer_base *switch_timer_base(timer_list *timer, timer_base *from, timer_base *to) {
  // The migrating bit makes lock_timer_base spin while neither base's lock is held. The caller has
  // already detached the timer, so it is on no list meanwhile.
  timer->flags |= TIMER_MIGRATING;
  spin_unlock(&from->lock);
  spin_lock(&to->lock);
  WRITE_ONCE(timer->flags, (timer->flags & ~TIMER_BASEMASK) | to->cpu);
  return to;
}

int __mod_timer(timer_list *timer, unsigned long expires, bool pending_only) {
  BUG_ON(!timer->function);
  timer_base *base;
  unsigned long flags;
  // ~0u marks that no index was computed against a clk.
  unsigned int idx = ~0u;
  unsigned long clk = 0;

  if (timer_pending(timer)) {
    // Re-arming with the same expiry takes no lock.
    if (timer->expires == expires) return 1;
    base = lock_timer_base(timer, &flags);
    clk = base->clk;
    idx = calc_wheel_index(expires, clk);
    // Into the same bucket: only the expiry changes.
    if (idx == timer_get_idx(timer)) {
      timer->expires = expires;
      spin_unlock_irqrestore(&base->lock, flags);
      return 1;
    }
  } else {
    base = lock_timer_base(timer, &flags);
  }

  // Returns 1 when the timer was pending. clear_pending is false since the timer is enqueued again
  // below.
  int ret = detach_if_pending(timer, base, false);
  // mod_timer_pending never arms an inactive timer.
  if (!ret && pending_only) {
    spin_unlock_irqrestore(&base->lock, flags);
    return 0;
  }

  timer_base *new_base = get_timer_this_cpu_base();
  // A timer whose callback runs stays on its wheel, so that it is
  // serialised against itself.
  if (base != new_base && base->running_timer != timer) base = switch_timer_base(timer, base, new_base);

  timer->expires = expires;
  // The index computed earlier is reused only if the timer stayed on its base and clk did not
  // move; otherwise it is recomputed.
  if (idx != ~0u && clk == base->clk)
    enqueue_timer(base, timer, idx);
  else
    __internal_add_timer(base, timer);
  spin_unlock_irqrestore(&base->lock, flags);
  return ret;
}

// data carries the task pointer that schedule_timeout stored.
void process_timeout(unsigned long data) { wake_up_process(reinterpret_cast<task_struct *>(data)); }

void call_timer_fn(timer_list *timer, void (*fn)(unsigned long), unsigned long data) {
  int count = preempt_count();
  fn(data);
  // A callback that leaves the preempt count changed triggers one warning, and the count is
  // restored so the wheel carries on with its own.
  if (count != preempt_count()) {
    WARN_ONCE(1, "timer: %pF preempt leak: %08x -> %08x\n", reinterpret_cast<void *>(fn),
              static_cast<unsigned>(count), static_cast<unsigned>(preempt_count()));
    preempt_count_set(count);
  }
  (void)timer;
}

void expire_timers(timer_base *base, hlist_anchor *head) {
  while (head->first) {
    timer_list *timer = hlist_entry(head->first, timer_list, entry);
    // Set before the lock is dropped, so __mod_timer and del_timer_sync on other CPUs see the
    // callback as running.
    base->running_timer = timer;
    detach_timer(timer, true);
    // Function and data are read under the lock, since the timer may be changed once it is
    // dropped.
    void (*fn)(unsigned long) = timer->function;
    unsigned long data = timer->data;
    // TIMER_IRQSAFE callbacks run with interrupts kept off; all others run with them on.
    if (timer->flags & TIMER_IRQSAFE) {
      spin_unlock(&base->lock);
      call_timer_fn(timer, fn, data);
      spin_lock(&base->lock);
    } else {
      spin_unlock_irq(&base->lock);
      call_timer_fn(timer, fn, data);
      spin_lock_irq(&base->lock);
    }
  }
}

// Moves the due buckets of every level to `heads`; returns how many levels
// were looked at.
unsigned int collect_expired_timers(timer_base *base, hlist_anchor *heads) {
  unsigned long clk = base->clk;
  unsigned int levels = 0;
  for (unsigned int i = 0; i < LVL_DEPTH; i++) {
    // E.g. clk 128: level 0 slot 0; 128 & 7 is 0, so clk becomes 16 and level 1 slot 16 is
    // checked. Then clk 2 gives level 2 slot 2, and since 2 & 7 is not 0 the loop stops with 3
    // levels.
    unsigned int idx = (clk & (LVL_SIZE - 1)) + i * LVL_SIZE;
    if (__test_and_clear_bit(idx, base->pending_map)) {
      hlist_anchor *vec = &base->vectors[idx];
      heads[i].first = vec->first;
      // The first entry's back link is moved to the local head so that detach_timer can unlink it.
      if (vec->first) vec->first->back = &heads[i].first;
      vec->first = nullptr;
    }
    levels = i + 1;
    // A higher level is due only when this level's clock wrapped.
    if (clk & ((1ul << LVL_CLK_SHIFT) - 1)) break;
    clk >>= LVL_CLK_SHIFT;
  }
  return levels;
}

void __run_timers(timer_base *base) {
  // An unlocked early return when no jiffy is due.
  if (!time_after_eq(jiffies, base->clk)) return;
  spin_lock_irq(&base->lock);
  while (time_after_eq(jiffies, base->clk)) {
    hlist_anchor heads[LVL_DEPTH] = {};
    unsigned int levels = collect_expired_timers(base, heads);
    // clk advances before callbacks run, so timers they re-arm are indexed against the next jiffy.
    // Levels are expired highest first.
    base->clk++;
    while (levels--) expire_timers(base, &heads[levels]);
  }
  // Cleared only after the whole pass.
  base->running_timer = nullptr;
  spin_unlock_irq(&base->lock);
}

void run_timer_softirq(softirq_action *) { __run_timers(get_timer_this_cpu_base()); }

void init_timer_cpu(unsigned int cpu) {
  timer_base *base = get_timer_cpu_base(cpu);
  base->cpu = cpu;
  spin_lock_init(&base->lock);
  base->running_timer = nullptr;
  // The wheel starts at the current jiffy.
  base->clk = jiffies;
  bitmap_zero(base->pending_map, WHEEL_SIZE);
  for (hlist_anchor &v : base->vectors) hlist_anchor_init(&v);
}

unsigned long round_jiffies_common(unsigned long j, int cpu, bool force_up) {
  const unsigned long original = j;
  // Each CPU is skewed by 3 jiffies so that rounded timers of different CPUs do not all fire on
  // one jiffy.
  const unsigned long skew = static_cast<unsigned long>(cpu) * 3;
  j += skew;
  unsigned long rem = j % 1000;
  // Rounds down to a multiple of 1000 if under 250 past one, otherwise up. E.g. j 5200 on CPU 2:
  // 5206 leaves 206, so 5000 - 6 = 4994; forced up gives 5994.
  if (rem < 250 && !force_up)
    j = j - rem;
  else
    j = j - rem + 1000;
  j -= skew;
  // A result not after the current jiffies gives back j unrounded.
  return time_after(j, jiffies) ? j : original;
}

}  // namespace

unsigned int calc_wheel_index(unsigned long expires, unsigned long clk) {
  unsigned long delta = expires - clk;
  // An expiry already past goes into the level-0 slot of clk, which the next pass handles.
  if (static_cast<long>(delta) < 0) return static_cast<unsigned int>(clk & (LVL_SIZE - 1));
  // E.g. delta 100 is at least lvl_start(1) = 63 and under lvl_start(2) = 504, so it takes level 1
  // with 8-jiffy steps.
  if (delta < lvl_start(1)) return calc_index(expires, 0);
  for (unsigned int lvl = 1; lvl < LVL_DEPTH - 1; lvl++)
    if (delta < lvl_start(lvl + 1)) return calc_index(expires, lvl);
  // Beyond the capacity the timer fires at the capacity limit instead of
  // wrapping round the last level into an early bucket.
  if (delta >= WHEEL_TIMEOUT_CUTOFF) expires = clk + WHEEL_TIMEOUT_MAX;
  return calc_index(expires, LVL_DEPTH - 1);
}

void init_timer_key(timer_list *timer, unsigned int flags) {
  timer->entry.back = nullptr;
  // The timer starts bound to the wheel of the CPU that initialises it.
  timer->flags = flags | raw_smp_processor_id();
}

// Returns 1 if the timer was pending before.
int mod_timer(timer_list *timer, unsigned long expires) { return __mod_timer(timer, expires, false); }

int mod_timer_pending(timer_list *timer, unsigned long expires) { return __mod_timer(timer, expires, true); }

void add_timer(timer_list *timer) {
  BUG_ON(timer_pending(timer));
  // Uses the expiry already stored in the timer.
  mod_timer(timer, timer->expires);
}

void add_timer_on(timer_list *timer, int cpu) {
  BUG_ON(timer_pending(timer) || !timer->function);
  timer_base *new_base = get_timer_cpu_base(static_cast<unsigned int>(cpu));
  unsigned long flags;
  timer_base *base = lock_timer_base(timer, &flags);
  // Places the timer on the given CPU's wheel whatever CPU calls.
  if (base != new_base) base = switch_timer_base(timer, base, new_base);
  __internal_add_timer(base, timer);
  spin_unlock_irqrestore(&base->lock, flags);
}

int del_timer(timer_list *timer) {
  // Unlocked early return; a running callback is not waited for.
  if (!timer_pending(timer)) return 0;
  unsigned long flags;
  timer_base *base = lock_timer_base(timer, &flags);
  int ret = detach_if_pending(timer, base, true);
  spin_unlock_irqrestore(&base->lock, flags);
  return ret;
}

int try_to_del_timer_sync(timer_list *timer) {
  unsigned long flags;
  timer_base *base = lock_timer_base(timer, &flags);
  int ret = -1;
  // -1 while the callback runs on its base, else whether a pending timer was removed.
  if (base->running_timer != timer) ret = detach_if_pending(timer, base, true);
  spin_unlock_irqrestore(&base->lock, flags);
  return ret;
}

int del_timer_sync(timer_list *timer) {
  WARN_ON(in_irq() && !(timer->flags & TIMER_IRQSAFE));
  for (;;) {
    int ret = try_to_del_timer_sync(timer);
    // Spins until the callback has finished and the timer is off the wheel.
    if (ret >= 0) return ret;
    cpu_relax();
  }
}

unsigned long __round_jiffies(unsigned long j, int cpu) { return round_jiffies_common(j, cpu, false); }
unsigned long __round_jiffies_relative(unsigned long j, int cpu) {
  unsigned long j0 = jiffies;
  // The relative forms round the absolute time jiffies + j and subtract the same jiffies value, so
  // the skew and rounding apply to the absolute time.
  return round_jiffies_common(j + j0, cpu, false) - j0;
}
unsigned long round_jiffies(unsigned long j) {
  return round_jiffies_common(j, static_cast<int>(raw_smp_processor_id()), false);
}
unsigned long round_jiffies_relative(unsigned long j) {
  return __round_jiffies_relative(j, static_cast<int>(raw_smp_processor_id()));
}
unsigned long __round_jiffies_up(unsigned long j, int cpu) { return round_jiffies_common(j, cpu, true); }
unsigned long __round_jiffies_up_relative(unsigned long j, int cpu) {
  unsigned long j0 = jiffies;
  return round_jiffies_common(j + j0, cpu, true) - j0;
}
unsigned long round_jiffies_up(unsigned long j) {
  return round_jiffies_common(j, static_cast<int>(raw_smp_processor_id()), true);
}
unsigned long round_jiffies_up_relative(unsigned long j) {
  return __round_jiffies_up_relative(j, static_cast<int>(raw_smp_processor_id()));
}

long __sched schedule_timeout(long timeout) {
  // MAX_SCHEDULE_TIMEOUT sleeps with no timer and is returned unchanged.
  if (timeout == MAX_SCHEDULE_TIMEOUT) {
    schedule();
    return timeout;
  }
  // A negative timeout logs an error, leaves the task running and returns 0 without sleeping.
  if (timeout < 0) {
    printk(KERN_ERR "schedule_timeout: wrong timeout value %lx\n", static_cast<unsigned long>(timeout));
    dump_stack();
    __set_current_state(TASK_RUNNING);
    return 0;
  }
  // Unsigned arithmetic, so the expiry may wrap; the remainder below is taken as signed, which
  // copes with that.
  unsigned long expire = jiffies + static_cast<unsigned long>(timeout);
  timer_list timer;
  setup_timer(&timer, process_timeout, reinterpret_cast<unsigned long>(current));
  __mod_timer(&timer, expire, false);
  schedule();
  // The timer lives in this frame: off every wheel and not running before
  // the frame goes.
  del_timer_sync(&timer);
  // The jiffies left, 0 once the expiry has passed.
  long left = static_cast<long>(expire - jiffies);
  return left < 0 ? 0 : left;
}

long __sched schedule_timeout_interruptible(long timeout) {
  // Each wrapper sets the task state that schedule_timeout then sleeps in; interruptible and
  // killable sleeps can end early and return what is left.
  __set_current_state(TASK_INTERRUPTIBLE);
  return schedule_timeout(timeout);
}
long __sched schedule_timeout_killable(long timeout) {
  __set_current_state(TASK_KILLABLE);
  return schedule_timeout(timeout);
}
long __sched schedule_timeout_uninterruptible(long timeout) {
  __set_current_state(TASK_UNINTERRUPTIBLE);
  return schedule_timeout(timeout);
}
long __sched schedule_timeout_idle(long timeout) {
  __set_current_state(TASK_IDLE);
  return schedule_timeout(timeout);
}

void __sched msleep(unsigned int msecs) {
  // One more jiffy so that at least the requested time passes.
  unsigned long timeout = __msecs_to_jiffies(msecs) + 1;
  while (timeout) timeout = static_cast<unsigned long>(schedule_timeout_uninterruptible(static_cast<long>(timeout)));
}

unsigned long __sched msleep_interruptible(unsigned int msecs) {
  unsigned long timeout = __msecs_to_jiffies(msecs) + 1;
  // A pending signal ends the sleep and the jiffies left are returned.
  while (timeout && !signal_pending(current))
    timeout = static_cast<unsigned long>(schedule_timeout_interruptible(static_cast<long>(timeout)));
  // One jiffy is one millisecond.
  return timeout;
}

void __sched usleep_range(unsigned long min, unsigned long max) {
  // An absolute deadline of now plus min µs in ns; the slack of (max - min) µs lets the hrtimer
  // fire anywhere up to max.
  ktime exp = ktime_add_safe(ktime_get(), static_cast<ktime>(min) * 1000);
  u64 delta = static_cast<u64>(max - min) * 1000;
  for (;;) {
    __set_current_state(TASK_UNINTERRUPTIBLE);
    // An early wakeup loops with the same absolute deadline, so the total sleep is not stretched.
    if (!schedule_hrtimeout_range(&exp, delta, HRTIMER_MODE_ABS)) break;
  }
}

void run_local_timers() {
  timer_base *base = get_timer_this_cpu_base();
  // Hrtimer queues run every tick; the timer softirq is raised only once jiffies has reached the
  // wheel's clk.
  hrtimer_run_queues();
  if (time_before(jiffies, base->clk)) return;
  raise_softirq(TIMER_SOFTIRQ);
}

void update_process_times(int user_tick) {
  task_struct *p = current;
  // The current task is charged for the tick before timers, RCU, irq work, the scheduler and CPU
  // timers run.
  account_process_tick(p, user_tick);
  run_local_timers();
  rcu_check_callbacks(user_tick);
  if (in_irq()) irq_work_tick();
  scheduler_tick();
  run_posix_cpu_timers(p);
}

void __init init_timers() {
  // Only possible CPUs get a wheel initialised.
  for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
    if (cpu_possible(cpu)) init_timer_cpu(cpu);
  open_softirq(TIMER_SOFTIRQ, run_timer_softirq);
}

int timers_dead_cpu(unsigned int cpu) {
  BUG_ON(cpu_online(cpu));
  timer_base *old_base = get_timer_cpu_base(cpu);
  timer_base *new_base = get_timer_this_cpu_base();
  // This CPU's base is locked first, then the dead one's. Each timer is re-indexed against the new
  // base's clk, and its flags are rewritten so that lock_timer_base finds the new base.
  spin_lock_irq(&new_base->lock);
  spin_lock(&old_base->lock);
  BUG_ON(old_base->running_timer);
  for (unsigned int i = 0; i < WHEEL_SIZE; i++) {
    hlist_anchor *head = &old_base->vectors[i];
    while (head->first) {
      timer_list *timer = hlist_entry(head->first, timer_list, entry);
      detach_timer(timer, false);
      timer->flags = (timer->flags & ~TIMER_BASEMASK) | new_base->cpu;
      __internal_add_timer(new_base, timer);
    }
  }
  spin_unlock(&old_base->lock);
  spin_unlock_irq(&new_base->lock);
  return 0;
}

}  // namespace varnu
