// The system calls that belong to the processor: the pipe with its two
// results, the two mmap forms, the user thread pointer, sysmips and
// cachectl (system-call linkage: varnu/syscalls.h).
#pragma once

#include <varnu/syscalls.h>

namespace varnu {

struct register_frame;

// sysmips commands.
constexpr long MIPS_FLUSH_CACHE = 3;
constexpr long MIPS_FIXADE = 7;
constexpr long MIPS_ATOMIC_SET = 2001;

extern "C" {
long sysm_pipe();
long sys_mips_mmap(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                   unsigned long fd, long offset);
long sys_mips_mmap2(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                    unsigned long fd, unsigned long pgoff);
long sys_set_thread_area(unsigned long addr);
long sys_cachectl(char *addr, int nbytes, int op);
// sys_sysmips itself is an assembler entry that completes the frame and
// passes it on here as the fourth argument.
long sys_sysmips(long cmd, long arg1, long arg2);
long sysmips_with_frame(long cmd, long arg1, long arg2, register_frame *regs);
}

// Ends the current task with SIGSEGV (kept for a bad user stack; nothing
// calls it today).
[[noreturn]] void bad_stack();

}  // namespace varnu
