// target-only
// The first task's kernel stack and the per-processor kernel stack
// pointers, which the entry routine sets up before any C++ code runs.
#include <varnu/start_kernel.h>

namespace varnu {

// PLACEHOLDER: the thread record at the stack's base is all zero (CPU 0,
// kernel access limit) until init_task exists (the tasks issue) and the
// record can name it.
alignas(8192) unsigned char init_thread_union[8192] __asm__("init_thread_union") __section(".data..init_task");

unsigned long kernelsp[2] __asm__("kernelsp");

}  // namespace varnu
