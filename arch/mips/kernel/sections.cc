// target-only
// The image's section bounds as the linker script sets them.
#include <mips/sections.h>

extern "C" {
extern char __start_rodata[], __end_rodata[];
extern char __per_cpu_start[], __per_cpu_end[];
}

namespace varnu {

bool is_kernel_rodata(unsigned long addr) {
  return addr >= reinterpret_cast<unsigned long>(__start_rodata) &&
         addr < reinterpret_cast<unsigned long>(__end_rodata);
}

char *percpu_section_start() { return __per_cpu_start; }

char *percpu_section_end() { return __per_cpu_end; }

}  // namespace varnu
