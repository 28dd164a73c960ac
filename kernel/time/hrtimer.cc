// High-resolution timers: per CPU four clock bases (monotonic, real time,
// boot time, TAI), each a time-ordered queue of timers by hard expiry.
// In low-resolution mode the queues run once per tick; once the tick layer
// reports a one-shot device and a high-resolution clock source, the CPU
// switches for good to high-resolution mode, where its clock-event device
// is programmed for the earliest hard expiry and `hrtimer_interrupt` runs
// the queues.
#include <mips/smp.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/hrtimer.h>
#include <varnu/hrtimer_placeholders.h>
#include <varnu/init.h>
#include <varnu/irqflags.h>
#include <varnu/kstrtox.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/tick.h>
#include <varnu/timekeeping.h>
#include <varnu/uaccess.h>

#include "hrtimer_internal.h"
#include "tick_internal.h"

namespace varnu {

hrtimer_cpu_base hrtimer_bases[NR_CPUS];
unsigned hrtimer_resolution = 1000000;  // one tick until high resolution
bool hrtimer_hres_enabled = true;

namespace {

// Clock id (0-15) to base index.
constexpr u8 hrtimer_clock_to_base_table[16] = {
    HRTIMER_BASE_REALTIME, HRTIMER_BASE_MONOTONIC, 0, 0, 0, 0, 0, HRTIMER_BASE_BOOTTIME,
    0,                     0,                      0, HRTIMER_BASE_TAI, 0, 0, 0, 0};
constexpr int base_clockid[HRTIMER_MAX_CLOCK_BASES] = {CLOCK_MONOTONIC, CLOCK_REALTIME, CLOCK_BOOTTIME,
                                                       CLOCK_TAI};

ktime get_mono() { return ktime_get(); }
ktime get_real() { return ktime_get_with_offset(TK_OFFS_REAL); }
ktime get_boot() { return ktime_get_with_offset(TK_OFFS_BOOT); }
ktime get_tai() { return ktime_get_with_offset(TK_OFFS_TAI); }
ktime (*const base_getter[HRTIMER_MAX_CLOCK_BASES])() = {get_mono, get_real, get_boot, get_tai};

// A timer moving between CPUs points at this base's first clock, so that
// nobody locks the CPU base it is leaving or the one it is going to.
hrtimer_cpu_base migration_cpu_base;
#define migration_base (migration_cpu_base.clock_base[0])

constexpr ktime max_hang_delay = 100000000;  // 100 ms

bool hang_reported;
bool negative_expiry_reported;
bool running_mismatch_reported;
bool resume_irqs_reported;

__always_inline hrtimer_cpu_base *this_cpu_base() { return &hrtimer_bases[raw_smp_processor_id()]; }

__always_inline bool hres_active(const hrtimer_cpu_base *cpu_base) {
  return cpu_base->mode & HRTIMER_CPU_HRES_ACTIVE;
}

__always_inline bool hrtimer_callback_running(const hrtimer *timer) {
  return timer->base->cpu_base->running == timer;
}

// Bumps the sequence around a change of `running` (odd while it changes).
__always_inline void running_change_begin(hrtimer_cpu_base *cpu_base) {
  WRITE_ONCE(cpu_base->seq, cpu_base->seq + 1);
  smp_wmb();
}
__always_inline void running_change_end(hrtimer_cpu_base *cpu_base) {
  smp_wmb();
  WRITE_ONCE(cpu_base->seq, cpu_base->seq + 1);
}

hrtimer_clock_base *lock_hrtimer_base(const hrtimer *timer, unsigned long *flags) {
  for (;;) {
    hrtimer_clock_base *base = READ_ONCE(timer->base);
    if (likely(base != &migration_base)) {
      spin_lock_irqsave(&base->cpu_base->lock, *flags);
      if (likely(base == timer->base)) return base;
      spin_unlock_irqrestore(&base->cpu_base->lock, *flags);
    }
    cpu_relax();
  }
}

__always_inline void unlock_hrtimer_base(const hrtimer *timer, unsigned long *flags) {
  spin_unlock_irqrestore(&timer->base->cpu_base->lock, *flags);
}

// The earliest hard expiry over the active clock bases, in monotonic time
// (0 at the least), remembering its timer; KTIME_MAX when none.
ktime __hrtimer_get_next_event(hrtimer_cpu_base *cpu_base) {
  ktime expires_next = KTIME_MAX;
  cpu_base->next_timer = nullptr;
  unsigned active = cpu_base->active_bases;
  for (int i = 0; active; i++, active >>= 1) {
    if (!(active & 1)) continue;
    hrtimer_clock_base *base = &cpu_base->clock_base[i];
    timerqueue_entry *next = timerqueue_getnext(&base->active);
    hrtimer *timer = container_of(next, hrtimer, node);
    ktime expires = next->expires - base->offset;
    if (expires < expires_next) {
      expires_next = expires;
      cpu_base->next_timer = timer;
    }
  }
  if (expires_next < 0) expires_next = 0;
  return expires_next;
}

// Re-reads the clock offsets when timekeeping changed them; the monotonic
// time now.
ktime hrtimer_update_base(hrtimer_cpu_base *cpu_base) {
  return ktime_get_update_offsets_now(&cpu_base->clock_was_set_seq,
                                      &cpu_base->clock_base[HRTIMER_BASE_REALTIME].offset,
                                      &cpu_base->clock_base[HRTIMER_BASE_BOOTTIME].offset,
                                      &cpu_base->clock_base[HRTIMER_BASE_TAI].offset);
}

// Reprograms this CPU's device for its earliest timer (high resolution
// only); with skip_equal nothing happens when that is unchanged.
void hrtimer_force_reprogram(hrtimer_cpu_base *cpu_base, bool skip_equal) {
  if (!hres_active(cpu_base)) return;
  ktime expires_next = __hrtimer_get_next_event(cpu_base);
  if (skip_equal && expires_next == cpu_base->expires_next) return;
  cpu_base->expires_next = expires_next;
  // After a hang the device keeps the delay it was given.
  if (cpu_base->mode & HRTIMER_CPU_HANG_DETECTED) return;
  tick_program_event(expires_next, 1);
}

// A timer that became the earliest of its queue: program the device if it
// is this CPU's and earlier than what the device waits for.
void hrtimer_reprogram(hrtimer *timer, hrtimer_clock_base *base) {
  hrtimer_cpu_base *cpu_base = base->cpu_base;
  if (timer->node.expires < 0 && !negative_expiry_reported) {
    negative_expiry_reported = true;
    WARN_ON(true);
  }
  // Another CPU's device is programmed by that CPU at its next event; the
  // interrupt reprograms after running the queues.
  if (cpu_base != this_cpu_base() || (cpu_base->mode & HRTIMER_CPU_IN_HRTIRQ)) return;
  ktime expires = timer->node.expires - base->offset;
  if (expires < 0) expires = 0;
  if (expires >= cpu_base->expires_next) return;
  cpu_base->next_timer = timer;
  if (cpu_base->mode & HRTIMER_CPU_HANG_DETECTED) return;
  cpu_base->expires_next = expires;
  tick_program_event(expires, 1);
}

bool enqueue_hrtimer(hrtimer *timer, hrtimer_clock_base *base) {
  base->cpu_base->active_bases |= 1u << base->index;
  WRITE_ONCE(timer->state, HRTIMER_STATE_ENQUEUED);
  return timerqueue_add(&base->active, &timer->node);
}

void __remove_hrtimer(hrtimer *timer, hrtimer_clock_base *base, u8 newstate, bool reprogram) {
  hrtimer_cpu_base *cpu_base = base->cpu_base;
  u8 state = timer->state;
  WRITE_ONCE(timer->state, newstate);
  if (!(state & HRTIMER_STATE_ENQUEUED)) return;
  if (!timerqueue_del(&base->active, &timer->node)) cpu_base->active_bases &= ~(1u << base->index);
  if (reprogram && timer == cpu_base->next_timer) hrtimer_force_reprogram(cpu_base, true);
}

// Takes a queued timer out, keeping it marked queued when it is about to
// be queued again.  1 if it was queued.
int remove_hrtimer(hrtimer *timer, hrtimer_clock_base *base, bool restart) {
  if (!(timer->state & HRTIMER_STATE_ENQUEUED)) return 0;
  bool reprogram = base->cpu_base == this_cpu_base();
  __remove_hrtimer(timer, base, restart ? HRTIMER_STATE_ENQUEUED : HRTIMER_STATE_INACTIVE, reprogram);
  return 1;
}

// Moves the timer to this CPU's clock base of the same clock, unless its
// callback runs where it is.  Called and returns with the lock of the
// returned base held.
hrtimer_clock_base *switch_hrtimer_base(hrtimer *timer, hrtimer_clock_base *base) {
  hrtimer_clock_base *new_base = &this_cpu_base()->clock_base[base->index];
  if (base == new_base || hrtimer_callback_running(timer)) return base;
  WRITE_ONCE(timer->base, &migration_base);
  spin_unlock(&base->cpu_base->lock);
  spin_lock(&new_base->cpu_base->lock);
  WRITE_ONCE(timer->base, new_base);
  return new_base;
}

void __run_hrtimer(hrtimer_cpu_base *cpu_base, hrtimer_clock_base *base, hrtimer *timer) {
  running_change_begin(cpu_base);
  WRITE_ONCE(cpu_base->running, timer);
  running_change_end(cpu_base);
  __remove_hrtimer(timer, base, HRTIMER_STATE_INACTIVE, false);
  hrtimer_restart (*fn)(hrtimer *) = timer->function;
  spin_unlock(&cpu_base->lock);
  hrtimer_restart restart = fn(timer);
  spin_lock(&cpu_base->lock);
  // A callback that started its timer itself has queued it already.
  if (restart != HRTIMER_NORESTART && !(timer->state & HRTIMER_STATE_ENQUEUED)) enqueue_hrtimer(timer, base);
  running_change_begin(cpu_base);
  if (cpu_base->running != timer && !running_mismatch_reported) {
    running_mismatch_reported = true;
    WARN_ON(true);
  }
  WRITE_ONCE(cpu_base->running, static_cast<hrtimer *>(nullptr));
  running_change_end(cpu_base);
}

void __hrtimer_run_queues(hrtimer_cpu_base *cpu_base, ktime now) {
  unsigned active = cpu_base->active_bases;
  for (int i = 0; active; i++, active >>= 1) {
    if (!(active & 1)) continue;
    hrtimer_clock_base *base = &cpu_base->clock_base[i];
    ktime basenow = now + base->offset;
    for (;;) {
      timerqueue_entry *node = timerqueue_getnext(&base->active);
      if (!node) break;
      hrtimer *timer = container_of(node, hrtimer, node);
      // Soft expiry: every timer whose range has begun shares this run.
      if (basenow < timer->_softexpires) break;
      __run_hrtimer(cpu_base, base, timer);
    }
  }
}

void hrtimer_switch_to_hres() {
  hrtimer_cpu_base *base = this_cpu_base();
  if (tick_init_highres()) {
    printk(KERN_WARNING "Could not switch to high resolution mode on CPU %d\n", base->cpu);
    return;
  }
  base->mode |= HRTIMER_CPU_HRES_ACTIVE;
  hrtimer_resolution = 1;
  tick_setup_sched_timer();
  retrigger_next_event(nullptr);
}

int update_rmtp(hrtimer *timer, timespec __user *rmtp) {
  ktime rem = timer->node.expires - timer->base->get_time();
  if (rem <= 0) return 0;
  timespec rmt = timespec64_to_timespec(ktime_to_timespec64(rem));
  if (copy_to_user(rmtp, &rmt, sizeof(rmt))) return -EFAULT;
  return 1;
}

hrtimer_restart hrtimer_wakeup(hrtimer *timer) {
  hrtimer_sleeper *t = container_of(timer, hrtimer_sleeper, timer);
  task_struct *task = t->task;
  WRITE_ONCE(t->task, static_cast<task_struct *>(nullptr));
  if (task) wake_up_process(task);
  return HRTIMER_NORESTART;
}

// Sleeps with the freezer told not to wait for this task, then freezes if
// the system is freezing.
void freezable_schedule() {
  current->flags |= PF_FREEZER_SKIP;
  schedule();
  current->flags &= ~PF_FREEZER_SKIP;
  if (hrtimer_placeholders.try_to_freeze) hrtimer_placeholders.try_to_freeze();
}

void migrate_hrtimer_list(hrtimer_clock_base *old_base, hrtimer_clock_base *new_base) {
  for (;;) {
    timerqueue_entry *node = timerqueue_getnext(&old_base->active);
    if (!node) break;
    hrtimer *timer = container_of(node, hrtimer, node);
    BUG_ON(hrtimer_callback_running(timer));
    __remove_hrtimer(timer, old_base, HRTIMER_STATE_ENQUEUED, false);
    timer->base = new_base;
    enqueue_hrtimer(timer, new_base);
  }
}

}  // namespace

// --- Arithmetic ---

ktime ktime_add_safe(ktime lhs, ktime rhs) {
  ktime res;
  if (__builtin_add_overflow(lhs, rhs, &res)) return KTIME_MAX;
  return res;
}


// --- Timers ---

void hrtimer_init(hrtimer *timer, int clock_id, hrtimer_mode mode) {
  *timer = hrtimer{};
  // A relative real-time timer does not follow clock steps.
  if (clock_id == CLOCK_REALTIME && (mode & HRTIMER_MODE_REL)) clock_id = CLOCK_MONOTONIC;
  int index = hrtimer_clock_to_base_table[clock_id & 15];
  timer->base = &this_cpu_base()->clock_base[index];
  timerqueue_init(&timer->node);
}

void hrtimer_start_range_ns(hrtimer *timer, ktime tim, u64 delta_ns, hrtimer_mode mode) {
  unsigned long flags;
  hrtimer_clock_base *base = lock_hrtimer_base(timer, &flags);
  remove_hrtimer(timer, base, true);
  if (mode & HRTIMER_MODE_REL) tim = ktime_add_safe(tim, base->get_time());
  hrtimer_set_expires_range_ns(timer, tim, delta_ns);
  hrtimer_clock_base *new_base = switch_hrtimer_base(timer, base);
  if (enqueue_hrtimer(timer, new_base) && hres_active(new_base->cpu_base)) hrtimer_reprogram(timer, new_base);
  unlock_hrtimer_base(timer, &flags);
}

int hrtimer_try_to_cancel(hrtimer *timer) {
  if (!hrtimer_active(timer)) return 0;
  unsigned long flags;
  hrtimer_clock_base *base = lock_hrtimer_base(timer, &flags);
  int ret = -1;
  if (!hrtimer_callback_running(timer)) ret = remove_hrtimer(timer, base, false);
  unlock_hrtimer_base(timer, &flags);
  return ret;
}

int hrtimer_cancel(hrtimer *timer) {
  for (;;) {
    int ret = hrtimer_try_to_cancel(timer);
    if (ret >= 0) return ret;
    cpu_relax();
  }
}

bool hrtimer_active(const hrtimer *timer) {
  hrtimer_cpu_base *cpu_base;
  u32 seq;
  do {
    cpu_base = READ_ONCE(timer->base)->cpu_base;
    while ((seq = READ_ONCE(cpu_base->seq)) & 1) cpu_relax();
    smp_rmb();
    if (READ_ONCE(timer->state) != HRTIMER_STATE_INACTIVE || READ_ONCE(cpu_base->running) == timer) return true;
    smp_rmb();
  } while (READ_ONCE(cpu_base->seq) != seq || cpu_base != READ_ONCE(timer->base)->cpu_base);
  return false;
}

u64 hrtimer_forward(hrtimer *timer, ktime now, ktime interval) {
  ktime delta = now - timer->node.expires;
  if (delta < 0) return 0;
  if (WARN_ON(timer->state & HRTIMER_STATE_ENQUEUED)) return 0;
  if (interval < static_cast<ktime>(hrtimer_resolution)) interval = hrtimer_resolution;
  u64 orun = 1;
  if (delta >= interval) {
    s64 n = __ktime_divns(delta, interval);
    ktime incr = interval * n;
    timer->node.expires += incr;
    timer->_softexpires += incr;
    if (timer->node.expires > now) return static_cast<u64>(n);
    orun = static_cast<u64>(n) + 1;
  }
  timer->node.expires = ktime_add_safe(timer->node.expires, interval);
  timer->_softexpires = ktime_add_safe(timer->_softexpires, interval);
  return orun;
}

ktime __hrtimer_get_remaining(const hrtimer *timer, bool) {
  unsigned long flags;
  lock_hrtimer_base(timer, &flags);
  ktime rem = timer->node.expires - timer->base->get_time();
  unlock_hrtimer_base(timer, &flags);
  return rem;
}

// --- Expiry ---

bool hrtimer_hres_active() { return hres_active(this_cpu_base()); }

void hrtimer_interrupt(clock_event_device *dev) {
  hrtimer_cpu_base *cpu_base = this_cpu_base();
  BUG_ON(!hres_active(cpu_base));
  cpu_base->nr_events++;
  dev->next_event = KTIME_MAX;

  spin_lock(&cpu_base->lock);
  ktime entry_time = hrtimer_update_base(cpu_base);
  ktime now = entry_time;
  ktime expires_next;
  int retries = 0;
  for (;;) {
    cpu_base->mode |= HRTIMER_CPU_IN_HRTIRQ;
    cpu_base->expires_next = KTIME_MAX;
    __hrtimer_run_queues(cpu_base, now);
    expires_next = __hrtimer_get_next_event(cpu_base);
    cpu_base->expires_next = expires_next;
    cpu_base->mode &= ~HRTIMER_CPU_IN_HRTIRQ;
    spin_unlock(&cpu_base->lock);

    if (!tick_program_event(expires_next, 0)) {
      cpu_base->mode &= ~HRTIMER_CPU_HANG_DETECTED;
      return;
    }
    // The next timer expired while the queues ran: another pass, at most
    // three in all.
    spin_lock(&cpu_base->lock);
    now = hrtimer_update_base(cpu_base);
    cpu_base->nr_retries++;
    if (++retries >= 3) break;
  }

  // Hang: give the CPU at least the time spent here before the next event.
  cpu_base->nr_hangs++;
  cpu_base->mode |= HRTIMER_CPU_HANG_DETECTED;
  spin_unlock(&cpu_base->lock);
  ktime delta = now - entry_time;
  if (static_cast<u32>(delta) > cpu_base->max_hang_time) cpu_base->max_hang_time = static_cast<u32>(delta);
  expires_next = delta > max_hang_delay ? ktime_add_safe(now, max_hang_delay) : ktime_add_safe(now, delta);
  tick_program_event(expires_next, 1);
  if (!hang_reported) {
    hang_reported = true;
    printk(KERN_WARNING "hrtimer: interrupt took %llu ns\n", static_cast<unsigned long long>(delta));
  }
}

void hrtimer_run_queues() {
  hrtimer_cpu_base *cpu_base = this_cpu_base();
  if (hres_active(cpu_base)) return;
  if (tick_check_oneshot_change(!hrtimer_hres_enabled)) {
    hrtimer_switch_to_hres();
    return;
  }
  unsigned long flags;
  spin_lock_irqsave(&cpu_base->lock, flags);
  ktime now = hrtimer_update_base(cpu_base);
  __hrtimer_run_queues(cpu_base, now);
  spin_unlock_irqrestore(&cpu_base->lock, flags);
}

void retrigger_next_event(void *) {
  hrtimer_cpu_base *cpu_base = this_cpu_base();
  if (!hres_active(cpu_base)) return;
  unsigned long flags;
  spin_lock_irqsave(&cpu_base->lock, flags);
  hrtimer_update_base(cpu_base);
  hrtimer_force_reprogram(cpu_base, false);
  spin_unlock_irqrestore(&cpu_base->lock, flags);
}

void hrtimers_resume() {
  if (!irqs_disabled() && !resume_irqs_reported) {
    resume_irqs_reported = true;
    printk(KERN_INFO "hrtimers_resume() called with IRQs enabled!");
  }
  retrigger_next_event(nullptr);
  clock_was_set_delayed();
}

// --- Sleeping ---

void hrtimer_init_sleeper(hrtimer_sleeper *sl, task_struct *task) {
  sl->timer.function = hrtimer_wakeup;
  sl->task = task;
}

int __sched do_nanosleep(hrtimer_sleeper *t, hrtimer_mode mode) {
  hrtimer_init_sleeper(t, current);
  do {
    set_current_state(TASK_INTERRUPTIBLE);
    hrtimer_start_expires(&t->timer, mode);
    if (likely(READ_ONCE(t->task))) freezable_schedule();
    hrtimer_cancel(&t->timer);
    mode = HRTIMER_MODE_ABS;
  } while (READ_ONCE(t->task) && !signal_pending(current));
  __set_current_state(TASK_RUNNING);
  return READ_ONCE(t->task) == nullptr;
}

long __sched hrtimer_nanosleep_restart(restart_block *restart) {
  hrtimer_sleeper t;
  hrtimer_init(&t.timer, restart->nanosleep.clockid, HRTIMER_MODE_ABS);
  hrtimer_set_expires(&t.timer, static_cast<ktime>(restart->nanosleep.expires));
  if (do_nanosleep(&t, HRTIMER_MODE_ABS)) return 0;
  if (restart->nanosleep.rmtp) {
    int ret = update_rmtp(&t.timer, restart->nanosleep.rmtp);
    if (ret <= 0) return ret;
  }
  // The restart block still holds this sleep.
  return -ERESTART_RESTARTBLOCK;
}

long __sched hrtimer_nanosleep(const timespec64 *rqtp, timespec __user *rmtp, hrtimer_mode mode, int clockid) {
  u64 slack = hrtimer_placeholders.timer_slack_ns ? hrtimer_placeholders.timer_slack_ns(current) : 0;
  if (rt_prio(current->prio)) slack = 0;  // real-time and deadline tasks sleep exactly
  hrtimer_sleeper t;
  hrtimer_init(&t.timer, clockid, mode);
  hrtimer_set_expires_range_ns(&t.timer, timespec64_to_ktime(*rqtp), slack);
  if (do_nanosleep(&t, mode)) return 0;
  // Absolute sleeps restart with their own arguments.
  if (!(mode & HRTIMER_MODE_REL)) return -ERESTARTNOHAND;
  if (rmtp) {
    int ret = update_rmtp(&t.timer, rmtp);
    if (ret <= 0) return ret;
  }
  restart_block *restart = current_restart_block();
  restart->fn = hrtimer_nanosleep_restart;
  restart->nanosleep.clockid = t.timer.base->clockid;
  restart->nanosleep.rmtp = rmtp;
  restart->nanosleep.expires = static_cast<u64>(hrtimer_get_expires(&t.timer));
  return -ERESTART_RESTARTBLOCK;
}

long SyS_nanosleep(timespec __user *rqtp, timespec __user *rmtp) {
  static_assert(sizeof(timespec) == 8, "two 32-bit words");
  timespec tu;
  if (copy_from_user(&tu, rqtp, sizeof(tu))) return -EFAULT;
  if (tu.tv_sec < 0 || static_cast<unsigned long>(tu.tv_nsec) >= static_cast<unsigned long>(NSEC_PER_SEC))
    return -EINVAL;
  timespec64 t = timespec_to_timespec64(tu);
  return hrtimer_nanosleep(&t, rmtp, HRTIMER_MODE_REL, CLOCK_MONOTONIC);
}
// The system-call table's name for it.
extern "C" long sys_nanosleep(timespec __user *, timespec __user *) __attribute__((alias("SyS_nanosleep")));

int __sched schedule_hrtimeout_range_clock(ktime *expires, u64 delta, hrtimer_mode mode, int clock) {
  if (!expires) {
    schedule();
    return -EINTR;
  }
  // A zero time-out: nothing to wait for.
  if (!*expires) {
    __set_current_state(TASK_RUNNING);
    return 0;
  }
  hrtimer_sleeper t;
  hrtimer_init(&t.timer, clock, mode);
  hrtimer_set_expires_range_ns(&t.timer, *expires, delta);
  hrtimer_init_sleeper(&t, current);
  hrtimer_start_expires(&t.timer, mode);
  if (likely(READ_ONCE(t.task))) schedule();
  hrtimer_cancel(&t.timer);
  __set_current_state(TASK_RUNNING);
  return READ_ONCE(t.task) ? -EINTR : 0;
}

int __sched schedule_hrtimeout_range(ktime *expires, u64 delta, hrtimer_mode mode) {
  return schedule_hrtimeout_range_clock(expires, delta, mode, CLOCK_MONOTONIC);
}

int __sched schedule_hrtimeout(ktime *expires, hrtimer_mode mode) {
  return schedule_hrtimeout_range(expires, 0, mode);
}

// --- CPUs and start-up ---

int hrtimers_prepare_cpu(unsigned cpu) {
  hrtimer_cpu_base *cpu_base = &hrtimer_bases[cpu];
  for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
    hrtimer_clock_base *b = &cpu_base->clock_base[i];
    b->cpu_base = cpu_base;
    b->index = i;
    b->clockid = base_clockid[i];
    b->get_time = base_getter[i];
    timerqueue_init_head(&b->active);
  }
  cpu_base->cpu = cpu;
  cpu_base->active_bases = 0;
  // Nothing seen yet: the first queue run reads the offsets.
  cpu_base->clock_was_set_seq = ~0u;
  cpu_base->expires_next = KTIME_MAX;
  cpu_base->next_timer = nullptr;
  cpu_base->mode &= ~HRTIMER_CPU_HRES_ACTIVE;
  return 0;
}

int hrtimers_dead_cpu(unsigned cpu) {
  BUG_ON(cpu_online(cpu));
  tick_cancel_sched_timer(static_cast<int>(cpu));
  local_irq_disable();
  hrtimer_cpu_base *old_base = &hrtimer_bases[cpu];
  hrtimer_cpu_base *new_base = this_cpu_base();
  spin_lock(&new_base->lock);
  spin_lock(&old_base->lock);
  for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++)
    migrate_hrtimer_list(&old_base->clock_base[i], &new_base->clock_base[i]);
  spin_unlock(&old_base->lock);
  spin_unlock(&new_base->lock);
  // Expired timers run now and the device learns the new earliest one.
  clock_event_device *dev = tick_get_device(static_cast<int>(raw_smp_processor_id()))->evtdev;
  if (hres_active(new_base) && dev) hrtimer_interrupt(dev);
  local_irq_enable();
  return 0;
}

namespace {

void hrtimers_setup_bases() {
  migration_cpu_base.clock_base[0].cpu_base = &migration_cpu_base;
  spin_lock_init(&migration_cpu_base.lock);
  hrtimers_prepare_cpu(raw_smp_processor_id());
  // PLACEHOLDER until the hot-plug state machine registers
  // "hrtimers:prepare" (hrtimers_prepare_cpu / hrtimers_dead_cpu): the
  // other possible CPUs are prepared here, before any of them starts.
  for_each_possible_cpu(cpu) {
    if (cpu != raw_smp_processor_id()) hrtimers_prepare_cpu(cpu);
  }
}

}  // namespace

void __init hrtimers_init() { hrtimers_setup_bases(); }

int setup_hrtimer_hres(char *str) { return kstrtobool(str, &hrtimer_hres_enabled) == 0; }
__setup("highres=", setup_hrtimer_hres);

void hrtimers_reset_for_test() {
  for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
    hrtimer_bases[cpu] = hrtimer_cpu_base{};
    spin_lock_init(&hrtimer_bases[cpu].lock);
  }
  migration_cpu_base = hrtimer_cpu_base{};
  hrtimer_resolution = 1000000;
  hrtimer_hres_enabled = true;
  hang_reported = negative_expiry_reported = running_mismatch_reported = resume_irqs_reported = false;
  hrtimers_setup_bases();
}

}  // namespace varnu
