// Boot options on the host port: the early pass, the main pass with its
// prefix lookup and its fallback to the first program's environment and
// arguments, the words after "--", the overflow marker, and the options of
// start-up (log level, init=, rdinit=, reset_devices, initcall_blacklist=).
// The passes run over tables built from the real records of the options
// (found by name among those linked into this program) and a few records
// of the test's own.
#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "arch/mips/kernel/boot_memory.h"
#include "host/setup_standins.h"
#include "host/standins.h"

#include <varnu/errno.h>
#include <mips/bmem.h>
#include <mips/bootinfo.h>
#include <mips/vazudav.h>
#include <varnu/boot_options.h>
#include <varnu/init.h>
#include <varnu/moduleparam.h>
#include <varnu/printk.h>
#include <varnu/setup_placeholders.h>

extern "C" const varnu::setup_record __start_varnu_setup[] __attribute__((weak));
extern "C" const varnu::setup_record __stop_varnu_setup[] __attribute__((weak));

namespace {

using namespace varnu;

// The real record of an option, or a failure.
setup_record real(const char *name) {
  for (const setup_record *r = __start_varnu_setup; r < __stop_varnu_setup; r++)
    if (!strcmp(r->name, name)) return *r;
  ADD_FAILURE() << "no boot option " << name << " is linked";
  return {name, nullptr, 0};
}

// Test records: what a handler got.
std::vector<std::string> seen;
int note_early_console(char *v) {
  seen.push_back(std::string("earlycon:") + (v ? v : "(null)"));
  return 0;
}
int note_console(char *v) {
  seen.push_back(std::string("console=:") + v);
  return 1;
}
// Consumes only the exact word.
int rootwait_like(char *rest) {
  seen.push_back(std::string("rootwait:") + rest);
  return *rest == '\0';
}
int refuses(char *) { return 1; }

class BootOptions : public testing::Test {
 protected:
  std::vector<setup_record> table;
  std::string line;  // the words of the first program point into it

  void SetUp() override {
    seen.clear();
    for (auto &a : argv_init) a = nullptr;
    for (auto &e : envp_init) e = nullptr;
    argv_init[0] = "init";
    envp_init[0] = "HOME=/";
    envp_init[1] = "TERM=varnu";
    panic_later = panic_param = nullptr;
    execute_command = ramdisk_execute_command = nullptr;
    reset_devices = 0;
    console_printk[0] = 7;
    list_init(&blacklisted_initcalls);
    // The table order of this subsystem's records, with the test's records
    // where the other subsystems' would be.
    table = {real("rdinit="),  real("init="),   real("loglevel"),           real("quiet"),
             real("debug"),    real("reset_devices"), real("mem"),        real("initcall_blacklist="),
             {"earlycon", note_early_console, 1}, {"console=", note_console, 0}, {"rootwait", rootwait_like, 0},
             real("bmem"),     real("nommc")};
    boot_setup_table = {table.data(), table.data() + table.size()};
  }
  void TearDown() override {
    console_printk[0] = 7;
    memset(&boot_mem_map, 0, sizeof(boot_mem_map));
    usermem = 0;
    n_bmem_regions = 0;
    bmem_disabled = 0;
    nommc = 0;
  }

  void early(const char *text) {
    std::string copy(text);
    parse_early_options(copy.data());
  }
  // The main pass and the pass after "--", as start-up runs them.
  void boot(const char *text) {
    line = text;
    char *after = parse_args("Booting kernel", line.data(), nullptr, 0, -1, -1, nullptr, unknown_bootoption);
    if (after) parse_args("Setting init args", after, nullptr, 0, -1, -1, nullptr, set_init_arg);
  }
  // The entries up to the first null (an overflowed vector has none).
  static std::vector<std::string> vec(const char *const *v, size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n && v[i]; i++) out.push_back(v[i]);
    return out;
  }
  std::vector<std::string> args() const { return vec(argv_init, ARRAY_SIZE(argv_init)); }
  std::vector<std::string> env() const { return vec(envp_init, ARRAY_SIZE(envp_init)); }
};

using strings = std::vector<std::string>;

TEST_F(BootOptions, EarlyPassLogLevel) {
  struct {
    const char *line;
    int level;
    const char *warning;
  } cases[] = {
      {"quiet loglevel=7", 7, nullptr},
      {"loglevel=7 quiet", 4, nullptr},
      {"debug", 10, nullptr},
      {"loglevel=0x3", 3, nullptr},
      {"loglevel", 7, "Malformed early option 'loglevel'\n"},
      {"loglevel=high", 7, "Malformed early option 'loglevel'\n"},
      {"quiet loglevel=x", 4, "Malformed early option 'loglevel'\n"},
      // Ordinary options are not early: nothing happens to them.
      {"init=/bin/sh rdinit=/x reset_devices", 7, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    console_printk[0] = 7;
    host::printk_clear();
    early(c.line);
    EXPECT_EQ(console_printk[0], c.level);
    if (c.warning) EXPECT_EQ(host::printk_raw(), std::string(KERN_WARNING) + c.warning);
    else EXPECT_EQ(host::printk_raw(), "");
  }
  EXPECT_EQ(execute_command, nullptr);
  EXPECT_EQ(reset_devices, 0);
}

TEST_F(BootOptions, ConsoleGoesToTheEarlyConsoleAndThenToTheMainPass) {
  early("console=ttyS0,115200");
  EXPECT_EQ(seen, (strings{"earlycon:ttyS0,115200"}));
  seen.clear();
  boot("console=ttyS0,115200");
  EXPECT_EQ(seen, (strings{"console=:ttyS0,115200"}));
  EXPECT_EQ(env(), (strings{"HOME=/", "TERM=varnu"}));  // consumed
}

TEST_F(BootOptions, MainPassSendsUnclaimedWordsToTheFirstProgram) {
  boot("ubi.mtd=rootfs x.y=1 x=a.b TERM=vt100 rootwaitx rootwait memc1=64M mem=128M quiet plain");
  // Dropped: module parameters; consumed: rootwait; handled early: mem=, quiet.
  EXPECT_EQ(env(), (strings{"HOME=/", "TERM=vt100", "x=a.b", "memc1=64M"}));
  EXPECT_EQ(args(), (strings{"init", "rootwaitx", "plain"}));
  EXPECT_EQ(seen, (strings{"rootwait:x", "rootwait:"}));
  EXPECT_EQ(panic_later, nullptr);
}

TEST_F(BootOptions, OrdinaryOptionsGetTheRestOfTheWord) {
  boot("a b init=/bin/sh c rdinit=/sbin/x reset_devices nommc nommcy");
  EXPECT_STREQ(execute_command, "/bin/sh");
  EXPECT_STREQ(ramdisk_execute_command, "/sbin/x");
  EXPECT_EQ(reset_devices, 1);
  // init= and rdinit= dropped the arguments before them; nommc (its handler
  // returns 0) does not consume its word, and matches as a prefix.
  EXPECT_EQ(args(), (strings{"init", "nommc", "nommcy"}));
}

TEST_F(BootOptions, WordsAfterTheDashesAreArguments) {
  boot("quiet -- a=b -x init=/y \"c d\"");
  EXPECT_EQ(args(), (strings{"init", "a=b", "-x", "init=/y", "c d"}));
  EXPECT_EQ(execute_command, nullptr);
  EXPECT_EQ(env(), (strings{"HOME=/", "TERM=varnu"}));
}

TEST_F(BootOptions, QuotedValuesAreRepairedWithoutTheQuote) {
  boot("name=\"two words\" other=\"x\"");
  EXPECT_EQ(env(), (strings{"HOME=/", "TERM=varnu", "name=two words", "other=x"}));
}

TEST_F(BootOptions, ArgumentOverflow) {
  std::string l;
  for (int i = 1; i <= 32; i++) l += "w" + std::to_string(i) + " ";
  boot(l.c_str());
  EXPECT_EQ(args().size(), 33u);
  EXPECT_EQ(panic_later, nullptr);

  SetUp();
  boot((l + "w33 w34").c_str());
  EXPECT_STREQ(panic_later, "init");
  EXPECT_STREQ(panic_param, "w33");
  EXPECT_STREQ(argv_init[33], "w33");  // still stored; later words dropped
  EXPECT_EQ(args().size(), 34u);

  // After "--" the 33rd argument sets the marker and is not stored.
  SetUp();
  boot(("-- " + l + "w33").c_str());
  EXPECT_STREQ(panic_later, "init");
  EXPECT_STREQ(panic_param, "w33");
  EXPECT_EQ(argv_init[33], nullptr);
}

TEST_F(BootOptions, EnvironmentOverflow) {
  std::string l;
  for (int i = 1; i <= 31; i++) l += "e" + std::to_string(i) + "=1 ";
  boot(l.c_str());
  EXPECT_EQ(env().size(), 33u);
  EXPECT_EQ(panic_later, nullptr);

  SetUp();
  boot((l + "e32=1 e33=1 arg").c_str());
  EXPECT_STREQ(panic_later, "env");
  EXPECT_STREQ(panic_param, "e32=1");
  EXPECT_STREQ(envp_init[33], "e32=1");
  EXPECT_EQ(args(), (strings{"init"}));  // dropped once the marker is set
}

TEST_F(BootOptions, BlacklistSplitsItsValueAndStaysInTheEnvironment) {
  boottest::ram_block ram(6);
  boottest::start_bootmem(ram, ram.base_pfn() + 64, true);
  host::printk_clear();
  boot("initcall_blacklist=a,b");
  EXPECT_EQ(env(), (strings{"HOME=/", "TERM=varnu", "initcall_blacklist=a"}));
  EXPECT_EQ(host::printk_raw(), KERN_DEBUG "blacklisting initcall a\n" KERN_DEBUG "blacklisting initcall b\n");
  strings names;
  for (blacklist_entry *e : list_entries(&blacklisted_initcalls, blacklist_entry, next)) names.push_back(e->buf);
  EXPECT_EQ(names, (strings{"b", "a"}));  // newest first
  // From boot memory, cache-aligned.
  for (blacklist_entry *e : list_entries(&blacklisted_initcalls, blacklist_entry, next)) {
    for (const void *p : {static_cast<const void *>(e), static_cast<const void *>(e->buf)}) {
      EXPECT_GE(__pa(p), ram.base());
      EXPECT_LT(__pa(p), ram.base() + ram.size());
      EXPECT_EQ(__pa(p) % 64, 0u);
    }
  }
  list_init(&blacklisted_initcalls);
}

TEST_F(BootOptions, MalformedEarlyOptionAndSeveralMatches) {
  table.push_back({"quiet", [](char *) { return -1; }, 1});
  boot_setup_table = {table.data(), table.data() + table.size()};
  host::printk_clear();
  early("quiet");
  // Both records are called; the failing one is reported.
  EXPECT_EQ(console_printk[0], 4);
  EXPECT_EQ(host::printk_raw(), KERN_WARNING "Malformed early option 'quiet'\n");
}

TEST_F(BootOptions, EarlyOptionsOfThisSubsystem) {
  // "mem" and "bmem" are early: the main pass leaves them alone.
  early("mem=64M bmem=16M@32M");
  ASSERT_EQ(boot_mem_map.entry_count, 1);
  EXPECT_EQ(boot_mem_map.map[0].size, 64u << 20);
  ASSERT_EQ(n_bmem_regions, 1u);
  EXPECT_EQ(bmem_regions[0].addr, 32u << 20);
  boot("mem=64M bmem=16M@32M");
  EXPECT_EQ(boot_mem_map.entry_count, 1);
  EXPECT_EQ(n_bmem_regions, 1u);
  EXPECT_EQ(env(), (strings{"HOME=/", "TERM=varnu"}));
}

TEST_F(BootOptions, DashAndUnderscoreAreOneCharacter) {
  table.push_back({"some_option", refuses, 0});
  boot_setup_table = {table.data(), table.data() + table.size()};
  boot("some-option reset-devices");
  EXPECT_EQ(reset_devices, 1);
  EXPECT_EQ(args(), (strings{"init"}));
}

}  // namespace
