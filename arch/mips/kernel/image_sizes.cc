// target-only
// The kernel image's section sizes, from the linker script's symbols.
#include <varnu/mm.h>

extern "C" char _text[], _etext[], _sdata[], _edata[], __start_rodata[], __end_rodata[];
extern "C" char __init_begin[], __init_end[], __bss_start[], __bss_stop[];

namespace varnu {

namespace {
unsigned long span(const char *start, const char *end) {
  return reinterpret_cast<unsigned long>(end) - reinterpret_cast<unsigned long>(start);
}
}  // namespace

void get_kernel_image_sizes(kernel_image_sizes *sizes) {
  sizes->code = span(_text, _etext);
  sizes->rwdata = span(_sdata, _edata);
  sizes->rodata = span(__start_rodata, __end_rodata);
  sizes->init = span(__init_begin, __init_end);
  sizes->bss = span(__bss_start, __bss_stop);
}

}  // namespace varnu
