/* The vDSO as a process sees it: the page of time data, then the image
 * (writable here so the test can fill the data page; nothing writes the
 * image). */
	.section .vdso_test, "awx"
	.balign	4096
	.globl	vdso_test_data, vdso_test_image
vdso_test_data:
	.space	4096
vdso_test_image:
	.incbin	VARNU_VDSO_SO
	.balign	4096
