/* Exceptions: overflow, traps, system call and break, address errors,
 * reserved and coprocessor-unusable instructions, the delay-slot rule (EPC
 * and Cause.BD), ERET with ERL, and interrupts (software, timer, WAIT). */
#include "test.h"

#define CAUSE_CODE(c) ((c) << 2)

        .text
        .globl  test_main
test_main:
        move    $s7, $ra

        /* overflow: the destination keeps its value */
        EXC_RESET
        li      $t0, 0x7fffffff
        li      $t2, 0x1234
        add     $t2, $t0, $t0
        addi    $t2, $t0, 1
        li      $t1, 0x80000000
        sub     $t2, $t1, $t0
        CHECK($t2, 0x1234)
        addu    $t2, $t0, $t0           /* no trap */
        EXC_COUNT_CHECK(3)
        LOGCHECK(0, LOG_CAUSE, CAUSE_CODE(12))
        LOGCHECK(2, LOG_CAUSE, CAUSE_CODE(12))

        /* traps: taken and not taken */
        EXC_RESET
        li      $t0, 5
        li      $t1, -5
        teq     $t0, $t0
        tne     $t0, $t0                /* not taken */
        tne     $t0, $t1
        tge     $t0, $t1
        tgeu    $t0, $t1                /* not taken: 5 < 0xfffffffb */
        tlt     $t1, $t0
        tltu    $t0, $t1
        teqi    $t0, 5
        tnei    $t0, 5                  /* not taken */
        tgei    $t1, -5
        tgeiu   $t1, -6                 /* 0xfffffffb >= 0xfffffffa */
        tlti    $t1, 0
trap_last:
        tltiu   $t0, -1
        EXC_COUNT_CHECK(10)
        LOGCHECK(0, LOG_CAUSE, CAUSE_CODE(13))
        lui     $t9, %hi(exc_log)
        lw      $t9, %lo(exc_log) + 9 * 32 + LOG_EPC($t9)
        CHECKA($t9, trap_last)

        /* system call and break */
        EXC_RESET
        syscall
        break   7
        EXC_COUNT_CHECK(2)
        LOGCHECK(0, LOG_CAUSE, CAUSE_CODE(8))
        LOGCHECK(1, LOG_CAUSE, CAUSE_CODE(9))

        /* address errors: misaligned loads, stores and fetches */
        EXC_RESET
        la      $s0, data
        li      $t2, 0x77
lw_bad: lw      $t2, 1($s0)
        lh      $t2, 3($s0)
        sw      $t2, 2($s0)
        sh      $t2, 1($s0)
        CHECK($t2, 0x77)
        EXC_COUNT_CHECK(4)
        LOGCHECK(0, LOG_CAUSE, CAUSE_CODE(4))
        LOGCHECK(2, LOG_CAUSE, CAUSE_CODE(5))
        LOGCHECK(3, LOG_CAUSE, CAUSE_CODE(5))
        LOGCHECK(1, LOG_CAUSE, CAUSE_CODE(4))
        lui     $t9, %hi(exc_log)
        lw      $t9, %lo(exc_log) + LOG_EPC($t9)
        CHECKA($t9, lw_bad)
        lui     $t9, %hi(exc_log)
        lw      $t9, %lo(exc_log) + 2 * 32 + LOG_BADVA($t9)
        addiu   $t8, $s0, 2
        subu    $t9, $t9, $t8
        CHECK($t9, 0)
        EXC_RESET
        la      $t7, fetch_back + 2
        EXC_RESUME(fetch_back)
        jr      $t7
        nop
fetch_back:
        EXC_COUNT_CHECK(1)
        LOGCHECK(0, LOG_CAUSE, CAUSE_CODE(4))

        /* reserved and coprocessor-unusable instructions */
        EXC_RESET
        .word   0xfc000000              /* opcode 0x3f: reserved */
        .word   0x44080000              /* mfc1 $t0, $f0 */
        .word   0xc6020000              /* lwc1 $f2, 0($s0) */
        .word   0xf6020000              /* sdc1 $f2, 0($s0) */
        .word   0x48000000              /* mfc2 */
        .word   0x4c000000              /* cop1x */
        .word   0x00000001              /* movf */
        EXC_COUNT_CHECK(7)
        LOGCHECK(0, LOG_CAUSE, CAUSE_CODE(10))
        LOGCHECK(1, LOG_CAUSE, CAUSE_CODE(11) | (1 << 28))
        LOGCHECK(2, LOG_CAUSE, CAUSE_CODE(11) | (1 << 28))
        LOGCHECK(3, LOG_CAUSE, CAUSE_CODE(11) | (1 << 28))
        LOGCHECK(4, LOG_CAUSE, CAUSE_CODE(11) | (2 << 28))
        LOGCHECK(5, LOG_CAUSE, CAUSE_CODE(11) | (1 << 28))
        LOGCHECK(6, LOG_CAUSE, CAUSE_CODE(11) | (1 << 28))

        /* an exception in a delay slot: EPC is the branch, Cause.BD set */
        EXC_RESET
        EXC_RESUME(bd_back)
bd_branch:
        b       bd_back
        lw      $t2, 1($s0)
bd_back:
        EXC_COUNT_CHECK(1)
        LOGCHECK(0, LOG_CAUSE, CAUSE_CODE(4) | 0x80000000)
        lui     $t9, %hi(exc_log)
        lw      $t9, %lo(exc_log) + LOG_EPC($t9)
        CHECKA($t9, bd_branch)
        lui     $t9, %hi(exc_log)
        lw      $t9, %lo(exc_log) + LOG_BADVA($t9)
        addiu   $t8, $s0, 1
        subu    $t9, $t9, $t8
        CHECK($t9, 0)
        /* ... and a branch in a delay slot is refused */
        EXC_RESET
        EXC_RESUME(bb_back)
        b       bb_back
        b       bb_back
bb_back:
        EXC_COUNT_CHECK(1)
        LOGCHECK(0, LOG_CAUSE, CAUSE_CODE(10) | 0x80000000)

        /* EPC of ordinary exceptions */
        EXC_RESET
sys_at: syscall
        lui     $t9, %hi(exc_log)
        lw      $t9, %lo(exc_log) + LOG_EPC($t9)
        CHECKA($t9, sys_at)
        LOGCHECK(0, LOG_STATUS, 0x10000002)     /* EXL set on entry */

        /* ERET: with ERL it returns to ErrorEPC and clears ERL only */
        la      $t0, erl_back
        mtc0    $t0, ERROREPC
        li      $t0, 0x10000006         /* CU0, ERL, EXL */
        mtc0    $t0, STATUS
        EHB
        eret
        nop
erl_back:
        mfc0    $t0, STATUS
        CHECK($t0, 0x10000002)
        la      $t0, exl_back
        mtc0    $t0, EPC
        EHB
        eret
exl_back:
        mfc0    $t0, STATUS
        CHECK($t0, 0x10000000)

        /* software interrupt 0 through the general vector (IV clear) */
        EXC_RESET
        li      $t0, 0x10000101         /* CU0, IM0, IE */
        li      $t1, 0x100              /* Cause.IP0 */
        mtc0    $t1, CAUSE
        mtc0    $t0, STATUS             /* taken right after this */
sw0_after:
        nop
        EXC_COUNT_CHECK(1)
        LOGCHECK(0, LOG_VEC, VEC_GENERAL)
        LOGCHECK(0, LOG_CAUSE, 0x100)
        lui     $t9, %hi(exc_log)
        lw      $t9, %lo(exc_log) + LOG_EPC($t9)
        CHECKA($t9, sw0_after)
        mfc0    $t0, STATUS             /* the default handler cleared IE */
        CHECK($t0, 0x10000100)
        mtc0    $zero, CAUSE
        /* with IV set it comes through the interrupt vector */
        EXC_RESET
        li      $t1, 0x00800100         /* IV, IP0 */
        mtc0    $t1, CAUSE
        li      $t0, 0x10000101
        mtc0    $t0, STATUS
        nop
        EXC_COUNT_CHECK(1)
        LOGCHECK(0, LOG_VEC, VEC_INT)
        mtc0    $zero, CAUSE
        /* software interrupt 1 belongs to the other thread: not taken here,
           although Cause shows it */
        EXC_RESET
        li      $t1, 0x200
        mtc0    $t1, CAUSE
        li      $t0, 0x10000201         /* IM1, IE */
        mtc0    $t0, STATUS
        nop
        nop
        mtc0    $zero, STATUS
        EXC_COUNT_CHECK(0)
        mfc0    $t0, CAUSE
        CHECK($t0, 0x200)
        mtc0    $zero, CAUSE
        mfc0    $t0, CAUSE
        CHECK($t0, 0)

        /* timer: Count/Compare raises IP7; WAIT ends with EPC after it */
        EXC_RESET
        mfc0    $t0, COUNT
        addiu   $t0, $t0, 200
        mtc0    $t0, COMPARE
        li      $t0, 0x10008001         /* IM7, IE */
        mtc0    $t0, STATUS
wait_at:
        wait
wait_after:
        nop
        EXC_COUNT_CHECK(1)
        LOGCHECK(0, LOG_CAUSE, 0x8000)
        lui     $t9, %hi(exc_log)
        lw      $t9, %lo(exc_log) + LOG_EPC($t9)
        CHECKA($t9, wait_after)
        mfc0    $t0, CAUSE              /* still pending until Compare is written */
        CHECK($t0, 0x8000)
        mfc0    $t0, COMPARE
        mtc0    $t0, COMPARE
        mfc0    $t0, CAUSE
        CHECK($t0, 0)
        /* Count advances at half the processor clock: 1000 instructions
           take 1000 ticks, so Count moves by about 500 */
        mfc0    $t1, COUNT
        li      $t2, 330
9:      addiu   $t2, $t2, -1
        bnez    $t2, 9b
        nop
        mfc0    $t3, COUNT
        subu    $t3, $t3, $t1
        sltiu   $t4, $t3, 480
        CHECK($t4, 0)
        sltiu   $t4, $t3, 520
        CHECK($t4, 1)

        move    $ra, $s7
        jr      $ra
        nop

        .data
        .align  4
data:   .word   0x11111111, 0x22222222, 0x33333333
