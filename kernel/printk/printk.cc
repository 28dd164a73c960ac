// printk and the consoles: from a format string to a stored record, and
// from stored records to the registered consoles under the console lock.
// cpumask.h first: its NR_CPUS constant clashes with the processor
// headers' macro of the same name when they come first.
#include <varnu/cpumask.h>

#include <mips/processor.h>
#include <mips/thread_info.h>
#include <varnu/atomic.h>
#include <varnu/bug.h>
#include <varnu/console.h>
#include <varnu/diagnostics.h>
#include <varnu/errno.h>
#include <varnu/irq_work.h>
#include <varnu/irqflags.h>
#include <varnu/init.h>
#include <varnu/jiffies.h>
#include <varnu/kernel.h>
#include <varnu/moduleparam.h>
#include <varnu/panic.h>
#include <varnu/printk.h>
#include <varnu/utsname.h>
#include <varnu/ratelimit.h>
#include <varnu/semaphore.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <mips/current.h>
#include <varnu/workqueue.h>

#include <mips/delay.h>

#include "../service_placeholders.h"
#include "internal.h"

namespace varnu {

int console_printk[4] = {7, 4, 1, 7};

bool ignore_loglevel;
bool printk_time = true;
int printk_delay_msec;
int dmesg_restrict;
bool keep_bootcon;
bool console_suspend_enabled = true;

// The slot printk calls for each CPU; nmi.cc swaps in vprintk_nmi between printk_nmi_enter and
// printk_nmi_exit. The two initializers match the NR_CPUS of 2 asserted below.
printk_func_t printk_func[NR_CPUS] = {vprintk_default, vprintk_default};

console_cmdline_entry console_cmdline[MAX_CMDLINECONSOLES];
// Index into console_cmdline chosen by console= or add_preferred_console, -1 when none.
// register_console copies it into preferred_console.
int selected_console = -1;
int preferred_console = -1;
bool console_set_on_cmdline;

// Singly linked through next; when a console holds CON_CONSDEV, register_console puts it at the
// head.
console *console_drivers;
// While set, call_console_drivers writes only to this console. console_unlock clears it once the
// log is drained.
console *exclusive_console;
// Count of registered CON_EXTENDED consoles. While it is nonzero, cont_add stores each piece at
// once and console_unlock also builds the extended text.
int nr_ext_console_drivers;
int console_suspended;
int console_locked;

namespace {

// Binary semaphore owning console output and the console list. console_locked mirrors ownership
// for is_console_locked.
DEFINE_SEMAPHORE(console_sem);
// 1 only after console_lock, which may sleep; console_trylock and console_unblank set it to 0.
int console_may_schedule;


// The CPU holding logbuf_lock inside vprintk_emit, for recursion checks.
unsigned logbuf_cpu = ~0u;
// Set when a nested printk was dropped; the next vprintk_emit that gets the lock stores a report
// of it.
bool recursion_bug;
// One shared format buffer, written only while logbuf_lock is held.
char textbuf[LOG_LINE_MAX];

// An out-of-range CPU number maps to 0, so the arrays of NR_CPUS entries stay in bounds.
unsigned this_cpu_id() {
  // PLACEHOLDER for smp_processor_id (per-CPU code).
  unsigned cpu = current_thread_info()->cpu;
  return cpu < NR_CPUS ? cpu : 0;
}

bool this_cpu_online() { return cpumask_test_cpu(static_cast<int>(this_cpu_id()), cpu_online_mask); }

// During an oops the locks may be held by the CPU that crashed: start them
// afresh, but not more often than every 30 s.
void zap_locks() {
  static bool zapped;
  static unsigned long oops_timestamp;
  // time_after copes with jiffies wrapping; 30000 ticks are 30 s at HZ 1000.
  if (zapped && !time_after(jiffies, oops_timestamp + 30000)) return;
  zapped = true;
  oops_timestamp = jiffies;
  debug_locks_off();
  spin_lock_init(&logbuf_lock);
  sema_init(&console_sem, 1);
}

}  // namespace

// --- Deferred work of this CPU (reader wake-ups, pending output, NMI flushes) ---

namespace {

// Per-CPU bits of work for wake_up_klogd_work_func. They are set with interrupts off and taken
// with xchg, so bits set after the take wait for the next run.
unsigned printk_pending[NR_CPUS];
constexpr unsigned PRINTK_PENDING_WAKEUP = 1;
constexpr unsigned PRINTK_PENDING_OUTPUT = 2;

// Hard-interrupt context, at this CPU's next tick or call-function
// interrupt.
void wake_up_klogd_work_func(irq_work *) {
  unsigned cpu = this_cpu_id();
  unsigned pending = xchg(&printk_pending[cpu], 0u);
  if (pending & PRINTK_PENDING_OUTPUT) {
    // Output requested by printk_deferred, whose own call skipped the consoles.
    if (console_trylock()) console_unlock();
  }
  if (pending & PRINTK_PENDING_WAKEUP) log_wait_wake();
}

irq_work wake_up_klogd_work[NR_CPUS] = {IRQ_WORK_INIT(wake_up_klogd_work_func),
                                        IRQ_WORK_INIT(wake_up_klogd_work_func)};
static_assert(NR_CPUS == 2);

void queue_klogd_work(unsigned cpu) { irq_work_queue(&wake_up_klogd_work[cpu]); }

}  // namespace

// NMI buffers (nmi.cc).
extern atomic_t nmi_message_lost;

// Only marks and queues the wake-up when a reader waits on the log; the wake itself happens later
// in the irq work.
void wake_up_klogd() {
  unsigned long flags;
  local_irq_save(flags);
  if (log_wait_active()) {
    unsigned cpu = this_cpu_id();
    printk_pending[cpu] |= PRINTK_PENDING_WAKEUP;
    queue_klogd_work(cpu);
  }
  local_irq_restore(flags);
}

// --- Storing --------------------------------------------------------------------

int vprintk_emit(int facility, int level, const char *dict, size_t dictlen, const char *fmt,
                 va_list args) {
  bool in_sched = false;
  // LOGLEVEL_SCHED marks a printk_deferred call. The record is stored, but the consoles are not
  // flushed here.
  if (level == LOGLEVEL_SCHED) {
    level = LOGLEVEL_DEFAULT;
    in_sched = true;
  }

  if (printk_delay_msec > 0) {
    // Busy-waits printk_delay_msec milliseconds before each message.
    for (int m = 0; m < printk_delay_msec; m++) udelay(1000);
  }

  int printed_len = 0;
  unsigned long flags;
  // Interrupts stay off until logbuf_lock is dropped, so logbuf_cpu equals this CPU only when
  // printk is re-entered from within this path.
  local_irq_save(flags);
  unsigned this_cpu = this_cpu_id();

  if (unlikely(logbuf_cpu == this_cpu)) {
    // printk inside printk on this CPU: drop the inner message unless the
    // system is dying and the lock is held by the crashed code.
    if (!oops_in_progress) {
      recursion_bug = true;
      local_irq_restore(flags);
      return 0;
    }
    // Resets logbuf_lock, so the spin_lock below cannot wait forever on a holder that crashed.
    zap_locks();
  }

  spin_lock(&logbuf_lock);
  logbuf_cpu = this_cpu;

  if (unlikely(recursion_bug)) {
    static const char recursion_msg[] = "BUG: recent printk recursion!";
    recursion_bug = false;
    printed_len += log_store(0, 2, LOG_PREFIX | LOG_NEWLINE, 0, nullptr, 0, recursion_msg,
                             sizeof(recursion_msg) - 1);
  }

  // Reads and clears the count in one step, so each loss is reported once.
  int lost = atomic_xchg(&nmi_message_lost, 0);
  if (lost) {
    char msg[64];
    int n = scnprintf(msg, sizeof msg, "BAD LUCK: lost %d message(s) from NMI context!", lost);
    printed_len += log_store(0, 2, LOG_PREFIX | LOG_NEWLINE, 0, nullptr, 0, msg, static_cast<u16>(n));
  }

  char *text = textbuf;
  size_t text_len = vscnprintf(text, sizeof(textbuf), fmt, args);
  u8 lflags = 0;
  // The trailing newline becomes LOG_NEWLINE, and the stored text holds none: "abc\n" is stored as
  // "abc" with length 3.
  if (text_len && text[text_len - 1] == '\n') {
    text_len--;
    lflags |= LOG_NEWLINE;
  }

  // Only kernel messages (facility 0) parse leading level markers. KERN_SOH followed by '3' sets
  // level 3 and LOG_PREFIX, and both bytes are skipped.
  if (facility == 0) {
    size_t skip = parse_level_markers(text, text_len, &level, &lflags);
    text += skip;
    text_len -= skip;
  }

  if (level == LOGLEVEL_DEFAULT) level = default_message_loglevel;
  // A message with a dictionary is always a complete record of its own and is never joined into
  // the continuation buffer.
  if (dict) lflags |= LOG_PREFIX | LOG_NEWLINE;

  printed_len += static_cast<int>(log_output(facility, level, lflags, dict, dictlen, text, text_len));

  logbuf_cpu = ~0u;
  spin_unlock(&logbuf_lock);
  local_irq_restore(flags);

  // If another context holds console_sem, its console_unlock sees the new record in its retry
  // check and prints it.
  if (!in_sched) {
    if (console_trylock()) console_unlock();
  }
  return printed_len;
}

int printk_emit(int facility, int level, const char *dict, size_t dictlen, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int r = vprintk_emit(facility, level, dict, dictlen, fmt, args);
  va_end(args);
  return r;
}

int vprintk_default(const char *fmt, va_list args) {
  return vprintk_emit(0, LOGLEVEL_DEFAULT, nullptr, 0, fmt, args);
}

int vprintk(const char *fmt, va_list args) { return vprintk_emit(0, LOGLEVEL_DEFAULT, nullptr, 0, fmt, args); }

// Dispatches through this CPU's printk_func, so messages printed in NMI context go to that CPU's
// NMI buffer.
int printk(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int r = printk_func[this_cpu_id()](fmt, args);
  va_end(args);
  return r;
}

// Stores the message without touching the consoles. Console output and the reader wake-up run
// later as irq work on this CPU.
int printk_deferred(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int r = vprintk_emit(0, LOGLEVEL_SCHED, nullptr, 0, fmt, args);
  va_end(args);
  unsigned long flags;
  local_irq_save(flags);
  unsigned cpu = this_cpu_id();
  printk_pending[cpu] |= PRINTK_PENDING_OUTPUT;
  queue_klogd_work(cpu);
  local_irq_restore(flags);
  return r;
}

// --- The console lock -------------------------------------------------------------

void console_lock() {
  // May sleep. While consoles are suspended it returns holding the semaphore without setting
  // console_locked, and console_unlock then only releases it.
  down(&console_sem);
  if (console_suspended) return;
  console_locked = 1;
  console_may_schedule = 1;
}

// Returns 1 only when the semaphore was taken and consoles are not suspended. It never sleeps, so
// vprintk_emit and the irq work can use it.
int console_trylock() {
  if (down_trylock(&console_sem)) return 0;
  if (console_suspended) {
    up(&console_sem);
    return 0;
  }
  console_locked = 1;
  console_may_schedule = 0;
  return 1;
}

int is_console_locked() { return console_locked; }

void console_conditional_schedule() {
  // PLACEHOLDER for the scheduler's cond_resched.
  if (console_may_schedule && service_placeholders.cond_resched) service_placeholders.cond_resched();
}

namespace {

// A console that may print while this CPU is not online.
bool have_callable_console() {
  for (console *con = console_drivers; con; con = con->next)
    if ((con->flags & CON_ENABLED) && (con->flags & CON_ANYTIME)) return true;
  return false;
}

// An offline CPU prints only when some enabled console is marked CON_ANYTIME.
bool can_use_console() { return this_cpu_online() || have_callable_console(); }

// Numerically larger levels are less urgent: with console_loglevel 4, levels 4 to 7 are held back
// and 0 to 3 printed.
bool suppress_message_printing(int level) { return level >= console_loglevel && !ignore_loglevel; }

// Caller holds console_sem with interrupts off. Extended consoles get the extended text, all
// others the plain line.
void call_console_drivers(const char *ext_text, size_t ext_len, const char *text, size_t len) {
  if (!console_drivers) return;
  for (console *con = console_drivers; con; con = con->next) {
    if (exclusive_console && con != exclusive_console) continue;
    if (!(con->flags & CON_ENABLED)) continue;
    if (!con->write) continue;
    if (!this_cpu_online() && !(con->flags & CON_ANYTIME)) continue;
    if (con->flags & CON_EXTENDED)
      con->write(con, ext_text, static_cast<unsigned>(ext_len));
    else
      con->write(con, text, static_cast<unsigned>(len));
  }
}

// Shared output buffers, used only by the holder of console_sem inside console_unlock.
char console_text[LOG_LINE_MAX + PREFIX_MAX];
char console_ext_text[CONSOLE_EXT_LOG_MAX];

}  // namespace

void console_unlock() {
  // The end of the log at the last pass, so klogd is woken only when new records arrived.
  static u64 seen_seq;
  unsigned long flags;
  bool wake_klogd = false;

  if (console_suspended) {
    up(&console_sem);
    return;
  }

  // Read before it is cleared, since this loop must not take console_conditional_schedule's
  // setting for later holders.
  bool do_cond_resched = console_may_schedule;
  console_may_schedule = 0;

again:
  // The records stay pending for a later holder that can print them.
  if (!can_use_console()) {
    console_locked = 0;
    up(&console_sem);
    return;
  }

  for (;;) {
    size_t ext_len = 0, len = 0;

    spin_lock_irqsave(&logbuf_lock, flags);
    if (seen_seq != log_next_seq) {
      wake_klogd = true;
      seen_seq = log_next_seq;
    }

    // Records overwritten before printing are reported as a count prefixed to the next line:
    // console_seq 10 with log_first_seq 15 gives "** 5 printk messages dropped ** ".
    if (console_seq < log_first_seq) {
      len = sprintf(console_text, "** %u printk messages dropped ** ",
                    static_cast<unsigned>(log_first_seq - console_seq));
      console_seq = log_first_seq;
      console_idx = log_first_idx;
    }

    // Records below the console level are skipped.
    const log_record *msg = nullptr;
    while (console_seq != log_next_seq) {
      msg = log_from_idx(console_idx);
      if (!suppress_message_printing(msg->level())) break;
      console_idx = log_next(console_idx);
      console_seq++;
    }
    // Leaves the loop with logbuf_lock held and interrupts off; both are released below.
    if (console_seq == log_next_seq) break;  // with logbuf_lock held

    // len keeps any dropped-messages prefix written above.
    len += msg_print_text(msg, false, console_text + len, sizeof(console_text) - len);
    if (nr_ext_console_drivers) {
      ext_len = msg_print_ext_header(console_ext_text, sizeof(console_ext_text), msg, console_seq);
      ext_len += msg_print_ext_body(console_ext_text + ext_len, sizeof(console_ext_text) - ext_len,
                                    log_dict(msg), msg->dict_len, log_text(msg), msg->text_len);
    }
    console_idx = log_next(console_idx);
    console_seq++;
    spin_unlock(&logbuf_lock);  // interrupts stay off while the consoles print

    call_console_drivers(console_ext_text, ext_len, console_text, len);
    local_irq_restore(flags);

    // Yields only when the lock came from console_lock.
    if (do_cond_resched && service_placeholders.cond_resched) service_placeholders.cond_resched();
  }

  console_locked = 0;
  exclusive_console = nullptr;
  spin_unlock(&logbuf_lock);
  up(&console_sem);

  // Records stored between the last check and the release are printed by
  // whoever takes the lock next; if nobody else can, print them now.
  spin_lock(&logbuf_lock);
  // Checked after up(), so a record stored just before the release is not left unprinted. If the
  // trylock fails, the new holder prints it.
  bool retry = console_seq != log_next_seq;
  spin_unlock_irqrestore(&logbuf_lock, flags);
  if (retry && console_trylock()) goto again;

  if (wake_klogd) wake_up_klogd();
}

// --- Registration --------------------------------------------------------------------

namespace {

// Each call overwrites the previous entry, so the last console= or platform default wins, and
// selected_console is always 0.
int __add_preferred_console(const char *name, int idx, char *options) {
  // Every console= and every platform default write the one slot.
  console_cmdline_entry *c = &console_cmdline[0];
  logtext::copy(c->name, name, sizeof(c->name));
  c->options = options;
  c->index = idx;
  selected_console = 0;
  return 0;
}

}  // namespace

// "ttyS0,115200" leaves buf as "ttyS", idx 0 and options pointing to "115200" inside str, whose
// comma becomes a NUL. A leading digit, as in "1", gives "ttyS1". Returning 1 marks the option as
// handled.
int console_setup(char *str) {
  char buf[20];  // "ttyS" plus 15 characters of a digit-led value
  if (logtext::is_digit(str[0])) {
    memcpy(buf, "ttyS", 4);
    logtext::copy(buf + 4, str, sizeof(buf) - 4);
  } else {
    logtext::copy(buf, str, sizeof(buf));
  }
  // Keeps buf terminated whatever the copy left.
  buf[sizeof(buf) - 1] = 0;

  char *options = const_cast<char *>(logtext::chr(str, ','));
  if (options) *options++ = 0;

  char *s;
  for (s = buf; *s; s++)
    if (logtext::is_digit(*s) || *s == ',') break;
  // With no digits after the name, parse_ull returns 0, so the index is 0.
  int idx = static_cast<int>(logtext::parse_ull(s, nullptr, 10));
  *s = 0;

  __add_preferred_console(buf, idx, options);
  console_set_on_cmdline = true;
  return 1;
}

int add_preferred_console(const char *name, int idx, char *options) {
  return __add_preferred_console(name, idx, options);
}

// Enables newcon from a console= entry or, when none was given, as the first console to set up. It
// then links it, replays the log to it if asked, and removes boot consoles once a real console
// device arrives.
void register_console(console *newcon) {
  console *bcon = nullptr;

  for (console *c = console_drivers; c; c = c->next) {
    // WARN returns its condition, so a duplicate registration stops here.
    if (WARN(c == newcon, "console '%s%d' already registered\n", c->name, c->index)) return;
  }

  // Refused when any registered console is not a boot console.
  if (console_drivers && (newcon->flags & CON_BOOT)) {
    // A boot console after a real one has nothing to add.
    for (console *c = console_drivers; c; c = c->next) {
      if (!(c->flags & CON_BOOT)) {
        pr_info("Too late to register bootconsole %s%d\n", newcon->name, newcon->index);
        return;
      }
    }
  }

  if (console_drivers && (console_drivers->flags & CON_BOOT)) bcon = console_drivers;

  // Re-read while a boot console leads or the list is empty, so a later console= choice still
  // applies to the first real console.
  if (preferred_console < 0 || bcon || !console_drivers) preferred_console = selected_console;

  // No console= at all: the first console that sets up becomes the device.
  if (preferred_console < 0) {
    if (newcon->index < 0) newcon->index = 0;
    // A missing setup counts as success, and setup gets no options here.
    if (!newcon->setup || newcon->setup(newcon, nullptr) == 0) {
      newcon->flags |= CON_ENABLED;
      if (newcon->device) {
        newcon->flags |= CON_CONSDEV;
        // Makes later consoles skip this branch, since preferred_console is no longer negative.
        preferred_console = 0;
      }
    }
  }

  for (int i = 0; i < MAX_CMDLINECONSOLES && console_cmdline[i].name[0]; i++) {
    console_cmdline_entry *c = &console_cmdline[i];
    // A match callback returning 0 claims the entry; otherwise the name and index must agree. Only
    // the first entry that fits is used, because of the break.
    if (newcon->match && newcon->match(newcon, c->name, c->index, c->options) == 0) {
      // The driver matched the entry itself.
    } else {
      if (logtext::ncmp(c->name, newcon->name, sizeof(c->name)) != 0) continue;
      if (newcon->index >= 0 && newcon->index != c->index) continue;
      if (newcon->index < 0) newcon->index = static_cast<s16>(c->index);
      // A failed setup leaves the console disabled, and it is not linked.
      if (newcon->setup && newcon->setup(newcon, c->options) != 0) break;
    }
    newcon->flags |= CON_ENABLED;
    // Only the entry chosen by console= makes the console the device.
    if (i == selected_console) {
      newcon->flags |= CON_CONSDEV;
      preferred_console = selected_console;
    }
    break;
  }

  if (!(newcon->flags & CON_ENABLED)) return;

  // The boot console already showed the log on the same device.
  if (bcon && ((newcon->flags & (CON_CONSDEV | CON_BOOT)) == CON_CONSDEV))
    newcon->flags &= static_cast<u16>(~CON_PRINTBUFFER);

  console_lock();
  // The device console or the first console becomes the head, and the old head loses CON_CONSDEV,
  // so one console holds it. Any other console is linked second.
  if ((newcon->flags & CON_CONSDEV) || !console_drivers) {
    newcon->next = console_drivers;
    console_drivers = newcon;
    if (newcon->next) newcon->next->flags &= static_cast<u16>(~CON_CONSDEV);
  } else {
    newcon->next = console_drivers->next;
    console_drivers->next = newcon;
  }

  if (newcon->flags & CON_EXTENDED)
    if (!nr_ext_console_drivers++)
      pr_info("printk: continuation disabled due to ext consoles, expect more fragments in /dev/kmsg\n");

  if (newcon->flags & CON_PRINTBUFFER) {
    // Replay from the syslog reader's position, to this console alone.
    unsigned long flags;
    spin_lock_irqsave(&logbuf_lock, flags);
    // Replays from the syslog reader's position to this console alone, so the others get no
    // duplicates; the console_unlock below prints it.
    console_seq = syslog_seq;
    console_idx = syslog_idx;
    exclusive_console = newcon;
    spin_unlock_irqrestore(&logbuf_lock, flags);
  }
  console_unlock();
  console_sysfs_notify();

  pr_info("%sconsole [%s%d] enabled\n", (newcon->flags & CON_BOOT) ? "boot" : "", newcon->name,
          newcon->index);

  if (bcon && ((newcon->flags & (CON_CONSDEV | CON_BOOT)) == CON_CONSDEV) && !keep_bootcon) {
    // The real console took over: the boot consoles go.
    console *c = console_drivers;
    // next is read first because unregister_console unlinks c.
    while (c) {
      console *next = c->next;
      if (c->flags & CON_BOOT) unregister_console(c);
      c = next;
    }
  }
}

// Returns 0 when the console was linked, 1 otherwise. CON_ENABLED is cleared in both cases.
int unregister_console(console *con) {
  pr_info("%sconsole [%s%d] disabled\n", (con->flags & CON_BOOT) ? "boot" : "", con->name, con->index);

  int res = 1;
  console_lock();
  // Walking the link pointers unlinks con without tracking the previous node.
  for (console **link = &console_drivers; *link; link = &(*link)->next) {
    if (*link == con) {
      *link = con->next;
      res = 0;
      break;
    }
  }
  if (!res && (con->flags & CON_EXTENDED)) nr_ext_console_drivers--;
  // The console device goes to the new head.
  if (console_drivers && (con->flags & CON_CONSDEV)) console_drivers->flags |= CON_CONSDEV;
  con->flags &= static_cast<u16>(~CON_ENABLED);
  console_unlock();
  console_sysfs_notify();
  return res;
}

// --- Other console operations ------------------------------------------------------------

tty_driver *console_device(int *index) {
  // Returns the first driver any console's device callback gives, with index set by that callback,
  // or nullptr.
  tty_driver *driver = nullptr;
  console_lock();
  for (console *c = console_drivers; c; c = c->next) {
    if (!c->device) continue;
    driver = c->device(c, index);
    if (driver) break;
  }
  console_unlock();
  return driver;
}

void console_stop(console *co) {
  console_lock();
  co->flags &= static_cast<u16>(~CON_ENABLED);
  console_unlock();
}

void console_start(console *co) {
  console_lock();
  co->flags |= CON_ENABLED;
  console_unlock();
}

// During an oops it never blocks on a semaphore the crashed CPU may hold.
void console_unblank() {
  if (oops_in_progress) {
    if (down_trylock(&console_sem) != 0) return;
  } else {
    down(&console_sem);
  }
  console_locked = 1;
  console_may_schedule = 0;
  for (console *c = console_drivers; c; c = c->next)
    if ((c->flags & CON_ENABLED) && c->unblank) c->unblank();
  console_unlock();
}

// console_unlock prints and raises console_sem even when the trylock failed.
void console_flush_on_panic() {
  // The lock may be held by the CPU that died: print anyway.
  (void)console_trylock();
  console_may_schedule = 0;
  console_unlock();
}

// The semaphore is released, but console_suspended makes console_trylock fail and console_unlock
// only release, so nothing prints until resume_console.
void suspend_console() {
  if (!console_suspend_enabled) return;
  printk("Suspending console(s) (use no_console_suspend to debug)\n");
  console_lock();
  console_suspended = 1;
  up(&console_sem);
}

// Takes the semaphore directly; console_unlock then prints the backlog.
void resume_console() {
  if (!console_suspend_enabled) return;
  down(&console_sem);
  console_suspended = 0;
  console_unlock();
}

// The lock and unlock cycle prints pending records; it is skipped while tasks are frozen.
int console_cpu_notify(unsigned int) {
  // PLACEHOLDER for cpuhp_tasks_frozen (power management).
  if (!(service_placeholders.tasks_frozen && service_placeholders.tasks_frozen())) {
    console_lock();
    console_unlock();
  }
  return 0;
}

// --- Boot options ---------------------------------------------------------------------------

int ignore_loglevel_setup(char *) {
  ignore_loglevel = true;
  pr_info("debug: ignoring loglevel setting.\n");
  return 0;
}

int keep_bootcon_setup(char *) {
  keep_bootcon = true;
  pr_info("debug: skip boot console de-registration.\n");
  return 0;
}

// Returning 1 marks the __setup option as consumed.
int console_suspend_disable(char *) {
  console_suspend_enabled = false;
  return 1;
}

__setup("console=", console_setup);
__setup("no_console_suspend", console_suspend_disable);
early_param("ignore_loglevel", ignore_loglevel_setup);
early_param("keep_bootcon", keep_bootcon_setup);

#define MODULE_PARAM_PREFIX "printk."
module_param_named(time, printk_time, bool, 0644);
module_param(ignore_loglevel, bool, 0644);
module_param_named(console_suspend, console_suspend_enabled, bool, 0644);
#undef MODULE_PARAM_PREFIX

// PLACEHOLDER for the linker-script bounds of boot-only memory (start-up
// code): none yet, so no boot console lives there.
namespace {
bool in_boot_only_memory(const void *) { return false; }
}  // namespace

int printk_late_init() {
  for (console *con = console_drivers; con;) {
    // Saved first because unregister_console unlinks con.
    console *next = con->next;
    if (!keep_bootcon && (con->flags & CON_BOOT) && in_boot_only_memory(con)) unregister_console(con);
    con = next;
  }
  // PLACEHOLDER: the hotplug states "printk:dead" and "printk:online" with
  // console_cpu_notify are registered once the hotplug state machine
  // exists.
  return 0;
}

// --- Rate limits -------------------------------------------------------------------------------

DEFINE_RATELIMIT_STATE(printk_ratelimit_state, 5000, 10);

int __printk_ratelimit(const char *func) { return ___ratelimit(&printk_ratelimit_state, func); }

// Returns true at most once per interval for a timestamp the caller keeps, and always when it is
// 0. With the stamp at 5000 and 1000 ms, 5800 gives false and 6001 gives true with the stamp set
// to 6001.
bool printk_timed_ratelimit(unsigned long *caller_jiffies, unsigned int interval_msecs) {
  unsigned long elapsed = jiffies - *caller_jiffies;
  // HZ is 1000: milliseconds are ticks.
  if (*caller_jiffies && elapsed <= interval_msecs) return false;
  *caller_jiffies = jiffies;
  return true;
}

// --- Dump headers --------------------------------------------------------------------------------

namespace {

// When it is empty, the hardware-name line is left out. vsnprintf keeps at most 127 characters.
char dump_stack_arch_desc_str[128];

}  // namespace

void dump_stack_set_arch_desc(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vsnprintf(dump_stack_arch_desc_str, sizeof(dump_stack_arch_desc_str), fmt, args);
  va_end(args);
}

void dump_stack_print_info(const char *log_lvl) {
  // The build number begins the version.
  const char *uts_release = init_utsname()->release, *uts_version = init_utsname()->version;
  // Length of the version's first word: a version starting "#12 SMP" prints "#12".
  int version_word = 0;
  while (uts_version[version_word] && uts_version[version_word] != ' ') version_word++;
  printk("%sCPU: %d PID: %d Comm: %.20s %s %s %.*s\n", log_lvl, static_cast<int>(this_cpu_id()),
         placeholder_current_pid(), placeholder_current_comm(), print_tainted(), uts_release,
         version_word, uts_version);
  if (dump_stack_arch_desc_str[0] != '\0') printk("%sHardware name: %s\n", log_lvl, dump_stack_arch_desc_str);
  if (current) print_worker_info(log_lvl, current);  // none before the first task (host tests)
}

void show_regs_print_info(const char *log_lvl) {
  dump_stack_print_info(log_lvl);
  thread_stack_head *ti = current_thread_info();
  printk("%stask: %p task.stack: %p\n", log_lvl, ti->task, ti);
}

}  // namespace varnu
