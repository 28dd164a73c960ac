/*
 * Image entry.  PLACEHOLDER until the start-up code exists: it keeps the
 * reserved first 1024 bytes and __kernel_entry as the image layout requires,
 * writes a line on the first UART and then waits with interrupts disabled,
 * which the board simulator reports as "stopped".
 */
#include <asm/regdef.h>

	.set	noreorder
	.section .text.reserved, "ax"
	.space	1024

	.section .text.head, "ax"
	.globl	__kernel_entry
__kernel_entry:
	j	kernel_entry
	nop

	.text
	.globl	kernel_entry
	.ent	kernel_entry
kernel_entry:
	mfc0	t0, $12			/* Status: CU0 on, IE/EXL/ERL/KSU off */
	li	t1, 0x1000001f
	or	t0, t0, t1
	xori	t0, t0, 0x1f
	mtc0	t0, $12
	ehb
	li	t0, 0xb0406800		/* UART 0, uncached */
	la	t1, placeholder_msg
1:	lbu	t2, 0(t1)
	beqz	t2, 3f
	nop
2:	lw	t3, 0x14(t0)		/* line status: wait for room */
	andi	t3, t3, 0x20
	beqz	t3, 2b
	nop
	sw	t2, 0(t0)
	b	1b
	addiu	t1, t1, 1
3:	wait
	b	3b
	nop
	.end	kernel_entry

	.section .rodata
placeholder_msg:
	.asciz	"varnu: image entered; no start-up code yet (stopped at kernel_entry)\r\n"
