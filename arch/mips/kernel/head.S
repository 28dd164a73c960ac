/*
 * Image entry.  The boot firmware jumps to kernel_entry (the ELF entry
 * point) with a0 = its handle, a2 = its call-back entry point and
 * a3 = the seal word; __kernel_entry, right after the 1024 bytes reserved
 * at _text, is a jump to it for loaders that enter at the start of the
 * loaded code.
 */
#include <mips/regdef.h>

#define CP0_CONTEXT $4
#define CP0_STATUS $12

#define THREAD_SIZE 8192
#define REGISTER_FRAME_SIZE 184	/* 46 words: the frame every exception saves */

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
	.type	kernel_entry, @function
	.ent	kernel_entry
kernel_entry:
	/* Keep the hand-off first, in initialised data: clearing the
	   zero-initialised data below cannot erase it. */
	la	t0, cfe_handle
	sw	a0, 0(t0)
	la	t0, cfe_entry
	sw	a2, 0(t0)
	la	t0, cfe_seal
	sw	a3, 0(t0)

	/* Continue at the address the image was linked for.  This comes
	   before the upper-memory window is switched on: the window remaps
	   the uncached segment, so code entered through that alias of the
	   image would lose the ground under its feet. */
	la	t0, 1f
	jr	t0
	 nop
1:
	/* a0-a3 survive the call: it uses only t-registers. */
	jal	bmips_enable_xks01
	 nop

	/* Kernel mode, interrupts off (IE, EXL, ERL, KSU clear), CU0 set;
	   BEV stays as the firmware left it. */
	mfc0	t0, CP0_STATUS
	li	t1, 0x1000001f
	or	t0, t0, t1
	xori	t0, t0, 0x1f
	mtc0	t0, CP0_STATUS
	ehb

	/* Clear the zero-initialised data, a word at a time. */
	la	t0, __bss_start
	la	t1, __bss_stop
	beq	t0, t1, 3f
	 nop
2:	sw	zero, 0(t0)
	addiu	t0, t0, 4
	bne	t0, t1, 2b
	 nop
3:
	/* The raw firmware arguments, now that the clearing is done. */
	la	t0, fw_arg0
	sw	a0, 0(t0)
	la	t0, fw_arg1
	sw	a1, 0(t0)
	la	t0, fw_arg2
	sw	a2, 0(t0)
	la	t0, fw_arg3
	sw	a3, 0(t0)

	/* Processor 0 in Context (the exception entry reads the processor
	   number from it). */
	mtc0	zero, CP0_CONTEXT
	ehb

	/* The first task's stack: its thread record at the base (gp), the
	   stack below the 32 unused bytes and one register frame. */
	la	gp, init_thread_union
	addiu	sp, gp, THREAD_SIZE - 32 - REGISTER_FRAME_SIZE

	/* kernelsp of this processor: Context >> 23 is its byte index. */
	mfc0	t0, CP0_CONTEXT
	srl	t0, t0, 23
	la	t1, kernelsp
	addu	t1, t1, t0
	sw	sp, 0(t1)

	/* The four argument slots of the calling convention. */
	addiu	sp, sp, -16
	j	start_kernel
	 nop
	.end	kernel_entry
	.size	kernel_entry, . - kernel_entry
