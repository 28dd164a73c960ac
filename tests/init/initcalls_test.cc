// The initcall runner on the host port: the runs in order (pre-processor-
// start, then levels 0 to 7 each after its option pass), the blacklist by
// function name, the repair and report of leaked processor state, and the
// timing report.
#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "arch/mips/kernel/boot_memory.h"
#include "host/machine.h"
#include "host/setup_standins.h"
#include "host/standins.h"

#include <varnu/errno.h>
#include <mips/delay.h>
#include <mips/thread_info.h>
#include <varnu/boot_options.h>
#include <varnu/init.h>
#include <varnu/sched.h>
#include <varnu/irqflags.h>
#include <varnu/printk.h>

extern "C" const varnu::setup_record __start_varnu_setup[] __attribute__((weak));
extern "C" const varnu::setup_record __stop_varnu_setup[] __attribute__((weak));

namespace {

using namespace varnu;

std::vector<std::string> calls;
std::string seen_line;

#define RECORDER(name)               \
  int name() {                       \
    calls.push_back(#name);          \
    return 0;                        \
  }
RECORDER(pre_a)
RECORDER(pre_b)
RECORDER(l0)
RECORDER(l1a)
RECORDER(l1b)
RECORDER(l3)
RECORDER(l5)
RECORDER(l7a)
RECORDER(l7b)

int reads_the_level_line() {
  seen_line = initcall_command_line;
  return 0;
}

class Initcalls : public testing::Test {
 protected:
  void SetUp() override {
    calls.clear();
    list_init(&blacklisted_initcalls);
    initcall_debug = false;
    local_irq_enable();
  }
  void TearDown() override {
    saved_command_line = initcall_command_line = nullptr;
    initcall_debug = false;
  }
  // The option's handler, as the main pass calls it.
  void blacklist(const char *names) {
    words.emplace_back(names);
    for (const setup_record *r = __start_varnu_setup; r < __stop_varnu_setup; r++)
      if (!strcmp(r->name, "initcall_blacklist=")) {
        r->handler(words.back().data());
        return;
      }
    ADD_FAILURE() << "initcall_blacklist= is not linked";
  }
  std::vector<std::string> words;
};

TEST_F(Initcalls, RunsInOrderEachLevelAfterItsPass) {
  // Runs: pre-processor-start | 0 | 1 | 2 (empty) | 3 | 4 (empty) | 5 | 6 (empty) | 7.
  initcall_t table[] = {pre_a, pre_b, l0, l1a, l1b, l3, reads_the_level_line, l5, l7a, l7b};
  initcall_early_start = table;
  initcall_t *at[] = {table + 2, table + 3, table + 5, table + 5, table + 6, table + 6, table + 8, table + 8,
                      table + 10};
  memcpy(initcall_levels, at, sizeof(at));
  char saved[] = "quiet root=/dev/sda1";
  char scratch[sizeof(saved)];
  saved_command_line = saved;
  initcall_command_line = scratch;

  do_pre_smp_initcalls();
  EXPECT_EQ(calls, (std::vector<std::string>{"pre_a", "pre_b"}));
  calls.clear();
  do_initcalls();
  EXPECT_EQ(calls, (std::vector<std::string>{"l0", "l1a", "l1b", "l3", "l5", "l7a", "l7b"}));
  // The level's pass parsed a fresh copy of the saved line (repaired again).
  EXPECT_EQ(seen_line, "quiet");  // cut after the first word by the split
  EXPECT_STREQ(saved, "quiet root=/dev/sda1");
  EXPECT_STREQ(initcall_level_names[0], "early");
  EXPECT_STREQ(initcall_level_names[7], "late");
}

TEST_F(Initcalls, BlacklistedByNameWithoutTheModule) {
  host::set_symbol_name(reinterpret_cast<void *>(&l0), "l0");
  host::set_symbol_name(reinterpret_cast<void *>(&l3), "l3 [some_module]");
  host::set_symbol_name(reinterpret_cast<void *>(&l5), "l5");

  // An empty list blacklists nothing.
  EXPECT_FALSE(initcall_blacklisted(l0));

  boottest::ram_block ram(6);  // the list's boot memory
  boottest::start_bootmem(ram, ram.base_pfn() + 64, true);

  blacklist("l0,l3");
  host::printk_clear();
  EXPECT_EQ(do_one_initcall(l0), -EPERM);
  EXPECT_EQ(do_one_initcall(l3), -EPERM);
  EXPECT_EQ(do_one_initcall(l5), 0);
  EXPECT_EQ(calls, (std::vector<std::string>{"l5"}));
  EXPECT_EQ(host::printk_raw(), KERN_DEBUG "initcall l0 blacklisted\n" KERN_DEBUG "initcall l3 blacklisted\n");

  // An empty name in the list matches no function.
  blacklist(",");
  EXPECT_EQ(do_one_initcall(l5), 0);
  list_init(&blacklisted_initcalls);
}

int leaves_interrupts_off() {
  local_irq_disable();
  return 3;
}
int leaves_preemption_off() {
  current_thread_info()->preempt_count++;
  return 4;
}
int leaves_both() {
  leaves_preemption_off();
  return leaves_interrupts_off();
}

TEST_F(Initcalls, LeakedStateIsRepairedAndReported) {
  struct {
    initcall_t fn;
    int ret;
    const char *what;
  } cases[] = {
      {leaves_interrupts_off, 3, "disabled interrupts "},
      {leaves_preemption_off, 4, "preemption imbalance "},
      {leaves_both, 3, "preemption imbalance disabled interrupts "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    int count = current_thread_info()->preempt_count;
    EXPECT_EQ(do_one_initcall(c.fn), c.ret);
    EXPECT_FALSE(irqs_disabled());
    EXPECT_EQ(current_thread_info()->preempt_count, count);
    auto w = host::take_warning_texts();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].rfind("init/main:801: initcall ", 0), 0u) << w[0];
    EXPECT_NE(w[0].find(std::string(" returned with ") + c.what + "\n"), std::string::npos) << w[0];
  }
  // A clean initcall says nothing.
  EXPECT_EQ(do_one_initcall(l0), 0);
  EXPECT_TRUE(host::take_warning_texts().empty());
}

int takes_a_millisecond() {
  __ndelay(1000000);
  return 5;
}

TEST_F(Initcalls, TimingReportDividesNanosecondsBy1024) {
  host::machine m(1);
  // A fresh machine starts with interrupts off, which the initcall check
  // would report as a warning of its own.
  local_irq_enable();
  // The initcall levels run in process 1.
  task_struct caller{};
  caller.pid = 1;
  task_struct *saved = host::boot_head(0)->task;
  host::boot_head(0)->task = &caller;
  initcall_debug = true;
  host::printk_clear();
  EXPECT_EQ(do_one_initcall(takes_a_millisecond), 5);
  host::boot_head(0)->task = saved;
  const auto &log = host::printk_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].level, 7);
  EXPECT_EQ(log[0].text.rfind("calling  ", 0), 0u) << log[0].text;
  EXPECT_NE(log[0].text.find(" @ 1\n"), std::string::npos) << log[0].text;
  EXPECT_EQ(log[1].level, 7);
  EXPECT_NE(log[1].text.find(" returned 5 after 976 usecs\n"), std::string::npos) << log[1].text;
}

}  // namespace
