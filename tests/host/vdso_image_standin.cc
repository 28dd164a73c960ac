// Host port: the vDSO image the kernel image carries.  Host test programs
// are not the image; one zero page stands in, page-aligned as the image's
// is, with the two trampolines where the real one has them.
#include <cstdint>

__asm__(R"(
	.section .data.vdso_standin, "aw"
	.balign	4096
	.globl	vdso_o32_start, vdso_o32_end
vdso_o32_start:
	.space	0x550
	.long	0x24021061, 0x0000000c, 0x24021017, 0x0000000c
	.space	4096 - 0x560
vdso_o32_end:
	.previous
)");
