// printk and the consoles: console levels and the time prefix, console=
// parsing and matching, registration (twice, boot-console hand-over, the
// replay, extended consoles), dropped records, suspend, stop and start,
// deferred printing, recursion, the NMI buffers, rate limits, the dump
// headers, offline CPUs, and both CPUs printing at once.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/test.h"

#include "host/machine.h"
#include "host/standins.h"
#include "kernel/printk/log_fixture.h"

#include <mips/thread_info.h>
#include <varnu/cpumask.h>
#include <varnu/diagnostics.h>
#include <varnu/irq_work.h>
#include <varnu/irqflags.h>
#include <varnu/jiffies.h>
#include <varnu/panic.h>
#include <varnu/sprintf.h>

namespace {

using namespace varnu;
using namespace logtest;

// This CPU's irq_work items, as its next tick runs them.
void run_irq_work() {
  // Interrupts are disabled around irq_work_run, as they are when a tick runs the queued items.
  unsigned long flags;
  local_irq_save(flags);
  irq_work_run();
  local_irq_restore(flags);
}

// The time prefix is off by default so console output can be compared with the bare text;
// keep_bootcon is cleared so boot consoles are handed over.
class Printk : public LogTest {
 protected:
  void SetUp() override {
    LogTest::SetUp();
    printk_time = false;
    keep_bootcon = false;
    console_suspend_enabled = true;
  }
};

TEST_F(Printk, ConsoleLevels) {
  capture_console cap("cap");
  register_console(&cap.con);
  cap.out.clear();
  // With console_loglevel 4 only levels below 4 reach the console: KERN_ERR (3) is printed, while
  // KERN_WARNING (4) and the default level 4 are not.
  console_loglevel = 4;
  printk(KERN_WARNING "warning\n");
  printk(KERN_ERR "error\n");
  printk("default level\n");  // 4: not below the console level
  EXPECT_EQ(cap.out, "error\n");
  // ignore_loglevel bypasses the console level, so even KERN_DEBUG (7) is printed.
  ignore_loglevel = true;
  printk(KERN_DEBUG "debug\n");
  EXPECT_EQ(cap.out, "error\ndebug\n");
  // Every record is stored whatever the console level.
  std::vector<std::string> t = texts();
  EXPECT_NE(std::find(t.begin(), t.end(), "warning"), t.end());
  unregister_console(&cap.con);
}

TEST_F(Printk, TimePrefixOnEveryLine) {
  printk_time = true;
  // 1234567891234 ns gives 1234 seconds and 567891234 ns; shown in microseconds, that is the
  // 1234.567891 in the prefix, which is repeated on each line of the message.
  host::set_time(1234567891234);
  capture_console cap("cap");
  register_console(&cap.con);
  cap.out.clear();
  printk(KERN_INFO "first\nsecond\n");
  EXPECT_EQ(cap.out, "[ 1234.567891] first\n[ 1234.567891] second\n");
  unregister_console(&cap.con);
}

struct setup_case {
  const char *value;
  const char *name;
  int index;
  const char *options;  // nullptr: none
};

TEST_F(Printk, ConsoleOption) {
  // A bare number is taken as a ttyS index, a name without digits gets index 0, and a name longer
  // than the field is cut to 15 characters, so its trailing 7 is lost and the index is 0.
  const setup_case cases[] = {
      {"ttyS0,115200n8", "ttyS", 0, "115200n8"},
      {"1", "ttyS", 1, nullptr},
      {"ttyS1", "ttyS", 1, nullptr},
      {"ttyS,9600", "ttyS", 0, "9600"},
      {"tty", "tty", 0, nullptr},
      {"ttyAMA12,38400n8r", "ttyAMA", 12, "38400n8r"},
      {"averyveryverylongconsolename7", "averyveryverylo", 0, nullptr},
      {"3,57600", "ttyS", 3, "57600"},
  };
  for (const setup_case &c : cases) {
    SCOPED_TRACE(c.value);
    // Each case starts from an empty table, so the entry is always written to slot 0.
    reset_consoles();
    std::string value = c.value;
    EXPECT_EQ(console_setup(value.data()), 1);  // consumed
    EXPECT_STREQ(console_cmdline[0].name, c.name);
    EXPECT_EQ(console_cmdline[0].index, c.index);
    if (c.options)
      EXPECT_STREQ(console_cmdline[0].options, c.options);
    else
      EXPECT_EQ(console_cmdline[0].options, nullptr);
    EXPECT_EQ(selected_console, 0);
    EXPECT_TRUE(console_set_on_cmdline);
    EXPECT_EQ(console_cmdline[1].name[0], 0);
  }
  // The platform's default is replaced by the option; the last one wins.
  reset_consoles();
  char def[] = "115200";
  // A platform default does not set console_set_on_cmdline; the two options that follow reuse the
  // same ttyS slot, so only the last index, 1, remains and slot 1 stays empty.
  add_preferred_console("ttyS", 0, def);
  EXPECT_FALSE(console_set_on_cmdline);
  std::string a = "ttyS2,9600", b = "ttyS1";
  console_setup(a.data());
  console_setup(b.data());
  EXPECT_STREQ(console_cmdline[0].name, "ttyS");
  EXPECT_EQ(console_cmdline[0].index, 1);
  EXPECT_EQ(console_cmdline[1].name[0], 0);
}

std::string setup_options;
int setup_calls;
int setup_result;
// The options passed to setup are recorded, and the returned setup_result decides the outcome: 0
// accepts the console, and a nonzero value refuses it.
int record_setup(console *, char *options) {
  setup_calls++;
  setup_options = options ? options : "(none)";
  return setup_result;
}
// The driver pointer is only a marker that is never dereferenced; console_device is checked
// against it by identity.
tty_driver *fake_device(console *, int *index) {
  *index = 0;
  return reinterpret_cast<tty_driver *>(0x1234);
}

TEST_F(Printk, RegistrationMatchesTheCommandLine) {
  std::string opt = "ttyS1,9600";
  console_setup(opt.data());
  setup_calls = 0;
  setup_result = 0;

  // Another line of the same driver is not the one named.
  capture_console other("ttyS", 0);
  other.con.setup = record_setup;
  register_console(&other.con);
  EXPECT_EQ(console_drivers, nullptr);
  EXPECT_EQ(setup_calls, 0);

  // A console without a line takes the entry's line and options.
  capture_console ser("ttyS", -1);
  ser.con.setup = record_setup;
  ser.con.device = fake_device;
  register_console(&ser.con);
  EXPECT_EQ(console_drivers, &ser.con);
  EXPECT_EQ(ser.con.index, 1);
  EXPECT_EQ(setup_options, "9600");
  EXPECT_EQ(ser.con.flags & (CON_ENABLED | CON_CONSDEV), CON_ENABLED | CON_CONSDEV);
  // preferred_console holds the console_cmdline slot that matched, here 0.
  EXPECT_EQ(preferred_console, 0);
  EXPECT_TRUE(host::printk_contains("console [ttyS1] enabled\n"));
  int idx = -1;
  EXPECT_EQ(console_device(&idx), reinterpret_cast<tty_driver *>(0x1234));
  unregister_console(&ser.con);

  // A setup that fails refuses the console.
  reset_consoles();
  console_setup(opt.data());
  // Any nonzero setup result refuses the console; -5 leaves it unlinked and not enabled.
  setup_result = -5;
  capture_console bad("ttyS", -1);
  bad.con.setup = record_setup;
  register_console(&bad.con);
  EXPECT_EQ(console_drivers, nullptr);
  EXPECT_FALSE(bad.con.flags & CON_ENABLED);

  // A driver's own match decides.
  reset_consoles();
  console_setup(opt.data());
  capture_console own("uart", 5);
  // The driver's match function returns 0 to accept, so a console named uart with index 5 is taken
  // for the ttyS1 entry.
  own.con.match = [](console *, char *name, int idx, char *) { return strcmp(name, "ttyS") == 0 && idx == 1 ? 0 : -1; };
  register_console(&own.con);
  EXPECT_EQ(console_drivers, &own.con);
  EXPECT_TRUE(own.con.flags & CON_CONSDEV);
  unregister_console(&own.con);
}

TEST_F(Printk, WithoutConsoleOptionTheFirstDeviceIsPreferred) {
  // A console without a terminal device is enabled but is not the device.
  capture_console a("cap", -1);
  register_console(&a.con);
  // With no command-line entry, index -1 becomes 0; without a device function the console is
  // enabled but does not become the console device.
  EXPECT_EQ(a.con.index, 0);
  EXPECT_EQ(a.con.flags & (CON_ENABLED | CON_CONSDEV), CON_ENABLED);
  EXPECT_EQ(preferred_console, -1);
  // The first one with a device becomes the console device, at the head.
  capture_console b("dev", -1);
  b.con.device = fake_device;
  // The first console that has a device is linked at the head, so the list becomes b then a.
  register_console(&b.con);
  EXPECT_EQ(b.con.flags & (CON_ENABLED | CON_CONSDEV), CON_ENABLED | CON_CONSDEV);
  EXPECT_EQ(console_drivers, &b.con);
  EXPECT_EQ(b.con.next, &a.con);
  // From then on a console not named on the command line is not enabled.
  capture_console c("late", -1);
  // Once a console device exists, consoles not named on the command line are neither enabled nor
  // linked, so a stays last.
  register_console(&c.con);
  EXPECT_FALSE(c.con.flags & CON_ENABLED);
  EXPECT_EQ(a.con.next, nullptr);
  // Removing the device gives the flag to the new head.
  EXPECT_EQ(unregister_console(&b.con), 0);
  EXPECT_TRUE(a.con.flags & CON_CONSDEV);
  EXPECT_EQ(unregister_console(&b.con), 1);
  unregister_console(&a.con);
}

TEST_F(Printk, RegisteringTwiceWarns) {
  capture_console cap("cap", 0);
  register_console(&cap.con);
  console *before = console_drivers;
  // Registering the same console a second time leaves the list unchanged, raises one warning from
  // printk.cc, and logs the name with its index (cap0).
  register_console(&cap.con);
  EXPECT_EQ(console_drivers, before);
  EXPECT_EQ(cap.con.next, nullptr);
  std::vector<host::bug_report> w = host::take_warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_NE(w[0].file.find("kernel/printk/printk.cc"), std::string::npos);
  EXPECT_TRUE(host::printk_contains("console 'cap0' already registered\n"));
  unregister_console(&cap.con);
}

TEST_F(Printk, BootConsoleHandOver) {
  std::string opt = "ttyS0,115200n8";
  console_setup(opt.data());
  // With CON_PRINTBUFFER, records already stored are replayed to this boot console when it
  // registers.
  capture_console boot("ttyS", 0, CON_BOOT | CON_PRINTBUFFER);
  printk(KERN_INFO "early message\n");
  register_console(&boot.con);
  EXPECT_NE(boot.out.find("early message\n"), std::string::npos);  // replayed
  EXPECT_NE(boot.out.find("bootconsole [ttyS0] enabled\n"), std::string::npos);
  printk(KERN_INFO "while booting\n");

  // A later boot console has nothing to add once a real one exists: see
  // the end.  The real console on the same device does not replay.
  capture_console real("ttyS", -1, CON_PRINTBUFFER);
  real.con.device = fake_device;
  register_console(&real.con);
  EXPECT_FALSE(real.con.flags & CON_PRINTBUFFER);
  EXPECT_EQ(real.out.find("early message"), std::string::npos);
  EXPECT_EQ(real.out, "console [ttyS0] enabled\nbootconsole [ttyS0] disabled\n");
  EXPECT_NE(boot.out.find("console [ttyS0] enabled\nbootconsole [ttyS0] disabled\n"), std::string::npos);
  EXPECT_EQ(console_drivers, &real.con);
  EXPECT_EQ(real.con.next, nullptr);
  EXPECT_FALSE(boot.con.flags & CON_ENABLED);

  // Once a real console exists, later boot consoles are refused and never linked.
  capture_console late("early", 0, CON_BOOT);
  register_console(&late.con);
  EXPECT_TRUE(host::printk_contains("Too late to register bootconsole early0\n"));
  EXPECT_EQ(real.con.next, nullptr);
  unregister_console(&real.con);
}

TEST_F(Printk, KeepBootconKeepsTheBootConsole) {
  // With keep_bootcon set, the boot console stays enabled next to the real one, and both receive
  // each record.
  keep_bootcon = true;
  std::string opt = "ttyS0";
  console_setup(opt.data());
  capture_console boot("ttyS", 0, CON_BOOT);
  register_console(&boot.con);
  capture_console real("ttyS", -1);
  register_console(&real.con);
  EXPECT_TRUE(boot.con.flags & CON_ENABLED);
  boot.out.clear();
  printk(KERN_INFO "both\n");
  EXPECT_EQ(boot.out, "both\n");
  // The last five characters are "both\n"; the earlier output holds the registration notices.
  EXPECT_EQ(real.out.substr(real.out.size() - 5), "both\n");
  unregister_console(&real.con);
  unregister_console(&boot.con);
  keep_bootcon = false;
}

TEST_F(Printk, ReplayGoesToTheNewConsoleOnly) {
  capture_console first("first", 0);
  register_console(&first.con);
  printk(KERN_INFO "one\n");
  printk(KERN_INFO "two\n");
  first.out.clear();
  capture_console second("second", 0, CON_PRINTBUFFER);
  // The replay goes only to the new console; the existing console receives just the enabled
  // notice, and exclusive_console is cleared afterwards.
  register_console(&second.con);
  EXPECT_NE(second.out.find("one\ntwo\n"), std::string::npos);
  EXPECT_EQ(first.out, "console [second0] enabled\n");
  EXPECT_EQ(exclusive_console, nullptr);
  unregister_console(&second.con);
  unregister_console(&first.con);
}

TEST_F(Printk, ExtendedConsole) {
  // 5000000 ns gives the 5000 shown in microseconds in the extended headers.
  host::set_time(5000000);
  capture_console plain("plain", 0);
  capture_console ext("ext", 0, CON_EXTENDED);
  register_console(&plain.con);
  register_console(&ext.con);
  // While an extended console is registered, continuations are not merged, so pr_cont stores its
  // own record with the next sequence number.
  EXPECT_TRUE(host::printk_contains(
      "printk: continuation disabled due to ext consoles, expect more fragments in /dev/kmsg\n"));
  ext.out.clear();
  plain.out.clear();
  u64 seq = log_next_seq;
  printk(KERN_ERR "tab\there");
  pr_cont(" and more\n");
  // The dictionary is 26 bytes: 13 for SUBSYSTEM=net, its separating NUL, and 12 for DEVICE=+eth0.
  // Facility 0 with level 6 gives the prefix 6.
  printk_emit(0, 6, "SUBSYSTEM=net\0DEVICE=+eth0", 26, "with dict\n");
  char want[256];
  ::snprintf(want, sizeof want,
           "3,%llu,5000,-;tab\\x09here\n4,%llu,5000,c; and more\n6,%llu,5000,-;with dict\n"
           " SUBSYSTEM=net\n DEVICE=+eth0\n",
           static_cast<unsigned long long>(seq), static_cast<unsigned long long>(seq + 1),
             static_cast<unsigned long long>(seq + 2));
  EXPECT_EQ(ext.out, want);
  // The plain console gets the bare texts, and each record ends with its own newline because the
  // fragments were stored separately.
  EXPECT_EQ(plain.out, "tab\there\n and more\nwith dict\n");
  unregister_console(&ext.con);
  EXPECT_EQ(nr_ext_console_drivers, 0);
  unregister_console(&plain.con);
}

TEST_F(Printk, DroppedRecordsAreCounted) {
  // 512 bytes cannot hold 40 records, so the oldest ones are overwritten; the buffer must be
  // 8-aligned, as reset_log requires.
  alignas(8) static char small[512];
  reset_log(small, sizeof small);
  capture_console cap("cap", 0);
  register_console(&cap.con);
  // While this test holds the console lock, console_seq stays behind, so the records between it
  // and log_first_seq are lost before they can be printed.
  console_lock();  // nobody prints meanwhile
  for (int i = 0; i < 40; i++) printk(KERN_INFO "message %02d\n", i);
  cap.out.clear();
  u64 lost = log_first_seq - console_seq;
  ASSERT_GT(lost, 0u);
  console_unlock();
  // The count of lost records goes before the next line the console prints.
  std::string want = "** " + std::to_string(lost) + " printk messages dropped ** ";
  EXPECT_EQ(cap.out.substr(0, want.size()), want) << cap.out;
  EXPECT_NE(cap.out.find("message 39\n"), std::string::npos);
  unregister_console(&cap.con);
}

TEST_F(Printk, SuspendStopAndStart) {
  capture_console cap("cap", 0);
  register_console(&cap.con);
  cap.out.clear();
  suspend_console();
  EXPECT_EQ(cap.out, "Suspending console(s) (use no_console_suspend to debug)\n");
  printk(KERN_INFO "while suspended\n");
  // While consoles are suspended, console_trylock fails, and records wait until resume_console
  // prints them.
  EXPECT_EQ(console_trylock(), 0);
  EXPECT_EQ(cap.out, "Suspending console(s) (use no_console_suspend to debug)\n");
  resume_console();
  EXPECT_EQ(cap.out, "Suspending console(s) (use no_console_suspend to debug)\nwhile suspended\n");

  // no_console_suspend
  std::string none;
  // console_suspend_disable clears console_suspend_enabled, so suspend_console no longer stops
  // output; the flag is set back a few lines below.
  console_suspend_disable(none.data());
  cap.out.clear();
  suspend_console();
  printk(KERN_INFO "still printed\n");
  EXPECT_EQ(cap.out, "still printed\n");
  resume_console();
  console_suspend_enabled = true;

  cap.out.clear();
  // A record stored while the console is stopped never reaches it, even after console_start.
  console_stop(&cap.con);
  printk(KERN_INFO "stopped\n");
  console_start(&cap.con);
  printk(KERN_INFO "started\n");
  EXPECT_EQ(cap.out, "started\n");
  unregister_console(&cap.con);
}

TEST_F(Printk, DeferredPrintingWaitsForTheWorkItem) {
  capture_console cap("cap", 0);
  register_console(&cap.con);
  cap.out.clear();
  // printk_deferred stores the record at once, but console output waits until the irq_work item
  // runs.
  printk_deferred(KERN_INFO "from the scheduler\n");
  EXPECT_EQ(cap.out, "");
  EXPECT_EQ(texts().back(), "from the scheduler");
  run_irq_work();
  EXPECT_EQ(cap.out, "from the scheduler\n");
  unregister_console(&cap.con);
}

TEST_F(Printk, RecursionIsReportedLater) {
  // The formatter warns through printk about %n while the outer call
  // formats under the log lock: the inner message is dropped, and the next
  // call stores the notice first (the outer text, cut at %n without its
  // newline, still waits in the continuation buffer then).
  printk_emit(0, LOGLEVEL_INFO, nullptr, 0, "outer %n\n", static_cast<int *>(nullptr));
  EXPECT_EQ(host::take_warnings().size(), 1u);
  printk(KERN_INFO "next\n");
  std::vector<record> r = records();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].text, "BUG: recent printk recursion!");
  EXPECT_EQ(r[0].level, 2);
  EXPECT_EQ(r[0].flags, LOG_NEWLINE | LOG_PREFIX);
  EXPECT_EQ(r[1].text, "outer ");
  EXPECT_EQ(r[2].text, "next");
}

TEST_F(Printk, NmiBuffersAreFlushedLineByLine) {
  // printk_nmi_init may log, so the log is emptied afterwards; between enter and exit, printk
  // writes only to the NMI buffer.
  printk_nmi_init();
  reset_log();
  printk_nmi_enter();
  printk("one\n");
  printk(KERN_ERR "two");
  printk(KERN_WARNING "three\n");
  printk("part");
  printk_nmi_exit();
  EXPECT_EQ(log_next_seq, 0u);  // nothing stored from NMI context
  // The flush runs from irq work: it stores one record per line, keeps each line's level, and
  // closes the unfinished "part" line as its own record.
  run_irq_work();
  std::vector<record> r = records();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].text, "one");
  EXPECT_EQ(r[1].text, "two");
  EXPECT_EQ(r[1].level, 3);
  EXPECT_EQ(r[2].text, "three");
  EXPECT_EQ(r[2].level, 4);
  EXPECT_EQ(r[3].text, "part");  // closed by a continuation newline
  EXPECT_EQ(r[3].flags & LOG_NEWLINE, LOG_NEWLINE);
  host::printk_capture_install();
}

TEST_F(Printk, NmiLostMessagesAreReported) {
  printk_nmi_init();
  reset_log();
  std::string chunk(1000, 'n');
  printk_nmi_enter();
  // Ten 1000-character lines and one short one go to the NMI buffer; according to the assertion
  // below, two of these messages are counted as lost.
  for (int i = 0; i < 10; i++) printk("%s\n", chunk.c_str());  // 8 fit, the rest are cut or lost
  printk("lost\n");
  printk_nmi_exit();
  host::printk_capture_install();
  printk(KERN_INFO "after\n");
  std::vector<std::string> t = texts();
  ASSERT_FALSE(t.empty());
  // The lost-message notice is stored first, at level 2, ahead of the buffered lines.
  EXPECT_EQ(t[0], "BAD LUCK: lost 2 message(s) from NMI context!");
  EXPECT_EQ(records()[0].level, 2);
  printk_nmi_flush();
}

TEST_F(Printk, TimedRatelimit) {
  unsigned long last = 0;
  jiffies = 1000;
  // The interval must be strictly exceeded: at 1100 the 100 jiffies have only just elapsed and the
  // call returns false, while at 1101 it returns true and updates last.
  EXPECT_TRUE(printk_timed_ratelimit(&last, 100));  // never before
  EXPECT_EQ(last, 1000u);
  jiffies = 1100;
  EXPECT_FALSE(printk_timed_ratelimit(&last, 100));  // exactly the interval
  jiffies = 1101;
  EXPECT_TRUE(printk_timed_ratelimit(&last, 100));
  EXPECT_EQ(last, 1101u);
  // jiffies is shared state, so it is reset for later tests.
  jiffies = 0;
}

TEST_F(Printk, DumpHeaders) {
  tainted_mask = 0;
  service_placeholders.current_pid = [] { return 42; };
  service_placeholders.current_comm = [] { return "a-very-long-command-name-indeed"; };
  dump_stack_print_info(KERN_ERR);
  // The command name is cut to 20 characters, "a-very-long-command-", and a taint mask of 0 prints
  // Not tainted.
  EXPECT_EQ(host::printk_raw(), KERN_ERR "CPU: 0 PID: 42 Comm: a-very-long-command- Not tainted 4.10.6 #1\n");
  host::printk_clear();
  // Once the description is set, show_regs_print_info adds a Hardware name line and a line giving
  // the task pointer and the thread_info pointer.
  dump_stack_set_arch_desc("%s board", "BOARDSIM");
  show_regs_print_info(KERN_DEFAULT);
  char task_line[128];
  varnu::snprintf(task_line, sizeof task_line, KERN_DEFAULT "task: %p task.stack: %p\n",
           static_cast<void *>(current_thread_info()->task), static_cast<void *>(current_thread_info()));
  EXPECT_EQ(host::printk_raw(), std::string(KERN_DEFAULT "CPU: 0 PID: 42 Comm: a-very-long-command- Not tainted "
                                            "4.10.6 #1\n" KERN_DEFAULT "Hardware name: BOARDSIM board\n") +
                                    task_line);
  dump_stack_set_arch_desc("%s", "");
}

TEST_F(Printk, OfflineCpuNeedsAnAnytimeConsole) {
  capture_console plain("plain", 0);
  capture_console any("any", 0, CON_ANYTIME);
  register_console(&plain.con);
  register_console(&any.con);
  plain.out.clear();
  any.out.clear();
  cpumask saved = __cpu_online_mask;
  // Clearing bit 0 marks CPU 0 as offline, so only consoles with CON_ANYTIME are printed to.
  __cpu_online_mask.bits[0] = 0;  // this CPU is not online
  printk(KERN_INFO "early on a new CPU\n");
  __cpu_online_mask = saved;
  EXPECT_EQ(plain.out, "");
  EXPECT_EQ(any.out, "early on a new CPU\n");
  unregister_console(&any.con);
  plain.out.clear();
  // Without such a console the records wait for the CPU to come online.
  __cpu_online_mask.bits[0] = 0;
  printk(KERN_INFO "waits\n");
  __cpu_online_mask = saved;
  EXPECT_EQ(plain.out, "");
  // Records stored while the CPU was offline stay unprinted until console_cpu_notify runs when the
  // CPU comes up.
  console_cpu_notify(0);
  EXPECT_EQ(plain.out, "waits\n");
  unregister_console(&plain.con);
}

// Both CPUs print at once: every record reaches the console exactly once,
// in sequence order, whoever holds the console lock.
struct second_cpu {
  // The second CPU runs fn on its own stack head with cpu set to 1; join yields to that CPU until
  // it has halted.
  thread_stack_head head{};
  std::function<void()> fn;
  second_cpu(host::machine &m, std::function<void()> f) : fn(std::move(f)) {
    head.cpu = 1;
    m.start_cpu(1, &head, [](void *p) { static_cast<second_cpu *>(p)->fn(); }, this);
  }
  void join() {
    while (!host::cpu_halted(1)) host::yield_to(1);
  }
};

TEST_F(Printk, TwoCpusPrinting) {
  cpumask saved = __cpu_online_mask;
  // Mask 3 marks CPUs 0 and 1 as online, so both can print to the console.
  __cpu_online_mask.bits[0] = 3;
  // Each seed gives a different interleaving of the two CPUs, and the assertion output names the
  // seed that failed.
  for (u32 seed : host::seeds(6)) {
    host::machine m(seed);
    reset_log();
    capture_console cap("cap", 0);
    register_console(&cap.con);
    cap.out.clear();
    u64 first = log_next_seq;
    constexpr int N = 60;
    second_cpu cpu1(m, [] {
      for (int i = 0; i < N; i++) printk(KERN_INFO "cpu1 %d\n", i);
    });
    for (int i = 0; i < N; i++) printk(KERN_INFO "cpu0 %d\n", i);
    cpu1.join();
    // Anything still pending is printed by the next holder.
    console_lock();
    console_unlock();
    std::string want;
    for (const record &r : records())
      if (r.seq >= first) want += r.text + "\n";
    EXPECT_EQ(cap.out, want) << host::seed_line(seed);
    // The 2 × 60 records all fit in the full buffer, so none are lost and the console output must
    // match the stored order exactly.
    EXPECT_EQ(log_next_seq - first, 2u * N);
    unregister_console(&cap.con);
  }
  __cpu_online_mask = saved;
}

}  // namespace
