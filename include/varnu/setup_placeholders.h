// PLACEHOLDER declarations of the services the start-up code (architecture
// set-up, boot options and initcalls, chip set-up, restart and halt) calls
// before their owners exist.  Each group names the issue whose header
// replaces it; the names and signatures are those the owners give them.
// Stand-ins: arch/mips/kernel/setup_standins.cc (target, weak, so the real
// definitions win), tests/host/setup_standins.cc (host, with controls in
// tests/host/setup_standins.h) and kernel/params_standin.cc (both, weak).
#pragma once

#include <varnu/ioport.h>
#include <varnu/types.h>

namespace varnu {

// Kernel parameters (registries issue: varnu/moduleparam.h).  parse_args
// splits `args` in place into words and hands each word that is no typed
// parameter of the table to `unknown`; it stops at a "--" word and returns
// the text after it, else null.
struct kernel_param;
char *parse_args(const char *doing, char *args, const kernel_param *params, unsigned num, s16 min_level,
                 s16 max_level, void *arg, int (*unknown)(char *param, char *val, const char *doing, void *arg));
bool parameq(const char *a, const char *b);
bool parameqn(const char *a, const char *b, size_t n);

// The resource tree (registries issue: varnu/ioport.h).
extern resource iomem_resource;
int request_resource(resource *root, resource *new_);
int insert_resource(resource *parent, resource *new_);
constexpr u32 IORESOURCE_SYSRAM_PLACEHOLDER = 0x01000000;
constexpr u32 IORESOURCE_BUSY_PLACEHOLDER = 0x80000000;

// The symbol table (kernel services issue): the function's name without
// offset, a module's name in brackets after a blank.
int sprint_symbol_no_offset(char *buffer, unsigned long address);

// The monotonic clock in nanoseconds (interrupts-and-time issue).
s64 ktime_get();

// Stopping the other processor (second-processor issue).
void smp_send_stop();

// debugfs (pseudo-filesystems issue).
struct dentry;
dentry *debugfs_create_dir(const char *name, dentry *parent);

// The platform's clock set-up and the processor timer's clock events (time
// issue), called by time_init.
void plat_time_init();
void r4k_clockevent_init();

// The level-2 interrupt controllers' standby masks (interrupt issue):
// everything masked in bank A but the wake-up line.
void zzr_irq_standby_enter(int wake_irq);

}  // namespace varnu
