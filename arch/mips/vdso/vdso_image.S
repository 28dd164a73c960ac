/*
 * The vDSO image inside the kernel: the linked shared object, page-aligned
 * and padded to whole pages, so that its pages can be mapped into every
 * process as they are.
 */
	.section .rodata.vdso, "a"
	.balign	4096
	.globl	vdso_o32_start, vdso_o32_end
vdso_o32_start:
	.incbin	VARNU_VDSO_SO
	.balign	4096
vdso_o32_end:
