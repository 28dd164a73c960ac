// Panic, warnings, oops bookkeeping and taint: the print_tainted strings,
// the warning report, panic_on_warn, and the panic flows for each kind of
// panic_timeout with a fake restart (the host port's machine stops) and a
// blink function that watches virtual time.
#include <cstring>
#include <optional>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "host/machine.h"
#include "host/setup_standins.h"
#include "host/standins.h"

#include <varnu/atomic.h>
#include <varnu/diagnostics.h>
#include <varnu/errno.h>
#include <varnu/kmsg_dump.h>
#include <varnu/lib_placeholders.h>
#include <varnu/notifier.h>
#include <varnu/panic.h>
#include <varnu/preempt.h>
#include <varnu/printk.h>
#include <varnu/reboot.h>

namespace {

using namespace varnu;

// Tests panic, warning, oops and taint code by driving the real entry points and reading back what
// they print. The Panic fixture clears the taint mask and the panic knobs around each test, fixes
// the trace-id random source, and empties the host's printk log so texts() and printed() see only
// this test's lines. For panic flows, run_panic sets panic_timeout and the blink hook, then wraps
// panic in catch_panic and, when a restart is expected, catch_machine_stop. The global blinks
// records each blink's virtual time and state; escape_after ends panic's endless blink loop, so
// each test resets blinks before a run.
class Panic : public ::testing::Test {
 protected:
  // Restored in TearDown so a test that taints does not leak its mask into the next one.
  unsigned long saved_taint;
  void SetUp() override {
    saved_taint = tainted_mask;
    tainted_mask = 0;
    crash_kexec_post_notifiers = false;
    // The trace ids' random source: a fixed value.
    lib_placeholders.get_random_bytes = [](void *buf, size_t len) {
      // WarningReport expects exactly this value as the first trace id; memcpy copies at most 8
      // bytes, a shorter request getting a prefix.
      unsigned long long v = 0x0123456789abcdefull;
      ::memcpy(buf, &v, len < sizeof(v) ? len : sizeof(v));
    };
    host::printk_clear();
  }
  void TearDown() override {
    tainted_mask = saved_taint;
    // Tests set these knobs, so they go back to zero after each one.
    panic_timeout = 0;
    panic_on_warn = 0;
    panic_on_oops = 0;
    crash_kexec_post_notifiers = false;
    lib_placeholders.get_random_bytes = nullptr;
  }
  static std::vector<std::string> texts() {
    std::vector<std::string> t;
    for (const auto &r : host::printk_log()) t.push_back(r.text);
    return t;
  }
  static bool printed(const std::string &s) {
    for (const auto &r : host::printk_log())
      if (r.text == s) return true;
    return false;
  }
};

// --- Taint ------------------------------------------------------------------------------

struct taint_case {
  // Bit numbers handed to add_taint one by one; text is the expected print_tainted string.
  std::vector<unsigned> flags;
  const char *text;
};

// Each flag has a fixed column, blank when clear: a lone TAINT_WARN leaves every column but its
// own as a space.
const taint_case taint_cases[] = {
    {{}, "Not tainted"},
    {{TAINT_WARN}, "Tainted:         W      "},
    {{TAINT_FORCED_MODULE, TAINT_LETTER_K}, "Tainted: F             K"},
    {{TAINT_DIE, TAINT_BAD_PAGE, TAINT_USER}, "Tainted:     BUD        "},
    {{TAINT_OUT_OF_TREE_MODULE, TAINT_STAGING_MODULE}, "Tainted:          C O   "},
    {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, "Tainted: FSRMBUDAWCIOELK"},
    // Bit 0 has no letter, but the kernel is tainted all the same.
    {{0}, "Tainted:                "},
};

TEST_F(Panic, PrintTainted) {
  for (const taint_case &c : taint_cases) {
    // add_taint accumulates, so each case starts from an empty mask.
    tainted_mask = 0;
    for (unsigned f : c.flags) add_taint(f, LOCK_DEBUG_STILL_OK);
    EXPECT_STREQ(print_tainted(), c.text);
    // Every flag added must read back set, and get_taint must return the whole mask.
    for (unsigned f : c.flags) EXPECT_TRUE(test_taint(f));
    EXPECT_EQ(get_taint(), tainted_mask);
  }
}

TEST_F(Panic, TaintThatMakesLockDebuggingUnreliable) {
  int saved = debug_locks;
  debug_locks = 1;
  add_taint(TAINT_USER, LOCK_DEBUG_NOW_UNRELIABLE);
  EXPECT_EQ(debug_locks, 0);
  EXPECT_EQ(texts(), std::vector<std::string>{"Disabling lock debugging due to kernel taint\n"});
  EXPECT_EQ(host::printk_log()[0].level, 4);
  // Once off, the taint says nothing more.
  add_taint(TAINT_DIE, LOCK_DEBUG_NOW_UNRELIABLE);
  EXPECT_EQ(host::printk_log().size(), 1u);
  // The second taint is recorded even though its message is no longer printed.
  EXPECT_EQ(get_taint(), (1ul << TAINT_USER) | (1ul << TAINT_DIE));
  debug_locks = saved;
}

// --- Warnings and oops bookkeeping --------------------------------------------------------

unsigned long long end_trace_id(const std::string &line) {
  // sizeof includes the terminating NUL, hence the minus one; the 16 characters after the head are
  // parsed as hex.
  const char head[] = "---[ end trace ";
  EXPECT_EQ(line.compare(0, sizeof(head) - 1, head), 0) << line;
  return std::stoull(line.substr(sizeof(head) - 1, 16), nullptr, 16);
}

TEST_F(Panic, WarningReport) {
  warn_slowpath_fmt("drivers/box.cc", 42, "value %d out of range\n", 7);
  std::vector<std::string> t = texts();
  // Cut-here line, WARNING line, message, module list, then at least the end marker, which is
  // last.
  ASSERT_GE(t.size(), 5u);
  EXPECT_EQ(t[0], "------------[ cut here ]------------\n");
  // rfind at position 0 returns 0 only for a prefix match.
  EXPECT_EQ(t[1].rfind("WARNING: CPU: 0 PID: 0 at drivers/box.cc:42 ", 0), 0u) << t[1];
  EXPECT_EQ(t[2], "value 7 out of range\n");
  EXPECT_EQ(t[3], "Modules linked in:\n");
  // The trace id of the end marker moves on by one per report.
  // The first trace id of the run comes from the random source.
  unsigned long long first = end_trace_id(t.back());
  EXPECT_EQ(first, 0x0123456789abcdefull);
  EXPECT_EQ(host::printk_log()[0].level, 4);
  EXPECT_STREQ(print_tainted(), "Tainted:         W      ");
  EXPECT_EQ(host::take_warning_texts(), std::vector<std::string>{"drivers/box.cc:42: value 7 out of range\n"});

  host::printk_clear();
  // With no file the WARNING line carries no file:line part.
  warn_slowpath_null(nullptr, 0);
  t = texts();
  EXPECT_EQ(t[1].rfind("WARNING: CPU: 0 PID: 0 at ", 0), 0u) << t[1];
  EXPECT_EQ(t[1].find(".cc:"), std::string::npos) << t[1];
  EXPECT_EQ(end_trace_id(t.back()), first + 1);

  // A warning with its own taint flag.
  tainted_mask = 0;
  warn_slowpath_fmt_taint("mm/page.cc", 7, TAINT_BAD_PAGE, "bad\n");
  EXPECT_STREQ(print_tainted(), "Tainted:     B          ");
  host::take_warning_texts();
}

TEST_F(Panic, PanicOnWarn) {
  panic_on_warn = 1;
  auto msg = host::catch_panic([] { warn_slowpath_fmt("kernel/x.cc", 3, "first\n"); });
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(*msg, "panic_on_warn set ...\n");
  // Cleared first, so that a warning on the panic path cannot panic again.
  EXPECT_EQ(panic_on_warn, 0);
  std::vector<std::string> t = texts();
  ASSERT_GE(t.size(), 4u);
  EXPECT_EQ(t[0], "------------[ cut here ]------------\n");
  EXPECT_EQ(t[1].rfind("WARNING: CPU: 0 PID: 0 at kernel/x.cc:3 ", 0), 0u);
  EXPECT_EQ(t[2], "first\n");
  // The warning's own lines come first, then the panic line raised by panic_on_warn.
  EXPECT_EQ(t[3].rfind("Kernel panic - not syncing: panic_on_warn set ...\n", 0), 0u) << t[3];
  host::take_warning_texts();
}

TEST_F(Panic, OopsOption) {
  struct {
    const char *value;
    int ret;
    int panic_on_oops;
  } cases[] = {{"panic", 0, 1}, {"ignored", 0, 0}, {"", 0, 0}, {nullptr, -EINVAL, 0}};
  for (const auto &c : cases) {
    panic_on_oops = 0;
    // oops_setup gets a writable copy, never the string literal.
    char buf[16] = "";
    if (c.value) ::strcpy(buf, c.value);
    EXPECT_EQ(oops_setup(c.value ? buf : nullptr), c.ret) << (c.value ? c.value : "(none)");
    EXPECT_EQ(panic_on_oops, c.panic_on_oops) << (c.value ? c.value : "(none)");
  }
}

TEST_F(Panic, OopsReportsAreBracketed) {
  // Static so the capture-less lambda, used as a function pointer, can reach it.
  static std::vector<int> dumped;
  dumped.clear();
  log_dumper d = {};
  d.dump = [](log_dumper *, kmsg_dump_reason r) { dumped.push_back(r); };
  ASSERT_EQ(kmsg_dump_register(&d), 0);
  int saved = debug_locks;
  debug_locks = 1;
  EXPECT_EQ(oops_may_print(), 1);
  oops_enter();
  // Entering an oops turns lock debugging off.
  EXPECT_EQ(debug_locks, 0);
  oops_exit();
  // One dump, with reason KMSG_DUMP_OOPS, for the bracketed report.
  EXPECT_EQ(dumped, std::vector<int>{KMSG_DUMP_OOPS});
  unsigned long long a = end_trace_id(texts().back());
  // A further oops_exit prints another end marker whose id has moved on by one.
  oops_exit();
  EXPECT_EQ(end_trace_id(texts().back()), a + 1);
  EXPECT_EQ(kmsg_dump_unregister(&d), 0);
  debug_locks = saved;
}

// --- Panic flows -----------------------------------------------------------------------------

struct blink_watch {
  std::vector<u64> at;   // virtual time of each call
  std::vector<int> state;
  // One-based count of calls after which watch_blink escapes.
  size_t escape_after = 0;  // 0: never
};
// Global because panic_blink takes a plain function, which cannot capture.
blink_watch blinks;

long watch_blink(int state) {
  blinks.at.push_back(host::now());
  blinks.state.push_back(state);
  // Escaping at the Nth call is the only way out of the blink loop when panic_timeout is 0.
  if (blinks.escape_after && blinks.at.size() == blinks.escape_after) host::escape();
  return 0;
}

std::vector<std::string> notified;
int panic_notified(notifier *, unsigned long, void *data) {
  notified.push_back(static_cast<char *>(data));
  return NOTIFY_DONE;
}

struct flow {
  // Panic message, if panic was reached.
  std::optional<std::string> msg;
  // Set only when the machine was stopped, as a restart does.
  std::optional<host::machine_stop> stop;
  u64 start = 0;
};

flow run_panic(int timeout) {
  flow f;
  panic_timeout = timeout;
  panic_blink = watch_blink;
  f.start = host::now();
  // Without a timeout no restart happens, so the caller must set escape_after or the loop never
  // ends.
  if (timeout == 0)  // the blink function leaves the panic
    f.msg = host::catch_panic([] { panic("disk %s failed", "sda"); });
  else
    f.msg = host::catch_panic([&] { f.stop = host::catch_machine_stop([] { panic("disk %s failed", "sda"); }); });
  return f;
}

TEST_F(Panic, TimeoutRestartsAfterBlinking) {
  blinks = {};
  flow f = run_panic(10);
  ASSERT_TRUE(f.msg.has_value());
  EXPECT_EQ(*f.msg, "disk sda failed");
  ASSERT_TRUE(f.stop.has_value());
  EXPECT_EQ(f.stop->how, "restart");
  EXPECT_FALSE(f.stop->has_cmd);
  EXPECT_TRUE(printed("Kernel panic - not syncing: disk sda failed\n"));
  EXPECT_TRUE(printed("Rebooting in 10 seconds..\n"));
  EXPECT_FALSE(printed("---[ end Kernel panic - not syncing: disk sda failed\n"));
  // About 10 seconds of busy-waiting, blinking every 200 ms from "on".
  u64 elapsed = host::now() - f.start;
  EXPECT_GE(elapsed, 10'000'000'000ull);
  EXPECT_LT(elapsed, 10'500'000'000ull);
  // 10 000 ms at one blink per 200 ms gives 50 calls.
  ASSERT_EQ(blinks.at.size(), 50u);
  // States alternate 1, 0, 1, ... beginning with on.
  for (size_t i = 0; i < blinks.state.size(); i++) EXPECT_EQ(blinks.state[i], i % 2 == 0 ? 1 : 0) << i;
  for (size_t i = 1; i < blinks.at.size(); i++) EXPECT_EQ(blinks.at[i] - blinks.at[i - 1], 200'000'000ull) << i;
}

TEST_F(Panic, NegativeTimeoutRestartsAtOnce) {
  blinks = {};
  flow f = run_panic(-1);
  ASSERT_TRUE(f.msg.has_value());
  ASSERT_TRUE(f.stop.has_value());
  EXPECT_EQ(f.stop->how, "restart");
  // A negative timeout restarts at once: no blinks, and virtual time has not moved.
  EXPECT_TRUE(blinks.at.empty());
  EXPECT_FALSE(printed("Rebooting in -1 seconds..\n"));
  EXPECT_EQ(host::now(), f.start);
}

TEST_F(Panic, NoTimeoutBlinksForEver) {
  blinks = {};
  blinks.escape_after = 6;
  flow f = run_panic(0);
  ASSERT_TRUE(f.msg.has_value());
  EXPECT_FALSE(f.stop.has_value());
  std::vector<std::string> t = texts();
  ASSERT_GE(t.size(), 2u);
  EXPECT_EQ(t.back(), "---[ end Kernel panic - not syncing: disk sda failed\n");
  // The end marker is printed at level 0.
  EXPECT_EQ(host::printk_log().back().level, 0);
  EXPECT_FALSE(printed("Rebooting in 0 seconds..\n"));
  ASSERT_EQ(blinks.at.size(), 6u);
  for (size_t i = 1; i < blinks.at.size(); i++) EXPECT_EQ(blinks.at[i] - blinks.at[i - 1], 200'000'000ull) << i;
}

TEST_F(Panic, StopsTheOtherCpuThenTellsTheNotifiersThenDumps) {
  // Static so the capture-less notifier lambda can write to it.
  static std::vector<std::string> order;
  order.clear();
  notifier nb = {[](notifier *, unsigned long, void *data) -> int {
                   order.push_back("notifier " + std::string(static_cast<char *>(data)) + " after " +
                                   std::to_string(host::smp_send_stop_calls()) + " stops");
                   return NOTIFY_DONE;
                 },
                 nullptr, 0};
  log_dumper d = {};
  d.dump = [](log_dumper *, kmsg_dump_reason r) { order.push_back("dump " + std::to_string(r)); };
  ASSERT_EQ(atomic_notifier_chain_register(&panic_notifier_list, &nb), 0);
  ASSERT_EQ(kmsg_dump_register(&d), 0);
  blinks = {};
  blinks.escape_after = 1;
  // With crash_kexec_post_notifiers off or on, the notifier runs after exactly one more stop, and
  // the OOPS-reason dump, reason 1, comes after it.
  for (bool post : {false, true}) {
    order.clear();
    crash_kexec_post_notifiers = post;
    unsigned stops = host::smp_send_stop_calls();
    flow f = run_panic(0);
    ASSERT_TRUE(f.msg.has_value());
    EXPECT_EQ(order, (std::vector<std::string>{"notifier disk sda failed after " + std::to_string(stops + 1) +
                                                   " stops",
                                               "dump 1"}))
        << post;
    // blinks is global and the previous panic used up its one blink.
    blinks = {};
    blinks.escape_after = 1;
  }
  // crash_smp_send_stop stops the other CPU only the first time.
  unsigned stops = host::smp_send_stop_calls();
  // The panics above already stopped the other CPU, so this call sends no further stop.
  crash_smp_send_stop();
  EXPECT_EQ(host::smp_send_stop_calls(), stops);
  EXPECT_EQ(atomic_notifier_chain_unregister(&panic_notifier_list, &nb), 0);
  EXPECT_EQ(kmsg_dump_unregister(&d), 0);
}

TEST_F(Panic, NmiPanicOnTheOwningCpuReturns) {
  // CPU 0 already owns the panic, so nmi_panic on it returns without printing anything.
  atomic_set(&panic_cpu, 0);
  nmi_panic(nullptr, "again");
  EXPECT_TRUE(host::printk_log().empty());
  // Releases ownership so the next nmi_panic panics for real.
  atomic_set(&panic_cpu, PANIC_CPU_INVALID);
  blinks = {};
  blinks.escape_after = 1;
  panic_blink = watch_blink;
  auto msg = host::catch_panic([] { nmi_panic(nullptr, "watchdog"); });
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(*msg, "watchdog");
}

// A panic raised in NMI context prints through the NMI buffers at first:
// everything it prints, up to its end marker, must still reach the log.
TEST_F(Panic, PanicInNmiContextReachesTheLog) {
  printk_nmi_init();
  log_dumper mark = {};
  mark.active = true;
  // Rewinding then moving cur to next places the reader at the log's end, so only lines printed
  // after this point are read back.
  kmsg_dump_rewind(&mark);
  mark.cur_seq = mark.next_seq;
  mark.cur_idx = mark.next_idx;
  blinks = {};
  blinks.escape_after = 1;
  panic_blink = watch_blink;
  // Counts as NMI and hard-IRQ context, so the panic prints through the NMI buffers.
  __preempt_count_add(NMI_OFFSET + HARDIRQ_OFFSET);
  printk_nmi_enter();
  auto msg = host::catch_panic([] {
    printk(KERN_EMERG "CPU0 NMI taken\n");
    panic("Fatal exception in interrupt");
  });
  printk_nmi_exit();
  __preempt_count_sub(NMI_OFFSET + HARDIRQ_OFFSET);
  host::printk_capture_install();
  // The panic claimed panic_cpu; later tests need it free.
  atomic_set(&panic_cpu, PANIC_CPU_INVALID);
  ASSERT_TRUE(msg.has_value());
  std::vector<std::string> lines;
  char line[256];
  size_t len;
  while (kmsg_dump_get_line(&mark, false, line, sizeof line, &len)) {
    std::string l(line, len);
    // Drops everything up to and including "] ", the time stamp.
    lines.push_back(l.substr(l.find("] ") + 2));  // without the time stamp
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"CPU0 NMI taken\n", "Kernel panic - not syncing: Fatal exception in interrupt\n",
                                             "---[ end Kernel panic - not syncing: Fatal exception in interrupt\n"}));
}

}  // namespace
