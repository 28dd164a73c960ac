/*
 * bmips_enable_xks01: on the BMIPS4380 revisions that need it (PRId
 * implementation 0xa0, revision 0x40 to 0x6f), clear bits 12..4 of CP0
 * register 22 select 3 and set bits 12 and 9.  Bit 12 switches on the
 * window through which the uncached segment reaches upper memory.
 *
 * Called from the entry routine before any stack exists and from the
 * second processor's start-up: uses only t0-t2 and returns through ra.
 */
#include <mips/regdef.h>

	.set	noreorder
	.text
	.globl	bmips_enable_xks01
	.type	bmips_enable_xks01, @function
	.ent	bmips_enable_xks01
bmips_enable_xks01:
	mfc0	t0, $15			/* PRId */
	srl	t1, t0, 8
	andi	t1, t1, 0xff
	li	t2, 0xa0
	bne	t1, t2, 1f
	 andi	t1, t0, 0xff		/* revision */
	sltiu	t2, t1, 0x40
	bnez	t2, 1f
	 sltiu	t2, t1, 0x70
	beqz	t2, 1f
	 nop
	mfc0	t0, $22, 3
	li	t1, ~0x1ff0
	and	t0, t0, t1
	ori	t0, t0, 0x1200
	mtc0	t0, $22, 3
	ehb
1:	jr	ra
	 nop
	.end	bmips_enable_xks01
	.size	bmips_enable_xks01, . - bmips_enable_xks01
