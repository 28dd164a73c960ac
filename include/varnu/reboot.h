// Bringing the system down: the restart, halt and power-off sequences, the
// emergency restart of panic, orderly shutdown through user space, the
// restart key and the reboot system call.
#pragma once

#include <varnu/compiler.h>
#include <varnu/start_kernel.h>
#include <varnu/types.h>
#include <varnu/uaccess.h>

namespace varnu {

struct notifier;
struct pid;
struct blocking_notifier_chain;
struct atomic_notifier_chain;

// Reboot notifier events.
enum : unsigned long { SYS_RESTART = 1, SYS_HALT = 2, SYS_POWER_OFF = 3 };

// The shutdown sequences set system_state (<varnu/start_kernel.h>).

// reboot_mode values, passed to the restart handlers.
enum : int {
  REBOOT_COLD = 0,
  REBOOT_WARM = 1,
  REBOOT_HARD = 2,
  REBOOT_SOFT = 3,
  REBOOT_GPIO = 4,
};
extern int reboot_mode;
extern char reboot_type;
extern int reboot_force;
extern int reboot_cpu;
extern int reboot_default;
extern int C_A_D;
// The process that receives the ctrl-alt-del signal (the first process).
extern struct pid *cad_pid;
extern char poweroff_cmd[256];

// The reboot system call's guard values and commands.
constexpr u32 REBOOT_MAGIC1 = 0xfee1dead;
constexpr u32 REBOOT_MAGIC2 = 0x28121969;
constexpr u32 REBOOT_MAGIC2A = 0x05121996;
constexpr u32 REBOOT_MAGIC2B = 0x16041998;
constexpr u32 REBOOT_MAGIC2C = 0x20112000;
enum : u32 {
  REBOOT_CMD_RESTART = 0x01234567,
  REBOOT_CMD_HALT = 0xCDEF0123,
  REBOOT_CMD_CAD_ON = 0x89ABCDEF,
  REBOOT_CMD_CAD_OFF = 0x00000000,
  REBOOT_CMD_POWER_OFF = 0x4321FEDC,
  REBOOT_CMD_RESTART2 = 0xA1B2C3D4,
  REBOOT_CMD_SW_SUSPEND = 0xD000FCE2,
};

long SyS_reboot(int magic1, int magic2, unsigned int cmd, void __user *arg);
extern "C" long sys_reboot(int magic1, int magic2, unsigned int cmd, void __user *arg);

[[noreturn]] void kernel_restart(char *cmd);
[[noreturn]] void kernel_halt();
[[noreturn]] void kernel_power_off();
void kernel_restart_prepare(char *cmd);
// Restart now, without notifiers or device shutdown (panic).
void emergency_restart();
// The restart handlers, in priority order (the platform restart calls it).
void do_kernel_restart(char *cmd);
void migrate_to_reboot_cpu();

int register_reboot_notifier(notifier *nb);
int unregister_reboot_notifier(notifier *nb);
int register_restart_handler(notifier *nb);
int unregister_restart_handler(notifier *nb);
extern blocking_notifier_chain reboot_notifier_list;
extern atomic_notifier_chain restart_handler_list;

// Start "/sbin/poweroff" (poweroff_cmd) or "/sbin/reboot" from a worker;
// if that fails, power off when forced, restart always.
int orderly_poweroff(bool force);
int orderly_reboot();
// The restart key combination (interrupt context).
void ctrl_alt_del();
// Boot option "reboot=" (the value as given).
int reboot_setup(char *str);

// The platform's routines (they do not return) and hooks.
[[noreturn]] void machine_restart(char *cmd);
[[noreturn]] void machine_halt();
[[noreturn]] void machine_power_off();
extern void (*pm_power_off)();
extern void (*pm_power_off_prepare)();
// Stops the other processor.
void smp_send_stop();

}  // namespace varnu
