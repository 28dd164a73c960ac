/* Both hardware threads: releasing thread 1 from reset at its relocation
 * vector, LL/SC atomicity while the threads interleave, racing plain
 * increments, the thread number in CP0 22/3, and software interrupt 1
 * raised by thread 0 and taken by thread 1, which then parks waiting with
 * only its software-interrupt lines enabled.  Also single-thread LL/SC
 * rules: ERET, a store to the word, and another address break the link. */
#include "test.h"

#define N 2000
#define BMIPS2 $22, 2
#define BMIPS3 $22, 3

        .text
        .globl  test_main
test_main:
        move    $s7, $ra

        /* single thread: a link survives nothing that touches the word */
        la      $s0, counter
        ll      $t0, 0($s0)
        addiu   $t0, $t0, 1
        sc      $t0, 0($s0)
        CHECK($t0, 1)
        ll      $t0, 0($s0)
        sw      $zero, 0($s0)
        sc      $t0, 0($s0)
        CHECK($t0, 0)
        ll      $t0, 0($s0)
        syscall                         /* the handler's ERET breaks the link */
        sc      $t0, 0($s0)
        CHECK($t0, 0)
        ll      $t0, 0($s0)
        sc      $t0, 4($s0)             /* another word */
        CHECK($t0, 0)
        ll      $t0, 0($s0)
        lw      $t1, 0($s0)             /* loads do not */
        sc      $t0, 0($s0)
        CHECK($t0, 1)
        sw      $zero, 0($s0)

        /* thread 1's reset vector is 0x80000000 (reset_vector -> reset_hook) */
        SET_HOOK(reset_hook, thread1)
        li      $t0, 0x9ff38000         /* thread 1 relocation register */
        li      $t1, 0x80080800
        sw      $t1, 0($t0)
        mfc0    $t0, BMIPS3
        srl     $t0, $t0, 31
        CHECK($t0, 0)
        mfc0    $t0, BMIPS2
        ori     $t0, $t0, 1
        mtc0    $t0, BMIPS2             /* release thread 1 */

        li      $t2, N
1:      ll      $t0, 0($s0)
        addiu   $t0, $t0, 1
        sc      $t0, 0($s0)
        beqz    $t0, 1b
        nop
        addiu   $t2, $t2, -1
        bnez    $t2, 1b
        nop
        la      $t0, ready                 /* meet thread 1 before racing */
        li      $t1, 1
        sw      $t1, 0($t0)
6:      lw      $t1, 4($t0)
        beqz    $t1, 6b
        nop
        la      $s1, racy
        li      $t2, N
2:      lw      $t0, 0($s1)
        addiu   $t0, $t0, 1
        sw      $t0, 0($s1)
        addiu   $t2, $t2, -1
        bnez    $t2, 2b
        nop
        la      $s2, t1_state
3:      lw      $t0, 0($s2)             /* wait for thread 1 */
        beqz    $t0, 3b
        nop
        lw      $t0, 0($s0)
        CHECK($t0, 2 * N)
        lw      $t0, 0($s1)
        la      $t1, racy_result
        sw      $t0, 0($t1)             /* the harness looks at it */
        lw      $t0, 4($s2)
        CHECK($t0, 1)                   /* thread 1 read its number */
        lw      $t0, 8($s2)
        CHECK($t0, 0x00400004)          /* thread 1 started with BEV and ERL */

        /* software interrupt 1: only thread 1 takes it */
        li      $t0, 0x200
        mtc0    $t0, CAUSE
4:      lw      $t0, 12($s2)
        beqz    $t0, 4b
        nop
        EXC_COUNT_CHECK(2)              /* the syscall above and thread 1's interrupt */
        LOGCHECK(1, LOG_CAUSE, 0x200)
        mfc0    $t0, CAUSE              /* thread 1 cleared the shared bit */
        andi    $t0, $t0, 0x300
        CHECK($t0, 0)

        move    $ra, $s7
        jr      $ra
        nop

/* Thread 1, from its reset vector. */
thread1:
        mfc0    $t0, STATUS
        la      $s2, t1_state
        sw      $t0, 8($s2)
        li      $t0, 0x10000000
        mtc0    $t0, STATUS
        EHB
        la      $sp, stack1_top
        mfc0    $t0, BMIPS3
        srl     $t0, $t0, 31
        sw      $t0, 4($s2)
        la      $s0, counter
        li      $t2, N
1:      ll      $t0, 0($s0)
        addiu   $t0, $t0, 1
        sc      $t0, 0($s0)
        beqz    $t0, 1b
        nop
        addiu   $t2, $t2, -1
        bnez    $t2, 1b
        nop
        la      $t0, ready
        li      $t1, 1
        sw      $t1, 4($t0)
6:      lw      $t1, 0($t0)
        beqz    $t1, 6b
        nop
        la      $s1, racy
        li      $t2, N
2:      lw      $t0, 0($s1)
        addiu   $t0, $t0, 1
        sw      $t0, 0($s1)
        addiu   $t2, $t2, -1
        bnez    $t2, 2b
        nop
        li      $t0, 1
        sw      $t0, 0($s2)
        li      $t0, 0x10000201         /* IM1, IE */
        mtc0    $t0, STATUS
3:      wait                            /* the interrupt's handler clears IE */
        mfc0    $t0, STATUS
        andi    $t0, $t0, 1
        bnez    $t0, 3b
        nop
        mtc0    $zero, CAUSE            /* acknowledge: clear the shared bit */
        li      $t0, 1
        sw      $t0, 12($s2)
        /* Parked as an offline CPU waits for its wake-up message: only
           the software-interrupt lines enabled.  With thread 0 stopped
           nothing can raise them, so the run still ends as stopped. */
        li      $t0, 0x10000301         /* IM1, IM0, IE */
        mtc0    $t0, STATUS
5:      wait
        b       5b
        nop

        .data
        .align  4
        .globl  counter, racy, racy_result
counter:        .word   0, 0
racy:           .word   0
racy_result:    .word   0
ready:          .word   0, 0
t1_state:       .word   0, 0, 0, 0      /* done, thread number, Status at reset, IPI seen */
        .align  4
stack1:         .space  4096
stack1_top:
        .space  64
