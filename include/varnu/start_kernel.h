// Start-up: the boot sequence from the entry routine to the first program.
#pragma once

#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

// The architecture-independent boot sequence, entered from the entry
// routine on the boot processor's first stack.
[[noreturn]] void start_kernel() __asm__("start_kernel");
[[noreturn]] void rest_init();
int kernel_init(void *unused);
void kernel_init_freeable();
// Releases the boot-only code and data to the page allocator.
void free_initmem();
// Executes the first program: 0 (process 1 then returns to user mode as
// that program) or a negative error; the second also reports an error
// other than a missing file.
int run_init_process(const char *init_filename);
int try_to_run_init_process(const char *init_filename);

enum system_states : int {
  SYSTEM_BOOTING = 0,
  SYSTEM_RUNNING = 1,
  // Set by the shutdown sequences; nothing returns to running.
  SYSTEM_HALT = 2,
  SYSTEM_POWER_OFF = 3,
  SYSTEM_RESTART = 4,
};
extern system_states system_state;
extern bool early_boot_irqs_disabled;
extern bool static_key_initialized;

// "Varnu version 4.10.6 (user@host) (compiler) #1 SMP <date>\n"
extern const char varnu_banner[];

// The complete command line (built-in default, then the firmware's
// flags) and the copy setup_arch hands back.
extern char boot_command_line[4096];
extern char command_line[4096];

// The per-processor kernel stack pointers the exception entry loads.
extern unsigned long kernelsp[2] __asm__("kernelsp");

// The first task's 8192-byte kernel stack, its thread record at the base,
// and its task.
union thread_union;
struct task_struct;
extern thread_union init_thread_union __asm__("init_thread_union");
extern task_struct init_task;

}  // namespace varnu
