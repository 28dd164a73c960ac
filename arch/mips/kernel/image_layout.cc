// target-only
// The image's bounds from the linker script's symbols.
#include <mips/sections.h>

extern "C" char _text[], _etext[], _edata[], __init_begin[], __init_end[], _end[], __nosave_begin[],
    __nosave_end[];

namespace varnu {

namespace {
u32 phys(const char *p) { return static_cast<u32>(reinterpret_cast<unsigned long>(p)) - 0x80000000u; }
}  // namespace

void get_kernel_image_layout(kernel_image_layout *l) {
  *l = {phys(_text),       phys(_etext), phys(_edata),          phys(__init_begin),
        phys(__init_end),  phys(_end),   phys(__nosave_begin), phys(__nosave_end)};
}

}  // namespace varnu
