/*
 * The places build_clear_page and build_copy_page write clear_page and
 * copy_page to.  Until then each spins on itself.
 */
	.set	noreorder
	.text
	.balign	64
	.globl	clear_page
	.globl	__clear_page_start
	.type	clear_page, @function
clear_page:
__clear_page_start:
1:	j	1b
	 nop
	.fill	72, 4, 0
	.globl	__clear_page_end
__clear_page_end:
	.size	clear_page, 296

	.balign	64
	.globl	copy_page
	.globl	__copy_page_start
	.type	copy_page, @function
copy_page:
__copy_page_start:
1:	j	1b
	 nop
	.fill	336, 4, 0
	.globl	__copy_page_end
__copy_page_end:
	.size	copy_page, 1352
