// Host port: the image's sections.  The read-only data range is whatever a
// test declared with host::set_kernel_rodata (empty by default).
#pragma once

#include <varnu/compiler.h>

namespace varnu {

bool is_kernel_rodata(unsigned long addr);

// The image's static per-CPU section: the port's own section, or the block
// a test declared with host::set_percpu_section.
char *percpu_section_start();
char *percpu_section_end();

}  // namespace varnu
