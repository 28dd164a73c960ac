// The image's sections as the linker script lays them out.
#pragma once

#include <varnu/compiler.h>

extern "C" {
extern char __start_rodata[], __end_rodata[];
extern char __per_cpu_start[], __per_cpu_end[];
}

namespace varnu {

// Whether addr lies in the image's read-only data.
__always_inline bool is_kernel_rodata(unsigned long addr) {
  return addr >= reinterpret_cast<unsigned long>(__start_rodata) &&
         addr < reinterpret_cast<unsigned long>(__end_rodata);
}

// The image's static per-CPU section (the copy the boot CPU uses until the
// per-CPU areas exist).
__always_inline char *percpu_section_start() { return __per_cpu_start; }
__always_inline char *percpu_section_end() { return __per_cpu_end; }

}  // namespace varnu
