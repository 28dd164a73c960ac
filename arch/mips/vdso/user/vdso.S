/*
 * The vDSO's code: __vdso_clock_gettime and the two signal-return
 * trampolines, which must be the last 16 bytes of the text (0x550 and
 * 0x558 from the image start, the offsets signal delivery puts in ra).
 *
 * Position-independent: the image is mapped anywhere, with its data page
 * the page right below it.  Uses only caller-saved registers.
 */
	.set	noreorder
	.set	noat
	.abicalls
	.option	pic2

#define VD_SEC		0	/* wall-clock seconds (low word) */
#define VD_SNSEC_LO	8	/* shifted nanoseconds */
#define VD_SNSEC_HI	12
#define VD_WTM_SEC	16	/* wall-to-monotonic */
#define VD_WTM_NSEC	20
#define VD_SEQ		24	/* odd while an update runs */
#define VD_SHIFT	28

#define TEXT_START	0x240	/* where the linker script puts .text */
#define ENOSYS		89

	.text
	.globl	__vdso_clock_gettime
	.type	__vdso_clock_gettime, @function
	.ent	__vdso_clock_gettime
__vdso_clock_gettime:
	move	$24, $31		/* t8: the caller's return address */
	bal	1f
	 nop
1:	addiu	$8, $31, -(1b - __vdso_clock_gettime) - TEXT_START - 4096
	move	$31, $24		/* t0 = the data page */
	li	$2, 5			/* CLOCK_REALTIME_COARSE */
	beq	$4, $2, 2f
	 li	$2, 6			/* CLOCK_MONOTONIC_COARSE */
	beq	$4, $2, 2f
	 nop
	/* The precise clocks need a counter readable from user mode, which
	   no clock source of this platform offers: the C library falls back
	   to the system call. */
	jr	$31
	 li	$2, -ENOSYS

2:	lw	$9, VD_SEQ($8)		/* t1 = sequence */
	andi	$10, $9, 1
	bnez	$10, 2b
	 nop
	sync
	lw	$11, VD_SEC($8)		/* t3 = seconds */
	lw	$12, VD_SNSEC_LO($8)	/* t4:t5 = shifted nanoseconds */
	lw	$13, VD_SNSEC_HI($8)
	lw	$14, VD_SHIFT($8)	/* t6 = shift */
	lw	$15, VD_WTM_SEC($8)	/* t7 = wall-to-monotonic seconds */
	lw	$25, VD_WTM_NSEC($8)	/* t9 = ... nanoseconds */
	sync
	lw	$10, VD_SEQ($8)
	bne	$9, $10, 2b
	 nop

	/* t4 = (t5:t4) >> t6 */
	beqz	$14, 4f
	 sltiu	$10, $14, 32
	beqz	$10, 3f
	 nop
	srlv	$12, $12, $14
	subu	$10, $0, $14		/* 32 - shift, modulo 32 */
	sllv	$10, $13, $10
	b	4f
	 or	$12, $12, $10
3:	srlv	$12, $13, $14		/* shift - 32 */

4:	li	$10, 6
	bne	$4, $10, 6f
	 nop
	addu	$11, $11, $15
	addu	$12, $12, $25
	lui	$10, 0x3b9a		/* 1,000,000,000 */
	ori	$10, $10, 0xca00
5:	sltu	$9, $12, $10
	bnez	$9, 6f
	 nop
	subu	$12, $12, $10
	b	5b
	 addiu	$11, $11, 1

6:	sw	$11, 0($5)
	sw	$12, 4($5)
	jr	$31
	 move	$2, $0
	.end	__vdso_clock_gettime
	.size	__vdso_clock_gettime, . - __vdso_clock_gettime

	/* The trampolines close the text (see the linker script). */
	.section .text.trampolines, "ax"
	.globl	__vdso_rt_sigreturn, __vdso_sigreturn
__vdso_rt_sigreturn:
	addiu	$2, $0, 4193		/* rt_sigreturn */
	syscall
__vdso_sigreturn:
	addiu	$2, $0, 4119		/* sigreturn */
	syscall

	/* The kernel version this image belongs to. */
	.section .note.Varnu, "a"
	.balign	4
	.word	6			/* name size: "Varnu" and its NUL */
	.word	4			/* description size */
	.word	0			/* type */
	.asciz	"Varnu"
	.balign	4
	.word	0x00040A06		/* 4.10.6 */
