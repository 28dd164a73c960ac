/*
 * PLACEHOLDER for the o32 system-call entry (the system-call issue builds
 * handle_sys): until it lands, a system call is served as an exception
 * code without a handler.
 */
	.text
	.set	noreorder
	.globl	handle_sys
	.type	handle_sys, @function
handle_sys:
	j	handle_reserved
	 nop
	.size	handle_sys, . - handle_sys
