/*
 * Test-only entry for the image variant that sees no firmware: the
 * hand-off as the board simulator gives it, but with the seal word
 * cleared, then the kernel's own entry.
 */
	.set	noreorder
	.text
	.globl	noseal_entry
	.ent	noseal_entry
noseal_entry:
	j	kernel_entry
	 move	$7, $0		/* a3: no seal */
	.end	noseal_entry
