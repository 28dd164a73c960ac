/*
 * Exception vectors and handler stubs.
 *
 * The general exception vector dispatches on Cause's exception code through
 * exception_handlers; each stub builds a register frame on the kernel stack,
 * switches the processor into kernel mode with the interrupt enable of its
 * kind and calls its C handler with the frame, returning through
 * ret_from_exception.  Also here: the interrupt stub with the idle-wait
 * rollback and the wait region itself, the fast path of the user-local
 * register read, and the NMI and EJTAG debug entries.
 */
#include <mips/asm.h>
#include "stackframe.h"

	.set	noreorder
	.set	noat

/* ------------------------------------------------------------------------
 * Templates copied to the exception base (boot-only text).
 */
	.section .init.text, "ax"

/*
 * The general exception vector: k0 and k1 only.  Cause's exception code
 * times four indexes exception_handlers.
 */
	.balign	32
	.globl	except_vec3_generic
	.type	except_vec3_generic, @function
except_vec3_generic:
	mfc0	k1, CP0_CAUSE
	andi	k1, k1, 0x7c
	lui	k0, %hi(exception_handlers)
	addu	k0, k0, k1
	lw	k0, %lo(exception_handlers)(k0)
	jr	k0
	 nop
	.globl	except_vec3_generic_end
except_vec3_generic_end:
	.size	except_vec3_generic, . - except_vec3_generic

/*
 * The general vector of processors with virtual-coherency exceptions: codes
 * 31 (data) and 14 (instructions) are served in the vector itself.
 * Position-independent: only branches inside the copy.
 */
	.balign	32
	.globl	except_vec3_r4000
	.type	except_vec3_r4000, @function
except_vec3_r4000:
	mfc0	k1, CP0_CAUSE
	li	k0, 31 << 2
	andi	k1, k1, 0x7c
	beq	k1, k0, 1f
	 li	k0, 14 << 2
	beq	k1, k0, 2f
	 nop
	lui	k0, %hi(exception_handlers)
	addu	k0, k0, k1
	lw	k0, %lo(exception_handlers)(k0)
	jr	k0
	 nop
1:	/* data: index-store a zero tag, then write back the secondary line */
	mfc0	k0, CP0_BADVADDR
	li	k1, -4
	and	k0, k0, k1
	mtc0	zero, CP0_TAGLO
	cache	0x09, 0(k0)
	cache	0x17, 0(k0)
	lui	k0, %hi(vced_count)
	lw	k1, %lo(vced_count)(k0)
	addiu	k1, k1, 1
	sw	k1, %lo(vced_count)(k0)
	eret
2:	/* instructions */
	mfc0	k0, CP0_BADVADDR
	cache	0x17, 0(k0)
	lui	k0, %hi(vcei_count)
	lw	k1, %lo(vcei_count)(k0)
	addiu	k1, k1, 1
	sw	k1, %lo(vcei_count)(k0)
	eret
	.globl	except_vec3_r4000_end
except_vec3_r4000_end:
	.size	except_vec3_r4000, . - except_vec3_r4000

/*
 * The dedicated interrupt vector until set_except_vector writes the jump to
 * the interrupt stub: a branch to itself (position-independent, so the copy
 * loops on itself).
 */
	.balign	8
	.globl	except_vec4
	.type	except_vec4, @function
except_vec4:
1:	b	1b
	 nop
	.globl	except_vec4_end
except_vec4_end:
	.size	except_vec4, . - except_vec4

	.globl	except_vec_ejtag_debug
	.type	except_vec_ejtag_debug, @function
except_vec_ejtag_debug:
	j	ejtag_debug_handler
	 nop
	.globl	except_vec_ejtag_debug_end
except_vec_ejtag_debug_end:
	.size	except_vec_ejtag_debug, . - except_vec_ejtag_debug

	.globl	except_vec_nmi
	.type	except_vec_nmi, @function
except_vec_nmi:
	j	nmi_handler
	 nop
	.globl	except_vec_nmi_end
except_vec_nmi_end:
	.size	except_vec_nmi, . - except_vec_nmi

/*
 * The cache-error vector (the cache code copies it to offset 0x100 of the
 * exception base).  The caches themselves are suspect, so the kernel
 * segment is made uncached (Config K0 = 2) before the report runs; k0 and
 * k1 only, and an absolute jump, since the copy runs far from this text.
 */
	.balign	32
	.globl	except_vec2_generic
	.type	except_vec2_generic, @function
except_vec2_generic:
	mfc0	k0, CP0_CONFIG
	li	k1, ~7
	and	k0, k0, k1
	ori	k0, k0, 2
	mtc0	k0, CP0_CONFIG
	ssnop
	ssnop
	ssnop
	ssnop
	lui	k0, %hi(cache_parity_error)
	addiu	k0, k0, %lo(cache_parity_error)
	jr	k0
	 nop
	.globl	except_vec2_generic_end
except_vec2_generic_end:
	.size	except_vec2_generic, . - except_vec2_generic

/*
 * The vectored-interrupt template, for processors with vectored interrupts
 * (set_vi_handler copies it, patching the handler's address into the
 * lui/ori pair; these processors have none, so nothing copies it here).
 * rollback_except_vec_vi in front does the idle-wait rollback of the
 * interrupt stub; the first group of the frame is saved in the copy, the
 * rest in except_vec_vi_handler.  Branches stay inside the copy; the jump
 * to except_vec_vi_handler needs the copy in the handler's 256 MiB region.
 */
	.balign	32
	.globl	rollback_except_vec_vi
	.type	rollback_except_vec_vi, @function
rollback_except_vec_vi:
	mfc0	k0, CP0_EPC
	lui	k1, %hi(__r4k_wait)
	ori	k0, k0, 0x1f
	xori	k0, k0, 0x1f
	addiu	k1, k1, %lo(__r4k_wait)
	bne	k0, k1, except_vec_vi
	 nop
	mtc0	k0, CP0_EPC
	.globl	except_vec_vi
except_vec_vi:
	SAVE_SOME
	.globl	except_vec_vi_lui
except_vec_vi_lui:
	lui	v0, 0			/* the handler's address, upper half */
	.globl	except_vec_vi_ori
except_vec_vi_ori:
	ori	v0, v0, 0		/* lower half */
	j	except_vec_vi_handler
	 nop
	.globl	except_vec_vi_end
except_vec_vi_end:
	.size	rollback_except_vec_vi, . - rollback_except_vec_vi

/* ------------------------------------------------------------------------
 * Handler stubs (permanent text).
 */
	.text

	.macro	__BUILD_clear_sti
	STI
	.endm
	.macro	__BUILD_clear_cli
	CLI
	.endm
	.macro	__BUILD_clear_kmode
	KMODE
	.endm
	.macro	__BUILD_clear_silent
	.endm
	.macro	__BUILD_clear_ade		/* BadVAddr into the frame */
	mfc0	t0, CP0_BADVADDR
	sw	t0, FRAME_BADVADDR(sp)
	KMODE
	.endm
	.macro	__BUILD_clear_fpe		/* the FCSR is the second argument */
	.set	push
	.set	hardfloat
	cfc1	a1, $31
	.set	pop
	CLI
	.endm
	.macro	__BUILD_clear_msa_fpe		/* MSACSR is the second argument */
	.word	0x787e0959			/* cfcmsa a1, MSACSR */
	CLI
	.endm

	/* The reporting stubs print "Got <what> at <epc>". */
	.macro	__BUILD_silent which
	.endm
	.macro	__BUILD_verbose which
	li	a0, \which
	lw	a1, FRAME_EPC(sp)
	jal	trap_report_got
	 nop
	.endm

	.macro	BUILD_HANDLER exception handler clear verbose which=0
	.balign	32
	.globl	handle_\exception
	.type	handle_\exception, @function
handle_\exception:
	SAVE_ALL
	__BUILD_clear_\clear
	__BUILD_\verbose \which
	move	a0, sp
	la	ra, ret_from_exception
	j	do_\handler
	 nop
	.size	handle_\exception, . - handle_\exception
	.endm

	BUILD_HANDLER adel ade ade silent		/* #4  */
	BUILD_HANDLER ades ade ade silent		/* #5  */
	BUILD_HANDLER ibe be cli silent			/* #6  */
	BUILD_HANDLER dbe be cli silent			/* #7  */
	BUILD_HANDLER bp bp sti silent			/* #9  */
	BUILD_HANDLER ri ri sti silent			/* #10 */
	BUILD_HANDLER cpu cpu sti silent		/* #11 */
	BUILD_HANDLER ov ov sti silent			/* #12 */
	BUILD_HANDLER tr tr sti silent			/* #13 */
	BUILD_HANDLER msa_fpe msa_fpe msa_fpe silent	/* #14 */
	BUILD_HANDLER fpe fpe fpe silent		/* #15 */
	BUILD_HANDLER ftlb ftlb silent silent		/* #16 */
	BUILD_HANDLER msa msa sti silent		/* #21 */
	BUILD_HANDLER mdmx mdmx sti silent		/* #22 */
	BUILD_HANDLER watch watch sti verbose 0		/* #23 */
	BUILD_HANDLER mcheck mcheck cli verbose 1	/* #24 */
	BUILD_HANDLER mt mt sti silent			/* #25 */
	BUILD_HANDLER dsp dsp sti silent		/* #26 */
	BUILD_HANDLER reserved reserved sti verbose 2	/* others */

/*
 * The fast path of the user-local register read (RDHWR $3, $29, how user
 * programs read their thread pointer): served without a frame.  Anything
 * else goes to handle_ri.
 */
	.balign	32
	.globl	handle_ri_rdhwr
	.type	handle_ri_rdhwr, @function
handle_ri_rdhwr:
	mfc0	k1, CP0_EPC
	andi	k0, k1, 1
	bnez	k0, handle_ri		/* a compressed-instruction mode */
	 nop
	lw	k0, 0(k1)
	lui	k1, 0x7c03
	ori	k1, k1, 0xe83b
	bne	k0, k1, handle_ri
	 nop
	/* the thread record below this CPU's kernelsp */
	mfc0	k1, CP0_CONTEXT
	lui	k0, %hi(kernelsp)
	srl	k1, k1, 23
	addu	k1, k1, k0
	lw	k1, %lo(kernelsp)(k1)
	ori	k1, k1, THREAD_SIZE_BYTES - 1
	xori	k1, k1, THREAD_SIZE_BYTES - 1
	mfc0	k0, CP0_EPC
	addiu	k0, k0, 4
	mtc0	k0, CP0_EPC
	lw	v1, TSH_TP(k1)
	ssnop
	eret
	.size	handle_ri_rdhwr, . - handle_ri_rdhwr

/*
 * The same for processors whose instruction cache is virtually tagged: the
 * page of EPC must be in the TLB before the word is loaded.
 */
	.balign	32
	.globl	handle_ri_rdhwr_vivt
	.type	handle_ri_rdhwr_vivt, @function
handle_ri_rdhwr_vivt:
	mfc0	k1, CP0_ENTRYHI
	andi	k1, k1, 0x3ff		/* the address-space id */
	mfc0	k0, CP0_EPC
	ori	k0, k0, 0x1fff
	xori	k0, k0, 0x1fff		/* the even/odd page pair of EPC */
	or	k1, k1, k0
	mtc0	k1, CP0_ENTRYHI
	cp0_hazard
	tlbp
	cp0_hazard
	mfc0	k1, CP0_INDEX
	bltz	k1, handle_ri		/* not in the TLB */
	 nop
	b	handle_ri_rdhwr
	 nop
	.size	handle_ri_rdhwr_vivt, . - handle_ri_rdhwr_vivt

/* ------------------------------------------------------------------------
 * Interrupts.
 *
 * rollback_handle_int falls through into handle_int: an interrupt taken
 * inside the wait region resumes at its start, so the need-resched flag is
 * tested again before any WAIT.
 */
	.balign	32
	.globl	rollback_handle_int
	.type	rollback_handle_int, @function
rollback_handle_int:
	mfc0	k0, CP0_EPC
	lui	k1, %hi(__r4k_wait)
	ori	k0, k0, 0x1f
	xori	k0, k0, 0x1f
	addiu	k1, k1, %lo(__r4k_wait)
	bne	k0, k1, handle_int
	 nop
	mtc0	k0, CP0_EPC
	.size	rollback_handle_int, . - rollback_handle_int

	.globl	handle_int
	.type	handle_int, @function
handle_int:
	SAVE_ALL
	CLI
	/* The interrupted regs stays in s0 for ret_from_irq. */
	lw	s0, TSH_REGS($28)
	sw	sp, TSH_REGS($28)
	la	ra, ret_from_irq
	j	plat_irq_dispatch
	 nop
	.size	handle_int, . - handle_int

/* The rest of a vectored interrupt's entry: the handler's address in v0. */
	.balign	32
	.globl	except_vec_vi_handler
	.type	except_vec_vi_handler, @function
except_vec_vi_handler:
	SAVE_REST
	CLI
	lw	s0, TSH_REGS($28)
	sw	sp, TSH_REGS($28)
	la	ra, ret_from_irq
	jr	v0
	 nop
	.size	except_vec_vi_handler, . - except_vec_vi_handler

/*
 * The idle wait: interrupts on, then the 32-byte wait region: test
 * need-resched, and WAIT only when it is clear.  WAIT is the region's last
 * word, so the interrupt that ends it returns past the region.
 */
	.balign	32
	.globl	r4k_wait
	.type	r4k_wait, @function
r4k_wait:
	mfc0	t0, CP0_STATUS
	ori	t0, t0, 0x1f
	xori	t0, t0, 0x1e		/* IE set; EXL, ERL and KSU clear */
	mtc0	t0, CP0_STATUS
	.balign	32
	.globl	__r4k_wait
__r4k_wait:
	lw	t0, TSH_FLAGS($28)
	andi	t0, t0, 1 << 2		/* need resched */
	bnez	t0, 1f
	 nop
	nop
	nop
	nop
	wait
	.if	(. - __r4k_wait) != 32
	.error	"the wait region must be 32 bytes"
	.endif
1:	jr	ra
	 nop
	.size	r4k_wait, . - r4k_wait

/* ------------------------------------------------------------------------
 * NMI: reached from the processor's reset/NMI vector with a frame of its
 * own saved and ERL, EXL, BEV and IE cleared.  Back to exception level so
 * that the stub code runs, build the frame and report; never returns.
 */
	.balign	32
	.globl	nmi_handler
	.type	nmi_handler, @function
nmi_handler:
	mfc0	k0, CP0_STATUS
	li	k1, ~(ST0_ERL | ST0_BEV)
	ori	k0, k0, ST0_EXL
	and	k0, k0, k1
	mtc0	k0, CP0_STATUS
	cp0_hazard
	SAVE_ALL
	move	a0, sp
	jal	nmi_exception_handler
	 nop
1:	b	1b			/* not reached */
	 nop
	.size	nmi_handler, . - nmi_handler

/*
 * EJTAG debug exceptions: an SDBBP breakpoint is reported and skipped;
 * anything else returns at once.  k0 lives in DESAVE, k1 in
 * ejtag_debug_buffer.
 */
	.balign	32
	.globl	ejtag_debug_handler
	.type	ejtag_debug_handler, @function
ejtag_debug_handler:
	mtc0	k0, CP0_DESAVE
	mfc0	k0, CP0_DEBUG
	sll	k0, k0, 30		/* DBp (bit 1) into the sign bit */
	bgez	k0, 9f
	 nop
	lui	k0, %hi(ejtag_debug_buffer)
	sw	k1, %lo(ejtag_debug_buffer)(k0)
	SAVE_ALL
	move	a0, sp
	jal	ejtag_exception_handler
	 nop
	RESTORE_REST
	RESTORE_SOME_SP
	lui	k0, %hi(ejtag_debug_buffer)
	lw	k1, %lo(ejtag_debug_buffer)(k0)
9:	mfc0	k0, CP0_DESAVE
	.set	push
	.set	mips32
	deret
	.set	pop
	.size	ejtag_debug_handler, . - ejtag_debug_handler

	.bss
	.balign	4
	.globl	ejtag_debug_buffer
ejtag_debug_buffer:
	.space	4
	.globl	vced_count
vced_count:
	.space	4
	.globl	vcei_count
vcei_count:
	.space	4

/*
 * The idle wait of release-6 processors, which leave WAIT on a pending
 * interrupt even with interrupts disabled: WAIT unless need-resched is set,
 * then interrupts on.
 */
	.text
	.balign	32
	.globl	r4k_wait_irqoff
	.type	r4k_wait_irqoff, @function
r4k_wait_irqoff:
	lw	t0, TSH_FLAGS($28)
	andi	t0, t0, 1 << 2
	bnez	t0, 1f
	 nop
	wait
1:	mfc0	t0, CP0_STATUS
	ori	t0, t0, 0x1f
	xori	t0, t0, 0x1e
	mtc0	t0, CP0_STATUS
	cp0_hazard
	jr	ra
	 nop
	.size	r4k_wait_irqoff, . - r4k_wait_irqoff
