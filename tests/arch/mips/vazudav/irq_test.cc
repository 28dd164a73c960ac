// The platform's interrupt dispatch and its level-2 controller on the host
// port: the order in which pending lines are served, the alternation of a
// line whose affinity holds both processors, the choice of bank by
// affinity, masking on disable, standby, the boot-time set-up, and the
// write-then-read-back rule, against a model of the two controller banks.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "host/machine.h"
#include "host/mmio.h"
#include "host/standins.h"

#include <mips/irq.h>
#include <mips/irqflags.h>
#include <mips/mipsregs.h>
#include <mips/smp.h>
#include <varnu/atomic.h>
#include <varnu/cpumask.h>
#include <varnu/errno.h>
#include <varnu/seq_file.h>
#include <varnu/irqflags.h>
#include <varnu/sprintf.h>
#include <varnu/irq.h>

// What arch_show_interrupts prints, through the real sequence-file
// printing into a small buffer.
namespace {
std::string show_interrupts(int prec) {
  char buf[256] = {};
  varnu::seq_file m{};
  m.buf = buf;
  m.size = sizeof(buf);
  EXPECT_EQ(varnu::arch_show_interrupts(&m, prec), 0);
  return std::string(buf, m.count);
}
}  // namespace

namespace {

using namespace varnu;
using namespace varnu::host;

constexpr unsigned long IP2 = 0x100UL << 2, IP3 = 0x100UL << 3, IP7 = 0x100UL << 7;

// The level-2 controller: bank A at 0x10411400 and bank B at 0x10411600,
// one set of source levels seen by both banks, a mask per bank (every line
// masked after reset).  Every access is logged.
class l2_model : public mmio_device {
 public:
  u32 level[3] = {};
  u32 mask[2][3] = {{~0u, ~0u, ~0u}, {~0u, ~0u, ~0u}};
  struct access {
    bool write;
    u32 offset, value;
  };
  std::vector<access> log;

  u32 read(u32 offset, unsigned width) override {
    EXPECT_EQ(width, 4u);
    const unsigned bank = offset >= 0x200, w = (offset & 0x1ff) % 12 / 4;
    const u32 reg = (offset & 0x1ff) / 12 * 12;
    u32 v = 0;
    if (reg == ZZR_L2_STATUS)
      v = level[w];
    else if (reg == ZZR_L2_MASK_STATUS || reg == ZZR_L2_MASK_SET || reg == ZZR_L2_MASK_CLEAR)
      v = mask[bank][w];
    log.push_back({false, offset, v});
    return v;
  }
  void write(u32 offset, u32 value, unsigned width) override {
    EXPECT_EQ(width, 4u);
    const unsigned bank = offset >= 0x200, w = (offset & 0x1ff) % 12 / 4;
    const u32 reg = (offset & 0x1ff) / 12 * 12;
    if (reg == ZZR_L2_MASK_SET) mask[bank][w] |= value;
    if (reg == ZZR_L2_MASK_CLEAR) mask[bank][w] &= ~value;
    log.push_back({true, offset, value});
  }

  // Lines 1-96.
  void raise(unsigned irq) { level[(irq - 1) / 32] |= 1u << ((irq - 1) % 32); }
  void lower(unsigned irq) { level[(irq - 1) / 32] &= ~(1u << ((irq - 1) % 32)); }
  bool masked(unsigned bank, unsigned irq) const { return mask[bank][(irq - 1) / 32] >> ((irq - 1) % 32) & 1; }
  bool requesting(unsigned bank) const {
    for (unsigned w = 0; w < 3; w++)
      if (level[w] & ~mask[bank][w]) return true;
    return false;
  }
};

l2_model *model;
bool timer_pending;

struct served {
  unsigned irq, cpu;
  bool irqs_off, in_hardirq;
  unsigned long status;
  bool operator==(const served &) const = default;
};
std::vector<served> seen;

// A device handler: records the call and lowers its source (as a driver
// acknowledges its device).
irqreturn_t record(int irq, void *) {
  seen.push_back({static_cast<unsigned>(irq), raw_smp_processor_id(), irqs_disabled(),
                  (current_thread_info()->preempt_count & HARDIRQ_OFFSET) != 0, read_c0_status()});
  if (irq >= 1 && irq <= 96) model->lower(static_cast<unsigned>(irq));
  if (irq == static_cast<int>(MIPS_CPU_IRQ_BASE + 7)) timer_pending = false;
  return IRQ_SERVED;
}

std::vector<unsigned> seen_irqs() {
  std::vector<unsigned> v;
  for (const served &s : seen) v.push_back(s.irq);
  return v;
}

cpumask mask_of(unsigned long bits) {
  cpumask m = {};
  m.bits[0] = bits;
  return m;
}

class Irq : public testing::Test {
 protected:
  l2_model l2;
  register_bank misc{0x20}, pinmux{4};
  mmio_window l2_win{ZZR_L2_BANK_A, 0x400, &l2};
  mmio_window misc_win{0x10411000, 0x20, &misc};
  mmio_window pinmux_win{0x10406600, 4, &pinmux};
  cpumask saved_online{};

  void SetUp() override {
    model = &l2;
    l2 = l2_model{};
    timer_pending = false;
    seen.clear();
    saved_online = __cpu_online_mask;
    irq_reset_for_test();
    memset(next_cpu, 0, sizeof(next_cpu));
    // Cause: bank A drives line 2 of CPU 0, bank B line 3 of CPU 1; the
    // timer line 7 as the test sets it.
    cp0_on_read(13, 0, [](unsigned cpu, u32 stored) {
      u32 v = stored;
      if (cpu == 0 && model->requesting(0)) v |= IP2;
      if (cpu == 1 && model->requesting(1)) v |= IP3;
      if (timer_pending) v |= IP7;
      return v;
    });
    local_irq_disable();
    init_IRQ();
    l2.log.clear();
  }
  void TearDown() override {
    __cpu_online_mask = saved_online;
    irq_reset_for_test();
    local_irq_enable();
  }

  // One pass of the interrupt stub's call on this CPU.
  static void dispatch() {
    unsigned long flags;
    local_irq_save(flags);
    plat_irq_dispatch();
    local_irq_restore(flags);
  }
};

// ---- Dispatch order ---------------------------------------------------------

struct order_case {
  const char *what;
  std::vector<unsigned> requested, raised;
  bool timer;
  std::vector<unsigned> order;
};

TEST_F(Irq, DispatchOrder) {
  const order_case cases[] = {
      {"lines 5 and 40: word order", {5, 40}, {40, 5}, false, {5, 40}},
      {"lowest bit first in every word", {96, 33, 1, 64, 65, 32}, {96, 65, 64, 33, 32, 1}, false,
       {1, 32, 33, 64, 65, 96}},
      {"bank A before the timer", {9, MIPS_CPU_IRQ_BASE + 7}, {9}, true, {9, MIPS_CPU_IRQ_BASE + 7}},
      {"the timer alone", {MIPS_CPU_IRQ_BASE + 7}, {}, true, {MIPS_CPU_IRQ_BASE + 7}},
      {"a masked source is not served", {5}, {5, 6}, false, {5}},
      {"nothing pending: no effect", {5}, {}, false, {}},
  };
  for (const order_case &c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    for (unsigned irq : c.requested)
      ASSERT_EQ(request_irq(irq, record, irq > 128 ? IRQ_REQ_PERCPU : 0, "test", nullptr), 0);
    for (unsigned irq : c.raised) l2.raise(irq);
    timer_pending = c.timer;
    printk_clear();
    dispatch();
    EXPECT_EQ(seen_irqs(), c.order);
    for (const served &s : seen) {
      EXPECT_TRUE(s.irqs_off);
      EXPECT_TRUE(s.in_hardirq);
      EXPECT_EQ(s.cpu, 0u);
      // A bank's own processor line is masked while it is dispatched.
      if (s.irq <= 96) EXPECT_FALSE(s.status & IP2);
    }
    EXPECT_TRUE(read_c0_status() & IP2);
    EXPECT_EQ(current_thread_info()->preempt_count & IRQ_CONTEXT_MASK, 0);
    EXPECT_TRUE(printk_log().empty());
    // A level-2 line is unmasked again in bank A after its handler ran.
    for (unsigned irq : c.requested)
      if (irq <= 96) EXPECT_FALSE(l2.masked(0, irq)) << irq;
    for (unsigned irq : c.requested) free_irq(irq, nullptr);
    TearDown();
  }
}

TEST_F(Irq, StrayLineIsReportedAndStaysMasked) {
  // Enabled by the core, with nobody to handle it: the level flow masks it
  // and remembers it as pending.
  enable_irq(33);
  l2.raise(33);
  printk_clear();
  dispatch();
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(l2.masked(0, 33));
  EXPECT_TRUE(irq_to_desc(33)->istate & IRQS_PENDING);
  EXPECT_EQ(next_cpu[33], 0u);
  disable_irq(33);
  // A line whose flow handler is the fallback one is reported.
  irq_to_desc(33)->handle_irq = handle_bad_irq;
  enable_irq(33);
  dispatch();
  l2.lower(33);
  disable_irq(33);
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(printk_contains("unexpected IRQ # 33"));
  EXPECT_TRUE(printk_contains("irq 33, desc: "));
}

// ---- Affinity and alternation -------------------------------------------------

struct affinity_case {
  const char *what;
  unsigned long mask;
  unsigned bank;  // where the line is unmasked afterwards
};
constexpr affinity_case affinity_cases[] = {
    {"CPU 0", 1, 0},
    {"CPU 1", 2, 1},
    {"both: CPU 0", 3, 0},
};

TEST_F(Irq, AffinityChoosesTheBank) {
  __cpu_online_mask = mask_of(3);
  for (const affinity_case &c : affinity_cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(request_irq(20, record, 0, "test", nullptr), 0);
    // Start from the other bank to see the move.
    const cpumask away = mask_of(c.bank == 0 ? 2 : 1);
    ASSERT_EQ(irq_set_affinity(20, &away), 0);
    const cpumask m = mask_of(c.mask);
    EXPECT_EQ(irq_set_affinity(20, &m), 0);
    EXPECT_EQ(next_cpu[20], c.bank);
    EXPECT_FALSE(l2.masked(c.bank, 20));
    EXPECT_TRUE(l2.masked(c.bank ^ 1, 20));
    free_irq(20, nullptr);
  }
  // Numbers without hardware: only the record of the bank changes.
  l2.log.clear();
  const cpumask one = mask_of(2);
  EXPECT_EQ(zzr_intc_set_affinity(irq_get_irq_data(100), &one, false), 0);
  EXPECT_EQ(next_cpu[100], 1u);
  EXPECT_TRUE(l2.log.empty());
}

// Runs fn on CPU 1 and waits until it is done.
struct on_cpu1 {
  thread_stack_head head{};
  std::function<void()> fn;
  on_cpu1(machine &m, std::function<void()> f) : fn(std::move(f)) {
    head.cpu = 1;
    m.start_cpu(1, &head, [](void *p) { static_cast<on_cpu1 *>(p)->fn(); }, this);
    while (!cpu_halted(1)) yield_to(1);
  }
};

TEST_F(Irq, ALineOnBothCpusAlternates) {
  machine m(1, {policy::explicit_only});
  SetUp();  // the machine starts from its reset state
  __cpu_online_mask = mask_of(3);
  ASSERT_EQ(request_irq(20, record, 0, "both", nullptr), 0);
  ASSERT_EQ(request_irq(21, record, 0, "cpu0", nullptr), 0);
  const cpumask both = mask_of(3);
  ASSERT_EQ(irq_set_affinity(20, &both), 0);
  std::vector<unsigned> cpus;
  for (int round = 0; round < 4; round++) {
    l2.raise(20);
    l2.raise(21);
    dispatch();  // CPU 0
    on_cpu1 cpu1(m, [] {
      local_irq_disable();
      set_c0_status(IP3);  // CPU 1 takes bank B
      plat_irq_dispatch();
    });
  }
  for (const served &s : seen) cpus.push_back(s.irq == 20 ? s.cpu : 9);
  // Line 21 (CPU 0 only) is served by CPU 0 every round; line 20 moves to
  // the other CPU after each interrupt.
  EXPECT_EQ(seen_irqs(), (std::vector<unsigned>{20, 21, 21, 20, 20, 21, 21, 20}));
  for (const served &s : seen)
    if (s.irq == 21) EXPECT_EQ(s.cpu, 0u);
  EXPECT_EQ(cpus, (std::vector<unsigned>{0, 9, 9, 1, 0, 9, 9, 1}));
  EXPECT_EQ(next_cpu[20], 0u);
  EXPECT_EQ(next_cpu[21], 0u);
  EXPECT_FALSE(l2.masked(0, 20));
  EXPECT_TRUE(l2.masked(1, 20));
  EXPECT_TRUE(l2.masked(1, 21));
  free_irq(20, nullptr);
  free_irq(21, nullptr);
}

// A line that its handler disables is left masked in both banks: moving it
// to the other processor would unmask a line its driver turned off.
irqreturn_t disable_self(int irq, void *) {
  seen.push_back({static_cast<unsigned>(irq), raw_smp_processor_id(), true, true, 0});
  disable_irq_nosync(static_cast<unsigned>(irq));
  return IRQ_SERVED;
}

TEST_F(Irq, ADisabledLineDoesNotMoveToTheOtherCpu) {
  __cpu_online_mask = mask_of(3);
  ASSERT_EQ(request_irq(40, disable_self, 0, "off", nullptr), 0);
  const cpumask both = mask_of(3);
  ASSERT_EQ(irq_set_affinity(40, &both), 0);
  l2.raise(40);  // stays asserted
  dispatch();
  dispatch();
  EXPECT_EQ(seen_irqs(), std::vector<unsigned>{40});
  EXPECT_TRUE(l2.masked(0, 40));
  EXPECT_TRUE(l2.masked(1, 40));
  EXPECT_EQ(next_cpu[40], 0u);
  free_irq(40, nullptr);
}

// ---- Chip operations -----------------------------------------------------------

TEST_F(Irq, DisableMasksBankBOnlyWhenCpu1IsOnline) {
  for (unsigned long online : {1UL, 3UL}) {
    SCOPED_TRACE(online);
    __cpu_online_mask = mask_of(online);
    l2.mask[0][1] = l2.mask[1][1] = 0;
    l2.log.clear();
    zzr_intc_disable(irq_get_irq_data(40));
    EXPECT_TRUE(l2.masked(0, 40));
    EXPECT_EQ(l2.masked(1, 40), online == 3);
    EXPECT_EQ(l2.mask[0][1], 1u << 7);
    // Mask-set writes touch only the line's bit.
    for (const auto &a : l2.log)
      if (a.write) EXPECT_EQ(a.value, 1u << 7);
  }
}

TEST_F(Irq, EveryWriteIsReadBack) {
  __cpu_online_mask = mask_of(3);
  const cpumask both = mask_of(3), one = mask_of(2);
  ASSERT_EQ(request_irq(70, record, 0, "test", nullptr), 0);
  ASSERT_EQ(irq_set_affinity(70, &both), 0);
  l2.raise(70);
  dispatch();
  ASSERT_EQ(irq_set_affinity(70, &one), 0);
  disable_irq(70);
  enable_irq(70);
  zzr_irq_standby_enter(51);
  zzr_irq_standby_exit();
  free_irq(70, nullptr);
  unsigned writes = 0;
  for (size_t i = 0; i < l2.log.size(); i++) {
    if (!l2.log[i].write) continue;
    writes++;
    ASSERT_LT(i + 1, l2.log.size());
    EXPECT_FALSE(l2.log[i + 1].write) << "write at " << l2.log[i].offset;
    EXPECT_EQ(l2.log[i + 1].offset, l2.log[i].offset);
  }
  EXPECT_GT(writes, 10u);
}

TEST_F(Irq, NumbersOutsideTheChip) {
  for (unsigned irq : {0u, 129u, 160u}) {
    SCOPED_TRACE(irq);
    irq_data d = {};
    d.irq = irq;
    EXPECT_TRUE(catch_bug([&] { zzr_intc_enable(&d); }));
    EXPECT_TRUE(catch_bug([&] { zzr_intc_disable(&d); }));
  }
  // Numbers 97-128 carry the chip without hardware: nothing is written.
  l2.log.clear();
  for (unsigned irq : {97u, 128u}) {
    zzr_intc_enable(irq_get_irq_data(irq));
    zzr_intc_disable(irq_get_irq_data(irq));
  }
  EXPECT_TRUE(l2.log.empty());
}

// ---- Standby --------------------------------------------------------------------

TEST_F(Irq, StandbyKeepsOnlyTheWakeUpLine) {
  const u32 before[3] = {0xfffffff0u, 0x7fff00ffu, 0x12345678u};
  for (int wake : {51, 0, 97, 1, 96}) {
    SCOPED_TRACE(wake);
    memcpy(l2.mask[0], before, sizeof(before));
    l2.mask[1][0] = 0xabcdef01u;
    zzr_irq_standby_enter(wake);
    EXPECT_EQ(zzr_irq_state[0], before[0]);
    EXPECT_EQ(zzr_irq_state[1], before[1]);
    EXPECT_EQ(zzr_irq_state[2], before[2]);
    EXPECT_EQ(zzr_irq_state[3], 0u);
    for (unsigned w = 0; w < 3; w++) {
      u32 want = ~0u;
      if (wake >= 1 && wake <= 96 && static_cast<unsigned>(wake - 1) / 32 == w) want &= ~(1u << ((wake - 1) % 32));
      EXPECT_EQ(l2.mask[0][w], want) << w;
    }
    zzr_irq_standby_exit();
    for (unsigned w = 0; w < 3; w++) EXPECT_EQ(l2.mask[0][w], before[w]) << w;
    EXPECT_EQ(l2.mask[1][0], 0xabcdef01u);
  }
}

// ---- Boot ------------------------------------------------------------------------

TEST_F(Irq, InitIrq) {
  // SetUp ran init_IRQ: bank A masked, only line 2 enabled, interrupts off.
  EXPECT_EQ(l2.mask[0][0] & l2.mask[0][1] & l2.mask[0][2], ~0u);
  EXPECT_EQ(read_c0_status() & (0xff00 | ST0_IE), IP2);
  EXPECT_EQ(irq_default_affinity.bits[0], 1UL);
  for (unsigned irq = 0; irq < NR_IRQS; irq++)
    EXPECT_TRUE(irq_to_desc(irq)->status_use_accessors & IRQ_NOPROBE) << irq;
  for (unsigned irq = 1; irq <= 128; irq++) {
    EXPECT_EQ(irq_to_desc(irq)->irq_data.chip, &zzr_intc_type) << irq;
    EXPECT_EQ(irq_to_desc(irq)->handle_irq, handle_level_irq) << irq;
  }
  EXPECT_STREQ(zzr_intc_type.name, "ZZR L1");
  for (unsigned line = 0; line < 8; line++) {
    irq_desc *d = irq_to_desc(MIPS_CPU_IRQ_BASE + line);
    EXPECT_EQ(d->irq_data.chip, &mips_cpu_irq_controller) << line;
    EXPECT_EQ(d->handle_irq, handle_percpu_irq) << line;
    EXPECT_EQ(d->irq_data.hwirq, line);
  }
  EXPECT_STREQ(mips_cpu_irq_controller.name, "MIPS");
  // The three chip-register writes, in order, the last two read back.
  ASSERT_EQ(pinmux.writes().size(), 1u);
  EXPECT_EQ(pinmux.writes()[0].value, 0x00070000u);
  ASSERT_EQ(misc.writes().size(), 2u);
  EXPECT_EQ(misc.writes()[0].offset, 0x10u);
  EXPECT_EQ(misc.writes()[1].offset, 0x08u);
  EXPECT_EQ(misc.reg(0x10), 0xffffffffu);
  EXPECT_EQ(misc.reg(0x08), 0xffffffffu);
}

TEST_F(Irq, ProcessorLinesAreMappedThroughTheirDomain) {
  irq_domain *d = irq_get_irq_data(MIPS_CPU_IRQ_BASE)->domain;
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->ops, &mips_cpu_intc_irq_domain_ops);
  EXPECT_STREQ(d->name, "MIPS");
  EXPECT_EQ(d->revmap_size, 8u);
  for (unsigned long hw = 0; hw < 8; hw++) {
    EXPECT_EQ(irq_find_mapping(d, hw), MIPS_CPU_IRQ_BASE + hw) << hw;
    EXPECT_EQ(irq_domain_get_irq_data(d, MIPS_CPU_IRQ_BASE + hw), irq_get_irq_data(MIPS_CPU_IRQ_BASE + hw));
  }
  EXPECT_EQ(irq_find_mapping(d, 8), 0u);
  // Mapping an existing line gives it back; a line beyond the eight is refused.
  EXPECT_EQ(irq_create_mapping(d, 7), MIPS_CPU_IRQ_BASE + 7);
  EXPECT_EQ(irq_create_mapping(d, 8), 0u);
  EXPECT_EQ(take_warnings().size(), 1u);
  // One-cell specifiers through the domain's own translation.
  irq_set_default_host(d);
  irq_of_spec cells{nullptr, 1, {2}};
  EXPECT_EQ(irq_create_of_mapping(&cells), MIPS_CPU_IRQ_BASE + 2);
  irq_set_default_host(nullptr);
  // The level-2 lines are set up by number, without a domain.
  EXPECT_EQ(irq_get_irq_data(1)->domain, nullptr);
}

TEST_F(Irq, ProcessorLinesMaskInStatus) {
  ASSERT_EQ(request_irq(MIPS_CPU_IRQ_BASE + 7, record, IRQ_REQ_PERCPU, "timer", nullptr), 0);
  EXPECT_TRUE(read_c0_status() & IP7);
  timer_pending = true;
  dispatch();
  EXPECT_EQ(seen_irqs(), std::vector<unsigned>{MIPS_CPU_IRQ_BASE + 7});
  // The per-CPU flow masks the line around its handler and unmasks it after.
  EXPECT_FALSE(seen[0].status & IP7);
  EXPECT_TRUE(read_c0_status() & IP7);
  free_irq(MIPS_CPU_IRQ_BASE + 7, nullptr);
  EXPECT_FALSE(read_c0_status() & IP7);
  EXPECT_TRUE(read_c0_status() & IP2);
}

TEST_F(Irq, SpuriousCountInTheErrLine) {
  // The platform's dispatcher never counts: nothing pending is no error.
  dispatch();
  EXPECT_EQ(show_interrupts(3), "ERR:          0\n");
  spurious_interrupt();
  spurious_interrupt();
  EXPECT_EQ(show_interrupts(5), "  ERR:          2\n");
  atomic_set(&irq_err_count, 0);
}

}  // namespace
