/*
 * Internet checksum (RFC 1071): the 32-bit ones'-complement sum, with
 * end-around carry, of a buffer seen as little-endian 16-bit words.  The
 * result is not folded; the callers fold it.
 *
 *   csum_partial (a0 buf, a1 len, a2 sum)                        v0 = sum
 *   __csum_partial_copy_kernel (a0 src, a1 dst, a2 len, a3 sum, 16(sp) err)
 *     also entered as __csum_partial_copy_from_user and
 *     __csum_partial_copy_to_user                                v0 = sum
 *   csum_partial_copy_nocheck (a0 src, a1 dst, a2 len, a3 sum)   v0 = sum
 *
 * Words are added where they lie in memory: a byte at an odd address
 * counts as the high half of its halfword.  A buffer that starts at an odd
 * address therefore sums every pair the wrong way round, which one swap of
 * the bytes within each halfword of the sum puts right (the swap commutes
 * with the end-around carry).
 *
 * The copying forms copy while summing and align on the destination.
 * Faults (user source or destination): a read fault copies and sums the
 * bytes up to the failing address, zero-fills the rest of the destination,
 * stores -EFAULT through the error pointer and returns the sum so far; a
 * write fault stores -EFAULT there and returns 0xffffffff.  Within a block
 * every load comes before the first addition, so the sum never counts a
 * byte the fix-up copies again.  csum_partial itself is for kernel memory
 * only and has no fix-ups.
 */
#include <mips/asm.h>
#include <mips/regdef.h>
#include <mips/thread_info.h>

	.set	noreorder
	.set	noat

#define EFAULT	14

/* sum += reg with end-around carry (v1 scratch). */
#define ADDC(sum, reg)				\
	addu	sum, sum, reg;			\
	sltu	v1, sum, reg;			\
	addu	sum, sum, v1

/* Swap the bytes within each halfword of v0 (t0-t2 scratch). */
#define SWAP_HALFWORD_BYTES			\
	lui	t0, 0x00ff;			\
	ori	t0, t0, 0x00ff;			\
	and	t1, v0, t0;			\
	sll	t1, t1, 8;			\
	srl	t2, v0, 8;			\
	and	t2, t2, t0;			\
	or	v0, t1, t2

/* 32 aligned bytes at off(a0) into the sum, loads first. */
#define CSUM_32(off)				\
	lw	t0, (off)(a0);			\
	lw	t1, (off) + 4(a0);		\
	lw	t2, (off) + 8(a0);		\
	lw	t3, (off) + 12(a0);		\
	lw	t4, (off) + 16(a0);		\
	lw	t5, (off) + 20(a0);		\
	lw	t6, (off) + 24(a0);		\
	lw	t7, (off) + 28(a0);		\
	ADDC(v0, t0);				\
	ADDC(v0, t1);				\
	ADDC(v0, t2);				\
	ADDC(v0, t3);				\
	ADDC(v0, t4);				\
	ADDC(v0, t5);				\
	ADDC(v0, t6);				\
	ADDC(v0, t7)

/*
 * csum_partial registers: a0 position, a1 bytes left, a2 caller's sum,
 * v0 sum, t9 = 1 for an odd start, t8 scratch and loop end.
 */
LEAF(csum_partial)
	move	v0, zero
	move	t9, zero
	sltiu	t8, a1, 8
	bnez	t8, .Ltail
	 andi	t8, a0, 1
	beqz	t8, 1f
	 nop
	lbu	t0, 0(a0)		/* odd start: the byte is a high half */
	li	t9, 1
	sll	t0, t0, 8
	ADDC(v0, t0)
	addiu	a0, a0, 1
	addiu	a1, a1, -1
1:	andi	t8, a0, 2
	beqz	t8, 2f
	 nop
	lhu	t0, 0(a0)
	ADDC(v0, t0)
	addiu	a0, a0, 2
	addiu	a1, a1, -2
2:	sltiu	t8, a1, 56		/* short: words one by one */
	bnez	t8, .Lwords
	 andi	t8, a0, 4
	beqz	t8, 3f			/* align to 32 bytes */
	 nop
	lw	t0, 0(a0)
	ADDC(v0, t0)
	addiu	a0, a0, 4
	addiu	a1, a1, -4
3:	andi	t8, a0, 8
	beqz	t8, 4f
	 nop
	lw	t0, 0(a0)
	lw	t1, 4(a0)
	ADDC(v0, t0)
	ADDC(v0, t1)
	addiu	a0, a0, 8
	addiu	a1, a1, -8
4:	andi	t8, a0, 16
	beqz	t8, 5f
	 nop
	lw	t0, 0(a0)
	lw	t1, 4(a0)
	lw	t2, 8(a0)
	lw	t3, 12(a0)
	addu	t0, t0, t1		/* two pairs */
	sltu	t1, t0, t1
	addu	t2, t2, t3
	sltu	t3, t2, t3
	addu	t1, t1, t3
	ADDC(v0, t0)
	ADDC(v0, t2)
	ADDC(v0, t1)
	addiu	a0, a0, 16
	addiu	a1, a1, -16

5:	srl	t8, a1, 7		/* 128-byte blocks */
	beqz	t8, 6f
	 sll	t8, t8, 7
	addu	t8, a0, t8
7:	CSUM_32(0)
	CSUM_32(32)
	CSUM_32(64)
	CSUM_32(96)
	addiu	a0, a0, 128
	bne	a0, t8, 7b
	 nop
6:	andi	t8, a1, 64
	beqz	t8, 8f
	 nop
	CSUM_32(0)
	CSUM_32(32)
	addiu	a0, a0, 64
8:	andi	t8, a1, 32
	beqz	t8, 9f
	 nop
	CSUM_32(0)
	addiu	a0, a0, 32
9:	andi	a1, a1, 31

.Lwords:				/* a0 word aligned, a1 bytes left */
	srl	t8, a1, 2
	beqz	t8, .Ltail
	 sll	t8, t8, 2
	addu	t8, a0, t8
	andi	a1, a1, 3
10:	lw	t0, 0(a0)
	addiu	a0, a0, 4
	ADDC(v0, t0)
	bne	a0, t8, 10b
	 nop

.Ltail:					/* a1 < 8: 4, 2 and 1 bytes */
	andi	t8, a1, 4
	beqz	t8, 11f
	 move	t2, zero
	lwr	t0, 0(a0)
	lwl	t0, 3(a0)
	ADDC(v0, t0)
	addiu	a0, a0, 4
11:	andi	t8, a1, 2
	beqz	t8, 12f
	 nop
	lbu	t0, 0(a0)		/* low byte first, into the upper half */
	lbu	t1, 1(a0)
	sll	t1, t1, 8
	or	t0, t0, t1
	sll	t2, t0, 16
	addiu	a0, a0, 2
12:	andi	t8, a1, 1
	beqz	t8, 13f
	 nop
	lbu	t0, 0(a0)		/* the last byte, into the lowest byte */
	or	t2, t2, t0
13:	ADDC(v0, t2)
	beqz	t9, 14f
	 nop
	SWAP_HALFWORD_BYTES
14:	ADDC(v0, a2)
	jr	ra
	 nop
END(csum_partial)

/*
 * The copying forms.  Registers: a0 source, a1 destination (they advance
 * together), t9 source end, a2 = 1 for an odd destination, a3 caller's
 * sum, t8 error pointer (0: none), v0 sum, $1 loop end, t0-t7 data.
 */
#define LD(...)	EX(.Lc_read_fault, __VA_ARGS__)
#define ST(...)	EX(.Lc_write_fault, __VA_ARGS__)

/* One byte: t0 added as the half its destination address makes it. */
#define ADD_BYTE_AT_DST				\
	andi	t1, a1, 1;			\
	sll	t1, t1, 3;			\
	sllv	t0, t0, t1;			\
	ADDC(v0, t0)

/* Stores and sums t0-t7 loaded for a 32-byte block. */
#define STORE_SUM_32				\
	ST(sw	t0, 0(a1));			\
	ADDC(v0, t0);				\
	ST(sw	t1, 4(a1));			\
	ADDC(v0, t1);				\
	ST(sw	t2, 8(a1));			\
	ADDC(v0, t2);				\
	ST(sw	t3, 12(a1));			\
	ADDC(v0, t3);				\
	ST(sw	t4, 16(a1));			\
	ADDC(v0, t4);				\
	ST(sw	t5, 20(a1));			\
	ADDC(v0, t5);				\
	ST(sw	t6, 24(a1));			\
	ADDC(v0, t6);				\
	ST(sw	t7, 28(a1));			\
	ADDC(v0, t7)

LEAF(__csum_partial_copy_kernel)
ENTRY(__csum_partial_copy_from_user)
ENTRY(__csum_partial_copy_to_user)
	b	1f
	 lw	t8, 16(sp)
ENTRY(csum_partial_copy_nocheck)
	move	t8, zero
1:	addu	t9, a0, a2
	andi	a2, a1, 1
	move	v0, zero

2:	andi	t0, a1, 3		/* bytes until the destination is aligned */
	beqz	t0, .Lc_aligned
	 nop
	beq	a0, t9, .Lc_finish
	 nop
	LD(lbu	t0, 0(a0))
	ST(sb	t0, 0(a1))
	ADD_BYTE_AT_DST
	addiu	a0, a0, 1
	b	2b
	 addiu	a1, a1, 1

.Lc_aligned:
	subu	t0, t9, a0
	srl	AT, t0, 5
	beqz	AT, .Lc_words
	 sll	AT, AT, 5
	addu	AT, a0, AT		/* source position after the last block */
	andi	t0, a0, 3
	bnez	t0, 4f
	 nop
3:	LD(lw	t0, 0(a0))		/* source aligned */
	LD(lw	t1, 4(a0))
	LD(lw	t2, 8(a0))
	LD(lw	t3, 12(a0))
	LD(lw	t4, 16(a0))
	LD(lw	t5, 20(a0))
	LD(lw	t6, 24(a0))
	LD(lw	t7, 28(a0))
	STORE_SUM_32
	addiu	a0, a0, 32
	bne	a0, AT, 3b
	 addiu	a1, a1, 32
	b	.Lc_words
	 nop
4:	LD(lwr	t0, 0(a0))		/* source unaligned */
	LD(lwl	t0, 3(a0))
	LD(lwr	t1, 4(a0))
	LD(lwl	t1, 7(a0))
	LD(lwr	t2, 8(a0))
	LD(lwl	t2, 11(a0))
	LD(lwr	t3, 12(a0))
	LD(lwl	t3, 15(a0))
	LD(lwr	t4, 16(a0))
	LD(lwl	t4, 19(a0))
	LD(lwr	t5, 20(a0))
	LD(lwl	t5, 23(a0))
	LD(lwr	t6, 24(a0))
	LD(lwl	t6, 27(a0))
	LD(lwr	t7, 28(a0))
	LD(lwl	t7, 31(a0))
	STORE_SUM_32
	addiu	a0, a0, 32
	bne	a0, AT, 4b
	 addiu	a1, a1, 32

.Lc_words:
	subu	t0, t9, a0
	srl	AT, t0, 2
	beqz	AT, .Lc_bytes
	 sll	AT, AT, 2
	addu	AT, a0, AT
5:	LD(lwr	t0, 0(a0))
	LD(lwl	t0, 3(a0))
	ST(sw	t0, 0(a1))
	ADDC(v0, t0)
	addiu	a0, a0, 4
	bne	a0, AT, 5b
	 addiu	a1, a1, 4

.Lc_bytes:
	beq	a0, t9, .Lc_finish
	 nop
6:	LD(lbu	t0, 0(a0))
	ST(sb	t0, 0(a1))
	ADD_BYTE_AT_DST
	addiu	a0, a0, 1
	bne	a0, t9, 6b
	 addiu	a1, a1, 1

.Lc_finish:
	beqz	a2, 7f
	 nop
	SWAP_HALFWORD_BYTES
7:	ADDC(v0, a3)
	jr	ra
	 nop

	/* Read fault: copy and sum up to the failing address, zero the rest. */
.Lc_read_fault:
	lw	t4, TSH_TASK($28)
	lw	t4, TASK_FIXUP_FAULT_ADDRESS(t4)
8:	sltu	t1, a0, t4
	beqz	t1, .Lc_zero
	 nop
	EX(.Lc_zero, lbu t0, 0(a0))
	ST(sb	t0, 0(a1))
	ADD_BYTE_AT_DST
	addiu	a0, a0, 1
	b	8b
	 addiu	a1, a1, 1
.Lc_zero:				/* a0: the first byte not copied */
	subu	t0, t9, a0
	addu	t0, a1, t0
	beq	a1, t0, 10f
	 nop
9:	EX(10f, sb zero, 0(a1))
	addiu	a1, a1, 1
	bne	a1, t0, 9b
	 nop
10:	beqz	t8, .Lc_finish
	 li	t0, -EFAULT
	sw	t0, 0(t8)
	b	.Lc_finish
	 nop

.Lc_write_fault:
	beqz	t8, 11f
	 li	t0, -EFAULT
	sw	t0, 0(t8)
11:	jr	ra
	 li	v0, -1
END(__csum_partial_copy_kernel)
