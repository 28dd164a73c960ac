/*
 * Start-up and system-call stub of the processor-primitives test program
 * (a static o32 program run under qemu-mipsel; the system-call numbers and
 * conventions are this system's own o32 interface).
 */
#include <mips/regdef.h>

	.set	noreorder

	.text
	.globl	__start
	.ent	__start
__start:
	lui	$28, %hi(harness_thread)	/* the current-thread register */
	addiu	$28, $28, %lo(harness_thread)
	li	t0, -8
	and	sp, sp, t0
	addiu	sp, sp, -32
	jal	harness_main
	 nop
	move	a0, v0
	li	v0, 4246			/* exit_group */
	syscall
1:	b	1b
	 nop
	.end	__start

/*
 * long harness_syscall (number, a, b, c, d, e, f): arguments a-d in
 * a0-a3, e and f at 16 and 20 of the caller's stack; a negative error
 * number on failure.
 */
	.globl	harness_syscall
	.ent	harness_syscall
harness_syscall:
	move	v0, a0
	move	a0, a1
	move	a1, a2
	move	a2, a3
	lw	a3, 16(sp)
	lw	t0, 20(sp)
	lw	t1, 24(sp)
	addiu	sp, sp, -32
	sw	t0, 16(sp)
	sw	t1, 20(sp)
	syscall
	addiu	sp, sp, 32
	beqz	a3, 1f
	 nop
	subu	v0, zero, v0
1:	jr	ra
	 nop
	.end	harness_syscall
