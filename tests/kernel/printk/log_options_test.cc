// The boot options and parameters of the kernel log, panic and reboot,
// through their real records and the start-up passes: each option's effect.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/test.h"

#include "host/standins.h"
#include "kernel/printk/log_fixture.h"

#include <varnu/boot_options.h>
#include <varnu/init.h>
#include <varnu/kmsg_dump.h>
#include <varnu/moduleparam.h>
#include <varnu/panic.h>
#include <varnu/reboot.h>
#include <varnu/syslog.h>

// These bounds are weak, so if no setup record is linked both resolve to null and the scan in
// SetUp runs zero times, reporting every option in option_names as missing.
extern "C" const varnu::setup_record __start_varnu_setup[] __attribute__((weak));
extern "C" const varnu::setup_record __stop_varnu_setup[] __attribute__((weak));

namespace {

using namespace varnu;
using namespace logtest;

// SetUp looks each name up by exact string comparison, so each entry must match the registered
// name character for character, including a trailing '=' where the option has one.
const char *const option_names[] = {"console=",     "log_buf_len", "oops",           "reboot=",
                                    "printk.devkmsg=", "keep_bootcon", "ignore_loglevel", "no_console_suspend"};

class LogOptions : public LogTest {
 protected:
  std::vector<setup_record> table;
  std::string line;
  void SetUp() override {
    LogTest::SetUp();
    // Each name is checked separately, so one missing option fails the test but does not stop the
    // others from being copied into the table.
    for (const char *name : option_names) {
      const setup_record *found = nullptr;
      for (const setup_record *r = __start_varnu_setup; r < __stop_varnu_setup; r++)
        if (!::strcmp(r->name, name)) found = r;
      if (found == nullptr)
        ADD_FAILURE() << "no boot option " << name;
      else
        table.push_back(*found);
    }
    // The parse passes see only the copied records, which point into table's storage; table must
    // not grow after this line or the range would dangle.
    boot_setup_table = {table.data(), table.data() + table.size()};
    // These defaults are set again in TearDown, so every test starts and ends with the same option
    // state whatever it parsed.
    keep_bootcon = false;
    console_suspend_enabled = true;
    panic_on_oops = panic_timeout = pause_on_oops = panic_on_warn = 0;
    always_kmsg_dump = false;
    devkmsg_log = 0;
    ::strcpy(devkmsg_log_str, "ratelimit");
    reboot_default = 1;
    reboot_mode = REBOOT_COLD;
  }
  void TearDown() override {
    keep_bootcon = false;
    console_suspend_enabled = true;
    panic_on_oops = panic_timeout = pause_on_oops = panic_on_warn = 0;
    always_kmsg_dump = false;
    devkmsg_log = 0;
    ::strcpy(devkmsg_log_str, "ratelimit");
    reboot_default = 1;
    reboot_mode = REBOOT_COLD;
    LogTest::TearDown();
  }
  // parse_early_options takes a writable string, so the text is copied into a local buffer before
  // it is parsed.
  void early(const char *text) {
    std::string copy(text);
    parse_early_options(copy.data());
  }
  void boot(const char *text) {
    // The line is kept in a member rather than a temporary, so values the parse may leave pointing
    // into it stay valid until the test ends.
    line = text;
    parse_args("Booting kernel", line.data(), __start___param, builtin_param_count(), -1, -1, nullptr,
               unknown_bootoption);
  }
};

TEST_F(LogOptions, EarlyOptions) {
  // log_buf_len=64k is read with a size suffix: 64 × 1024 gives the 65536 checked below.
  early("ignore_loglevel keep_bootcon log_buf_len=64k oops=panic");
  EXPECT_TRUE(ignore_loglevel);
  EXPECT_TRUE(keep_bootcon);
  EXPECT_EQ(new_log_buf_len, 65536u);
  EXPECT_EQ(panic_on_oops, 1);
  EXPECT_TRUE(host::printk_contains("debug: ignoring loglevel setting.\n"));
  EXPECT_TRUE(host::printk_contains("debug: skip boot console de-registration.\n"));
  // Any other oops value changes nothing.
  panic_on_oops = 0;
  // Only the value panic sets panic_on_oops; here "later" leaves it at the 0 it was reset to.
  early("oops=later");
  EXPECT_EQ(panic_on_oops, 0);
}

TEST_F(LogOptions, MainPassOptions) {
  // ttyS1,115200 splits into the name ttyS, the trailing digit as index 1, and the text after the
  // comma as options; reboot=w selects a warm reboot and clears reboot_default.
  boot("console=ttyS1,115200 no_console_suspend printk.devkmsg=off reboot=w");
  EXPECT_STREQ(console_cmdline[0].name, "ttyS");
  EXPECT_EQ(console_cmdline[0].index, 1);
  EXPECT_STREQ(console_cmdline[0].options, "115200");
  EXPECT_TRUE(console_set_on_cmdline);
  EXPECT_FALSE(console_suspend_enabled);
  // Turning devkmsg off sets both the off and the lock masks, and the option text is copied into
  // devkmsg_log_str.
  EXPECT_EQ(devkmsg_log, DEVKMSG_LOG_MASK_OFF | DEVKMSG_LOG_MASK_LOCK);
  EXPECT_STREQ(devkmsg_log_str, "off");
  EXPECT_EQ(reboot_default, 0);
  EXPECT_EQ(reboot_mode, REBOOT_WARM);
}

TEST_F(LogOptions, Parameters) {
  // These go through the parameter table rather than the setup records; N and Y are read as
  // booleans, so console_suspend=N clears console_suspend_enabled and ignore_loglevel=Y sets it.
  boot("panic=10 pause_on_oops=3 panic_on_warn=1 printk.always_kmsg_dump=1 printk.time=0 "
       "printk.console_suspend=N printk.ignore_loglevel=Y");
  EXPECT_EQ(panic_timeout, 10);
  EXPECT_EQ(pause_on_oops, 3);
  EXPECT_EQ(panic_on_warn, 1);
  EXPECT_TRUE(always_kmsg_dump);
  EXPECT_FALSE(printk_time);
  EXPECT_FALSE(console_suspend_enabled);
  EXPECT_TRUE(ignore_loglevel);
}

}  // namespace
