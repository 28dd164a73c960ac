/*
 * The register switch and the FPU save, restore and initialisation.
 *
 * resume(prev, next, next_head) runs with interrupts disabled.  It keeps
 * only the callee-saved registers, the stack and frame pointers, the
 * return address and Status in the task records: everything else is dead
 * across the call by the calling convention.  It returns prev, on next's
 * stack, at next's saved return address.
 */
#include <mips/regdef.h>
#include <mips/thread_cpu_state.h>
#include <mips/thread_info.h>

#define CP0_CONTEXT	$4
#define CP0_STATUS	$12
#define ST0_CU1		0x20000000
/* Status bits that stay those of the running CPU: IM0-IM7 and IE. */
#define ST0_CPU_BITS	0xff01

	.set	noreorder
	.set	noat
	.text

	.balign	32
	.globl	resume
	.type	resume, @function
resume:
	/* 1. prev's Status and callee-saved registers. */
	mfc0	t1, CP0_STATUS
	sw	t1, THREAD_STATUS(a0)
	sw	s0, THREAD_REG16(a0)
	sw	s1, THREAD_REG17(a0)
	sw	s2, THREAD_REG18(a0)
	sw	s3, THREAD_REG19(a0)
	sw	s4, THREAD_REG20(a0)
	sw	s5, THREAD_REG21(a0)
	sw	s6, THREAD_REG22(a0)
	sw	s7, THREAD_REG23(a0)
	sw	sp, THREAD_REG29(a0)
	sw	fp, THREAD_REG30(a0)
	sw	ra, THREAD_REG31(a0)

	/* 2. The current-thread register: next's record. */
	move	gp, a2

	/* 3. next's registers; sp only after gp. */
	lw	s0, THREAD_REG16(a1)
	lw	s1, THREAD_REG17(a1)
	lw	s2, THREAD_REG18(a1)
	lw	s3, THREAD_REG19(a1)
	lw	s4, THREAD_REG20(a1)
	lw	s5, THREAD_REG21(a1)
	lw	s6, THREAD_REG22(a1)
	lw	s7, THREAD_REG23(a1)
	lw	sp, THREAD_REG29(a1)
	lw	fp, THREAD_REG30(a1)
	lw	ra, THREAD_REG31(a1)

	/* 4. kernelsp of this CPU (Context >> 23 is its byte index): the top
	   of next's stack less the 32 unused bytes. */
	mfc0	t2, CP0_CONTEXT
	addiu	t0, a2, THREAD_SIZE_BYTES - 32
	srl	t2, t2, 23
	lui	t3, %hi(kernelsp)
	addu	t3, t3, t2
	sw	t0, %lo(kernelsp)(t3)

	/* 5. Status: the interrupt mask and enable of this CPU, the rest
	   (CU bits, KSU, EXL) of next. */
	lw	t0, THREAD_STATUS(a1)
	li	t3, ST0_CPU_BITS
	and	t2, t1, t3
	nor	t3, zero, t3
	and	t0, t0, t3
	or	t0, t0, t2
	mtc0	t0, CP0_STATUS
	ssnop
	ssnop
	ssnop
	ehb

	/* 6. */
	jr	ra
	 move	v0, a0
	.size	resume, . - resume

/*
 * The FPU registers in the FR=0 model: f0, f2, ..., f30 as doubles at byte
 * 8 * n of the task's fpu_context, FCSR after the 32 slots.  Only a
 * processor with an FPU ever calls these.
 */
	.set	push
	.set	hardfloat

#define FPR(n)	(THREAD_FPU + 8 * (n))

	.balign	32
	.globl	_save_fp
	.type	_save_fp, @function
_save_fp:
	cfc1	t1, $31
	sdc1	$f0, FPR(0)(a0)
	sdc1	$f2, FPR(2)(a0)
	sdc1	$f4, FPR(4)(a0)
	sdc1	$f6, FPR(6)(a0)
	sdc1	$f8, FPR(8)(a0)
	sdc1	$f10, FPR(10)(a0)
	sdc1	$f12, FPR(12)(a0)
	sdc1	$f14, FPR(14)(a0)
	sdc1	$f16, FPR(16)(a0)
	sdc1	$f18, FPR(18)(a0)
	sdc1	$f20, FPR(20)(a0)
	sdc1	$f22, FPR(22)(a0)
	sdc1	$f24, FPR(24)(a0)
	sdc1	$f26, FPR(26)(a0)
	sdc1	$f28, FPR(28)(a0)
	sdc1	$f30, FPR(30)(a0)
	jr	ra
	 sw	t1, THREAD_FCR31(a0)
	.size	_save_fp, . - _save_fp

	.balign	32
	.globl	_restore_fp
	.type	_restore_fp, @function
_restore_fp:
	lw	t1, THREAD_FCR31(a0)
	ldc1	$f0, FPR(0)(a0)
	ldc1	$f2, FPR(2)(a0)
	ldc1	$f4, FPR(4)(a0)
	ldc1	$f6, FPR(6)(a0)
	ldc1	$f8, FPR(8)(a0)
	ldc1	$f10, FPR(10)(a0)
	ldc1	$f12, FPR(12)(a0)
	ldc1	$f14, FPR(14)(a0)
	ldc1	$f16, FPR(16)(a0)
	ldc1	$f18, FPR(18)(a0)
	ldc1	$f20, FPR(20)(a0)
	ldc1	$f22, FPR(22)(a0)
	ldc1	$f24, FPR(24)(a0)
	ldc1	$f26, FPR(26)(a0)
	ldc1	$f28, FPR(28)(a0)
	ldc1	$f30, FPR(30)(a0)
	jr	ra
	 ctc1	t1, $31
	.size	_restore_fp, . - _restore_fp

/* _init_fpu(fcsr): CU1 on, four slots for the hazard, FCSR, every single
   register the NaN pattern 0xFFFFFFFF. */
	.balign	32
	.globl	_init_fpu
	.type	_init_fpu, @function
_init_fpu:
	mfc0	t0, CP0_STATUS
	li	t1, ST0_CU1
	or	t0, t0, t1
	mtc0	t0, CP0_STATUS
	ssnop
	ssnop
	ssnop
	ehb
	ctc1	a0, $31
	li	t1, -1
	.irp	n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
	mtc1	t1, $f\n
	.endr
	jr	ra
	 nop
	.size	_init_fpu, . - _init_fpu

	.set	pop
