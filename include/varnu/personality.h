// The personality word of a task: inherited at fork, read by the few
// places that change behaviour for it.
#pragma once

#include <varnu/types.h>

namespace varnu {

// Report a 2.6-style release from uname.
constexpr unsigned int UNAME26 = 0x0020000;
// No randomisation of the stack and map layout.
constexpr unsigned int ADDR_NO_RANDOMIZE = 0x0040000;
// Map a page at address 0 for the new program.
constexpr unsigned int MMAP_PAGE_ZERO = 0x0100000;
// Readable mappings are also executable.
constexpr unsigned int READ_IMPLIES_EXEC = 0x0400000;
// The low byte: the personality type (0, the native one).
constexpr unsigned int PER_MASK = 0x00ff;

extern "C" {
// The caller's old personality; persona becomes the new one unless it is
// 0xFFFFFFFF (read only).
long SyS_personality(unsigned int persona);
long sys_personality(unsigned int persona);
}

struct seq_file;
// The one line of /proc/execdomains.
int execdomains_proc_show(seq_file *m, void *v);
int proc_execdomains_init();

}  // namespace varnu
