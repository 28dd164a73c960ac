/* Delay and barrier loops of several shapes (counting down to zero,
 * counting up to a bound, the counter step in the delay slot, signed
 * conditions); the machine test runs it with and without loop
 * fast-forwarding and compares the outcome. */
#include "test.h"

        .text
        .globl  test_main
test_main:
        li      $t0, 100000             /* bnez, count in the body */
1:      sync
        addiu   $t0, $t0, -1
        bnez    $t0, 1b
        nop
        CHECK($t0, 0)
        li      $t0, 5                  /* bne to a bound, count in the delay slot */
        li      $t1, 77777
2:      nop
        bne     $t0, $t1, 2b
        addiu   $t0, $t0, 1
        CHECK($t0, 77778)
        li      $t0, 50000              /* bgtz */
3:      addiu   $t0, $t0, -1
        bgtz    $t0, 3b
        sync
        CHECK($t0, 0)
        li      $t0, -40000             /* bltz counting up */
4:      bltz    $t0, 4b
        addiu   $t0, $t0, 1
        CHECK($t0, 1)
        li      $t0, 30000              /* bgez to -1 */
5:      sync
        sync
        bgez    $t0, 5b
        addiu   $t0, $t0, -1
        CHECK($t0, 0xfffffffe)
        li      $t0, 123                /* a loop that does other work: not skipped */
        li      $t2, 0
6:      addiu   $t2, $t2, 2
        addiu   $t0, $t0, -1
        bnez    $t0, 6b
        nop
        CHECK($t2, 246)
        /* a timer interrupt lands in the middle of a long loop */
        EXC_RESET
        mfc0    $t0, COUNT
        addiu   $t0, $t0, 3000
        mtc0    $t0, COMPARE
        li      $t0, 0x10008001
        mtc0    $t0, STATUS
        li      $t0, 200000
7:      sync
        addiu   $t0, $t0, -1
        bnez    $t0, 7b
        nop
        EXC_COUNT_CHECK(1)
        CHECK($t0, 0)
        lui     $t9, %hi(exc_log)
        lw      $t9, %lo(exc_log) + LOG_EPC($t9)
        la      $t1, irq_epc
        sw      $t9, 0($t1)
        jr      $ra
        nop
        .data
        .globl  irq_epc
irq_epc:        .word   0
