// Messages printed in NMI context: the log lock may be held by the code
// the NMI interrupted, so each CPU writes them lock-free into its own
// buffer, and a deferred work item (or the panic path) stores them later,
// one line at a time.
// cpumask.h first: its NR_CPUS constant clashes with the processor
// headers' macro of the same name when they come first.
#include <varnu/cpumask.h>

#include <mips/barrier.h>
#include <mips/thread_info.h>
#include <varnu/atomic.h>
#include <varnu/diagnostics.h>
#include <varnu/irq_work.h>
#include <varnu/kernel.h>
#include <varnu/irqflags.h>
#include <varnu/preempt.h>
#include <varnu/printk.h>
#include <varnu/spinlock.h>
#include <varnu/sprintf.h>

#include "internal.h"

namespace varnu {

atomic_t nmi_message_lost = ATOMIC_INIT(0);

namespace {

constexpr size_t NMI_LOG_BUF_LEN = 8176;

struct nmi_seq_buf {
  atomic_t len;  // bytes used
  irq_work work;  // flushes the buffer from hard-interrupt context
  char buffer[NMI_LOG_BUF_LEN];
};

nmi_seq_buf nmi_print_seq[NR_CPUS];
bool printk_nmi_irq_ready;

unsigned nmi_cpu() {
  unsigned cpu = current_thread_info()->cpu;
  return cpu < NR_CPUS ? cpu : 0;
}

bool in_nmi_context() { return in_nmi(); }

int vprintk_nmi(const char *fmt, va_list args) {
  nmi_seq_buf *s = &nmi_print_seq[nmi_cpu()];
  int add;
  for (;;) {
    int len = atomic_read(&s->len);
    if (len >= static_cast<int>(NMI_LOG_BUF_LEN) - 1) {
      atomic_inc(&nmi_message_lost);
      return 0;
    }
    // The flush may have emptied the buffer: see its contents after the
    // length.
    if (!len) smp_mb();
    va_list ap;
    va_copy(ap, args);
    add = vscnprintf(s->buffer + len, NMI_LOG_BUF_LEN - len, fmt, ap);
    va_end(ap);
    // An NMI on this CPU cannot nest, but the flush on another CPU can
    // empty the buffer meanwhile: then write again from the start.
    if (atomic_cmpxchg(&s->len, len, len + add) == len) break;
  }
  if (add && READ_ONCE(printk_nmi_irq_ready)) {
    smp_mb();
    irq_work_queue(&s->work);
  }
  return add;
}

void printk_nmi_flush_line(const char *text, int len) {
  // From NMI context the consoles must not be called.
  if (in_nmi_context())
    printk_deferred("%.*s", len, text);
  else
    printk("%.*s", len, text);
}

// Emits [start, end) line by line: a newline ends a line, a level marker
// inside a line starts the next one, a partial last line is closed with a
// continuation newline.
void printk_nmi_flush_text(const char *start, const char *end) {
  const char *line = start;
  const char *c = start;
  bool at_line_start = true;  // nothing but markers since line began
  while (c < end) {
    if (*c == '\n') {
      printk_nmi_flush_line(line, static_cast<int>(c + 1 - line));
      line = ++c;
      at_line_start = true;
      continue;
    }
    if (c + 1 < end && printk_get_level(c)) {
      if (!at_line_start) {
        printk_nmi_flush_line(line, static_cast<int>(c - line));
        line = c;
      }
      c += 2;
      at_line_start = true;
      continue;
    }
    at_line_start = false;
    c++;
  }
  if (line < end && !at_line_start) {
    printk_nmi_flush_line(line, static_cast<int>(end - line));
    printk_nmi_flush_line(KERN_CONT "\n", 3);
  }
}

DEFINE_SPINLOCK(nmi_read_lock);

void __printk_nmi_flush(nmi_seq_buf *s) {
  unsigned long flags;
  spin_lock_irqsave(&nmi_read_lock, flags);
  int pos = 0;
  for (;;) {
    int len = atomic_read(&s->len);
    if ((pos && len <= pos) || len > static_cast<int>(NMI_LOG_BUF_LEN)) {
      static const char msg[] = "printk_nmi_flush: internal error\n";
      printk_nmi_flush_line(msg, sizeof(msg) - 1);
      len = 0;
    }
    if (!len) break;
    smp_mb();  // the text before the length
    printk_nmi_flush_text(s->buffer + pos, s->buffer + len);
    pos = len;
    // Done unless more arrived while the text was emitted.
    if (atomic_cmpxchg(&s->len, len, 0) == len) break;
  }
  spin_unlock_irqrestore(&nmi_read_lock, flags);
}

void printk_nmi_flush_work(irq_work *work) { __printk_nmi_flush(container_of(work, nmi_seq_buf, work)); }

}  // namespace

void printk_nmi_flush() {
  for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) __printk_nmi_flush(&nmi_print_seq[cpu]);
}

void printk_nmi_flush_on_panic() {
  // The interrupted code may hold the log lock.
  if (in_nmi_context() && spin_is_locked(&logbuf_lock)) {
    unsigned online = 0;
    for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
      if (cpumask_test_cpu(static_cast<int>(cpu), cpu_online_mask)) online++;
    if (online > 1) return;
    debug_locks_off();
    spin_lock_init(&logbuf_lock);
  }
  printk_nmi_flush();
}

void printk_nmi_direct_on_panic() {
  // After the last flush nothing empties this CPU's buffer again, so the
  // rest of a panic raised in NMI context would never be seen.  The other
  // CPUs are stopped by now; print directly unless the log lock is still
  // held by one of them.
  if (in_nmi_context() && !spin_is_locked(&logbuf_lock)) printk_nmi_exit();
}

void printk_nmi_init() {
  // The buffers start empty (zeroed storage) and keep what was printed
  // before this call: it is flushed below.
  for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) init_irq_work(&nmi_print_seq[cpu].work, printk_nmi_flush_work);
  smp_mb();
  WRITE_ONCE(printk_nmi_irq_ready, true);
  // Messages stored before the flush could be queued.
  printk_nmi_flush();
}

void printk_nmi_enter() {
  unsigned long flags;
  local_irq_save(flags);
  printk_func[nmi_cpu()] = vprintk_nmi;
  local_irq_restore(flags);
}

void printk_nmi_exit() {
  unsigned long flags;
  local_irq_save(flags);
  printk_func[nmi_cpu()] = vprintk_default;
  local_irq_restore(flags);
}

}  // namespace varnu
