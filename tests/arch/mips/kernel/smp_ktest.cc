// The second hardware thread on the processor: CPU 1's cold start through
// the reset vector, both threads taking ticks, messages in both
// directions, a cross-CPU TLB flush, 64-bit atomics from both threads, and
// taking CPU 1 down and bringing it back through the warm-restart vector.
//
// The generic hot-plug state machine does not exist yet: the records play
// its part (an idle task for CPU 1, the steps around __cpu_up, and on the
// way down __cpu_disable on CPU 1 and the dead CPU's tick clean-up).  They
// leave CPU 1 parked, so suites run after them see one online CPU.
#include "arch/mips/mm/user_window.h"
#include "host/ktest.h"
#include "ktest/cpu1.h"
#include "ktest/testdev.h"

#include <mips/irq.h>
#include <mips/mipsregs.h>
#include <mips/mmu_context.h>
#include <mips/smp-ops.h>
#include <mips/smp.h>
#include <mips/thread_cpu_state.h>
#include <mips/time.h>
#include <mips/tlbex.h>
#include <mips/tlbflush.h>
#include <mips/switch_to.h>
#include <mips/vazudav.h>
#include <varnu/atomic64.h>
#include <varnu/clockchips.h>
#include <varnu/completion.h>
#include <varnu/errno.h>
#include <varnu/irq.h>
#include <varnu/mm_struct.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/sched_placeholders.h>
#include <varnu/smp.h>
#include <varnu/sprintf.h>
#include <varnu/stdarg.h>
#include <varnu/string.h>
#include <varnu/tick.h>
#include <varnu/err.h>
#include <varnu/jiffies.h>
#include <varnu/kthread.h>
#include <varnu/uaccess.h>

extern "C" {
extern char bmips_smp_entry[], bmips_wait_region[], bmips_secondary_reentry[];
extern char bmips_reset_nmi_vec[], bmips_smp_int_vec[];
}

namespace {

using namespace varnu;

using ktest_cpu1::wait_us;

// The first bring-up is the cold start: whether thread 1 ran the reset
// code at the uncached view of physical 0.
bool cold_start_done, cold_start_seen_at_reset_vector;

bool cpu1_up() {
  if (cpu_online(1)) return true;
  const bool cold = !cold_start_done;
  if (cold) {
    ktest_dev::write(ktest_dev::PROBE0_PC, static_cast<u32>(reinterpret_cast<unsigned long>(bmips_smp_entry) -
                                                            reinterpret_cast<unsigned long>(bmips_reset_nmi_vec) +
                                                            0xa0000000UL));
    ktest_dev::write(ktest_dev::PROBE_CTRL, 1);
  }
  ktest_cpu1::start();
  if (cold) {
    cold_start_done = true;
    cold_start_seen_at_reset_vector = !(ktest_dev::read(ktest_dev::PROBE_CTRL) & 1);
  }
  return cpu_online(1);
}

// ---- Taking CPU 1 down, as the hot-plug core will --------------------------

int cpu1_down() { return ktest_cpu1::down(); }

// Each record leaves CPU 1 parked, as the boot left it: the suites that
// follow run on one CPU, and the run can stop.
struct cpu1_parker {
  ktest_ctx *ktest_ctx_;
  ~cpu1_parker() {
    if (cpu_online(1)) KTEST_EXPECT_EQ(cpu1_down(), 0);
  }
};

// ---- Bring-up -------------------------------------------------------------------

KTEST(SmpBmips, ColdStartBringsCpu1Online) {
  KTEST_EXPECT_TRUE(mp_ops == &bmips43xx_smp_ops);
  KTEST_EXPECT_EQ(max_cpus, 2u);
  // Booted on thread 0: the routing bits hold the thread-0 value.
  KTEST_EXPECT_EQ(read_c0_bmips22(1) & 0xf8018000UL, 0x10018000UL);
  KTEST_EXPECT_EQ(cpu_logical_map(1), 1);
  KTEST_EXPECT_EQ(ebase, BMIPS_EBASE);
  // The vector copies are in place.
  KTEST_EXPECT_EQ(varnu::memcmp(reinterpret_cast<void *>(BMIPS_WARM_RESTART_VEC), bmips_smp_int_vec, 16), 0);

  KTEST_EXPECT_TRUE(cpu1_up());
  cpu1_parker park{ktest_ctx_};
  // Thread 1 ran the reset code at the uncached view of physical 0.
  KTEST_EXPECT_TRUE(cold_start_seen_at_reset_vector);
  KTEST_EXPECT_TRUE(cpumask_test_cpu(1, &bmips_booted_mask));
  KTEST_EXPECT_TRUE(cpumask_test_cpu(1, &cpu_callin_map));
  KTEST_EXPECT_TRUE(cpumask_test_cpu(1, &cpu_coherent_mask));
  // Both threads share core 0 of package 0: CPU 0 reaches no other core,
  // CPU 1 reaches it through CPU 0.
  KTEST_EXPECT_EQ(cpu_foreign_map[0].bits[0], 0UL);
  KTEST_EXPECT_EQ(cpu_foreign_map[1].bits[0], 1UL);
  KTEST_EXPECT_EQ(cpu_sibling_map[1].bits[0], 2UL);
  KTEST_EXPECT_EQ(cpu_core_map[1].bits[0], 3UL);
}

// ---- Ticks --------------------------------------------------------------------

KTEST(SmpBmips, BothThreadsTakeTicks) {
  KTEST_EXPECT_TRUE(cpu1_up());
  cpu1_parker park{ktest_ctx_};
  tick_device *t0 = tick_get_device(0), *t1 = tick_get_device(1);
  KTEST_EXPECT_TRUE(t0 && t0->evtdev && t1 && t1->evtdev);
  if (!t0 || !t0->evtdev || !t1 || !t1->evtdev) return;
  KTEST_EXPECT_TRUE(t1->evtdev != t0->evtdev);
  const ktime n0 = t0->evtdev->next_event, n1 = t1->evtdev->next_event;
  wait_us(20000);
  // Each tick moves the device's next event one period on.
  KTEST_EXPECT_GE((t0->evtdev->next_event - n0) / tick_period, 15);
  KTEST_EXPECT_GE((t1->evtdev->next_event - n1) / tick_period, 15);
}

// ---- Messages -------------------------------------------------------------------

struct ping {
  int ran_on;
  unsigned long status_im;
  volatile int back;
  smp_call_record csd;
};
ping pg;

void back_on_cpu0(void *) { pg.back = static_cast<int>(raw_smp_processor_id()) + 100; }

void on_cpu1(void *) {
  pg.ran_on = static_cast<int>(raw_smp_processor_id());
  pg.status_im = read_c0_status() & 0xff00;
  // And a message the other way, from CPU 1's interrupt context.
  pg.csd.func = back_on_cpu0;
  pg.csd.info = nullptr;
  smp_call_function_single_async(0, &pg.csd);
}

KTEST(SmpBmips, MessagesRunTheirHandlersInBothDirections) {
  KTEST_EXPECT_TRUE(cpu1_up());
  cpu1_parker park{ktest_ctx_};
  irq_desc *d0 = irq_to_desc(MIPS_CPU_IRQ_BASE), *d1 = irq_to_desc(MIPS_CPU_IRQ_BASE + 1);
  KTEST_EXPECT_TRUE(d0 && d0->action && d1 && d1->action);
  if (!d0 || !d0->action || !d1 || !d1->action) return;
  KTEST_EXPECT_EQ(varnu::strcmp(d0->action->name, "smp_ipi0"), 0);
  KTEST_EXPECT_EQ(varnu::strcmp(d1->action->name, "smp_ipi1"), 0);
  KTEST_EXPECT_EQ(d0->action->flags, IRQ_REQ_PERCPU);
  const unsigned h0 = kstat_irqs(MIPS_CPU_IRQ_BASE), h1 = kstat_irqs(MIPS_CPU_IRQ_BASE + 1);
  pg = {};
  pg.ran_on = -1;
  KTEST_EXPECT_EQ(smp_call_function_single(1, on_cpu1, nullptr, 1), 0);
  for (int i = 0; i < 1000 && !pg.back; i++) wait_us(10);
  KTEST_EXPECT_EQ(pg.ran_on, 1);
  KTEST_EXPECT_EQ(pg.back, 100);
  // CPU 1 runs with both message lines, the timer and bank B (the line
  // being handled is masked while its handler runs).
  KTEST_EXPECT_EQ((pg.status_im | 0x200UL) & 0x8b00UL, 0x8b00UL);
  KTEST_EXPECT_GE(kstat_irqs(MIPS_CPU_IRQ_BASE + 1) - h1, 1u);
  KTEST_EXPECT_GE(kstat_irqs(MIPS_CPU_IRQ_BASE) - h0, 1u);
  KTEST_EXPECT_EQ(bmips_ipi_pending(0), 0u);
  KTEST_EXPECT_EQ(bmips_ipi_pending(1), 0u);
  KTEST_EXPECT_EQ(read_c0_cause() & 0x300UL, 0UL);
}

// ---- 64-bit atomics from both threads ----------------------------------------

constexpr int ADDS = 20000;
atomic64 total;
struct adder {
  volatile int done;
  int ordered;  // every returned value larger than the previous one
};
adder add1;
smp_call_record add_csd;

void add_many(adder *a) {
  s64 last = 0;
  a->ordered = 1;
  for (int i = 0; i < ADDS; i++) {
    const s64 v = atomic64_add_return(0x100000001LL, &total);
    if (v <= last) a->ordered = 0;
    last = v;
  }
}

void add_on_cpu1(void *) {
  add_many(&add1);
  add1.done = 1;
}

KTEST(SmpBmips, Atomic64AddReturnFromBothThreadsIsExact) {
  KTEST_EXPECT_TRUE(cpu1_up());
  cpu1_parker park{ktest_ctx_};
  atomic64_set(&total, 0);
  add1 = {};
  adder add0 = {};
  add_csd = {};
  add_csd.func = add_on_cpu1;
  smp_call_function_single_async(1, &add_csd);
  add_many(&add0);
  for (int i = 0; i < 100000 && !add1.done; i++) wait_us(10);
  KTEST_EXPECT_EQ(add1.done, 1);
  KTEST_EXPECT_EQ(atomic64_read(&total), 2LL * ADDS * 0x100000001LL);
  KTEST_EXPECT_EQ(add0.ordered, 1);
  KTEST_EXPECT_EQ(add1.ordered, 1);
}

// ---- Cross-CPU TLB flushes -------------------------------------------------------

struct touch_result {
  int err;
  u32 value;
  bool valid_entry;  // the TLB holds a valid translation of the page
};
touch_result touched[NR_CPUS];

void touch(void *) {
  const unsigned cpu = raw_smp_processor_id();
  u32 v = 0;
  touched[cpu].err = get_user(v, reinterpret_cast<const u32 __user *>(user_window::kUser));
  touched[cpu].value = v;
  unsigned long lo0 = 0, lo1 = 0;
  touched[cpu].valid_entry = user_window::probe(user_window::kUser, &lo0, &lo1) >= 0 && (lo0 & 2);
}

void install_window_here(void *) { tlbmiss_handler_setup_pgd(reinterpret_cast<unsigned long>(user_window::test_pgd)); }
void restore_window_here(void *pgd) {
  user_window::drop(user_window::kUser);
  tlbmiss_handler_setup_pgd(reinterpret_cast<unsigned long>(pgd));
}

// Both CPUs read the window; the PTE is then cleared, which leaves stale
// entries in both TLBs.
void touch_both_then_unmap(unsigned long *pte_slot, unsigned long pte) {
  *pte_slot = pte;
  touched[0] = touched[1] = touch_result{};
  smp_call_function_single(1, touch, nullptr, 1);
  touch(nullptr);
  *pte_slot = 0;
}

void touch_both() {
  touched[0] = touched[1] = touch_result{};
  smp_call_function_single(1, touch, nullptr, 1);
  touch(nullptr);
}

KTEST(SmpBmips, CrossCpuTlbFlushLeavesNoStaleEntry) {
  KTEST_EXPECT_TRUE(cpu1_up());
  cpu1_parker park{ktest_ctx_};
  *reinterpret_cast<u32 *>(user_window::backing) = 0x5a5a1234u;
  const unsigned long old_pgd0 = user_window::open();
  unsigned long old_pgd1 = pgd_current[1];
  smp_call_function_single(1, install_window_here, nullptr, 1);
  unsigned long *slot = reinterpret_cast<unsigned long *>(
      &user_window::test_ptes[(user_window::kUser >> PAGE_SHIFT) & (PTRS_PER_PTE - 1)]);
  const unsigned long pte = *slot;

  // flush_tlb_all.
  touch_both_then_unmap(slot, pte);
  for (int c = 0; c < 2; c++) {
    KTEST_EXPECT_EQ(touched[c].err, 0);
    KTEST_EXPECT_EQ(touched[c].value, 0x5a5a1234u);
    KTEST_EXPECT_TRUE(touched[c].valid_entry);
  }
  touch_both();  // still reachable through the stale entries
  KTEST_EXPECT_EQ(touched[0].err, 0);
  KTEST_EXPECT_EQ(touched[1].err, 0);
  flush_tlb_all();
  touch_both();
  for (int c = 0; c < 2; c++) {
    KTEST_EXPECT_EQ(touched[c].err, -EFAULT);
    KTEST_EXPECT_FALSE(touched[c].valid_entry);
  }

  // flush_tlb_page of an address space with two users, known on both CPUs
  // by the ASID each runs the window with.
  touch_both_then_unmap(slot, pte);
  KTEST_EXPECT_TRUE(touched[1].valid_entry);
  mm_struct mm = {};
  atomic_set(&mm.mm_users, 2);
  mm.context.asid[0] = 0x100 | (read_c0_entryhi() & ASID_MASK);
  struct entryhi_of {
    static void read(void *out) { *static_cast<unsigned long *>(out) = read_c0_entryhi(); }
  };
  unsigned long hi1 = 0;
  smp_call_function_single(1, entryhi_of::read, &hi1, 1);
  mm.context.asid[1] = 0x100 | (hi1 & ASID_MASK);
  vm_area_struct vma{.start = user_window::kUser, .end = user_window::kUser + PAGE_SIZE, .owner_mm = &mm, .vm_flags = VM_READ};
  flush_tlb_page(&vma, user_window::kUser);
  touch_both();
  for (int c = 0; c < 2; c++) {
    KTEST_EXPECT_EQ(touched[c].err, -EFAULT);
    KTEST_EXPECT_FALSE(touched[c].valid_entry);
  }

  *slot = pte;
  smp_call_function_single(1, restore_window_here, reinterpret_cast<void *>(old_pgd1), 1);
  user_window::close(old_pgd0);
}

// ---- Two kernel threads, one on each CPU ---------------------------------------

// Thread A (CPU 0) and thread B (CPU 1) hand a token back and forth
// through two completions: every round is a cross-CPU wake-up each way.
constexpr int PING_ROUNDS = 64;
struct pinger {
  task_struct *task;
  completion *mine, *peer;
  int rounds;
  volatile int done;
  unsigned cpu_seen_mask;
  bool first;  // A starts the exchange
  u32 icount_start, icount_end;
};
pinger ping_a, ping_b;
completion to_a, to_b, ping_finished;

int ping_thread(void *arg) {
  pinger *p = static_cast<pinger *>(arg);
  p->icount_start = ktest_dev::read(ktest_dev::ICOUNT);
  for (int r = 0; r < p->rounds; r++) {
    if (p->first) {
      complete(p->peer);
      wait_for_completion(p->mine);
    } else {
      wait_for_completion(p->mine);
      complete(p->peer);
    }
    p->cpu_seen_mask |= 1u << raw_smp_processor_id();
  }
  p->icount_end = ktest_dev::read(ktest_dev::ICOUNT);
  p->done = 1;
  complete(&ping_finished);
  return 0;
}

// A kernel thread bound to one CPU.
void make_pinned(pinger &p, unsigned cpu, const char *name) { p.task = kthread_create_on_cpu(ping_thread, &p, cpu, name); }

bool run_ping_pong(int rounds) {
  init_completion(&to_a);
  init_completion(&to_b);
  init_completion(&ping_finished);
  pinger *both[] = {&ping_a, &ping_b};
  for (pinger *p : both) {
    p->rounds = rounds;
    p->done = 0;
    p->cpu_seen_mask = 0;
  }
  ping_a.mine = &to_a;
  ping_a.peer = &to_b;
  ping_a.first = true;
  ping_b.mine = &to_b;
  ping_b.peer = &to_a;
  ping_b.first = false;
  make_pinned(ping_a, 0, "ping-cpu0");
  make_pinned(ping_b, 1, "pong-cpu1");
  if (IS_ERR(ping_a.task) || IS_ERR(ping_b.task)) return false;
  wake_up_process(ping_b.task);
  wake_up_process(ping_a.task);
  // Process 1 sleeps until both are done (at most a second each).
  for (int i = 0; i < 2; i++) wait_for_completion_timeout(&ping_finished, HZ);
  return ping_a.done && ping_b.done;
}

KTEST(SmpBmips, ThreadsOnBothCpusPingPongThroughCompletions) {
  KTEST_EXPECT_TRUE(cpu1_up());
  cpu1_parker park{ktest_ctx_};
  KTEST_EXPECT_TRUE(run_ping_pong(16));
  KTEST_EXPECT_EQ(ping_a.cpu_seen_mask, 1u);
  KTEST_EXPECT_EQ(ping_b.cpu_seen_mask, 2u);
}

// ---- Stack dumps on both CPUs ---------------------------------------------------

// What each CPU printed while a capture runs (still passed on to the log).
struct printed {
  char text[6144];
  size_t len;
};
printed captured[2];
printk_func_t saved_printk[2];

int capture_printk(const char *fmt, va_list args) {
  const unsigned cpu = raw_smp_processor_id();
  printed &p = captured[cpu & 1];
  va_list copy;
  va_copy(copy, args);
  if (p.len + 1 < sizeof(p.text)) p.len += vscnprintf(p.text + p.len, sizeof(p.text) - p.len, fmt, copy);
  va_end(copy);
  return saved_printk[cpu & 1](fmt, args);
}

int count_in(const printed &p, const char *what) {
  int n = 0;
  for (const char *at = p.text; (at = varnu::strstr(at, what)) != nullptr; at++) n++;
  return n;
}

// The dumps of one trigger, per CPU.
void backtrace_of(const cpumask *mask, bool exclude_self) {
  varnu::memset(captured, 0, sizeof(captured));
  saved_printk[0] = printk_func[0];
  saved_printk[1] = printk_func[1];
  printk_func[0] = printk_func[1] = capture_printk;
  arch_trigger_cpumask_backtrace(mask, exclude_self);
  printk_func[0] = saved_printk[0];
  printk_func[1] = saved_printk[1];
}

KTEST(SmpBmips, BacktraceDumpsEachCpuOfTheMaskOnItself) {
  KTEST_EXPECT_TRUE(cpu1_up());
  cpu1_parker park{ktest_ctx_};
  cpumask both = {}, only0 = {}, only1 = {};
  cpumask_set_cpu(0, &both);
  cpumask_set_cpu(1, &both);
  cpumask_set_cpu(0, &only0);
  cpumask_set_cpu(1, &only1);
  struct {
    const cpumask *mask;
    bool exclude_self;
    int dumps0, dumps1;  // stack dumps printed by CPU 0 and by CPU 1
  } cases[] = {
      {&both, false, 1, 1},
      {&both, true, 0, 1},
      {&only1, false, 0, 1},
      {&only0, false, 1, 0},
      {&only0, true, 0, 0},
  };
  for (const auto &c : cases) {
    backtrace_of(c.mask, c.exclude_self);
    // Each CPU prints only its own identification: CPU 1's dump comes
    // from CPU 1, after its interrupted frame (which names it once more).
    KTEST_EXPECT_EQ(count_in(captured[0], "CPU: 0 PID: "), c.dumps0);
    KTEST_EXPECT_EQ(count_in(captured[0], "CPU: 1 PID: "), 0);
    KTEST_EXPECT_EQ(count_in(captured[1], "CPU: 0 PID: "), 0);
    KTEST_EXPECT_EQ(count_in(captured[1], "CPU: 1 PID: "), 2 * c.dumps1);
    // CPU 0 is not in an interrupt: no frame.  CPU 1 shows the frame its
    // call message interrupted (an interrupt: exception code 0).
    KTEST_EXPECT_EQ(count_in(captured[0], "epc   : "), 0);
    KTEST_EXPECT_EQ(count_in(captured[1], "epc   : "), c.dumps1);
    KTEST_EXPECT_EQ(count_in(captured[1], "(ExcCode 00)\n"), c.dumps1);
  }
}

// A CPU still in the call-in map comes back from the dead-idle step.
KTEST(SmpBmips, IdleDeadReturnsOnACalledInCpu) {
  KTEST_EXPECT_TRUE(cpumask_test_cpu(0, &cpu_callin_map));
  arch_cpu_idle_dead();
  KTEST_EXPECT_TRUE(cpu_online(0));
}

// make bench: guest instructions per cross-CPU wake-up (one completion
// handed to a thread sleeping on the other CPU, through its reschedule
// message, until it runs and hands one back), per thread.
KTEST_F(SmpBench, CrossCpuWakeUp, KTEST_EXPLICIT) {
  KTEST_EXPECT_TRUE(cpu1_up());
  cpu1_parker park{ktest_ctx_};
  KTEST_EXPECT_TRUE(run_ping_pong(PING_ROUNDS));
  const u32 a = ping_a.icount_end - ping_a.icount_start, b = ping_b.icount_end - ping_b.icount_start;
  char text[200];
  snprintf(text, sizeof(text),
           "bench: cross-CPU wake-up round trip: %u guest instructions on CPU 0, %u on CPU 1 (%d rounds)\n",
           a / PING_ROUNDS, b / PING_ROUNDS, PING_ROUNDS);
  for (const char *c = text; *c; c++) {
    if (*c == '\n') prom_putchar('\r');
    prom_putchar(*c);
  }
  KTEST_EXPECT_GT(a, 0u);
}

// ---- Down and up again ------------------------------------------------------------

KTEST(SmpBmips, Cpu0CannotGoOffline) { KTEST_EXPECT_EQ(__cpu_disable(), -EBUSY); }

KTEST(SmpBmips, OfflineAndOnlineTwiceRestartsAtTheWarmVector) {
  KTEST_EXPECT_TRUE(cpu1_up());
  for (int round = 0; round < 2; round++) {
    KTEST_EXPECT_EQ(cpu1_down(), 0);
    KTEST_EXPECT_FALSE(cpu_online(1));
    KTEST_EXPECT_FALSE(cpumask_test_cpu(1, &cpu_callin_map));
    KTEST_EXPECT_EQ(cpu_foreign_map[0].bits[0], 0UL);
    // Back up: the wake-up message is taken at the warm-restart vector
    // (Status.BEV set, relocation base 0x80000000), never again at the
    // reset code.
    ktest_dev::write(ktest_dev::PROBE0_PC, static_cast<u32>(BMIPS_WARM_RESTART_VEC));
    ktest_dev::write(ktest_dev::PROBE1_PC, static_cast<u32>(reinterpret_cast<unsigned long>(bmips_secondary_reentry)));
    ktest_dev::write(ktest_dev::PROBE_CTRL, 3);
    KTEST_EXPECT_TRUE(cpu1_up());
    KTEST_EXPECT_EQ(ktest_dev::read(ktest_dev::PROBE_CTRL) & 3, 0u);
    // And it works: a message round trip.
    pg = {};
    pg.ran_on = -1;
    smp_call_function_single(1, on_cpu1, nullptr, 1);
    for (int i = 0; i < 1000 && !pg.back; i++) wait_us(10);
    KTEST_EXPECT_EQ(pg.ran_on, 1);
    KTEST_EXPECT_EQ(pg.back, 100);
  }
  // Leave CPU 1 parked for the suites that follow.
  KTEST_EXPECT_EQ(cpu1_down(), 0);
}

}  // namespace
