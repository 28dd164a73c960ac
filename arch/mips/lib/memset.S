/*
 * Block fill: memset and __bzero share one body.
 *
 *   memset (a0 s, a1 c, a2 n)     v0 = s, a2 = 0
 *   __bzero (a0 s, a1 n)          a2 = bytes not cleared
 *
 * The byte is replicated into a word.  n < 4: byte stores.  Otherwise SWR
 * aligns the start, 64-byte blocks of 16 stores follow, the remaining
 * whole words are stored by jumping into the middle of that unrolled block,
 * and SWL stores the last 1-3 bytes.
 *
 * Faults (every store has an exception-table entry): the stores complete in
 * address order up to the failing one, so the count left is the end minus
 * the failing word's start, and at least the bytes from the first store
 * on: at the first partial store that is n; inside the 64-byte loop
 * (remaining & 63) + block-run end - failing address; in the words after it
 * (remaining & 3) + their end - failing address; at the last partial store
 * its 1-3 bytes.
 *
 * Registers: v1 = end, t9 = start, t8 = end of the block run.
 */
#include <mips/asm.h>
#include <mips/regdef.h>
#include <mips/thread_info.h>

	.set	noreorder
	.set	noat

#define ST(...)	EX(.Lfill_fault, __VA_ARGS__)

LEAF(memset)
	move	v0, a0
	andi	a1, a1, 0xff
	sll	t0, a1, 8
	or	a1, a1, t0
	sll	t0, a1, 16
	b	.Lfill
	 or	a1, a1, t0
ENTRY(__bzero)
	move	a2, a1
	move	a1, zero
.Lfill:
	addu	v1, a0, a2
	move	t9, a0
	sltiu	t0, a2, 4
	bnez	t0, .Lbytes
	 andi	t0, a0, 3
	beqz	t0, .Laligned
	 li	t1, 4
	ST(swr	a1, 0(a0))		/* a0 .. the end of its word */
	subu	t1, t1, t0
	addu	a0, a0, t1
	subu	a2, a2, t1

.Laligned:
	srl	t0, a2, 6
	sll	t0, t0, 6		/* bytes in 64-byte blocks */
	andi	t1, a2, 0x3c		/* bytes in the whole words after them */
	andi	a2, a2, 3		/* the last partial word */
	beqz	t0, .Lwords
	 addu	t8, a0, t0
1:	addiu	a0, a0, 64
.Lblock:
	ST(sw	a1, -64(a0))
	ST(sw	a1, -60(a0))
	ST(sw	a1, -56(a0))
	ST(sw	a1, -52(a0))
	ST(sw	a1, -48(a0))
	ST(sw	a1, -44(a0))
	ST(sw	a1, -40(a0))
	ST(sw	a1, -36(a0))
	ST(sw	a1, -32(a0))
	ST(sw	a1, -28(a0))
	ST(sw	a1, -24(a0))
	ST(sw	a1, -20(a0))
	ST(sw	a1, -16(a0))
	ST(sw	a1, -12(a0))
	ST(sw	a1, -8(a0))
	ST(sw	a1, -4(a0))
.Lblock_end:
	bne	a0, t8, 1b
	 nop

	/*
	 * t1 = 4 * w remaining words: run the last w stores of the block with
	 * a0 at their end; with t8 = a0 and t1 = 0 the loop test above falls
	 * through to here again and on to the tail.
	 */
.Lwords:
	beqz	t1, .Ltail
	 addu	a0, a0, t1
	la	t0, .Lblock_end
	subu	t0, t0, t1
	move	t8, a0
	jr	t0
	 move	t1, zero

.Ltail:
	beqz	a2, .Ldone
	 addu	t0, a0, a2
	ST(swl	a1, -1(t0))		/* a0 .. a0 + a2 - 1 */
.Ldone:
	jr	ra
	 move	a2, zero

.Lbytes:
	beqz	a2, .Ldone
	 nop
2:	ST(sb	a1, 0(a0))
	addiu	a2, a2, -1
	bnez	a2, 2b
	 addiu	a0, a0, 1
	jr	ra
	 nop

.Lfill_fault:
	lw	t0, TSH_TASK($28)
	lw	t0, TASK_FIXUP_FAULT_ADDRESS(t0)
	li	t1, -4
	and	t0, t0, t1
	sltu	t1, t0, t9
	movn	t0, t9, t1		/* max (failing word, start) */
	jr	ra
	 subu	a2, v1, t0
END(memset)
