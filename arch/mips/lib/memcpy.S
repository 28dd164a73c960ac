/*
 * Block copy: memcpy, __copy_user and __copy_user_inatomic share one body;
 * memmove and __rmemcpy handle overlapping areas.
 *
 *   memcpy (a0 dst, a1 src, a2 n)           v0 = dst, a2 = 0
 *   __copy_user (a0 dst, a1 src, a2 n; $1 = src + n)
 *                                           a2 = bytes not copied
 *   __copy_user_inatomic                    the same, never zero-fills
 *   memmove (a0 dst, a1 src, a2 n)          v0 = dst, a2 = 0
 *   __rmemcpy (a0 dst, a1 src, a2 n)        byte copy, v0 = dst, a2 = 0
 *
 * Unaligned words are reached only through LWL/LWR pairs and SWL/SWR
 * partial stores.  Plan of the copy:
 *   - n < 4: bytes;
 *   - destination not word aligned: the first 4 - (dst & 3) bytes with an
 *     unaligned load pair and SWR;
 *   - both aligned: 32-byte blocks (8 loads, 8 stores, interleaved), one
 *     16-byte block, words, and the last 1-3 bytes with SWL from a whole
 *     aligned load of the source (that word holds the last source byte, so
 *     nothing on a further page is touched);
 *   - source unaligned: 16-byte blocks of load pairs and word stores, then
 *     words, then bytes.
 *
 * Faults.  Every load and store of the body has an exception-table entry.
 * At every load a0 and a1 have advanced together, $1 holds the source end
 * and v1 the destination end; at every store a0 is exact:
 *   - read fault: copy byte by byte from a1 up to the failing address (a
 *     fault there stops the copy at that exact byte), then the count left is
 *     source end - a1, and, unless entered as _inatomic, the destination is
 *     zeroed from a0 to its end;
 *   - write fault: stores complete in address order up to the failing one,
 *     whose word is not written: the count left is the destination end
 *     minus the failing word's start (or a0 if that lies below it, as for
 *     a partial store at an unaligned a0).
 *
 * Registers: t0-t7 data, t8 loop end, t9 = 1 when entered as _inatomic,
 * v1 destination end.  The routines use no stack.
 */
#include <mips/asm.h>
#include <mips/regdef.h>
#include <mips/thread_info.h>

	.set	noreorder
	.set	noat

/* The failing address of the last fault, into reg. */
#define LOAD_FAULT_ADDRESS(reg)				\
	lw	reg, TSH_TASK($28);			\
	lw	reg, TASK_FIXUP_FAULT_ADDRESS(reg)

#define LD(...)	EX(.Lread_fault, __VA_ARGS__)
#define ST(...)	EX(.Lwrite_fault, __VA_ARGS__)

LEAF(memcpy)
	move	v0, a0
	addu	AT, a1, a2		/* source end, as __copy_user's callers pass it */
ENTRY(__copy_user)
	move	t9, zero
.Lcopy:
	addu	v1, a0, a2
	sltiu	t8, a2, 4
	bnez	t8, .Lbytes
	 andi	t0, a0, 3
	beqz	t0, .Ldst_aligned
	 andi	t1, a1, 3

	/* Destination unaligned: its first 4 - (dst & 3) bytes. */
	LD(lwr	t2, 0(a1))
	LD(lwl	t2, 3(a1))
	li	t3, 4
	subu	t3, t3, t0
	ST(swr	t2, 0(a0))
	addu	a1, a1, t3
	addu	a0, a0, t3
	subu	a2, a2, t3
	andi	t1, a1, 3

.Ldst_aligned:
	bnez	t1, .Lsrc_unaligned
	 srl	t8, a2, 5

	/* Both aligned: 32-byte blocks. */
	beqz	t8, .Lhalf_block
	 sll	t8, t8, 5
	addu	t8, a1, t8		/* source position after the last block */
	andi	a2, a2, 31
1:	LD(lw	t0, 0(a1))
	LD(lw	t1, 4(a1))
	LD(lw	t2, 8(a1))
	LD(lw	t3, 12(a1))
	LD(lw	t4, 16(a1))
	ST(sw	t0, 0(a0))
	LD(lw	t5, 20(a1))
	ST(sw	t1, 4(a0))
	LD(lw	t6, 24(a1))
	ST(sw	t2, 8(a0))
	LD(lw	t7, 28(a1))
	ST(sw	t3, 12(a0))
	ST(sw	t4, 16(a0))
	ST(sw	t5, 20(a0))
	ST(sw	t6, 24(a0))
	ST(sw	t7, 28(a0))
	addiu	a1, a1, 32
	bne	a1, t8, 1b
	 addiu	a0, a0, 32

.Lhalf_block:
	andi	t8, a2, 16
	beqz	t8, .Lwords
	 andi	t8, a2, 12
	LD(lw	t0, 0(a1))
	LD(lw	t1, 4(a1))
	LD(lw	t2, 8(a1))
	LD(lw	t3, 12(a1))
	ST(sw	t0, 0(a0))
	ST(sw	t1, 4(a0))
	ST(sw	t2, 8(a0))
	ST(sw	t3, 12(a0))
	addiu	a1, a1, 16
	addiu	a0, a0, 16

.Lwords:				/* t8 = bytes in whole words (0-12) */
	beqz	t8, .Ltail
	 andi	a2, a2, 3
	addu	t8, a1, t8
2:	LD(lw	t0, 0(a1))
	addiu	a1, a1, 4
	ST(sw	t0, 0(a0))
	bne	a1, t8, 2b
	 addiu	a0, a0, 4

.Ltail:					/* 0-3 bytes; a0 and a1 aligned */
	beqz	a2, .Ldone
	 li	t1, 4
	LD(lw	t0, 0(a1))
	subu	t1, t1, a2
	sll	t1, t1, 3
	sllv	t0, t0, t1		/* the a2 wanted bytes to the top */
	addu	t2, a0, a2
	ST(swl	t0, -1(t2))		/* stores a0 .. a0 + a2 - 1 */
.Ldone:
	jr	ra
	 move	a2, zero

	/* Source unaligned, destination aligned: 16-byte blocks. */
.Lsrc_unaligned:
	srl	t8, a2, 4
	beqz	t8, .Lu_words
	 sll	t8, t8, 4
	addu	t8, a1, t8
	andi	a2, a2, 15
3:	LD(lwr	t0, 0(a1))
	LD(lwl	t0, 3(a1))
	LD(lwr	t1, 4(a1))
	LD(lwl	t1, 7(a1))
	LD(lwr	t2, 8(a1))
	LD(lwl	t2, 11(a1))
	LD(lwr	t3, 12(a1))
	LD(lwl	t3, 15(a1))
	ST(sw	t0, 0(a0))
	ST(sw	t1, 4(a0))
	ST(sw	t2, 8(a0))
	ST(sw	t3, 12(a0))
	addiu	a1, a1, 16
	bne	a1, t8, 3b
	 addiu	a0, a0, 16

.Lu_words:
	andi	t8, a2, 12
	beqz	t8, .Lbytes
	 andi	a2, a2, 3
	addu	t8, a1, t8
4:	LD(lwr	t0, 0(a1))
	LD(lwl	t0, 3(a1))
	addiu	a1, a1, 4
	ST(sw	t0, 0(a0))
	bne	a1, t8, 4b
	 addiu	a0, a0, 4

.Lbytes:				/* a2 = 0-3 bytes */
	beqz	a2, .Ldone
	 addu	t8, a1, a2
5:	LD(lbu	t0, 0(a1))
	addiu	a1, a1, 1
	ST(sb	t0, 0(a0))
	bne	a1, t8, 5b
	 addiu	a0, a0, 1
	jr	ra
	 move	a2, zero

	/*
	 * Read fault: finish the bytes up to the failing address, then count
	 * and zero what is left.
	 */
.Lread_fault:
	LOAD_FAULT_ADDRESS(t0)
	sltu	t1, a1, t0
	beqz	t1, .Lread_fault_fill
	 nop
6:	EX(.Lread_fault_fill, lbu t1, 0(a1))
	addiu	a1, a1, 1
	ST(sb	t1, 0(a0))
	sltu	t2, a1, t0
	bnez	t2, 6b
	 addiu	a0, a0, 1
.Lread_fault_fill:			/* a1: the first byte not copied */
	subu	a2, AT, a1
	bnez	t9, .Lfault_return	/* _inatomic: destination untouched */
	 addu	t0, a0, a2
	beq	a0, t0, .Lfault_return
	 nop
7:	EX(.Lfault_return, sb zero, 0(a0))
	addiu	a0, a0, 1
	bne	a0, t0, 7b
	 nop
.Lfault_return:
	jr	ra
	 nop

	/* Write fault: every byte from the failing word on counts as left. */
.Lwrite_fault:
	LOAD_FAULT_ADDRESS(t0)
	li	t1, -4
	and	t0, t0, t1
	sltu	t1, t0, a0
	movn	t0, a0, t1		/* max (failing word, a0) */
	jr	ra
	 subu	a2, v1, t0
END(memcpy)

LEAF(__copy_user_inatomic)
	b	.Lcopy
	 li	t9, 1
END(__copy_user_inatomic)

/*
 * memmove: memcpy when the areas do not overlap, otherwise a byte copy
 * from the end downwards when src < dst, from the start upwards otherwise.
 */
LEAF(memmove)
	addu	t0, a0, a2
	addu	t1, a1, a2
	sltu	t2, a1, t0		/* src < dst + n */
	sltu	t3, a0, t1		/* dst < src + n */
	and	t2, t2, t3
	beqz	t2, memcpy
	 nop
ENTRY(__rmemcpy)
	move	v0, a0
	beqz	a2, 2f
	 sltu	t0, a1, a0
	bnez	t0, 3f
	 addu	t1, a1, a2
1:	lbu	t2, 0(a1)		/* upwards */
	addiu	a1, a1, 1
	sb	t2, 0(a0)
	bne	a1, t1, 1b
	 addiu	a0, a0, 1
2:	jr	ra
	 move	a2, zero
3:	move	t1, a1			/* downwards */
	addu	a1, a1, a2
	addu	a0, a0, a2
4:	lbu	t2, -1(a1)
	addiu	a1, a1, -1
	sb	t2, -1(a0)
	bne	a1, t1, 4b
	 addiu	a0, a0, -1
	jr	ra
	 move	a2, zero
END(memmove)
