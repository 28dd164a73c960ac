/*
 * Assembly macros of the exception entry and return code: building the
 * register frame on the kernel stack, switching the processor mode, and
 * restoring the processor from the frame.
 *
 * Until a macro has saved what it overwrites, the entry code uses nothing
 * but k0 and k1.
 */
#pragma once

#include <mips/regdef.h>
#include <mips/register_frame.h>
#include <mips/thread_info.h>

#define CP0_INDEX	$0
#define CP0_CONTEXT	$4
#define CP0_BADVADDR	$8
#define CP0_ENTRYHI	$10
#define CP0_STATUS	$12
#define CP0_CAUSE	$13
#define CP0_EPC		$14
#define CP0_CONFIG	$16
#define CP0_DEBUG	$23
#define CP0_DEPC	$24
#define CP0_TAGLO	$28
#define CP0_ERROREPC	$30
#define CP0_DESAVE	$31

#define ST0_IE		0x00000001
#define ST0_EXL		0x00000002
#define ST0_ERL		0x00000004
#define ST0_KSU_USER	0x00000010
#define ST0_BEV		0x00400000
#define ST0_CU0		0x10000000

/* Status bits the return path takes from the live register: IM0-IM7, FR, CU1. */
#define ST0_LIVE_BITS	0x2400ff00

/* A CP0 write that the following code depends on: three SSNOPs and EHB. */
	.macro	cp0_hazard
	ssnop
	ssnop
	ssnop
	ehb
	.endm

/*
 * Steps 1 and 2 of every entry: choose the stack (the current one when
 * Status.CU0 says kernel code was interrupted, else this CPU's kernelsp,
 * found through Context), save the first group of registers, and point gp
 * at the thread record.
 */
	.macro	SAVE_SOME
	.set	push
	.set	noat
	.set	noreorder
	mfc0	k0, CP0_STATUS
	sll	k0, k0, 3		/* CU0 (bit 28) into the sign bit */
	bltz	k0, 8f
	 move	k1, sp
	mfc0	k1, CP0_CONTEXT
	lui	k0, %hi(kernelsp)
	srl	k1, k1, 23		/* the CPU number times 4 */
	addu	k1, k1, k0
	lw	k1, %lo(kernelsp)(k1)
8:	move	k0, sp
	addiu	sp, k1, -FRAME_SIZE
	sw	k0, FRAME_R(29)(sp)
	sw	$3, FRAME_R(3)(sp)
	sw	zero, FRAME_R(0)(sp)
	mfc0	v1, CP0_STATUS
	sw	v1, FRAME_STATUS(sp)
	sw	$2, FRAME_R(2)(sp)
	sw	$4, FRAME_R(4)(sp)
	mfc0	v1, CP0_CAUSE
	sw	v1, FRAME_CAUSE(sp)
	sw	$5, FRAME_R(5)(sp)
	sw	$6, FRAME_R(6)(sp)
	mfc0	v1, CP0_EPC
	sw	v1, FRAME_EPC(sp)
	sw	$7, FRAME_R(7)(sp)
	sw	$25, FRAME_R(25)(sp)
	sw	$28, FRAME_R(28)(sp)
	sw	$31, FRAME_R(31)(sp)
	ori	$28, sp, THREAD_SIZE_BYTES - 1
	xori	$28, $28, THREAD_SIZE_BYTES - 1
	.set	pop
	.endm

/* Step 3: r1, HI, r8-r15, LO, r24, r16-r23, r30. */
	.macro	SAVE_REST
	.set	push
	.set	noat
	sw	$1, FRAME_R(1)(sp)
	mfhi	v1
	sw	v1, FRAME_HI(sp)
	sw	$8, FRAME_R(8)(sp)
	sw	$9, FRAME_R(9)(sp)
	sw	$10, FRAME_R(10)(sp)
	sw	$11, FRAME_R(11)(sp)
	sw	$12, FRAME_R(12)(sp)
	sw	$13, FRAME_R(13)(sp)
	sw	$14, FRAME_R(14)(sp)
	sw	$15, FRAME_R(15)(sp)
	mflo	v1
	sw	v1, FRAME_LO(sp)
	sw	$24, FRAME_R(24)(sp)
	SAVE_STATIC
	.set	pop
	.endm

	.macro	SAVE_STATIC
	sw	$16, FRAME_R(16)(sp)
	sw	$17, FRAME_R(17)(sp)
	sw	$18, FRAME_R(18)(sp)
	sw	$19, FRAME_R(19)(sp)
	sw	$20, FRAME_R(20)(sp)
	sw	$21, FRAME_R(21)(sp)
	sw	$22, FRAME_R(22)(sp)
	sw	$23, FRAME_R(23)(sp)
	sw	$30, FRAME_R(30)(sp)
	.endm

	.macro	SAVE_ALL
	SAVE_SOME
	SAVE_REST
	.endm

/*
 * Step 5, the mode switch: CU0 set, EXL, ERL and KSU cleared (kernel mode),
 * and the interrupt enable by kind.
 */
	.macro	CLI			/* interrupts off */
	mfc0	t0, CP0_STATUS
	li	t1, ST0_CU0 | 0x1f
	or	t0, t0, t1
	xori	t0, t0, 0x1f
	mtc0	t0, CP0_STATUS
	cp0_hazard
	.endm

	.macro	STI			/* interrupts on */
	mfc0	t0, CP0_STATUS
	li	t1, ST0_CU0 | 0x1f
	or	t0, t0, t1
	xori	t0, t0, 0x1e
	mtc0	t0, CP0_STATUS
	cp0_hazard
	.endm

	.macro	KMODE			/* interrupts as the exception found them */
	mfc0	t0, CP0_STATUS
	li	t1, ST0_CU0 | 0x1e
	or	t0, t0, t1
	xori	t0, t0, 0x1e
	mtc0	t0, CP0_STATUS
	cp0_hazard
	.endm

/* Interrupts off, nothing else changed (the return paths). */
	.macro	LOCAL_IRQ_DISABLE
	mfc0	t0, CP0_STATUS
	ori	t0, t0, 0x1f
	xori	t0, t0, 0x1f
	mtc0	t0, CP0_STATUS
	cp0_hazard
	.endm

	.macro	LOCAL_IRQ_ENABLE
	mfc0	t0, CP0_STATUS
	ori	t0, t0, 0x1f
	xori	t0, t0, 0x1e
	mtc0	t0, CP0_STATUS
	cp0_hazard
	.endm

/* The full restore: LO, HI, r8-r15, r24, r1, r16-r23, r30. */
	.macro	RESTORE_REST
	.set	push
	.set	noat
	lw	$24, FRAME_LO(sp)
	mtlo	$24
	lw	$24, FRAME_HI(sp)
	mthi	$24
	lw	$8, FRAME_R(8)(sp)
	lw	$9, FRAME_R(9)(sp)
	lw	$10, FRAME_R(10)(sp)
	lw	$11, FRAME_R(11)(sp)
	lw	$12, FRAME_R(12)(sp)
	lw	$13, FRAME_R(13)(sp)
	lw	$14, FRAME_R(14)(sp)
	lw	$15, FRAME_R(15)(sp)
	lw	$24, FRAME_R(24)(sp)
	lw	$1, FRAME_R(1)(sp)
	RESTORE_STATIC
	.set	pop
	.endm

/* The callee-saved registers r16-r23 and r30 back from the frame. */
	.macro	RESTORE_STATIC
	lw	$16, FRAME_R(16)(sp)
	lw	$17, FRAME_R(17)(sp)
	lw	$18, FRAME_R(18)(sp)
	lw	$19, FRAME_R(19)(sp)
	lw	$20, FRAME_R(20)(sp)
	lw	$21, FRAME_R(21)(sp)
	lw	$22, FRAME_R(22)(sp)
	lw	$23, FRAME_R(23)(sp)
	lw	$30, FRAME_R(30)(sp)
	.endm

/*
 * The partial restore without its final ERET: interrupts off and exception
 * level cleared, then Status = the frame's with IM, FR and CU1 taken from
 * the live register (exception level again from here), EPC, and the first
 * group of registers, the stack pointer last.
 */
	.macro	RESTORE_SOME_SP
	.set	push
	.set	noat
	.set	noreorder
	mfc0	a0, CP0_STATUS
	ori	a0, a0, 0x1f
	xori	a0, a0, 0x1f
	mtc0	a0, CP0_STATUS
	cp0_hazard
	li	v1, ST0_LIVE_BITS
	and	a0, a0, v1
	nor	v1, zero, v1
	lw	v0, FRAME_STATUS(sp)
	and	v0, v0, v1
	or	v0, v0, a0
	mtc0	v0, CP0_STATUS
	lw	v1, FRAME_EPC(sp)
	mtc0	v1, CP0_EPC
	lw	$31, FRAME_R(31)(sp)
	lw	$28, FRAME_R(28)(sp)
	lw	$25, FRAME_R(25)(sp)
	lw	$7, FRAME_R(7)(sp)
	lw	$6, FRAME_R(6)(sp)
	lw	$5, FRAME_R(5)(sp)
	lw	$4, FRAME_R(4)(sp)
	lw	$3, FRAME_R(3)(sp)
	lw	$2, FRAME_R(2)(sp)
	lw	sp, FRAME_R(29)(sp)
	.set	pop
	.endm
