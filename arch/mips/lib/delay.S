/*
 * __delay (a0 loops): busy-waits loops + 1 passes of a two-instruction
 * loop.
 */
#include <mips/asm.h>
#include <mips/regdef.h>

	.set	noreorder

LEAF(__delay)
1:	bnez	a0, 1b
	 addiu	a0, a0, -1
	jr	ra
	 nop
END(__delay)
