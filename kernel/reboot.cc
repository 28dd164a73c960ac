// Reboot and orderly shutdown: the reboot system call, the restart, halt
// and power-off sequences, the emergency restart of panic, shutdown through
// user-space programs, the restart key and the "reboot=" option.
// cpumask.h first: its NR_CPUS constant clashes with the processor
// headers' macro of the same name when they come first.
#include <varnu/cpumask.h>

#include <varnu/capability.h>
#include <varnu/device.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/kmsg_dump.h>
#include <varnu/mutex.h>
#include <varnu/notifier.h>
#include <varnu/printk.h>
#include <varnu/reboot.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>
#include <varnu/umh.h>

#include "printk/internal.h"
#include "service_placeholders.h"

namespace varnu {

int C_A_D = 1;
struct pid *cad_pid;
char poweroff_cmd[256] = "/sbin/poweroff";
int reboot_mode = REBOOT_COLD;
char reboot_type = 'a';
int reboot_force;
int reboot_cpu;
int reboot_default = 1;
void (*pm_power_off_prepare)();

BLOCKING_NOTIFIER_HEAD(reboot_notifier_list);
ATOMIC_NOTIFIER_HEAD(restart_handler_list);
// Serialises the commands of the reboot system call.
DEFINE_MUTEX(reboot_mutex);

namespace {

constexpr int SIGINT = 2;
const char reboot_cmd[] = "/sbin/reboot";
bool poweroff_force;

void emergency_sync() {
  // PLACEHOLDER for the file-system core.
  if (service_placeholders.emergency_sync) service_placeholders.emergency_sync();
}
void schedule_work(void (*fn)()) {
  // PLACEHOLDER for the system workqueue: run at once.
  if (service_placeholders.schedule_work)
    service_placeholders.schedule_work(fn);
  else
    fn();
}

void kernel_shutdown_prepare(system_states state) {
  blocking_notifier_call_chain(&reboot_notifier_list, state == SYSTEM_HALT ? SYS_HALT : SYS_POWER_OFF,
                               nullptr);
  system_state = state;
  usermodehelper_disable();
  device_shutdown();
}

}  // namespace

void kernel_restart_prepare(char *cmd) {
  blocking_notifier_call_chain(&reboot_notifier_list, SYS_RESTART, cmd);
  system_state = SYSTEM_RESTART;
  usermodehelper_disable();
  device_shutdown();
}

void migrate_to_reboot_cpu() {
  // PLACEHOLDER for CPU hotplug and affinity (hotplug state machine,
  // scheduler): through the hooks.
  if (service_placeholders.cpu_hotplug_disable) service_placeholders.cpu_hotplug_disable();
  int cpu = reboot_cpu;
  if (!cpumask_test_cpu(cpu, cpu_online_mask)) cpu = cpumask_next_and(-1, cpu_online_mask, cpu_online_mask);
  if (service_placeholders.pin_current_to_cpu) service_placeholders.pin_current_to_cpu(cpu);
}

void kernel_restart(char *cmd) {
  kernel_restart_prepare(cmd);
  migrate_to_reboot_cpu();
  syscore_shutdown();
  if (!cmd)
    pr_emerg("reboot: Restarting system\n");
  else
    pr_emerg("reboot: Restarting system with command '%s'\n", cmd);
  kmsg_dump(KMSG_DUMP_RESTART);
  machine_restart(cmd);
}

void kernel_halt() {
  kernel_shutdown_prepare(SYSTEM_HALT);
  migrate_to_reboot_cpu();
  syscore_shutdown();
  pr_emerg("reboot: System halted\n");
  kmsg_dump(KMSG_DUMP_HALT);
  machine_halt();
}

void kernel_power_off() {
  kernel_shutdown_prepare(SYSTEM_POWER_OFF);
  if (pm_power_off_prepare) pm_power_off_prepare();
  migrate_to_reboot_cpu();
  syscore_shutdown();
  pr_emerg("reboot: Power down\n");
  kmsg_dump(KMSG_DUMP_POWEROFF);
  machine_power_off();
}

void emergency_restart() {
  kmsg_dump(KMSG_DUMP_EMERG);
  machine_restart(nullptr);
}

void do_kernel_restart(char *cmd) { atomic_notifier_call_chain(&restart_handler_list, reboot_mode, cmd); }

int register_reboot_notifier(notifier *nb) { return blocking_notifier_chain_register(&reboot_notifier_list, nb); }

int unregister_reboot_notifier(notifier *nb) {
  return blocking_notifier_chain_unregister(&reboot_notifier_list, nb);
}

int register_restart_handler(notifier *nb) { return atomic_notifier_chain_register(&restart_handler_list, nb); }

int unregister_restart_handler(notifier *nb) {
  return atomic_notifier_chain_unregister(&restart_handler_list, nb);
}

long SyS_reboot(int magic1, int magic2, unsigned int cmd, void __user *arg) {
  // The capability counts in the user namespace owning the caller's pid
  // namespace: the initial one, the only user namespace there is.
  if (!capable(CAP_SYS_BOOT)) return -EPERM;

  // The magic values only guard against accidental calls.
  u32 m1 = static_cast<u32>(magic1), m2 = static_cast<u32>(magic2);
  if (m1 != REBOOT_MAGIC1 ||
      (m2 != REBOOT_MAGIC2 && m2 != REBOOT_MAGIC2A && m2 != REBOOT_MAGIC2B && m2 != REBOOT_MAGIC2C))
    return -EINVAL;

  // Without a way to cut the power, power-off is a halt.
  if (cmd == REBOOT_CMD_POWER_OFF && !pm_power_off) cmd = REBOOT_CMD_HALT;

  long ret = 0;
  mutex_lock(&reboot_mutex);
  switch (cmd) {
    case REBOOT_CMD_RESTART:
      kernel_restart(nullptr);
    case REBOOT_CMD_CAD_ON:
      C_A_D = 1;
      break;
    case REBOOT_CMD_CAD_OFF:
      C_A_D = 0;
      break;
    case REBOOT_CMD_HALT:
      kernel_halt();
    case REBOOT_CMD_POWER_OFF:
      kernel_power_off();
    case REBOOT_CMD_RESTART2: {
      char buffer[256];
      long n = strncpy_from_user(buffer, static_cast<const char __user *>(arg), sizeof(buffer) - 1);
      if (n < 0) {
        ret = -EFAULT;
        break;
      }
      buffer[sizeof(buffer) - 1] = '\0';
      if (n < static_cast<long>(sizeof(buffer) - 1)) buffer[n] = '\0';
      kernel_restart(buffer);
    }
    case REBOOT_CMD_SW_SUSPEND:
      // PLACEHOLDER for hibernate (power management).
      ret = service_placeholders.hibernate ? service_placeholders.hibernate() : -ENOSYS;
      break;
    default:
      ret = -EINVAL;
      break;
  }
  mutex_unlock(&reboot_mutex);
  return ret;
}

// --- Restart key -----------------------------------------------------------------------

namespace {
void deferred_cad() { kernel_restart(nullptr); }
}  // namespace

void ctrl_alt_del() {
  if (C_A_D) {
    schedule_work(deferred_cad);
  } else if (service_placeholders.kill_cad_pid) {
    // PLACEHOLDER for kill_cad_pid (signals).
    service_placeholders.kill_cad_pid(SIGINT, 1);
  }
}

// --- Orderly shutdown -------------------------------------------------------------------

namespace {

// Splits cmd at blanks into a NULL-terminated vector (one allocation).
char **argv_split(const char *cmd) {
  size_t len = logtext::len(cmd);
  int words = 0;
  for (size_t i = 0; i < len; i++)
    if (cmd[i] != ' ' && (i == 0 || cmd[i - 1] == ' ')) words++;
  size_t vec = (words + 1) * sizeof(char *);
  char **argv = static_cast<char **>(kmalloc(vec + len + 1, GFP_KERNEL));
  if (!argv) return nullptr;
  char *text = reinterpret_cast<char *>(argv) + vec;
  memcpy(text, cmd, len + 1);
  int w = 0;
  for (size_t i = 0; i < len; i++) {
    if (text[i] == ' ') {
      text[i] = '\0';
    } else if (i == 0 || text[i - 1] == '\0') {
      argv[w++] = text + i;
    }
  }
  argv[w] = nullptr;
  return argv;
}

int run_cmd(const char *cmd) {
  static char env_home[] = "HOME=/";
  static char env_path[] = "PATH=/sbin:/bin:/usr/sbin:/usr/bin";
  static char *envp[] = {env_home, env_path, nullptr};
  char **argv = argv_split(cmd);
  if (!argv) return -ENOMEM;
  int ret;
  if (!argv[0])
    ret = -ENOENT;
  else
    ret = call_usermodehelper(argv[0], argv, envp, UMH_WAIT_EXEC);
  kfree(argv);
  return ret;
}

void poweroff_work_func() {
  int ret = run_cmd(poweroff_cmd);
  if (ret && poweroff_force) {
    pr_warn("reboot: Failed to start orderly shutdown: forcing the issue\n");
    // The filesystems are not clean: sync what can be synced.
    emergency_sync();
    kernel_power_off();
  }
}

void reboot_work_func() {
  int ret = run_cmd(reboot_cmd);
  if (ret) {
    pr_warn("reboot: Failed to start orderly reboot: forcing the issue\n");
    emergency_sync();
    kernel_restart(nullptr);
  }
}

}  // namespace

int orderly_poweroff(bool force) {
  if (force) poweroff_force = true;
  schedule_work(poweroff_work_func);
  return 0;
}

int orderly_reboot() {
  schedule_work(reboot_work_func);
  return 0;
}

// --- "reboot=" ------------------------------------------------------------------------

int reboot_setup(char *str) {
  for (;;) {
    // Any option given replaces the defaults.
    reboot_default = 0;
    switch (*str) {
      case 'w':
        reboot_mode = REBOOT_WARM;
        break;
      case 'c':
        reboot_mode = REBOOT_COLD;
        break;
      case 'h':
        reboot_mode = REBOOT_HARD;
        break;
      case 's':
        if (logtext::is_digit(str[1])) {
          // The rest of the item, up to the next comma.
          char item[24];
          size_t n = 0;
          while (str[1 + n] && str[1 + n] != ',' && n < sizeof(item) - 1) {
            item[n] = str[1 + n];
            n++;
          }
          item[n] = '\0';
          if (str[1 + n] && str[1 + n] != ',') return -EINVAL;  // too long to be a number
          int cpu;
          if (!logtext::parse_int(item, 0, &cpu)) return -EINVAL;
          reboot_cpu = cpu;
        } else if (str[1] == 'm' && str[2] == 'p' && logtext::is_digit(str[3])) {
          reboot_cpu = static_cast<int>(logtext::parse_ull(str + 3, nullptr, 0));
        } else {
          reboot_mode = REBOOT_SOFT;
        }
        break;
      case 'g':
        reboot_mode = REBOOT_GPIO;
        break;
      case 'b':
      case 'a':
      case 'k':
      case 't':
      case 'e':
      case 'p':
        reboot_type = *str;
        break;
      case 'f':
        reboot_force = 1;
        break;
      default:
        break;
    }
    const char *comma = logtext::chr(str, ',');
    if (!comma) break;
    str = const_cast<char *>(comma) + 1;
  }
  return 1;
}
__setup("reboot=", reboot_setup);

// The system-call table's entry.
extern "C" long sys_reboot(int magic1, int magic2, unsigned int cmd, void __user *arg) {
  return SyS_reboot(magic1, magic2, cmd, arg);
}

}  // namespace varnu
