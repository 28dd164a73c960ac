// The hardware watch registers (data and instruction watchpoints): probing
// at processor identification, loading a thread's watchpoints, reading the
// hit bits back after a watch exception, clearing; the tracer's requests
// that get and set a stopped thread's watchpoints; and the register names
// probes use.
#pragma once

#include <mips/cpu-info.h>
#include <varnu/compiler.h>
#include <varnu/types.h>

#ifndef __user
#define __user
#endif

namespace varnu {

struct task_struct;

// The tracer's record (requests 208 and 209), 32-bit style.
struct pt_watch_regs {
  u32 style;  // 0: 32-bit watch registers
  u32 pad0;
  u32 watchlo[8];      // address bits 31-3, enables I (2), R (1), W (0)
  u16 watchhi[8];      // mask bits 11-3; when read, the I/R/W hit bits 2-0
  u16 watch_masks[8];  // read only: which enable and mask bits exist
  u32 num_valid;       // usable register pairs
  u32 reserved[9];     // room for the 64-bit style
};
ASSERT_OFFSET(pt_watch_regs, watchlo, 8);
ASSERT_OFFSET(pt_watch_regs, watchhi, 40);
ASSERT_OFFSET(pt_watch_regs, watch_masks, 56);
ASSERT_OFFSET(pt_watch_regs, num_valid, 72);
ASSERT_SIZE(pt_watch_regs, 112);

constexpr long PTRACE_GET_WATCH_REGS = 208;
constexpr long PTRACE_SET_WATCH_REGS = 209;

void mips_probe_watch_registers(cpu_info *c);
void mips_install_watch_registers(task_struct *t);
void mips_read_watch_registers();
void mips_clear_watch_registers();

long ptrace_get_watch_regs(task_struct *child, pt_watch_regs __user *addr);
long ptrace_set_watch_regs(task_struct *child, pt_watch_regs __user *addr);
// A thread that stops being traced no longer loads its watchpoints.
void ptrace_disable(task_struct *child);

// The byte offset of a named register in the register_frame, or -EINVAL.
int regs_query_register_offset(const char *name);

}  // namespace varnu
