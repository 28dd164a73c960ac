// Host port: the kernel image's section sizes.  The host test programs
// are not the kernel image; tests set the sizes a banner should show
// (host::set_kernel_image_sizes), 0 by default.
#include "host/standins.h"

#include <varnu/mm.h>

namespace varnu::host {

namespace {
kernel_image_sizes fake_image;
}

void set_kernel_image_sizes(unsigned long code, unsigned long rwdata, unsigned long rodata, unsigned long init,
                            unsigned long bss) {
  fake_image = {code, rwdata, rodata, init, bss};
}

}  // namespace varnu::host

namespace varnu {

void get_kernel_image_sizes(kernel_image_sizes *sizes) { *sizes = host::fake_image; }

}  // namespace varnu
