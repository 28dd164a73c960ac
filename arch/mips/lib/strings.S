/*
 * User strings.
 *
 *   __strlen_user_asm (a0 s)                  length with the NUL, 0 on fault
 *   __strnlen_user_asm (a0 s, a1 n)           length with the NUL if it lies
 *                                             within n bytes, else n + 1;
 *                                             0 on fault
 *   __strncpy_from_user_asm (a0 dst, a1 src, a2 n)
 *                                             bytes copied without the NUL
 *                                             (n if none), -EFAULT on fault
 *   and the _kernel forms (the same body), and the _nocheck forms of the
 *   last two (without the start test).
 *
 * Each entry first tests the start against the current thread's
 * access_limit.  Beyond that, no byte at or above the limit is ever read:
 * a string that runs into it (from a page mapped just below 0x80000000)
 * counts as a fault, so a user string can never reveal or copy kernel
 * memory; with the limit 0 (kernel threads) nothing is bounded.  The limit
 * is a single top bit (0 or 0x80000000).  Every byte load has an
 * exception-table entry.
 */
#include <mips/asm.h>
#include <mips/regdef.h>
#include <mips/thread_info.h>

	.set	noreorder
	.set	noat

#define EFAULT	14

/*
 * t2 = the number of bytes from s that may be read under the limit t0:
 * all (0xffffffff) for limit 0, none when s itself is at or above it.
 */
#define READABLE_FROM(s)			\
	li	t2, -1;				\
	beqz	t0, 8f;				\
	 and	t1, s, t0;			\
	bnez	t1, 8f;				\
	 move	t2, zero;			\
	subu	t2, t0, s;			\
8:

LEAF(__strlen_user_asm)
ENTRY(__strlen_kernel_asm)
	li	a1, 0x7fffffff
	b	__strnlen_user_asm
	 nop
END(__strlen_user_asm)

LEAF(__strnlen_user_asm)
ENTRY(__strnlen_kernel_asm)
	lw	t0, TSH_ACCESS_LIMIT($28)
	and	t1, a0, t0
	bnez	t1, .Lnlen_fault
	 nop
	b	1f
	 nop
ENTRY(__strnlen_user_nocheck_asm)
ENTRY(__strnlen_kernel_nocheck_asm)
	lw	t0, TSH_ACCESS_LIMIT($28)
1:	blez	a1, .Lnlen_nothing
	 nop
	READABLE_FROM(a0)
	sltu	t1, a1, t2
	move	t3, t2
	movn	t3, a1, t1		/* min (n, readable) */
	addu	t3, a0, t3		/* where the reading stops */
	beq	a0, t3, .Lnlen_stop
	 move	v0, a0
2:	EX(.Lnlen_fault, lbu t1, 0(v0))
	beqz	t1, .Lnlen_found
	 addiu	v0, v0, 1
	bne	v0, t3, 2b
	 nop
.Lnlen_stop:				/* no NUL before the stop */
	subu	v0, v0, a0
	bne	v0, a1, .Lnlen_fault	/* stopped by the limit, not by n */
	 nop
	jr	ra
	 addiu	v0, a1, 1
.Lnlen_found:
	jr	ra
	 subu	v0, v0, a0
.Lnlen_nothing:				/* n = 0: 1; n < 0: refused */
	jr	ra
	 sltiu	v0, a1, 1
.Lnlen_fault:
	jr	ra
	 move	v0, zero
END(__strnlen_user_asm)

LEAF(__strncpy_from_user_asm)
ENTRY(__strncpy_from_kernel_asm)
	lw	t0, TSH_ACCESS_LIMIT($28)
	and	t1, a1, t0
	bnez	t1, .Lcpy_fault
	 nop
	b	1f
	 nop
ENTRY(__strncpy_from_user_nocheck_asm)
ENTRY(__strncpy_from_kernel_nocheck_asm)
	lw	t0, TSH_ACCESS_LIMIT($28)
1:	blez	a2, .Lcpy_out
	 move	v0, zero
	READABLE_FROM(a1)
	sltu	t1, a2, t2
	move	t3, t2
	movn	t3, a2, t1		/* min (n, readable) */
	addu	t3, a1, t3
	beq	a1, t3, .Lcpy_stop
	 move	v0, a1
2:	EX(.Lcpy_fault, lbu t1, 0(v0))
	addiu	v0, v0, 1
	sb	t1, 0(a0)
	beqz	t1, .Lcpy_nul
	 addiu	a0, a0, 1
	bne	v0, t3, 2b
	 nop
.Lcpy_stop:				/* no NUL before the stop */
	subu	v0, v0, a1
	bne	v0, a2, .Lcpy_fault	/* stopped by the limit, not by n */
	 nop
	b	.Lcpy_cross
	 nop
.Lcpy_nul:
	subu	v0, v0, a1
	addiu	v0, v0, -1		/* without the NUL */
.Lcpy_cross:				/* src and src + count on one side of 0x80000000 */
	addu	t1, a1, v0
	xor	t1, t1, a1
	bltz	t1, .Lcpy_fault
	 nop
.Lcpy_out:
	jr	ra
	 nop
.Lcpy_fault:
	jr	ra
	 li	v0, -EFAULT
END(__strncpy_from_user_asm)
