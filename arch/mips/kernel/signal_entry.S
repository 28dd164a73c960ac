/*
 * Signal delivery's entries: sigreturn and rt_sigreturn, which take the
 * user register frame itself and leave through syscall_exit with the whole
 * frame (so the restored v0 and a3 are not replaced by a call result), and
 * the copies of the live FPU's registers to and from a signal frame's
 * sigcontext.
 */
#include <mips/asm.h>
#include "stackframe.h"

	.set	noreorder
	.set	noat
	.text

/*
 * Called from handle_sys with sp at the frame: the callee-saved registers
 * join the frame first, so that a failed return still leaves a complete
 * frame behind.
 */
	.balign	4
	.globl	sys_sigreturn
	.type	sys_sigreturn, @function
sys_sigreturn:
	SAVE_STATIC
	jal	do_sigreturn
	 move	a0, sp
	j	syscall_exit
	 nop
	.size	sys_sigreturn, . - sys_sigreturn

	.balign	4
	.globl	sys_rt_sigreturn
	.type	sys_rt_sigreturn, @function
sys_rt_sigreturn:
	SAVE_STATIC
	jal	do_rt_sigreturn
	 move	a0, sp
	j	syscall_exit
	 nop
	.size	sys_rt_sigreturn, . - sys_rt_sigreturn

/*
 * _save_fp_context(fpregs, csr) and _restore_fp_context(fpregs, csr): a
 * release-1 FPU has 32-bit registers only (FR=0), so the even slots carry
 * the register pairs.  Every user access may fault; the fix-up returns
 * -EFAULT.
 */
	.set	push
	.set	hardfloat
	.balign	4
	.globl	_save_fp_context
	.type	_save_fp_context, @function
_save_fp_context:
	cfc1	t1, $31
1:	sdc1	$f0, 0(a0)
	.section __ex_table, "a"
	.word	1b, fp_fault
	.previous
2:	sdc1	$f2, 16(a0)
	.section __ex_table, "a"
	.word	2b, fp_fault
	.previous
3:	sdc1	$f4, 32(a0)
	.section __ex_table, "a"
	.word	3b, fp_fault
	.previous
4:	sdc1	$f6, 48(a0)
	.section __ex_table, "a"
	.word	4b, fp_fault
	.previous
5:	sdc1	$f8, 64(a0)
	.section __ex_table, "a"
	.word	5b, fp_fault
	.previous
6:	sdc1	$f10, 80(a0)
	.section __ex_table, "a"
	.word	6b, fp_fault
	.previous
7:	sdc1	$f12, 96(a0)
	.section __ex_table, "a"
	.word	7b, fp_fault
	.previous
8:	sdc1	$f14, 112(a0)
	.section __ex_table, "a"
	.word	8b, fp_fault
	.previous
9:	sdc1	$f16, 128(a0)
	.section __ex_table, "a"
	.word	9b, fp_fault
	.previous
10:	sdc1	$f18, 144(a0)
	.section __ex_table, "a"
	.word	10b, fp_fault
	.previous
11:	sdc1	$f20, 160(a0)
	.section __ex_table, "a"
	.word	11b, fp_fault
	.previous
12:	sdc1	$f22, 176(a0)
	.section __ex_table, "a"
	.word	12b, fp_fault
	.previous
13:	sdc1	$f24, 192(a0)
	.section __ex_table, "a"
	.word	13b, fp_fault
	.previous
14:	sdc1	$f26, 208(a0)
	.section __ex_table, "a"
	.word	14b, fp_fault
	.previous
15:	sdc1	$f28, 224(a0)
	.section __ex_table, "a"
	.word	15b, fp_fault
	.previous
16:	sdc1	$f30, 240(a0)
	.section __ex_table, "a"
	.word	16b, fp_fault
	.previous
17:	sw	t1, 0(a1)
	.section __ex_table, "a"
	.word	17b, fp_fault
	.previous
	jr	ra
	 move	v0, zero
	.size	_save_fp_context, . - _save_fp_context

	.balign	4
	.globl	_restore_fp_context
	.type	_restore_fp_context, @function
_restore_fp_context:
1:	ldc1	$f0, 0(a0)
	.section __ex_table, "a"
	.word	1b, fp_fault
	.previous
2:	ldc1	$f2, 16(a0)
	.section __ex_table, "a"
	.word	2b, fp_fault
	.previous
3:	ldc1	$f4, 32(a0)
	.section __ex_table, "a"
	.word	3b, fp_fault
	.previous
4:	ldc1	$f6, 48(a0)
	.section __ex_table, "a"
	.word	4b, fp_fault
	.previous
5:	ldc1	$f8, 64(a0)
	.section __ex_table, "a"
	.word	5b, fp_fault
	.previous
6:	ldc1	$f10, 80(a0)
	.section __ex_table, "a"
	.word	6b, fp_fault
	.previous
7:	ldc1	$f12, 96(a0)
	.section __ex_table, "a"
	.word	7b, fp_fault
	.previous
8:	ldc1	$f14, 112(a0)
	.section __ex_table, "a"
	.word	8b, fp_fault
	.previous
9:	ldc1	$f16, 128(a0)
	.section __ex_table, "a"
	.word	9b, fp_fault
	.previous
10:	ldc1	$f18, 144(a0)
	.section __ex_table, "a"
	.word	10b, fp_fault
	.previous
11:	ldc1	$f20, 160(a0)
	.section __ex_table, "a"
	.word	11b, fp_fault
	.previous
12:	ldc1	$f22, 176(a0)
	.section __ex_table, "a"
	.word	12b, fp_fault
	.previous
13:	ldc1	$f24, 192(a0)
	.section __ex_table, "a"
	.word	13b, fp_fault
	.previous
14:	ldc1	$f26, 208(a0)
	.section __ex_table, "a"
	.word	14b, fp_fault
	.previous
15:	ldc1	$f28, 224(a0)
	.section __ex_table, "a"
	.word	15b, fp_fault
	.previous
16:	ldc1	$f30, 240(a0)
	.section __ex_table, "a"
	.word	16b, fp_fault
	.previous
17:	lw	t1, 0(a1)
	.section __ex_table, "a"
	.word	17b, fp_fault
	.previous
	ctc1	t1, $31
	jr	ra
	 move	v0, zero
	.size	_restore_fp_context, . - _restore_fp_context
	.set	pop

fp_fault:
	jr	ra
	 li	v0, -14
