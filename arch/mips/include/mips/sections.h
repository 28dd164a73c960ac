// Where the image lies in physical memory: the bounds the linker script
// gives its sections, as physical addresses (a kernel address in the
// unmapped segment is the physical address plus 0x80000000).  The host port
// answers with bounds a test sets.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct kernel_image_layout {
  u32 text;          // _text: start of the code
  u32 etext;         // _etext: end of the code
  u32 edata;         // _edata: end of the initialised data
  u32 init_begin;    // __init_begin .. __init_end: boot-only code and data
  u32 init_end;
  u32 end;           // _end: end of the image (after the zero-initialised data)
  u32 nosave_begin;  // __nosave_begin .. __nosave_end: not saved by hibernation
  u32 nosave_end;
};

void get_kernel_image_layout(kernel_image_layout *layout);

// Whether addr lies in the image's read-only data (the host port: in the
// range a test declared).
bool is_kernel_rodata(unsigned long addr);

// The image's static per-CPU section, which the per-CPU allocator's first
// chunk copies for every CPU (the host port: its own section, or a block a
// test declared).
char *percpu_section_start();
char *percpu_section_end();

}  // namespace varnu
