// The generic interrupt layer on the host port: a recording chip under
// every flow handler in the situations that change its chip calls, the
// descriptor allocator, sharing and oneshot rules of installation, handler
// threads (run as fibers by the scheduler harness), the disable and
// wake-up depths, the entry with a hardware number, and affinity notifiers
// with their references.
#include <map>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "kernel/sched/sched_harness.h"
#include "kernel/wq_harness.h"

#include <varnu/err.h>
#include <varnu/irq.h>
#include <varnu/irqflags.h>
#include <varnu/kthread.h>
#include <mips/register_frame.h>

namespace {

using namespace varnu;
using namespace varnu::test;

// --- The recording chip ----------------------------------------------------------

std::vector<std::string> calls;
// Values the recording callbacks return. SetUp zeroes them; cases set them to make the chip refuse
// a request or keep the state itself (IRQ_SET_MASK_OK_NOCOPY).
int set_type_result, set_wake_result, affinity_result;

// Each chip callback appends its name to calls, so tests compare the exact order of the chip
// operations a core path makes.
void rec_mask(irq_data *) { calls.push_back("mask"); }
void rec_unmask(irq_data *) { calls.push_back("unmask"); }
void rec_ack(irq_data *) { calls.push_back("ack"); }
void rec_eoi(irq_data *) { calls.push_back("eoi"); }
void rec_disable(irq_data *) { calls.push_back("disable"); }
// Records the requested type number: IRQ_TRIGGER_LOW shows as "type8" and IRQ_TRIGGER_HIGH as
// "type4" in the cases below.
int rec_set_type(irq_data *, unsigned t) {
  calls.push_back("type" + std::to_string(t));
  return set_type_result;
}
int rec_set_wake(irq_data *, unsigned on) {
  calls.push_back(on ? "wake1" : "wake0");
  return set_wake_result;
}
// Records the low word of the mask: CPU 0 alone is "aff1", CPU 1 alone "aff2", both "aff3".
int rec_set_affinity(irq_data *, const cpumask *m, bool) {
  calls.push_back("aff" + std::to_string(m->bits[0]));
  return affinity_result;
}

// No irq_disable: disabling is lazy.
irq_chip rec_chip = {
    .name = "rec",
    .irq_ack = rec_ack,
    .irq_mask = rec_mask,
    .irq_unmask = rec_unmask,
    .irq_eoi = rec_eoi,
    .irq_set_affinity = rec_set_affinity,
    .irq_set_type = rec_set_type,
    .irq_set_wake = rec_set_wake,
};

// Line used by most tests. Its number 20 appears in the expected kernel messages, such as
// "Unbalanced enable for IRQ 20".
constexpr unsigned LINE = 20;

// Resets the interrupt layer before and after each test. The flow, trigger-type and wake-depth
// loops also call SetUp once per case, so every case starts from a fresh line.
struct IrqCore : testing::Test {
  void SetUp() override {
    irq_reset_for_test();
    calls.clear();
    set_type_result = set_wake_result = affinity_result = 0;
    // rec_chip is a global that cases change (for example IRQCHIP_TYPE_MASKED or
    // IRQCHIP_ONESHOT_OK), so its flags must return to 0.
    rec_chip.flags = 0;
  }
  void TearDown() override { irq_reset_for_test(); }
};

// An interrupt as the platform dispatcher delivers it.
void fire(unsigned irq) {
  unsigned long flags;
  // Interrupts stay off and irq_enter/irq_exit bracket the dispatch, so handlers run in
  // hard-interrupt context as on the real entry path.
  local_irq_save(flags);
  irq_enter();
  generic_handle_irq(irq);
  irq_exit();
  local_irq_restore(flags);
}

// --- Flow handlers × situations ---------------------------------------------------

enum class situation { enabled, lazily_disabled, oneshot, in_progress_elsewhere, edge_during_handler };

// masked and pending are the line's expected mask state and IRQS_PENDING bit after one fire.
struct flow_case {
  const char *flow_name;
  irq_flow_handler_t flow;
  situation sit;
  std::vector<std::string> expect;  // chip calls ("H": the action ran)
  bool masked, pending;
};

// nest_left counts the re-entries flow_handler still makes. oneshot_wake makes it leave a thread
// pending.
int nest_left;
bool oneshot_wake;

// Records "H" for each run of the action. For edge_during_handler it re-enters generic_handle_irq
// once while the outer flow handler still has the line in progress. With oneshot_wake it sets
// threads_oneshot, as a woken oneshot thread would, so the level and fasteoi handlers leave the
// line masked.
irqreturn_t flow_handler(int irq, void *) {
  calls.push_back("H");
  if (nest_left > 0) {
    nest_left--;
    // The same line fires on the other CPU while this one runs the actions.
    generic_handle_irq(static_cast<unsigned>(irq));
  }
  if (oneshot_wake) irq_to_desc(static_cast<unsigned>(irq))->threads_oneshot = 1;
  return IRQ_SERVED;
}

using S = situation;
// Examples: level/enabled masks and acks, runs the action, then unmasks.
// edge/in_progress_elsewhere masks and marks the line pending for the CPU already in it.
// fasteoi/edge_during_handler shows the nested call ending with only an eoi. percpu ignores
// disable and in-progress state.
const flow_case flow_cases[] = {
    {"level", handle_level_irq, S::enabled, {"mask", "ack", "H", "unmask"}, false, false},
    {"level", handle_level_irq, S::lazily_disabled, {"mask", "ack"}, true, true},
    {"level", handle_level_irq, S::oneshot, {"mask", "ack", "H"}, true, false},
    {"level", handle_level_irq, S::in_progress_elsewhere, {"mask", "ack"}, true, false},
    {"level", handle_level_irq, S::edge_during_handler, {"mask", "ack", "H", "mask", "ack", "unmask"}, false, false},
    {"edge", handle_edge_irq, S::enabled, {"ack", "H"}, false, false},
    {"edge", handle_edge_irq, S::lazily_disabled, {"mask", "ack"}, true, true},
    {"edge", handle_edge_irq, S::oneshot, {"ack", "H"}, false, false},
    {"edge", handle_edge_irq, S::in_progress_elsewhere, {"mask", "ack"}, true, true},
    {"edge", handle_edge_irq, S::edge_during_handler, {"ack", "H", "mask", "ack", "unmask", "H"}, false, false},
    {"fasteoi", handle_fasteoi_irq, S::enabled, {"H", "eoi"}, false, false},
    {"fasteoi", handle_fasteoi_irq, S::lazily_disabled, {"mask", "eoi"}, true, true},
    {"fasteoi", handle_fasteoi_irq, S::oneshot, {"mask", "H", "eoi"}, true, false},
    {"fasteoi", handle_fasteoi_irq, S::in_progress_elsewhere, {"eoi"}, false, false},
    {"fasteoi", handle_fasteoi_irq, S::edge_during_handler, {"H", "eoi", "eoi"}, false, false},
    {"simple", handle_simple_irq, S::enabled, {"H"}, false, false},
    {"simple", handle_simple_irq, S::lazily_disabled, {}, false, true},
    {"simple", handle_simple_irq, S::oneshot, {"H"}, false, false},
    {"simple", handle_simple_irq, S::in_progress_elsewhere, {}, false, false},
    {"simple", handle_simple_irq, S::edge_during_handler, {"H"}, false, false},
    {"percpu", handle_percpu_irq, S::enabled, {"ack", "H", "eoi"}, false, false},
    {"percpu", handle_percpu_irq, S::lazily_disabled, {"ack", "H", "eoi"}, false, false},
    {"percpu", handle_percpu_irq, S::oneshot, {"ack", "H", "eoi"}, false, false},
    {"percpu", handle_percpu_irq, S::in_progress_elsewhere, {"ack", "H", "eoi"}, false, false},
    {"percpu", handle_percpu_irq, S::edge_during_handler, {"ack", "H", "ack", "H", "eoi", "eoi"}, false, false},
};

TEST_F(IrqCore, FlowHandlerChipCalls) {
  const char *sit_names[] = {"enabled", "lazily disabled", "oneshot", "in progress elsewhere", "edge during handler"};
  for (const flow_case &c : flow_cases) {
    // sit_names follows the order of the situation enumerators, since it is indexed by their
    // values.
    SCOPED_TRACE(std::string(c.flow_name) + " / " + sit_names[static_cast<int>(c.sit)]);
    SetUp();
    irq_set_chip_and_handler(LINE, &rec_chip, c.flow);
    // The percpu flow needs the IRQ_REQ_PERCPU request flag.
    const bool percpu = c.flow == handle_percpu_irq;
    // request_irq itself makes chip calls (unmask, affinity), so calls is cleared again after the
    // situation is set up.
    ASSERT_EQ(request_irq(LINE, flow_handler, percpu ? IRQ_REQ_PERCPU : 0, "flow", nullptr), 0);
    irq_desc *desc = irq_to_desc(LINE);
    nest_left = c.sit == S::edge_during_handler ? 1 : 0;
    oneshot_wake = c.sit == S::oneshot;
    if (c.sit == S::oneshot) desc->istate |= IRQS_ONESHOT_MODE;
    if (c.sit == S::lazily_disabled) ASSERT_EQ(disable_irq_nosync(LINE), 0);
    // Pretends another CPU is running this line's actions by setting the in-progress bit directly.
    if (c.sit == S::in_progress_elsewhere) desc->irq_common_data.state_use_accessors |= IRQ_ST_INPROGRESS;
    calls.clear();
    const unsigned before = kstat_irqs(LINE);
    fire(LINE);
    EXPECT_EQ(calls, c.expect);
    EXPECT_EQ(irqd_irq_masked(&desc->irq_data), c.masked);
    EXPECT_EQ((desc->istate & IRQS_PENDING) != 0, c.pending);
    // Counted once per flow-handler call that reached the actions (the
    // edge handler's repeat is the same call).
    unsigned runs = 0;
    for (const std::string &s : c.expect) runs += s == "H";
    // The edge handler's nested call only marks the line pending. The outer call then loops and
    // runs the action again, counting once. Every other "H" is its own counted call, such as the
    // two percpu calls.
    if (c.flow == handle_edge_irq && c.sit == S::edge_during_handler) runs = 1;
    EXPECT_EQ(kstat_irqs(LINE) - before, runs) << "interrupt count";
    // Undoes the injected state so the next case begins clean.
    desc->irq_common_data.state_use_accessors &= ~IRQ_ST_INPROGRESS;
    desc->threads_oneshot = 0;
    oneshot_wake = false;
    free_irq(LINE, nullptr);
  }
}

TEST_F(IrqCore, EnableReplaysALostEdge) {
  // Two lazy disables, one enable: still off; the second one replays the
  // edge that fired while off (through the chip's retrigger).
  static int retriggers;
  // retriggers is static so the capture-less lambda below can convert to a plain function pointer
  // for the chip.
  retriggers = 0;
  // A local copy of rec_chip with irq_retrigger added, so the shared global chip stays unchanged.
  irq_chip chip = rec_chip;
  chip.irq_retrigger = [](irq_data *) {
    retriggers++;
    return 1;
  };
  irq_set_chip_and_handler(LINE, &chip, handle_edge_irq);
  ASSERT_EQ(request_irq(LINE, flow_handler, 0, "edge", nullptr), 0);
  irq_desc *desc = irq_to_desc(LINE);
  ASSERT_EQ(disable_irq_nosync(LINE), 0);
  ASSERT_EQ(disable_irq_nosync(LINE), 0);
  // depth counts the disables, and only the enable that brings it to 0 turns the line back on.
  EXPECT_EQ(desc->depth, 2u);
  fire(LINE);
  // Fired while lazily disabled, the edge is not delivered but kept as IRQS_PENDING, as in the
  // flow table.
  EXPECT_TRUE(desc->istate & IRQS_PENDING);
  enable_irq(LINE);
  EXPECT_EQ(desc->depth, 1u);
  EXPECT_TRUE(irqd_irq_disabled(&desc->irq_data));
  EXPECT_EQ(retriggers, 0);
  enable_irq(LINE);
  EXPECT_EQ(desc->depth, 0u);
  EXPECT_FALSE(irqd_irq_disabled(&desc->irq_data));
  // The retrigger runs only on the enable that reaches depth 0. It moves the pending edge to
  // IRQS_REPLAY.
  EXPECT_EQ(retriggers, 1);
  EXPECT_TRUE(desc->istate & IRQS_REPLAY);
  EXPECT_FALSE(desc->istate & IRQS_PENDING);
  // An unbalanced enable only warns.
  enable_irq(LINE);
  EXPECT_EQ(desc->depth, 0u);
  // take_warnings returns and clears the collected warnings, so each step counts only its own.
  EXPECT_EQ(host::take_warnings().size(), 1u);
  EXPECT_TRUE(host::printk_contains("Unbalanced enable for IRQ 20"));
  // A line suspended by interrupt suspend is not enabled by a driver.
  ASSERT_EQ(disable_irq_nosync(LINE), 0);
  // With IRQS_PM_SUSPENDED set, enable_irq warns and leaves depth at 1. The flag is cleared
  // afterwards so free_irq sees an ordinary line.
  desc->istate |= IRQS_PM_SUSPENDED;
  enable_irq(LINE);
  EXPECT_EQ(desc->depth, 1u);
  EXPECT_EQ(host::take_warnings().size(), 1u);
  desc->istate &= ~IRQS_PM_SUSPENDED;
  free_irq(LINE, nullptr);
}

TEST_F(IrqCore, EagerDisableAndChipDisableMaskAtOnce) {
  irq_set_chip_and_handler(LINE, &rec_chip, handle_level_irq);
  ASSERT_EQ(request_irq(LINE, flow_handler, 0, "x", nullptr), 0);
  calls.clear();
  disable_irq_nosync(LINE);
  // rec_chip has no irq_disable, so a plain disable only marks the line and makes no chip call
  // until it fires.
  EXPECT_TRUE(calls.empty()) << "lazy";
  enable_irq(LINE);
  // IRQ_EAGER_DISABLE makes the disable mask the line at once.
  irq_modify_status(LINE, 0, IRQ_EAGER_DISABLE);
  calls.clear();
  disable_irq_nosync(LINE);
  EXPECT_EQ(calls, std::vector<std::string>{"mask"});
  EXPECT_TRUE(irqd_irq_masked(irq_get_irq_data(LINE)));
  free_irq(LINE, nullptr);
  irq_chip chip = rec_chip;
  // A chip that provides irq_disable gets that call instead of a mask.
  chip.irq_disable = rec_disable;
  irq_set_chip_and_handler(LINE + 1, &chip, handle_level_irq);
  ASSERT_EQ(request_irq(LINE + 1, flow_handler, 0, "y", nullptr), 0);
  calls.clear();
  disable_irq_nosync(LINE + 1);
  EXPECT_EQ(calls, std::vector<std::string>{"disable"});
  free_irq(LINE + 1, nullptr);
}

// --- Descriptors -------------------------------------------------------------------

TEST_F(IrqCore, AllocDescs) {
  struct alloc_case {
    const char *what;
    int irq;
    unsigned from, cnt;
    int expect;
  };
  // Trace: 16..19, then 20..23. Fixed 16 is taken (-EEXIST). A fixed number below from is refused.
  // 158 plus 4 runs past 160 (-ENOMEM). Fixed 30 takes 30..31. From 29, the run of two cannot use
  // 29 and 30, so it lands on 32..33.
  const alloc_case cases[] = {
      {"first free run at 16", -1, 16, 4, 16},
      {"the next run", -1, 16, 4, 20},
      {"fixed number taken", 16, 16, 1, -EEXIST},
      {"from above the fixed number", 10, 16, 1, -EINVAL},
      {"count 0", -1, 0, 0, -EINVAL},
      {"no room below 160", -1, 158, 4, -ENOMEM},
      {"the last number", 159, 0, 1, 159},
      {"fixed free number", 30, 30, 2, 30},
      {"a run that skips a taken number", -1, 29, 2, 32},
  };
  for (const alloc_case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(__irq_alloc_descs(c.irq, c.from, c.cnt, -1, nullptr, nullptr), c.expect);
  }
  // irq_get_next_irq returns the first allocated number at or above its argument: 0 gives 16, 24
  // gives 30 (24..29 are free). Asked from 160 it returns 160, the table size.
  EXPECT_EQ(irq_get_next_irq(0), 16u);
  EXPECT_EQ(irq_get_next_irq(24), 30u);
  EXPECT_EQ(irq_get_next_irq(160), 160u);
  EXPECT_EQ(irq_to_desc(159)->irq_data.irq, 159u);
  // The table holds numbers 0..159. 160 has no descriptor: dispatch returns -EINVAL and the count
  // reads 0.
  EXPECT_EQ(irq_to_desc(160), nullptr);
  EXPECT_EQ(generic_handle_irq(160), -EINVAL);
  EXPECT_EQ(kstat_irqs(160), 0u);

  // Freeing returns every descriptor to its defaults but the hardware
  // number; a range that does not fit is ignored.
  irq_set_chip_and_handler(17, &rec_chip, handle_level_irq);
  // The line is given a chip, status bits, a hardware number and one counted interrupt, so the
  // free below has something to reset.
  irq_modify_status(17, 0, IRQ_LEVEL | IRQ_NOREQUEST | IRQ_TRIGGER_HIGH);
  irq_get_irq_data(17)->hwirq = 7;
  fire(17);
  // 158..161 runs past the table, so the free is ignored and 159 stays allocated.
  irq_free_descs(158, 4);
  EXPECT_EQ(irq_get_next_irq(159), 159u);
  irq_free_descs(16, 4);
  irq_desc *d = irq_to_desc(17);
  EXPECT_EQ(d->irq_data.chip, &no_irq_chip);
  EXPECT_EQ(d->handle_irq, handle_bad_irq);
  EXPECT_EQ(d->depth, 1u);
  EXPECT_TRUE(irqd_irq_disabled(&d->irq_data));
  EXPECT_EQ(d->status_use_accessors & IRQF_MODIFY_MASK, 0u);
  EXPECT_EQ(kstat_irqs(17), 0u);
  EXPECT_EQ(d->irq_data.hwirq, 7u);
  // 16..19 are free again, so the first allocated number is 20.
  EXPECT_EQ(irq_get_next_irq(0), 20u);
  // 0..15 were never taken, so allocations from 0 get 0..3 and then 4..7.
  EXPECT_EQ(__irq_alloc_descs(-1, 0, 4, -1, nullptr, nullptr), 0);
  EXPECT_EQ(__irq_alloc_descs(-1, 0, 4, -1, nullptr, nullptr), 4);
  host::printk_clear();
}

TEST_F(IrqCore, LockChecksAndPerCpuCookieLines) {
  unsigned long flags;
  // CHECK_PERCPU refuses a line without per-CPU device ids. CHECK_GLOBAL refuses one with them, as
  // shown once irq_set_percpu_devid has run.
  EXPECT_EQ(__irq_get_desc_lock(LINE, &flags, false, IRQ_GET_DESC_CHECK_PERCPU), nullptr);
  irq_desc *d = __irq_get_desc_lock(LINE, &flags, false, IRQ_GET_DESC_CHECK_GLOBAL);
  ASSERT_NE(d, nullptr);
  __irq_put_desc_unlock(d, flags, false);
  irq_set_chip_and_handler(LINE, &rec_chip, handle_percpu_devid_irq);
  ASSERT_EQ(irq_set_percpu_devid(LINE), 0);
  // Marking a line per-CPU-devid twice is refused.
  EXPECT_EQ(irq_set_percpu_devid(LINE), -EINVAL);
  EXPECT_EQ(__irq_get_desc_lock(LINE, &flags, false, IRQ_GET_DESC_CHECK_GLOBAL), nullptr);
  d = __irq_get_desc_lock(LINE, &flags, false, IRQ_GET_DESC_CHECK_PERCPU);
  ASSERT_NE(d, nullptr);
  __irq_put_desc_unlock(d, flags, false);
  cpumask aff{};
  // With no partition given, the line's affinity covers every possible CPU. Lines not marked
  // per-CPU-devid return -EINVAL.
  EXPECT_EQ(irq_get_percpu_devid_partition(LINE, &aff), 0);
  EXPECT_EQ(aff.bits[0], cpu_possible_mask->bits[0]);
  EXPECT_EQ(irq_get_percpu_devid_partition(LINE + 1, &aff), -EINVAL);
  // Marking sets IRQ_NOAUTOEN, so requests leave the line off until enable_percpu_irq.
  EXPECT_TRUE(d->status_use_accessors & IRQ_NOAUTOEN);

  // Ordinary requests are refused; the per-CPU request leaves it off on
  // every CPU until enabled there; freeing while enabled is refused.
  static int cookie;
  // Ordinary request_irq on a per-CPU-devid line is refused with a warning.
  EXPECT_EQ(request_irq(LINE, flow_handler, 0, "x", &cookie), -EINVAL);
  EXPECT_EQ(host::take_warnings().size(), 1u);
  ASSERT_EQ(request_percpu_irq(LINE, flow_handler, "pcpu", &cookie), 0);
  EXPECT_FALSE(irq_percpu_is_enabled(LINE));
  calls.clear();
  // Type 0 leaves the trigger as it is, so enabling on this CPU is a single unmask.
  enable_percpu_irq(LINE, 0);
  EXPECT_TRUE(irq_percpu_is_enabled(LINE));
  EXPECT_EQ(calls, std::vector<std::string>{"unmask"});
  calls.clear();
  fire(LINE);
  EXPECT_EQ(calls, (std::vector<std::string>{"ack", "H", "eoi"}));
  // Freeing while still enabled on CPU 0 is refused: the action stays, with a message and a
  // warning. After disable_percpu_irq the same free succeeds.
  free_percpu_irq(LINE, &cookie);
  EXPECT_TRUE(host::printk_contains("percpu IRQ 20 still enabled on CPU0!"));
  EXPECT_EQ(host::take_warnings().size(), 1u);
  EXPECT_NE(d->action, nullptr);
  disable_percpu_irq(LINE);
  free_percpu_irq(LINE, &cookie);
  EXPECT_EQ(d->action, nullptr);
  // No action: the line is turned off on this CPU with a one-time message.
  enable_percpu_irq(LINE, 0);
  calls.clear();
  fire(LINE);
  // With no action, the per-CPU flow acks, masks and sends eoi, and marks the line disabled on
  // this CPU.
  EXPECT_EQ(calls, (std::vector<std::string>{"ack", "mask", "eoi"}));
  EXPECT_FALSE(irq_percpu_is_enabled(LINE));
  EXPECT_TRUE(host::printk_contains("Spurious and unmasked percpu IRQ20 on CPU0"));
}

TEST_F(IrqCore, SettersAndTriggerTypes) {
  // The chip setter marks the number; NULL installs no_irq_chip.
  EXPECT_EQ(irq_set_chip(40, nullptr), 0);
  EXPECT_EQ(irq_get_irq_data(40)->chip, &no_irq_chip);
  // Setting a chip allocates the number, so irq_get_next_irq(0) now finds 40.
  EXPECT_EQ(irq_get_next_irq(0), 40u);
  EXPECT_EQ(irq_set_chip(160, &rec_chip), -EINVAL);
  // A flow handler needs a chip.
  irq_set_handler(40, handle_level_irq);
  EXPECT_EQ(irq_to_desc(40)->handle_irq, handle_bad_irq);
  EXPECT_EQ(host::take_warnings().size(), 1u);

  irq_modify_status(LINE, 0, IRQ_LEVEL | IRQ_NOBALANCE);
  EXPECT_TRUE(irqd_is_level_type(irq_get_irq_data(LINE)));
  EXPECT_TRUE(irqd_state(irq_get_irq_data(LINE)) & IRQ_ST_NO_BALANCE);
  irq_modify_status(LINE, IRQ_LEVEL, 0);
  EXPECT_FALSE(irqd_is_level_type(irq_get_irq_data(LINE)));
  // Setting 0xffffffff keeps only the modifiable bits, so the status equals IRQF_MODIFY_MASK. The
  // next call clears them all.
  irq_modify_status(LINE, IRQ_NOBALANCE, 0xffffffff);  // only the modifiable bits
  EXPECT_EQ(irq_to_desc(LINE)->status_use_accessors, IRQF_MODIFY_MASK);
  irq_modify_status(LINE, 0xffffffff, 0);

  struct type_case {
    const char *what;
    unsigned chip_flags;
    int result;
    unsigned type;
    int ret;
    unsigned state_type;
    bool level;
    std::vector<std::string> calls;
  };
  // "nocopy": the chip accepts but the core keeps no trigger (state type 0). "refused": the chip's
  // error is returned and the state is unchanged. IRQCHIP_TYPE_MASKED wraps the type call in mask
  // and unmask.
  const type_case cases[] = {
      {"level high", 0, 0, IRQ_TRIGGER_HIGH, 0, IRQ_TRIGGER_HIGH, true, {"type4"}},
      {"rising", 0, 0, IRQ_TRIGGER_RISING, 0, IRQ_TRIGGER_RISING, false, {"type1"}},
      {"chip keeps the state (nocopy)", 0, IRQ_SET_MASK_OK_NOCOPY, IRQ_TRIGGER_LOW, 0, 0, false, {"type8"}},
      {"refused", 0, -EINVAL, IRQ_TRIGGER_LOW, -EINVAL, 0, false, {"type8"}},
      {"masked around the change", IRQCHIP_TYPE_MASKED, 0, IRQ_TRIGGER_LOW, 0, IRQ_TRIGGER_LOW, true,
       {"mask", "type8", "unmask"}},
  };
  for (const type_case &c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    rec_chip.flags = c.chip_flags;
    set_type_result = c.result;
    irq_set_chip_and_handler(LINE, &rec_chip, handle_level_irq);
    ASSERT_EQ(request_irq(LINE, flow_handler, 0, "t", nullptr), 0);
    calls.clear();
    host::printk_clear();
    EXPECT_EQ(irq_set_irq_type(LINE, c.type), c.ret);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(irqd_get_trigger_type(irq_get_irq_data(LINE)), c.state_type);
    EXPECT_EQ(irqd_is_level_type(irq_get_irq_data(LINE)), c.level);
    // The message names trigger mode 8, so it appears only for the refused LOW case.
    EXPECT_EQ(host::printk_contains("genirq: Setting trigger mode 8 for irq 20 failed"), c.ret != 0);
    free_irq(LINE, nullptr);
  }
}

TEST_F(IrqCore, ChainedHandlerInstallAndRemove) {
  irq_set_chip(LINE, &rec_chip);
  calls.clear();
  // The chained install records handler data, marks the line IRQ_NOREQUEST with chained_action,
  // and starts it (depth 0). So request_irq is refused.
  irq_set_chained_handler_and_data(LINE, handle_simple_irq, &calls);
  irq_desc *d = irq_to_desc(LINE);
  EXPECT_EQ(d->action, &chained_action);
  EXPECT_TRUE(d->status_use_accessors & IRQ_NOREQUEST);
  EXPECT_EQ(d->depth, 0u);
  EXPECT_EQ(irq_get_handler_data(LINE), &calls);
  EXPECT_EQ(request_irq(LINE, flow_handler, 0, "x", nullptr), -EINVAL);
  calls.clear();
  // A null handler removes the chain: the line is shut down with mask and ack, depth 1, disabled.
  irq_set_chained_handler_and_data(LINE, nullptr, nullptr);
  EXPECT_EQ(calls, (std::vector<std::string>{"mask", "ack"}));
  EXPECT_EQ(d->action, nullptr);
  EXPECT_EQ(d->depth, 1u);
  EXPECT_TRUE(irqd_irq_disabled(&d->irq_data));
}

TEST_F(IrqCore, BadInterruptIsReported) {
  host::printk_clear();
  fire(50);
  EXPECT_TRUE(host::printk_contains("irq 50, desc: "));
  EXPECT_TRUE(host::printk_contains("->action(): "));
  EXPECT_EQ(kstat_irqs(50), 1u);
}

// --- Requests ------------------------------------------------------------------------

TEST_F(IrqCore, SharingRules) {
  irq_set_chip_and_handler(LINE, &rec_chip, handle_level_irq);
  static int a, b, c;
  struct share_case {
    const char *what;
    unsigned long first, second;
    int ret;
    bool message;
  };
  // The message appears for every mismatch except IRQ_REQ_PROBE_SHARED, which expects the
  // conflict. Sharing also needs the same trigger bits and the same per-CPU flag.
  const share_case cases[] = {
      {"unshared", 0, 0, -EBUSY, true},
      {"only the second shares", 0, IRQ_REQ_SHARED, -EBUSY, true},
      {"probe expects the conflict", 0, IRQ_REQ_PROBE_SHARED, -EBUSY, false},
      {"both share", IRQ_REQ_SHARED, IRQ_REQ_SHARED, 0, false},
      {"trigger differs", IRQ_REQ_SHARED | static_cast<unsigned>(IRQ_TRIGGER_HIGH),
       IRQ_REQ_SHARED | static_cast<unsigned>(IRQ_TRIGGER_LOW), -EBUSY, true},
      {"per-CPU differs", IRQ_REQ_SHARED, IRQ_REQ_SHARED | IRQ_REQ_PERCPU, -EBUSY, true},
  };
  for (const share_case &sc : cases) {
    SCOPED_TRACE(sc.what);
    // Fresh line: a trigger programmed by an earlier case would be copied
    // into these requests.
    SetUp();
    irq_set_chip_and_handler(LINE, &rec_chip, handle_level_irq);
    host::printk_clear();
    ASSERT_EQ(request_irq(LINE, flow_handler, sc.first, "first", &a), 0);
    EXPECT_EQ(request_irq(LINE, flow_handler, sc.second, "second", &b), sc.ret);
    char msg[100];
    // The message prints both flag words as 8 hex digits, second request first.
    snprintf(msg, sizeof msg, "genirq: Flags mismatch irq 20. %08lx (second) vs. %08lx (first)", sc.second,
             sc.first);
    EXPECT_EQ(host::printk_contains(msg), sc.message) << msg;
    if (sc.ret == 0) free_irq(LINE, &b);
    free_irq(LINE, &a);
    EXPECT_EQ(irq_to_desc(LINE)->action, nullptr);
  }
  // Request errors that never reach installation.
  EXPECT_EQ(request_irq(IRQ_NOTCONNECTED, flow_handler, 0, "x", &a), -ENOTCONN);
  EXPECT_EQ(request_irq(LINE, flow_handler, IRQ_REQ_SHARED, "x", nullptr), -EINVAL);
  EXPECT_EQ(request_irq(LINE, flow_handler, IRQ_REQ_COND_SUSPEND, "x", &a), -EINVAL);
  EXPECT_EQ(request_irq(LINE, flow_handler, IRQ_REQ_SHARED | IRQ_REQ_COND_SUSPEND | IRQ_REQ_NO_SUSPEND, "x", &a),
            -EINVAL);
  EXPECT_EQ(request_threaded_irq(LINE, nullptr, nullptr, 0, "x", &a), -EINVAL);
  EXPECT_EQ(request_irq(160, flow_handler, 0, "x", &a), -EINVAL);
  EXPECT_EQ(request_irq(LINE + 1, flow_handler, 0, "x", &a), -ENOSYS) << "no chip";
  // can_request_irq follows the sharing rule.
  ASSERT_EQ(request_irq(LINE, flow_handler, IRQ_REQ_SHARED, "s", &c), 0);
  // can_request_irq answers as the sharing rule would: a shared request fits beside the shared
  // action, an unshared one does not.
  EXPECT_EQ(can_request_irq(LINE, IRQ_REQ_SHARED), 1);
  EXPECT_EQ(can_request_irq(LINE, 0), 0);
  // Shared actions all run, in order; freeing an unknown cookie warns.
  ASSERT_EQ(request_irq(LINE, flow_handler, IRQ_REQ_SHARED, "s2", &a), 0);
  calls.clear();
  fire(LINE);
  // Both shared actions run, in order, between the level handler's mask/ack and its unmask.
  EXPECT_EQ(calls, (std::vector<std::string>{"mask", "ack", "H", "H", "unmask"}));
  // &b was freed at the end of the loop, so this cookie matches no action: a message and one
  // warning.
  free_irq(LINE, &b);
  EXPECT_TRUE(host::printk_contains("Trying to free already-free IRQ 20"));
  EXPECT_EQ(host::take_warnings().size(), 1u);
  free_irq(LINE, &c);
  // The line is shut down only when its last action goes.
  EXPECT_FALSE(irqd_irq_disabled(irq_get_irq_data(LINE))) << "one action left";
  free_irq(LINE, &a);
  EXPECT_TRUE(irqd_irq_disabled(irq_get_irq_data(LINE)));
}

TEST_F(IrqCore, NoAutoEnableAndAnyContext) {
  irq_set_chip_and_handler(LINE, &rec_chip, handle_level_irq);
  irq_modify_status(LINE, 0, IRQ_NOAUTOEN);
  calls.clear();
  // With IRQ_NOAUTOEN, the request sets the affinity ("aff1": online mask is CPU 0) but does not
  // start the line. It stays at depth 1 until enable_irq unmasks it.
  ASSERT_EQ(request_any_context_irq(LINE, flow_handler, 0, "x", nullptr), 0);
  EXPECT_EQ(irq_to_desc(LINE)->depth, 1u);
  EXPECT_TRUE(irqd_irq_disabled(irq_get_irq_data(LINE)));
  EXPECT_EQ(calls, std::vector<std::string>{"aff1"}) << "affinity, but no start";
  enable_irq(LINE);
  EXPECT_EQ(calls, (std::vector<std::string>{"aff1", "unmask"}));
  free_irq(LINE, nullptr);
  // Setup with a caller-owned action; removal does not free it.
  static irqaction act = {.handler = flow_handler, .name = "static"};
  // setup_irq installs a caller-owned action. remove_irq detaches it without freeing, and setup
  // recorded the line number in it.
  ASSERT_EQ(setup_irq(LINE, &act), 0);
  EXPECT_EQ(irq_to_desc(LINE)->action, &act);
  remove_irq(LINE, &act);
  EXPECT_EQ(irq_to_desc(LINE)->action, nullptr);
  EXPECT_EQ(act.irq, LINE);
}

TEST_F(IrqCore, WakeDepth) {
  struct wake_case {
    const char *what;
    unsigned long chip_flags;
    bool has_set_wake;
    int chip_result;
    std::vector<unsigned> ops;  // 1 on, 0 off
    std::vector<int> rets;
    unsigned depth;
    bool wakeup;
    std::vector<std::string> calls;
  };
  // Trace: a second wake-on only raises the depth without a chip call, and wake-off reaches the
  // chip only at depth 0. IRQCHIP_NO_SET_WAKE counts without a call. A chip without irq_set_wake
  // gives -ENXIO. A chip error leaves the depth at 0. Off at depth 0 warns.
  const wake_case cases[] = {
      {"on twice, off once", 0, true, 0, {1, 1, 0}, {0, 0, 0}, 1, true, {"wake1"}},
      {"on, off", 0, true, 0, {1, 0}, {0, 0}, 0, false, {"wake1", "wake0"}},
      {"no chip call needed", IRQCHIP_NO_SET_WAKE, false, 0, {1}, {0}, 1, true, {}},
      {"chip cannot wake", 0, false, 0, {1}, {-ENXIO}, 0, false, {}},
      {"chip refuses", 0, true, -EIO, {1}, {-EIO}, 0, false, {"wake1"}},
      {"off at depth 0", 0, true, 0, {0}, {0}, 0, false, {}},
  };
  for (const wake_case &c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    irq_chip chip = rec_chip;
    chip.flags = c.chip_flags;
    // Removing irq_set_wake from the copy makes the chip unable to wake unless IRQCHIP_NO_SET_WAKE
    // is set.
    if (!c.has_set_wake) chip.irq_set_wake = nullptr;
    set_wake_result = c.chip_result;
    irq_set_chip_and_handler(LINE, &chip, handle_level_irq);
    calls.clear();
    for (size_t i = 0; i < c.ops.size(); i++) EXPECT_EQ(irq_set_irq_wake(LINE, c.ops[i]), c.rets[i]) << i;
    EXPECT_EQ(irq_to_desc(LINE)->wake_depth, c.depth);
    EXPECT_EQ(irqd_is_wakeup_set(irq_get_irq_data(LINE)), c.wakeup);
    EXPECT_EQ(calls, c.calls);
    if (std::string(c.what) == "off at depth 0") {
      EXPECT_TRUE(host::printk_contains("Unbalanced IRQ 20 wake disable"));
      EXPECT_EQ(host::take_warnings().size(), 1u);
    }
  }
  // Number 160 has no descriptor.
  EXPECT_EQ(irq_set_irq_wake(160, 1), -EINVAL);
}

TEST_F(IrqCore, Affinity) {
  // Online mask 3 is CPUs 0 and 1. It is a global, restored to CPU 0 alone at the end so later
  // tests see one CPU.
  __cpu_online_mask = cpumask{{3}};
  irq_set_chip_and_handler(LINE, &rec_chip, handle_level_irq);
  calls.clear();
  ASSERT_EQ(request_irq(LINE, flow_handler, 0, "a", nullptr), 0);
  // The first request applies the default affinity (all online CPUs).
  EXPECT_EQ(calls, (std::vector<std::string>{"unmask", "aff3"}));
  EXPECT_TRUE(irq_can_set_affinity(LINE));
  const cpumask one{{2}}, other{{1}};
  EXPECT_EQ(irq_set_affinity(LINE, &one), 0);
  EXPECT_EQ(irq_get_irq_data(LINE)->common->affinity.bits[0], 2u);
  EXPECT_TRUE(irqd_state(irq_get_irq_data(LINE)) & IRQ_ST_AFFINITY_SET);
  // Taken but not copied, or refused: the stored mask stays.
  affinity_result = IRQ_SET_MASK_OK_NOCOPY;
  EXPECT_EQ(irq_set_affinity(LINE, &other), 0);
  EXPECT_EQ(irq_get_irq_data(LINE)->common->affinity.bits[0], 2u);
  affinity_result = -EINVAL;
  EXPECT_EQ(irq_set_affinity(LINE, &other), -EINVAL);
  EXPECT_EQ(irq_get_irq_data(LINE)->common->affinity.bits[0], 2u);
  affinity_result = 0;
  // A re-request keeps an explicit affinity.
  free_irq(LINE, nullptr);
  calls.clear();
  // The re-request programs the stored mask "aff2" instead of the default "aff3".
  ASSERT_EQ(request_irq(LINE, flow_handler, 0, "a", nullptr), 0);
  EXPECT_EQ(calls, (std::vector<std::string>{"unmask", "aff2"}));
  // Hints: NULL clears without touching the affinity.
  ASSERT_EQ(irq_set_affinity_hint(LINE, &other), 0);
  EXPECT_EQ(irq_get_irq_data(LINE)->common->affinity.bits[0], 1u);
  ASSERT_EQ(irq_set_affinity_hint(LINE, nullptr), 0);
  EXPECT_EQ(irq_to_desc(LINE)->affinity_hint, nullptr);
  EXPECT_EQ(irq_get_irq_data(LINE)->common->affinity.bits[0], 1u);
  // Managed: not from user space, still from the kernel.
  irq_get_irq_data(LINE)->common->state_use_accessors |= IRQ_ST_AFFINITY_MANAGED;
  EXPECT_FALSE(irq_can_set_affinity_usr(LINE));
  EXPECT_EQ(irq_set_affinity(LINE, &one), 0);
  free_irq(LINE, nullptr);
  // Per-CPU and unbalanced lines cannot move.
  irq_modify_status(LINE, 0, IRQ_PER_CPU);
  EXPECT_FALSE(irq_can_set_affinity(LINE));
  EXPECT_FALSE(irq_can_set_affinity(160));
  __cpu_online_mask = cpumask{{1}};
}

// --- Entry with a hardware number ------------------------------------------------

register_frame *seen_regs;
bool seen_in_irq;

// Records the register frame and in_irq while the handler runs, to check what __handle_domain_irq
// sets up.
irqreturn_t domain_handler(int, void *) {
  calls.push_back("H");
  seen_regs = get_irq_regs();
  seen_in_irq = in_irq();
  return IRQ_SERVED;
}

// Hardware 8..11 map to numbers 40..43; a handler only on 41.
TEST_F(IrqCore, DomainEntry) {
  // A legacy domain of 4 numbers, so any hardware number outside 8..11 has no mapping.
  irq_domain *d = irq_domain_add_legacy(nullptr, 4, 40, 8, &irq_domain_simple_ops, nullptr);
  ASSERT_NE(d, nullptr);
  irq_set_chip_and_handler(41, &rec_chip, handle_simple_irq);
  ASSERT_EQ(request_irq(41, domain_handler, 0, "dom", nullptr), 0);
  struct entry_case {
    const char *what;
    unsigned long hwirq;
    bool lookup;
    int ret;
    bool ran;
    const char *bad;  // message of ack_bad_irq, or null
  };
  // With lookup, hwirq 9 maps to 41 and runs. 12 and 7 are unmapped: -EINVAL, and ack_bad_irq
  // prints number 0. Without lookup, hwirq is the number itself: 41 runs, 0 and 160 are refused,
  // and 159 returns 0 but reaches handle_bad_irq.
  static constexpr entry_case cases[] = {
      {"mapped", 9, true, 0, true, nullptr},
      {"unmapped hardware number", 12, true, -EINVAL, false, "unexpected IRQ # 0"},
      {"below the mapped range", 7, true, -EINVAL, false, "unexpected IRQ # 0"},
      {"no lookup: the number itself", 41, false, 0, true, nullptr},
      {"no lookup: number 0", 0, false, -EINVAL, false, "unexpected IRQ # 0"},
      {"no lookup: one past the table", 160, false, -EINVAL, false, "unexpected IRQ # 160"},
      {"no lookup: the last number, no handler", 159, false, 0, false, nullptr},
  };
  register_frame outer{}, frame{};
  for (const entry_case &c : cases) {
    SCOPED_TRACE(c.what);
    calls.clear();
    host::printk_clear();
    seen_regs = nullptr;
    seen_in_irq = false;
    // outer stands for the frame of an enclosing context. set_irq_regs returns the previous
    // pointer, which is restored after each case.
    const register_frame *before = set_irq_regs(&outer);
    const int count = preempt_count();
    unsigned long flags;
    local_irq_save(flags);
    EXPECT_EQ(__handle_domain_irq(d, c.hwirq, c.lookup, &frame), c.ret);
    local_irq_restore(flags);
    EXPECT_EQ(calls.size(), c.ran ? 1u : 0u);
    if (c.ran) {
      EXPECT_EQ(seen_regs, &frame) << "the frame is the interrupted one while the handler runs";
      EXPECT_TRUE(seen_in_irq);
    }
    if (c.bad) EXPECT_TRUE(host::printk_contains(c.bad));
    // Interrupt context left and the frame pointer restored on every path.
    EXPECT_EQ(preempt_count(), count);
    EXPECT_EQ(get_irq_regs(), &outer);
    set_irq_regs(const_cast<register_frame *>(before));
  }
  // 41 ran twice: once through hardware number 9 and once directly.
  EXPECT_EQ(kstat_irqs(41), 2u);
  EXPECT_EQ(kstat_irqs(159), 1u) << "a number without handler reaches handle_bad_irq";
  free_irq(41, nullptr);
  irq_domain_remove(d);
}

// --- Affinity notifiers ---------------------------------------------------------------

struct notifier_rec {
  // The notifier is embedded so the callbacks can use container_of to find the record from the
  // pointer the core passes.
  irq_affinity_notifier n{};
  std::vector<unsigned long> masks;
  int released = 0;
};

// Appends the low word of the notified mask, where 2 is CPU 1 alone.
void rec_notify(irq_affinity_notifier *n, const cpumask *mask) {
  container_of(n, notifier_rec, n)->masks.push_back(mask->bits[0]);
}
// Counts releases. The tests check a record is released once, only when its last reference goes.
void rec_release(kref *ref) { container_of(ref, notifier_rec, n.kref)->released++; }

// Only fills the callbacks. Registration sets n.irq and the reference count, as checked after it.
irq_affinity_notifier *new_notifier(notifier_rec *r) {
  r->n.notify = rec_notify;
  r->n.release = rec_release;
  return &r->n;
}

TEST_F(IrqCore, AffinityNotifier) {
  host::machine m(1);
  // The notifications are work items on the system workqueue.
  wq_harness wqh(m, {.sched = {.two_cpus = false, .tick = true, .stoppers = false}});
  sched_harness &h = wqh.h;
  __cpu_online_mask = cpumask{{3}};
  irq_set_chip_and_handler(LINE, &rec_chip, handle_level_irq);
  ASSERT_EQ(request_irq(LINE, flow_handler, 0, "a", nullptr), 0);
  notifier_rec a, b;
  EXPECT_EQ(irq_set_affinity_notifier(160, new_notifier(&a)), -EINVAL);
  ASSERT_EQ(irq_set_affinity_notifier(LINE, new_notifier(&a)), 0);
  EXPECT_EQ(a.n.irq, LINE);
  EXPECT_EQ(kref_read(&a.n.kref), 1u);

  // One change: one notification with the new mask, from a work item that
  // holds its own reference until it ran.
  const cpumask cpu1{{2}}, cpu0{{1}}, both{{3}};
  ASSERT_EQ(irq_set_affinity(LINE, &cpu1), 0);
  EXPECT_TRUE(work_pending(&a.n.work));
  // The queued work holds a second reference. It is dropped after the notification runs.
  EXPECT_EQ(kref_read(&a.n.kref), 2u);
  ASSERT_TRUE(h.run_until([&] { return !a.masks.empty(); }, host::now() + 10 * MS));
  EXPECT_EQ(a.masks, std::vector<unsigned long>{2});
  EXPECT_EQ(kref_read(&a.n.kref), 1u);

  // Two changes before the work runs: one notification of the newest mask,
  // and no reference left behind by the change that found it queued.
  a.masks.clear();
  ASSERT_EQ(irq_set_affinity(LINE, &cpu0), 0);
  ASSERT_EQ(irq_set_affinity(LINE, &both), 0);
  // The second change finds the work already queued, so it takes no reference, and the one run
  // reports the newest mask 3.
  EXPECT_EQ(kref_read(&a.n.kref), 2u);
  h.run_for(5 * MS);
  EXPECT_EQ(a.masks, std::vector<unsigned long>{3});
  EXPECT_EQ(kref_read(&a.n.kref), 1u);
  EXPECT_EQ(a.released, 0);

  // Replaced while a notification is queued: released only after it ran.
  a.masks.clear();
  ASSERT_EQ(irq_set_affinity(LINE, &cpu1), 0);
  // Replacing the notifier drops the registry's reference to a. The queued work keeps a alive
  // until it has run, and b gets nothing for the earlier change.
  ASSERT_EQ(irq_set_affinity_notifier(LINE, new_notifier(&b)), 0);
  EXPECT_EQ(a.released, 0) << "the queued notification still holds it";
  ASSERT_TRUE(h.run_until([&] { return a.released != 0; }, host::now() + 10 * MS));
  EXPECT_EQ(a.masks, std::vector<unsigned long>{2});
  EXPECT_EQ(a.released, 1);
  EXPECT_TRUE(b.masks.empty());

  // Unregistered with nothing queued: released at once, once.
  ASSERT_EQ(irq_set_affinity_notifier(LINE, nullptr), 0);
  EXPECT_EQ(b.released, 1);
  EXPECT_EQ(irq_to_desc(LINE)->affinity_notify, nullptr);
  ASSERT_EQ(irq_set_affinity(LINE, &cpu0), 0);
  h.run_for(3 * MS);
  EXPECT_EQ(a.released + b.released, 2);
  EXPECT_TRUE(b.masks.empty());
  free_irq(LINE, nullptr);
  __cpu_online_mask = cpumask{{1}};
}

// --- Handler threads -----------------------------------------------------------------

// Handler threads come from kthreadd; requests and frees that make or
// stop threads run in a task (the test body is CPU 0's idle task, which
// must not sleep).
class irq_threads {
 public:
  // Starts kthreadd in the harness, since handler threads are forked through it.
  explicit irq_threads(sched_harness &h) : h_(h) { h_.start_kthreadd(); }

  // The handler threads made so far, in creation order.
  std::vector<std::string> names() const {
    std::vector<std::string> n;
    for (task_struct *t : h_.forked())
      if (!::strncmp(t->comm, "irq/", 4)) n.push_back(t->comm);
    return n;
  }

  // Every handler thread is asleep waiting for work (or gone).
  bool idle() const {
    for (task_struct *t : h_.forked())
      if (!::strncmp(t->comm, "irq/", 4) && t->state != TASK_DEAD && t->state != TASK_INTERRUPTIBLE) return false;
    return true;
  }

  // fn's result, run in a task.
  template <typename F>
  auto call(F fn) {
    // r is value-initialised so a task that never finishes returns the type's zero. in_task allows
    // 100 ms of virtual time.
    decltype(fn()) r{};
    EXPECT_TRUE(h_.in_task([&] { r = fn(); }, 100 * MS));
    return r;
  }
  void run(std::function<void()> fn) { EXPECT_TRUE(h_.in_task(std::move(fn), 100 * MS)); }

 private:
  sched_harness &h_;
};

std::vector<std::string> thread_log;
// Records "T" plus the line number each time a handler thread runs.
irqreturn_t thread_fn(int irq, void *dev) {
  thread_log.push_back("T" + std::to_string(irq));
  return IRQ_SERVED;
}
// Records "P" and asks the core to wake the action's thread.
irqreturn_t primary_wakes(int, void *) {
  calls.push_back("P");
  return IRQ_WAKE_THREAD;
}

TEST_F(IrqCore, OneshotThreadKeepsTheLineMaskedUntilItFinishes) {
  host::machine m(1);
  sched_harness h(m, {.two_cpus = false, .tick = false, .stoppers = false});
  irq_threads threads(h);
  thread_log.clear();
  irq_set_chip_and_handler(LINE, &rec_chip, handle_level_irq);
  static int dev;
  // A null primary with IRQ_REQ_ONESHOT makes one thread named "irq/<line>-<name>" running
  // SCHED_FIFO at priority 50, with the action's oneshot bit 1.
  ASSERT_EQ(threads.call([] { return request_threaded_irq(LINE, nullptr, thread_fn, IRQ_REQ_ONESHOT, "dev", &dev); }), 0);
  EXPECT_EQ(threads.names(), std::vector<std::string>{"irq/20-dev"});
  irqaction *act = irq_to_desc(LINE)->action;
  EXPECT_EQ(act->thread_mask, 1u);
  EXPECT_EQ(act->thread->policy, static_cast<unsigned>(SCHED_FIFO));
  EXPECT_EQ(act->thread->rt_prio, 50u);
  // Waits until the thread sleeps awaiting work, so the fire below finds it ready.
  ASSERT_TRUE(h.run_until([&] { return threads.idle(); }, host::now() + 10 * MS));
  calls.clear();
  fire(LINE);
  // Only the default primary runs in hard context: the level line is masked and acked, and
  // threads_oneshot records the pending thread.
  EXPECT_EQ(calls, (std::vector<std::string>{"mask", "ack"}));
  EXPECT_TRUE(irqd_irq_masked(irq_get_irq_data(LINE)));
  EXPECT_EQ(irq_to_desc(LINE)->threads_oneshot, 1u);
  ASSERT_TRUE(h.run_until([&] { return !thread_log.empty() && threads.idle(); }, host::now() + 10 * MS));
  EXPECT_EQ(thread_log, std::vector<std::string>{"T20"});
  // The thread's completion clears its oneshot bit and then unmasks the line.
  EXPECT_EQ(calls, (std::vector<std::string>{"mask", "ack", "unmask"}));
  EXPECT_EQ(irq_to_desc(LINE)->threads_oneshot, 0u);
  EXPECT_EQ(atomic_read(&irq_to_desc(LINE)->threads_active), 0);
  // Nothing is in progress or active, so synchronize_hardirq reports true.
  EXPECT_TRUE(synchronize_hardirq(LINE));
  threads.run([] { free_irq(LINE, &dev); });
  ASSERT_TRUE(h.run_until([&] { return h.all_finished(); }, host::now() + 10 * MS));
}

TEST_F(IrqCore, OneshotSharersGetOneBitEachUpTo32) {
  host::machine m(1);
  sched_harness h(m, {.two_cpus = false, .tick = false, .stoppers = false});
  irq_threads threads(h);
  irq_set_chip_and_handler(LINE, &rec_chip, handle_level_irq);
  static int devs[33];
  for (int i = 0; i < 32; i++) {
    ASSERT_EQ(threads.call([i] {
      return request_threaded_irq(LINE, primary_wakes, thread_fn, IRQ_REQ_ONESHOT | IRQ_REQ_SHARED, "s", &devs[i]);
    }),
              0)
        << i;
  }
  unsigned long seen = 0, i = 0;
  for (irqaction *a = irq_to_desc(LINE)->action; a; a = a->next, i++) {
    // Each oneshot sharer gets the next free bit, in list order: 1, 2, 4 and so on.
    EXPECT_EQ(a->thread_mask, 1UL << i);
    seen |= a->thread_mask;
  }
  EXPECT_EQ(seen, ~0UL);
  host::printk_clear();
  unsigned long forks = total_forks;
  // A 33rd oneshot sharer finds no free bit and gets -EBUSY, with no genirq message. Its thread
  // was forked and then stopped, so 32 handler threads remain.
  EXPECT_EQ(threads.call([] {
    return request_threaded_irq(LINE, primary_wakes, thread_fn, IRQ_REQ_ONESHOT | IRQ_REQ_SHARED, "s", &devs[32]);
  }),
            -EBUSY);
  EXPECT_FALSE(host::printk_contains("genirq"));
  EXPECT_EQ(total_forks, forks + 1) << "the refused one's thread was made and stopped";
  EXPECT_EQ(threads.names().size(), 32u);
  ASSERT_TRUE(h.run_until([&] { return threads.idle(); }, host::now() + 10 * MS));
  threads.run([] {
    for (int i = 0; i < 32; i++) free_irq(LINE, &devs[i]);
  });
  ASSERT_TRUE(h.run_until([&] { return h.all_finished(); }, host::now() + 10 * MS));
}

TEST_F(IrqCore, ThreadedRequestRules) {
  host::machine m(1);
  sched_harness h(m, {.two_cpus = false, .tick = false, .stoppers = false});
  irq_threads threads(h);
  irq_set_chip_and_handler(LINE, &rec_chip, handle_level_irq);
  static int dev;
  host::printk_clear();
  unsigned long forks = total_forks;
  // A null primary without IRQ_REQ_ONESHOT is refused with a message, before any thread is forked.
  EXPECT_EQ(threads.call([] { return request_threaded_irq(LINE, nullptr, thread_fn, 0, "x", &dev); }), -EINVAL);
  EXPECT_TRUE(host::printk_contains("genirq: Threaded irq requested with handler=NULL and !ONESHOT for irq 20"));
  // A chip that needs no oneshot masking takes it.
  rec_chip.flags = IRQCHIP_ONESHOT_OK;
  ASSERT_EQ(threads.call([] { return request_threaded_irq(LINE, nullptr, thread_fn, IRQ_REQ_ONESHOT, "x", &dev); }), 0);
  // IRQCHIP_ONESHOT_OK means the chip needs no masking, so the core clears IRQ_REQ_ONESHOT from
  // the action.
  EXPECT_FALSE(irq_to_desc(LINE)->action->flags & IRQ_REQ_ONESHOT);
  ASSERT_TRUE(h.run_until([&] { return threads.idle(); }, host::now() + 10 * MS));
  threads.run([] { free_irq(LINE, &dev); });
  rec_chip.flags = 0;
  // When the thread cannot be made the request fails with the fork's error
  // and leaves the line.
  h.fail_forks(true);
  // A failed fork makes the request return the fork's error and leave no action on the line.
  EXPECT_EQ(threads.call([] { return request_threaded_irq(LINE, nullptr, thread_fn, IRQ_REQ_ONESHOT, "x", &dev); }),
            -EAGAIN);
  h.fail_forks(false);
  EXPECT_EQ(irq_to_desc(LINE)->action, nullptr);
  ASSERT_TRUE(h.run_until([&] { return h.all_finished(); }, host::now() + 10 * MS));
}

TEST_F(IrqCore, ForcedThreading) {
  host::machine m(1);
  sched_harness h(m, {.two_cpus = false, .tick = false, .stoppers = false});
  irq_threads threads(h);
  // With forced threading, a plain request gets irq_default_primary_handler and IRQ_REQ_ONESHOT,
  // and its handler moves to a thread. A split request gets a secondary thread "irq/<n>-s-<name>"
  // at priority 49, one below the primary thread's 50.
  force_irqthreads = true;
  irq_set_chip_and_handler(LINE, &rec_chip, handle_level_irq);
  irq_set_chip_and_handler(LINE + 1, &rec_chip, handle_level_irq);
  static int a, b;
  thread_log.clear();
  calls.clear();
  ASSERT_EQ(threads.call([] { return request_irq(LINE, flow_handler, 0, "plain", &a); }), 0);
  ASSERT_EQ(threads.call([] { return request_threaded_irq(LINE + 1, primary_wakes, thread_fn, 0, "split", &b); }), 0);
  EXPECT_EQ(threads.names(), (std::vector<std::string>{"irq/20-plain", "irq/21-split", "irq/21-s-split"}));
  irqaction *plain = irq_to_desc(LINE)->action, *split = irq_to_desc(LINE + 1)->action;
  EXPECT_TRUE(plain->flags & IRQ_REQ_ONESHOT);
  EXPECT_EQ(plain->handler, irq_default_primary_handler);
  ASSERT_NE(split->secondary, nullptr);
  EXPECT_EQ(split->secondary->thread->rt_prio, 49u);
  EXPECT_EQ(split->thread->rt_prio, 50u);
  ASSERT_TRUE(h.run_until([&] { return threads.idle(); }, host::now() + 10 * MS));
  // The plain handler now runs in its thread; the line is unmasked after.
  calls.clear();
  fire(LINE);
  // Four chip calls and an idle thread mean the handler ran in its thread and the line was
  // unmasked after it.
  ASSERT_TRUE(h.run_until([&] { return calls.size() >= 4 && threads.idle(); }, host::now() + 10 * MS));
  EXPECT_EQ(calls, (std::vector<std::string>{"mask", "ack", "H", "unmask"}));
  // The split one: primary in its thread, which wakes the secondary.
  calls.clear();
  fire(LINE + 1);
  ASSERT_TRUE(h.run_until([&] { return !thread_log.empty() && threads.idle(); }, host::now() + 10 * MS));
  EXPECT_EQ(calls, (std::vector<std::string>{"mask", "ack", "P", "unmask"}));
  EXPECT_EQ(thread_log, std::vector<std::string>{"T21"});
  // NO_THREAD requests keep their primary.
  threads.run([] { free_irq(LINE, &a); });
  // IRQ_REQ_NO_THREAD keeps the handler as the hard primary even with forced threading.
  ASSERT_EQ(threads.call([] { return request_irq(LINE, flow_handler, IRQ_REQ_NO_THREAD, "hard", &a); }), 0);
  EXPECT_EQ(irq_to_desc(LINE)->action->handler, flow_handler);
  threads.run([] {
    free_irq(LINE, &a);
    free_irq(LINE + 1, &b);
  });
  ASSERT_TRUE(h.run_until([&] { return h.all_finished(); }, host::now() + 10 * MS));
}

// Asks for a thread the action does not have.
irqreturn_t wakes_without_thread(int, void *) { return IRQ_WAKE_THREAD; }

TEST_F(IrqCore, WakeWithoutThreadWarnsOnce) {
  irq_set_chip_and_handler(LINE, &rec_chip, handle_level_irq);
  static int dev;
  ASSERT_EQ(request_irq(LINE, wakes_without_thread, 0, "nothread", &dev), 0);
  host::printk_clear();
  fire(LINE);
  fire(LINE);
  const std::string text = "IRQ 20 device nothread returned IRQ_WAKE_THREAD but no thread function available.";
  const std::string log = host::printk_raw();
  EXPECT_NE(log.find(text), std::string::npos);
  // The warning is printed once per action: it appears exactly once after two fires.
  EXPECT_EQ(log.find(text), log.rfind(text)) << "once per action";
  // Nothing is left pending for a thread that does not exist.
  EXPECT_EQ(irq_to_desc(LINE)->threads_oneshot, 0u);
  free_irq(LINE, &dev);
}

// Records "N" plus the line number when run as a nested handler.
irqreturn_t nested_thread(int irq, void *) {
  calls.push_back("N" + std::to_string(irq));
  return IRQ_SERVED;
}

TEST_F(IrqCore, NestedLines) {
  irq_set_chip_and_handler(LINE, &dummy_irq_chip, handle_simple_irq);
  irq_modify_status(LINE, 0, IRQ_NESTED);
  static int dev;
  // A nested line runs its handler as the thread function of a parent.
  EXPECT_EQ(request_any_context_irq(LINE, nested_thread, 0, "child", &dev), 1);
  EXPECT_EQ(irq_to_desc(LINE)->action->thread, nullptr);
  calls.clear();
  handle_nested_irq(LINE);
  EXPECT_EQ(calls, std::vector<std::string>{"N20"});
  EXPECT_EQ(kstat_irqs(LINE), 1u);
  disable_irq_nosync(LINE);
  // While disabled, the nested call does not run the handler but marks the line pending.
  handle_nested_irq(LINE);
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_TRUE(irq_to_desc(LINE)->istate & IRQS_PENDING);
  enable_irq(LINE);
  free_irq(LINE, &dev);
  // A plain line takes it as its primary handler.
  irq_modify_status(LINE, IRQ_NESTED, 0);
  // Without IRQ_NESTED the same request installs a hard primary and returns 0.
  EXPECT_EQ(request_any_context_irq(LINE, nested_thread, 0, "plain", &dev), 0);
  free_irq(LINE, &dev);
}

irqreturn_t slow_thread(int irq, void *) {
  thread_log.push_back("slow" + std::to_string(irq));
  // Takes a while: sleeps 5 ms of virtual time.
  schedule_timeout_uninterruptible(5);
  return IRQ_SERVED;
}

TEST_F(IrqCore, SynchronizeWaitsForTheThreadAndAffinityFollows) {
  host::machine m(1);
  // The tick is on here, unlike the other thread tests, since slow_thread sleeps on a timeout.
  sched_harness h(m, {.two_cpus = false, .tick = true, .stoppers = false});
  irq_threads threads(h);
  thread_log.clear();
  irq_set_chip_and_handler(LINE, &rec_chip, handle_level_irq);
  static int dev;
  ASSERT_EQ(threads.call([] { return request_threaded_irq(LINE, nullptr, slow_thread, IRQ_REQ_ONESHOT, "slow", &dev); }), 0);
  irqaction *act = irq_to_desc(LINE)->action;
  ASSERT_TRUE(h.run_until([&] { return threads.idle(); }, host::now() + 10 * MS));
  const cpumask cpu0{{1}};
  ASSERT_EQ(irq_set_affinity(LINE, &cpu0), 0);
  // The thread applies the new affinity itself before its next run. The flag is cleared and
  // cpus_allowed becomes CPU 0 after the run.
  EXPECT_TRUE(test_bit(IRQ_THREAD_AFFINITY, &act->thread_flags)) << "the thread re-reads it before its next run";
  fire(LINE);
  // synchronize_hardirq returns false while a thread of the line is still active.
  EXPECT_FALSE(synchronize_hardirq(LINE)) << "a thread is still active";
  // A task waits for the thread through synchronize_irq.
  bool synced = false;
  // synchronize_irq sleeps until the thread finishes, so it runs in a spawned task and not in the
  // test body, which must not sleep.
  h.spawn("sync", [&] {
    synchronize_irq(LINE);
    synced = true;
  });
  ASSERT_TRUE(h.run_until([&] { return synced; }, host::now() + 100 * MS));
  EXPECT_EQ(thread_log, std::vector<std::string>{"slow20"});
  EXPECT_EQ(atomic_read(&irq_to_desc(LINE)->threads_active), 0);
  EXPECT_FALSE(test_bit(IRQ_THREAD_AFFINITY, &act->thread_flags));
  EXPECT_EQ(act->thread->cpus_allowed.bits[0], 1u);
  // threads_handled counts completed thread runs: one here.
  EXPECT_EQ(atomic_read(&irq_to_desc(LINE)->threads_handled), 1);
  threads.run([] { free_irq(LINE, &dev); });
  ASSERT_TRUE(h.run_until([&] { return h.all_finished(); }, host::now() + 100 * MS));
}

}  // namespace
