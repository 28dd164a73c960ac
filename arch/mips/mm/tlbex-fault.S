/*
 * The places the TLB handler generator writes to, and the fixed slow paths
 * its fast paths jump to when they cannot resolve a TLB exception.
 */
#include <mips/regdef.h>
#include <mips/register_frame.h>

#define C0_CONTEXT	$4
#define C0_BADVADDR	$8
#define C0_STATUS	$12
#define C0_CAUSE	$13
#define C0_EPC		$14

	.set	noreorder
	.set	noat

/*
 * Placeholders, filled at start-up by build_tlb_refill_handler.  Until then
 * each spins on itself.
 */
	.text
	.balign	64
	.globl	tlbmiss_handler_setup_pgd
	.type	tlbmiss_handler_setup_pgd, @function
tlbmiss_handler_setup_pgd:
1:	j	1b
	 nop
	.fill	16, 4, 0
	.globl	tlbmiss_handler_setup_pgd_end
tlbmiss_handler_setup_pgd_end:
	.size	tlbmiss_handler_setup_pgd, 72

	.balign	64
	.globl	handle_tlbm
	.type	handle_tlbm, @function
handle_tlbm:
1:	j	1b
	 nop
	.fill	126, 4, 0
	.globl	handle_tlbm_end
handle_tlbm_end:
	.size	handle_tlbm, 512

	.globl	handle_tlbs
	.type	handle_tlbs, @function
handle_tlbs:
1:	j	1b
	 nop
	.fill	126, 4, 0
	.globl	handle_tlbs_end
handle_tlbs_end:
	.size	handle_tlbs, 512

	.globl	handle_tlbl
	.type	handle_tlbl, @function
handle_tlbl:
1:	j	1b
	 nop
	.fill	126, 4, 0
	.globl	handle_tlbl_end
handle_tlbl_end:
	.size	handle_tlbl, 512

/*
 * tlb_do_page_fault_0 / _1: entered from a fast path with every register
 * as at the exception except k0 and k1.  Build the register frame on the
 * kernel stack, switch to kernel mode and call
 * do_page_fault(frame, write, BadVAddr), returning to ret_from_exception.
 */
	.macro	tlb_do_page_fault write
	.globl	tlb_do_page_fault_\write
	.type	tlb_do_page_fault_\write, @function
tlb_do_page_fault_\write:
	/* From kernel mode (CU0 set) keep the stack, else this CPU's kernelsp. */
	mfc0	k0, C0_STATUS
	sll	k0, k0, 3		/* CU0 (bit 28) into the sign bit */
	bltz	k0, 8f
	 move	k1, sp
	mfc0	k1, C0_CONTEXT
	lui	k0, %hi(kernelsp)
	srl	k1, k1, 23		/* processor number x 4 */
	addu	k1, k1, k0
	lw	k1, %lo(kernelsp)(k1)
8:	move	k0, sp
	addiu	sp, k1, -FRAME_SIZE
	sw	k0, FRAME_R(29)(sp)
	sw	$3, FRAME_R(3)(sp)
	sw	zero, FRAME_R(0)(sp)
	mfc0	v1, C0_STATUS
	sw	v1, FRAME_STATUS(sp)
	sw	$2, FRAME_R(2)(sp)
	sw	$4, FRAME_R(4)(sp)
	mfc0	v1, C0_CAUSE
	sw	v1, FRAME_CAUSE(sp)
	sw	$5, FRAME_R(5)(sp)
	sw	$6, FRAME_R(6)(sp)
	mfc0	v1, C0_EPC
	sw	v1, FRAME_EPC(sp)
	sw	$7, FRAME_R(7)(sp)
	sw	$25, FRAME_R(25)(sp)
	sw	$28, FRAME_R(28)(sp)
	sw	$31, FRAME_R(31)(sp)
	ori	gp, sp, 0x1fff		/* thread information: the stack's 8 KiB base */
	xori	gp, gp, 0x1fff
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
	sw	$16, FRAME_R(16)(sp)
	sw	$17, FRAME_R(17)(sp)
	sw	$18, FRAME_R(18)(sp)
	sw	$19, FRAME_R(19)(sp)
	sw	$20, FRAME_R(20)(sp)
	sw	$21, FRAME_R(21)(sp)
	sw	$22, FRAME_R(22)(sp)
	sw	$23, FRAME_R(23)(sp)
	sw	$30, FRAME_R(30)(sp)
	/*
	 * Kernel mode: CU0 set, KSU, ERL and EXL clear; IE keeps its value,
	 * so interrupts come back if they were on before the exception.
	 */
	mfc0	a2, C0_BADVADDR
	mfc0	t0, C0_STATUS
	lui	t1, 0x1000
	or	t0, t0, t1
	ori	t0, t0, 0x1e
	xori	t0, t0, 0x1e
	mtc0	t0, C0_STATUS
	ssnop
	ssnop
	ssnop
	ehb
	sw	a2, FRAME_BADVADDR(sp)
	move	a0, sp
	li	a1, \write
	lui	ra, %hi(ret_from_exception)
	addiu	ra, ra, %lo(ret_from_exception)
	j	do_page_fault
	 nop
	.size	tlb_do_page_fault_\write, . - tlb_do_page_fault_\write
	.endm

	.balign	4
	tlb_do_page_fault 0
	tlb_do_page_fault 1
