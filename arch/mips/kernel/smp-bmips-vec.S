/*
 * The second hardware thread's vector code.
 *
 * bmips_reset_nmi_vec .. bmips_reset_nmi_vec_end is copied to physical 0,
 * the thread's reset/NMI vector; a cold start runs it through the uncached
 * view (0xa0000000).  bmips_smp_int_vec .. bmips_smp_int_vec_end is copied
 * to 0x80000380, where a thread with Status.BEV set takes its interrupts:
 * the warm-restart vector of a thread parked in play_dead.  Both copies run
 * away from where they were linked: only relative branches inside them,
 * and absolute jumps out.
 */
#include <mips/regdef.h>

#define CP0_STATUS	$12
#define CP0_EPC		$14
#define CP0_PRID	$15
#define CP0_CONFIG	$16

#define ST0_NMI		0x00080000

	.set	noreorder
	.text

/* ---- Reset / NMI ---------------------------------------------------- */

	.globl	bmips_reset_nmi_vec
	.type	bmips_reset_nmi_vec, @function
bmips_reset_nmi_vec:
	mfc0	k0, CP0_STATUS
	li	k1, ST0_NMI
	and	k1, k0, k1
	beqz	k1, bmips_smp_entry
	 nop
	/* NMI: the handler saves the registers into a frame (on the current
	   stack in kernel mode, else on this CPU's kernel stack), leaves the
	   reset state and reports. */
	la	k0, nmi_handler
	jr	k0
	 nop

	.globl	bmips_smp_entry
bmips_smp_entry:
	/* Kernel mode, coprocessors 0 and 1 usable, interrupts off, BEV and
	   ERL clear. */
	li	k0, 0x30000000
	mtc0	k0, CP0_STATUS
	ehb
	/* The cached kernel segment is cacheable write-back (K0 = 3). */
	mfc0	k0, CP0_CONFIG
	li	k1, ~7
	and	k0, k0, k1
	ori	k0, k0, 3
	mtc0	k0, CP0_CONFIG
	ehb
	/* This core generation starts with stale instruction-cache tags:
	   store zero tags over the whole cache. */
	mfc0	k0, CP0_PRID
	srl	k0, k0, 8
	andi	k0, k0, 0xff
	li	k1, 0xa0
	bne	k0, k1, 2f
	 nop
	mtc0	zero, $28, 0		/* TagLo */
	mtc0	zero, $28, 1		/* DataLo */
	ehb
	li	k0, 0x80000000
	li	k1, 0x80010000
1:	cache	0x08, 0(k0)		/* Index Store Tag, I */
	addiu	k0, k0, 16
	bne	k0, k1, 1b
	 nop
2:	/* On into the kernel's text, through the cached segment. */
	la	k0, bmips_smp_cached_entry
	jr	k0
	 nop
	.globl	bmips_reset_nmi_vec_end
bmips_reset_nmi_vec_end:
	.size	bmips_reset_nmi_vec, . - bmips_reset_nmi_vec

/* ---- Warm restart ---------------------------------------------------- */

/*
 * Clears Status.IE and returns to the interrupted instruction.  An
 * interrupt taken inside play_dead's wait region (after Status was set,
 * up to the WAIT itself) returns past the WAIT instead: otherwise the
 * thread would WAIT again with interrupts off and never wake.
 */
	.globl	bmips_smp_int_vec
	.type	bmips_smp_int_vec, @function
bmips_smp_int_vec:
	mfc0	k0, CP0_EPC
	la	k1, bmips_wait_region
	subu	k1, k0, k1
	sltiu	k1, k1, 8
	beqz	k1, 1f
	 nop
	la	k0, bmips_wait_resume
	mtc0	k0, CP0_EPC
1:	mfc0	k0, CP0_STATUS
	ori	k0, k0, 1
	xori	k0, k0, 1
	mtc0	k0, CP0_STATUS
	ehb
	eret
	.globl	bmips_smp_int_vec_end
bmips_smp_int_vec_end:
	.size	bmips_smp_int_vec, . - bmips_smp_int_vec

/* ---- In the kernel's text --------------------------------------------- */

	.type	bmips_smp_cached_entry, @function
bmips_smp_cached_entry:
	jal	bmips_enable_xks01
	 nop
	/* A temporary stack below the warm-restart vector for the TLB set-up
	   (the reset code under it has done its work). */
	li	sp, 0x80000380
	addiu	sp, sp, -16
	jal	bmips_smp_wired_tlb_setup
	 nop

	.globl	bmips_secondary_reentry
bmips_secondary_reentry:
	la	k0, bmips_smp_boot_sp
	lw	sp, 0(k0)
	la	k0, bmips_smp_boot_gp
	lw	gp, 0(k0)
	addiu	sp, sp, -16
	j	start_secondary
	 nop
	.size	bmips_smp_cached_entry, . - bmips_smp_cached_entry

/*
 * bmips_park(status): the last step of play_dead.  Writes Status (BEV,
 * IE and the message lines set) and waits for the wake-up message, which
 * the warm-restart vector turns into a return to bmips_wait_resume.
 */
	.globl	bmips_park
	.type	bmips_park, @function
bmips_park:
	mtc0	a0, CP0_STATUS
	.globl	bmips_wait_region
bmips_wait_region:
	ehb
	wait
	.globl	bmips_wait_resume
bmips_wait_resume:
	j	bmips_secondary_reentry
	 nop
	.size	bmips_park, . - bmips_park
