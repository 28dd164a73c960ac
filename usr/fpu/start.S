# Entry point and system-call stub of the floating-point test program: no C
# library, no libgcc (the distribution's is built for release 2 and moves
# doubles with MTHC1, which this core does not have).
	.set	noreorder
	.text
	.globl	_start
	.ent	_start
_start:
	addiu	$sp, $sp, -32
	jal	main
	nop
	move	$4, $2
	li	$2, 4246		# exit_group
	syscall
1:	b	1b
	nop
	.end	_start

# long sys(long nr, long a, long b, long c, long d): o32 system call; a
# negative error number when the error flag (a3) comes back set.
	.globl	sys
	.ent	sys
sys:
	move	$2, $4
	move	$4, $5
	move	$5, $6
	move	$6, $7
	lw	$7, 16($sp)
	syscall
	beqz	$7, 1f
	nop
	subu	$2, $0, $2
1:	jr	$31
	nop
	.end	sys
