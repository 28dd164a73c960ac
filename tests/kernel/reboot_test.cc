// Reboot and orderly shutdown: the reboot system call's command table, the
// three sequences with their notifiers and messages, the restart handlers,
// the restart key, orderly shutdown through user-space programs and the
// "reboot=" option.  The platform's machine stops are the host port's
// (host::catch_machine_stop).
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "host/machine.h"
#include "host/standins.h"
#include "host/user_memory.h"

#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/device.h>
#include <varnu/errno.h>
#include <varnu/kmsg_dump.h>
#include <varnu/notifier.h>
#include <varnu/reboot.h>
#include <varnu/mutex.h>
#include <varnu/start_kernel.h>
#include <varnu/umh.h>

#include "../../kernel/service_placeholders.h"
#include "drivers/base/dm_fixture.h"

namespace varnu {
// The reboot system call's lock. SetUp and TearDown re-initialise it, so every case starts with it
// unlocked, even after a sequence whose machine stop was caught.
extern mutex reboot_mutex;

// The user-mode helper, faked: the reboot code's calls are wrapped (see
// reboot_test.cmake) to these, so the test sees what would be started and
// when new helpers are refused.  Unset: nothing can be started.
int (*fake_call_usermodehelper)(const char *path, char **argv, char **envp, int wait);
// When this is unset, the disable call is accepted and does nothing.
void (*fake_usermodehelper_disable)(umh_disable_depth depth);
}  // namespace varnu

// This is the --wrap entry for varnu::call_usermodehelper under its mangled name. It forwards to
// the fake, or reports -ENOENT, so with no fake set every attempt to start a program fails.
extern "C" int __wrap__ZN5varnu19call_usermodehelperEPKcPPcS3_i(const char *path, char **argv, char **envp,
                                                                 int wait) {
  using namespace varnu;
  return fake_call_usermodehelper ? fake_call_usermodehelper(path, argv, envp, wait) : -ENOENT;
}
// It always reports success, and records the depth through the fake when one is set.
extern "C" int __wrap__ZN5varnu24__usermodehelper_disableENS_17umh_disable_depthE(varnu::umh_disable_depth depth) {
  if (varnu::fake_usermodehelper_disable) varnu::fake_usermodehelper_disable(depth);
  return 0;
}

namespace {

using namespace varnu;

// The user address of the two-page buffer that SetUp maps (0x10000 to 0x11fff). Command strings
// for the restart-with-command call are written here.
constexpr u32 UBUF = 0x10000;

// What the reboot notifiers, restart handlers and hooks saw.
std::vector<std::string> events;

// Records "notify <event>", plus the command string when one is passed. For example, a restart
// with "recovery" records "notify 1 recovery".
int reboot_event(notifier *, unsigned long event, void *data) {
  events.push_back("notify " + std::to_string(event) + (data ? std::string(" ") + static_cast<char *>(data) : ""));
  return NOTIFY_DONE;
}

// A device on a bus whose shutdown callback records the device's
// shutdown, and system-core operations that record theirs.
void bus_shutdown(device *) { events.push_back("device_shutdown"); }
void syscore_shutdown_cb() { events.push_back("syscore_shutdown"); }

// Each case runs as the boot CPU's current task, with its own credentials. One bus device, one
// system-core op and the recording notifier are registered, so a sequence's events show its steps
// in the order they ran.
class Reboot : public ::testing::Test {
 protected:
  notifier nb = {reboot_event, nullptr, 0};
  host::user_space us;
  std::unique_ptr<test::dm_env> dm;
  bus_type bus{};
  device dev{};
  syscore_ops core{};
  // The caller acts with the boot credentials, less the boot capability
  // when it is not privileged.
  task_struct self{};
  // The boot CPU's task before SetUp; TearDown puts it back.
  task_struct *saved_task = nullptr;
  cred acting = init_cred;
  // Each call starts again from the boot capabilities, so switching back on restores CAP_SYS_BOOT.
  void set_privileged(bool on) {
    acting.cap_effective = init_cred.cap_effective;
    if (!on) cap_lower(acting.cap_effective, CAP_SYS_BOOT);
  }
  void SetUp() override {
    events.clear();
    saved_task = host::boot_head(0)->task;
    self.stack = host::boot_head(0);
    self.real_cred = self.cred = &acting;
    // From here on, the code under test sees self, and through it acting, as the caller.
    host::boot_head(0)->task = &self;
    set_privileged(true);
    service_placeholders = {};
    fake_call_usermodehelper = nullptr;
    // Any depth other than UMH_DISABLED is recorded as a marked entry, so the table test catches
    // it.
    fake_usermodehelper_disable = [](umh_disable_depth depth) {
      events.push_back(depth == UMH_DISABLED ? "usermodehelper_disable" : "usermodehelper_disable?");
    };
    dm = std::make_unique<test::dm_env>();
    bus = bus_type{};
    bus.name = "rebootbus";
    bus.shutdown = bus_shutdown;
    ASSERT_EQ(bus_register(&bus), 0);
    dev = device{};
    dev.bus = &bus;
    dev.release = [](device *) {};
    ASSERT_EQ(dev_set_name(&dev, "dev0"), 0);
    ASSERT_EQ(device_register(&dev), 0);
    core = syscore_ops{};
    core.shutdown = syscore_shutdown_cb;
    register_syscore_ops(&core);
    // The restart key's default: pressing the key restarts the machine (see RestartKey).
    C_A_D = 1;
    reset_reboot_options();
    // The sequences move system_state on, and the table checks it afterwards, so each case starts
    // from running.
    system_state = SYSTEM_RUNNING;
    mutex_init(&reboot_mutex);
    ASSERT_EQ(register_reboot_notifier(&nb), 0);
    us.map(UBUF, 0x2000);
    // After this, printk_log().back() is the last message printed by the code under test.
    host::printk_clear();
  }
  // Undoes SetUp. The device goes before its bus, and both go before the driver-model environment
  // is dropped.
  void TearDown() override {
    unregister_reboot_notifier(&nb);
    unregister_syscore_ops(&core);
    device_unregister(&dev);
    bus_unregister(&bus);
    dm.reset();
    host::boot_head(0)->task = saved_task;
    service_placeholders = {};
    fake_call_usermodehelper = nullptr;
    fake_usermodehelper_disable = nullptr;
    C_A_D = 1;
    reset_reboot_options();
    system_state = SYSTEM_BOOTING;
    mutex_init(&reboot_mutex);
  }
  // Starts over within a test.
  void fresh() {
    // Used inside loops so each row starts from SetUp's state. That state includes an empty event
    // list, a cleared log and an unlocked reboot mutex after a caught machine stop.
    TearDown();
    SetUp();
  }
  // These are the defaults that reboot_setup results are compared against. reboot_default starts
  // at 1 so RebootOption can see it drop to 0.
  static void reset_reboot_options() {
    reboot_mode = REBOOT_COLD;
    reboot_type = 'a';
    reboot_force = 0;
    reboot_cpu = 0;
    reboot_default = 1;
  }
  // Enters the system call as user code in us, with arg as a user address (0 for none). The magic
  // values default to an accepted pair.
  long sys_reboot(unsigned cmd, u32 arg = 0, u32 magic1 = REBOOT_MAGIC1, u32 magic2 = REBOOT_MAGIC2) {
    host::user_thread_scope scope(us);
    return SyS_reboot(static_cast<int>(magic1), static_cast<int>(magic2), cmd,
                      reinterpret_cast<void __user *>(static_cast<uintptr_t>(arg)));
  }
};

// --- The command table --------------------------------------------------------------

struct command_case {
  const char *what;
  unsigned cmd;
  bool power_off_fn;       // the platform has pm_power_off
  const char *stop;        // how the machine stops, or nullptr: the call returns
  long ret;                // the result when it returns
  const char *message;     // the last message printed
  int state;               // system_state afterwards
  const char *notified;    // the reboot notifier's event
};

void platform_power_off() { events.push_back("pm_power_off"); }

// Without pm_power_off, a power-off ends exactly like the halt row: event 2 and the halt message.
// Suspend to disk gives -ENOSYS because SetUp leaves no hibernate placeholder.
constexpr command_case command_cases[] = {
    {"restart", 0x01234567, false, "restart", 0, "reboot: Restarting system\n", SYSTEM_RESTART, "notify 1"},
    {"halt", 0xCDEF0123, false, "halt", 0, "reboot: System halted\n", SYSTEM_HALT, "notify 2"},
    {"power off", 0x4321FEDC, true, "power-off", 0, "reboot: Power down\n", SYSTEM_POWER_OFF, "notify 3"},
    {"power off without pm_power_off halts", 0x4321FEDC, false, "halt", 0, "reboot: System halted\n",
     SYSTEM_HALT, "notify 2"},
    {"restart key on", 0x89ABCDEF, false, nullptr, 0, nullptr, SYSTEM_RUNNING, nullptr},
    {"restart key off", 0x00000000, false, nullptr, 0, nullptr, SYSTEM_RUNNING, nullptr},
    {"suspend to disk without hibernation", 0xD000FCE2, false, nullptr, -ENOSYS, nullptr, SYSTEM_RUNNING, nullptr},
    {"unknown command", 0x12345678, false, nullptr, -EINVAL, nullptr, SYSTEM_RUNNING, nullptr},
};

TEST_F(Reboot, CommandTable) {
  for (const command_case &c : command_cases) {
    SCOPED_TRACE(c.what);
    // A caught stop leaves events, the log and system_state as the sequence left them, so each row
    // starts fresh.
    fresh();
    pm_power_off = c.power_off_fn ? platform_power_off : nullptr;
    // Each restart-key row starts from the opposite setting, so the checks at the end see the flag
    // actually change: key-on starts at 0, key-off at 1.
    C_A_D = c.cmd == 0x89ABCDEF ? 0 : 1;
    // A sentinel that is left unchanged when the call never returns.
    long ret = 12345;
    // The result is empty when the call returns. Otherwise it holds how the machine stopped and
    // any restart command.
    auto stop = host::catch_machine_stop([&] { ret = sys_reboot(c.cmd); });
    if (c.stop) {
      ASSERT_TRUE(stop.has_value());
      EXPECT_EQ(stop->how, c.stop);
      EXPECT_FALSE(stop->has_cmd);
      ASSERT_FALSE(host::printk_log().empty());
      EXPECT_EQ(host::printk_log().back().text, c.message);
      // The final message goes out at level 0, the most urgent level.
      EXPECT_EQ(host::printk_log().back().level, 0);
      ASSERT_FALSE(events.empty());
      // The reboot notifier runs before every other recorded step.
      EXPECT_EQ(events.front(), c.notified);
      // The devices go down before the final message, the system core last.
      std::vector<std::string> tail(events.begin() + 1, events.end());
      // New helper programs are refused before any device shuts down. The system core follows the
      // devices.
      std::vector<std::string> want = {"usermodehelper_disable", "device_shutdown", "syscore_shutdown"};
      if (c.power_off_fn) want.push_back("pm_power_off");  // the platform's, last
      EXPECT_EQ(tail, want);
    } else {
      EXPECT_FALSE(stop.has_value());
      EXPECT_EQ(ret, c.ret);
      // A command that returns runs no notifier and shuts nothing down.
      EXPECT_TRUE(events.empty());
    }
    EXPECT_EQ(system_state, c.state);
    if (c.cmd == 0x89ABCDEF) EXPECT_EQ(C_A_D, 1);
    if (c.cmd == 0) EXPECT_EQ(C_A_D, 0);
  }
}

// CAD_OFF is used for the accepted pairs because it returns instead of stopping the machine.
TEST_F(Reboot, MagicValuesAndPrivilege) {
  // Every second magic value is accepted.
  for (u32 m2 : {REBOOT_MAGIC2, REBOOT_MAGIC2A, REBOOT_MAGIC2B, REBOOT_MAGIC2C})
    EXPECT_EQ(sys_reboot(REBOOT_CMD_CAD_OFF, 0, REBOOT_MAGIC1, m2), 0) << std::hex << m2;
  EXPECT_EQ(sys_reboot(REBOOT_CMD_RESTART, 0, REBOOT_MAGIC1 + 1), -EINVAL);
  EXPECT_EQ(sys_reboot(REBOOT_CMD_RESTART, 0, REBOOT_MAGIC1, REBOOT_MAGIC2 + 1), -EINVAL);
  // The privilege is checked before the values.
  set_privileged(false);
  // Without CAP_SYS_BOOT, even a bad magic value gives -EPERM rather than -EINVAL, and no notifier
  // runs.
  EXPECT_EQ(sys_reboot(REBOOT_CMD_RESTART, 0, REBOOT_MAGIC1 + 1), -EPERM);
  EXPECT_EQ(sys_reboot(REBOOT_CMD_CAD_ON), -EPERM);
  EXPECT_TRUE(events.empty());
}

// The command is copied from user space and cut at 255 bytes. It then reaches the notifier, the
// final message and the machine's restart unchanged. An empty string still counts as a command
// (has_cmd).
TEST_F(Reboot, RestartWithCommand) {
  struct restart_case {
    std::string text;
    std::string passed;
  } cases[] = {
      {"recovery", "recovery"},
      {"", ""},
      {std::string(300, 'x'), std::string(255, 'x')},  // cut at 255 bytes
  };
  for (const restart_case &c : cases) {
    fresh();
    us.poke_string(UBUF, c.text);
    auto stop = host::catch_machine_stop([&] { sys_reboot(REBOOT_CMD_RESTART2, UBUF); });
    ASSERT_TRUE(stop.has_value());
    EXPECT_EQ(stop->how, "restart");
    ASSERT_TRUE(stop->has_cmd);
    EXPECT_EQ(stop->cmd, c.passed);
    EXPECT_EQ(host::printk_log().back().text, "reboot: Restarting system with command '" + c.passed + "'\n");
    EXPECT_EQ(events.front(), "notify 1 " + c.passed);
  }
  fresh();
  // A string the caller cannot read.
  EXPECT_EQ(sys_reboot(REBOOT_CMD_RESTART2, 0x40000), -EFAULT);
  EXPECT_TRUE(events.empty());
  // The mutex was released: the next call works.
  EXPECT_EQ(sys_reboot(REBOOT_CMD_CAD_ON), 0);
}

// The call passes back whatever the hibernate service returns, whether error or success.
TEST_F(Reboot, SuspendToDiskReturnsTheHibernationResult) {
  service_placeholders.hibernate = [] { return -EBUSY; };
  EXPECT_EQ(sys_reboot(REBOOT_CMD_SW_SUSPEND), -EBUSY);
  service_placeholders.hibernate = [] { return 0; };
  EXPECT_EQ(sys_reboot(REBOOT_CMD_SW_SUSPEND), 0);
}

// --- Restart handlers, emergency restart, dumpers ------------------------------------

int restart_handler(notifier *nb, unsigned long mode, void *cmd) {
  // Records the handler's priority, the mode and the command, so the call order shows in events.
  events.push_back("handler " + std::to_string(nb->priority) + " mode " + std::to_string(mode) + " " +
                   (cmd ? static_cast<char *>(cmd) : "(none)"));
  return NOTIFY_DONE;
}

// The reasons passed to the registered log dumper, stored as ints.
std::vector<int> dumped;
void record_dump(log_dumper *, kmsg_dump_reason reason) { dumped.push_back(reason); }

// The higher priority runs first whatever the registration order: high (128) is registered second
// but recorded first. REBOOT_WARM is seen as mode 1. do_kernel_restart returns here because no
// handler stops the machine.
TEST_F(Reboot, RestartHandlersRunInPriorityOrder) {
  notifier low = {restart_handler, nullptr, 0};
  notifier high = {restart_handler, nullptr, 128};
  ASSERT_EQ(register_restart_handler(&low), 0);
  ASSERT_EQ(register_restart_handler(&high), 0);
  reboot_mode = REBOOT_WARM;
  char cmd[] = "bootloader";
  do_kernel_restart(cmd);
  EXPECT_EQ(events, (std::vector<std::string>{"handler 128 mode 1 bootloader", "handler 0 mode 1 bootloader"}));
  EXPECT_EQ(unregister_restart_handler(&high), 0);
  EXPECT_EQ(unregister_restart_handler(&low), 0);
}

TEST_F(Reboot, EmergencyRestartSkipsNotifiersAndDevices) {
  log_dumper d = {};
  d.dump = record_dump;
  ASSERT_EQ(kmsg_dump_register(&d), 0);
  dumped.clear();
  // This global makes the restart dump as well. It is cleared again before the case ends.
  always_kmsg_dump = true;
  // The machine stops at once: no notifier, helper disable or device shutdown reaches events, but
  // the dumper still runs with KMSG_DUMP_EMERG.
  auto stop = host::catch_machine_stop([] { emergency_restart(); });
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ(stop->how, "restart");
  EXPECT_FALSE(stop->has_cmd);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(dumped, std::vector<int>{KMSG_DUMP_EMERG});
  // A restart dumps with its own reason.
  dumped.clear();
  stop = host::catch_machine_stop([] { kernel_restart(nullptr); });
  EXPECT_EQ(dumped, std::vector<int>{KMSG_DUMP_RESTART});
  always_kmsg_dump = false;
  EXPECT_EQ(kmsg_dump_unregister(&d), 0);
}

// --- Restart key and orderly shutdown --------------------------------------------------

TEST_F(Reboot, RestartKey) {
  auto stop = host::catch_machine_stop([] { ctrl_alt_del(); });
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ(stop->how, "restart");

  fresh();
  // With the key off, pressing it does not stop the machine. Instead, kill_cad_pid is called once
  // with (2, 1).
  C_A_D = 0;
  // Static, so the captureless lambda can reach it.
  static std::vector<std::pair<int, int>> kills;
  kills.clear();
  service_placeholders.kill_cad_pid = [](int sig, int priv) { kills.push_back({sig, priv}); };
  stop = host::catch_machine_stop([] { ctrl_alt_del(); });
  EXPECT_FALSE(stop.has_value());
  EXPECT_EQ(kills, (std::vector<std::pair<int, int>>{{2, 1}}));
}

std::vector<std::string> started;
// What the fake start reports: 0 means started, and a negative value means the start failed.
int helper_result;
// Records "path|argv...|envp..." for each program the shutdown code tries to start, and returns
// helper_result as the outcome.
int fake_helper(const char *path, char **argv, char **envp, int wait) {
  // The caller waits until the program was executed.
  EXPECT_EQ(wait, UMH_WAIT_EXEC);
  std::string s = path;
  for (char **a = argv; *a; a++) s += std::string("|") + *a;
  for (char **e = envp; *e; e++) s += std::string("|") + *e;
  started.push_back(s);
  return helper_result;
}

TEST_F(Reboot, OrderlyShutdown) {
  started.clear();
  fake_call_usermodehelper = fake_helper;
  pm_power_off = platform_power_off;

  // The program starts: nothing more happens.
  helper_result = 0;
  ::strcpy(poweroff_cmd, "/sbin/poweroff  -f");
  // poweroff_cmd is split at spaces, and the double space gives no empty argument. argv[0] repeats
  // the path, and the environment is fixed.
  EXPECT_FALSE(host::catch_machine_stop([] { EXPECT_EQ(orderly_poweroff(false), 0); }).has_value());
  EXPECT_EQ(started, std::vector<std::string>{
                         "/sbin/poweroff|/sbin/poweroff|-f|HOME=/|PATH=/sbin:/bin:/usr/sbin:/usr/bin"});
  // orderly_reboot starts /sbin/reboot with no further arguments and the same environment.
  EXPECT_FALSE(host::catch_machine_stop([] { EXPECT_EQ(orderly_reboot(), 0); }).has_value());
  EXPECT_EQ(started.back(), "/sbin/reboot|/sbin/reboot|HOME=/|PATH=/sbin:/bin:/usr/sbin:/usr/bin");

  // It cannot start: power-off only when forced, reboot always.
  helper_result = -ENOENT;
  host::printk_clear();
  // Unforced, a failed start prints nothing and returns.
  EXPECT_FALSE(host::catch_machine_stop([] { orderly_poweroff(false); }).has_value());
  EXPECT_TRUE(host::printk_log().empty());
  // Forced, the failure is reported and the machine stops. pm_power_off is set, so the stop is a
  // power-off rather than a halt.
  auto stop = host::catch_machine_stop([] { orderly_poweroff(true); });
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ(stop->how, "power-off");
  EXPECT_TRUE(host::printk_contains("reboot: Failed to start orderly shutdown: forcing the issue\n"));
  // fresh clears fake_call_usermodehelper, so it is set again. helper_result stays -ENOENT.
  fresh();
  fake_call_usermodehelper = fake_helper;
  stop = host::catch_machine_stop([] { orderly_reboot(); });
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ(stop->how, "restart");
  EXPECT_TRUE(host::printk_contains("reboot: Failed to start orderly reboot: forcing the issue\n"));
  ::strcpy(poweroff_cmd, "/sbin/poweroff");
}

// --- "reboot=" -----------------------------------------------------------------------------

struct option_case {
  const char *value;
  // reboot_setup's result: 1 when parsed, or -EINVAL. The remaining fields are checked only for
  // rows returning 1.
  int ret;
  int mode;
  int cpu;
  char type;
  int force;
};

// Options are comma-separated letters. "s" alone selects the soft mode, while "s" or "smp"
// followed by a number selects the CPU (0x1 is read as 1). A number with trailing text, as in
// "s1x", fails the whole option.
constexpr option_case option_cases[] = {
    {"w", 1, REBOOT_WARM, 0, 'a', 0},
    {"w,s1", 1, REBOOT_WARM, 1, 'a', 0},
    {"smp1", 1, REBOOT_COLD, 1, 'a', 0},
    {"s", 1, REBOOT_SOFT, 0, 'a', 0},
    {"s0x1", 1, REBOOT_COLD, 1, 'a', 0},   // any base
    {"h,g", 1, REBOOT_GPIO, 0, 'a', 0},    // the last mode wins
    {"c", 1, REBOOT_COLD, 0, 'a', 0},
    {"k,f", 1, REBOOT_COLD, 0, 'k', 1},
    {"b", 1, REBOOT_COLD, 0, 'b', 0},
    {"t", 1, REBOOT_COLD, 0, 't', 0},
    {"e", 1, REBOOT_COLD, 0, 'e', 0},
    {"p", 1, REBOOT_COLD, 0, 'p', 0},
    {"x,q", 1, REBOOT_COLD, 0, 'a', 0},    // unknown letters are ignored
    {"s1x", -EINVAL, REBOOT_COLD, 0, 'a', 0},
};

TEST_F(Reboot, RebootOption) {
  for (const option_case &c : option_cases) {
    SCOPED_TRACE(c.value);
    reset_reboot_options();
    // reboot_setup gets a writable copy, and every table value fits in 32 bytes.
    char buf[32];
    ::strcpy(buf, c.value);
    EXPECT_EQ(reboot_setup(buf), c.ret);
    // Any option, even a failing one, clears reboot_default.
    EXPECT_EQ(reboot_default, 0);
    if (c.ret != 1) continue;
    EXPECT_EQ(reboot_mode, c.mode);
    EXPECT_EQ(reboot_cpu, c.cpu);
    EXPECT_EQ(reboot_type, c.type);
    EXPECT_EQ(reboot_force, c.force);
  }
}

}  // namespace
