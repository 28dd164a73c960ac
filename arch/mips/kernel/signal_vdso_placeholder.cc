// PLACEHOLDER: the trampoline offsets of the vDSO image (see asm/vdso.h);
// the vDSO work replaces this file with the image itself.
#include <asm/vdso.h>

namespace varnu {

constinit const vdso_image vdso_image_o32 = {0x558, 0x550};

}  // namespace varnu
