// The probes of trap_probes.h, in assembly.
#include "arch/mips/kernel/trap_probes.h"

// HI and LO are set first because $2 is their scratch before the pattern loop overwrites it, and
// r24 is loaded last so it holds probe_operand. probe_leave uses k0 as its base, since k0 and k1
// are the exception entry's own and are never checked. It copies from probe_sp − 184, which is 46
// words × 4. Under noreorder, the instruction after bnez and after jr is a delay slot that still
// runs: one advances the copy pointer, the other pops the 48-byte frame. Only the adel, ades, TLB
// and mod probes get an __ex_table entry; the others resume only because their handler moves EPC.
__asm__(R"(
	.data
	.balign	4
	.globl	probe_sp, probe_operand, probe_word, probe_after, probe_frame
probe_sp:	.word	0
probe_operand:	.word	0
probe_word:	.word	0x12345678
probe_after:	.space	34 * 4
probe_frame:	.space	46 * 4

	.text
	.set	push
	.set	noreorder
	.set	noat

	.macro	probe_enter
	addiu	$29, $29, -48
	sw	$31, 44($29)
	sw	$30, 40($29)
	sw	$28, 36($29)
	sw	$23, 32($29)
	sw	$22, 28($29)
	sw	$21, 24($29)
	sw	$20, 20($29)
	sw	$19, 16($29)
	sw	$18, 12($29)
	sw	$17, 8($29)
	sw	$16, 4($29)
	lui	$26, %hi(probe_sp)
	sw	$29, %lo(probe_sp)($26)
	li	$2, 0xa5210021
	mthi	$2
	li	$2, 0xa5220022
	mtlo	$2
	.irp	n, 1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,25,28,30,31
	li	$\n, 0xa5000000 | (\n << 16) | \n
	.endr
	lui	$24, %hi(probe_operand)
	lw	$24, %lo(probe_operand)($24)
	.endm

	.macro	probe_leave
	lui	$26, %hi(probe_after)
	addiu	$26, $26, %lo(probe_after)
	.irp	n, 1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,28,29,30,31
	sw	$\n, \n * 4($26)
	.endr
	mfhi	$2
	sw	$2, 128($26)
	mflo	$2
	sw	$2, 132($26)
	lui	$8, %hi(probe_sp)
	lw	$8, %lo(probe_sp)($8)
	addiu	$8, $8, -184
	lui	$9, %hi(probe_frame)
	addiu	$9, $9, %lo(probe_frame)
	li	$10, 46
1:	lw	$11, 0($8)
	addiu	$8, $8, 4
	sw	$11, 0($9)
	addiu	$10, $10, -1
	bnez	$10, 1b
	 addiu	$9, $9, 4
	lw	$31, 44($29)
	lw	$30, 40($29)
	lw	$28, 36($29)
	lw	$23, 32($29)
	lw	$22, 28($29)
	lw	$21, 24($29)
	lw	$20, 20($29)
	lw	$19, 16($29)
	lw	$18, 12($29)
	lw	$17, 8($29)
	lw	$16, 4($29)
	jr	$31
	 addiu	$29, $29, 48
	.endm

	/* probe name, then the faulting instruction(s) between the labels */
	.macro	probe_begin name
	.balign	4
	.globl	probe_\name, probe_\name\()_fault, probe_\name\()_resume
	.type	probe_\name, @function
probe_\name:
	probe_enter
probe_\name\()_fault:
	.endm

	.macro	probe_end name
probe_\name\()_resume:
	probe_leave
	.size	probe_\name, . - probe_\name
	.endm

	/* the fault continues at the resume label through an exception-table fix-up */
	.macro	probe_fixup name
	.section __ex_table, "a"
	.word	probe_\name\()_fault, probe_\name\()_resume
	.previous
	.endm

	probe_begin break
	break	99
	probe_end break

	probe_begin teq
	teq	$0, $0, 341
	probe_end teq

	probe_begin ri
	.word	0xec000000		/* a reserved major opcode */
	probe_end ri

	probe_begin cop2
	.word	0x48000000		/* mfc2 $0, $0 */
	probe_end cop2

	probe_begin dbe
	lw	$2, 0($24)
	probe_end dbe

	probe_begin ibe
	jalr	$24
	 nop
	probe_end ibe

	probe_begin adel
	lw	$2, 1($24)
	probe_end adel
	probe_fixup adel

	probe_begin ades
	sw	$2, 2($24)
	probe_end ades
	probe_fixup ades

	probe_begin tlbl
	lw	$2, 0($24)
	probe_end tlbl
	probe_fixup tlbl

	probe_begin tlbs
	sw	$2, 0($24)
	probe_end tlbs
	probe_fixup tlbs

	probe_begin mod
	sw	$2, 0($24)
	probe_end mod
	probe_fixup mod

	.set	pop
)");
