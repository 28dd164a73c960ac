/* Multiply, divide, HI/LO, multiply-accumulate, count leading bits. */
#include "test.h"

        .text
        .globl  test_main
test_main:
        li      $t0, -7
        li      $t1, 3
        mult    $t0, $t1
        mflo    $t2
        CHECK($t2, 0xffffffeb)
        mfhi    $t2
        CHECK($t2, 0xffffffff)
        multu   $t0, $t1                /* 0xfffffff9 * 3 = 0x2_ffffffeb */
        mflo    $t2
        CHECK($t2, 0xffffffeb)
        mfhi    $t2
        CHECK($t2, 2)
        li      $t0, 0x80000000
        li      $t1, 0x80000000
        mult    $t0, $t1                /* 2^62 */
        mfhi    $t2
        CHECK($t2, 0x40000000)
        mflo    $t2
        CHECK($t2, 0)
        multu   $t0, $t1
        mfhi    $t2
        CHECK($t2, 0x40000000)

        li      $t0, -7
        li      $t1, 2
        div     $zero, $t0, $t1         /* truncates toward zero */
        mflo    $t2
        CHECK($t2, 0xfffffffd)
        mfhi    $t2
        CHECK($t2, 0xffffffff)
        divu    $zero, $t0, $t1
        mflo    $t2
        CHECK($t2, 0x7ffffffc)
        mfhi    $t2
        CHECK($t2, 1)
        li      $t0, 0x80000000
        li      $t1, -1
        div     $zero, $t0, $t1         /* the one overflowing quotient: no trap */
        mflo    $t2
        CHECK($t2, 0x80000000)
        mfhi    $t2
        CHECK($t2, 0)

        li      $t0, 0x12345678
        mthi    $t0
        li      $t0, 0x9abcdef0
        mtlo    $t0
        mfhi    $t2
        CHECK($t2, 0x12345678)
        mflo    $t2
        CHECK($t2, 0x9abcdef0)

        /* madd: HI:LO += rs * rt (signed) */
        li      $t0, 0
        mthi    $t0
        li      $t0, 0xffffffff
        mtlo    $t0
        li      $t0, 1
        li      $t1, 1
        madd    $t0, $t1                /* 0x00000000_ffffffff + 1: carries into HI */
        mfhi    $t2
        CHECK($t2, 1)
        mflo    $t2
        CHECK($t2, 0)
        li      $t0, -2
        li      $t1, 3
        madd    $t0, $t1                /* 0x1_00000000 - 6 */
        mfhi    $t2
        CHECK($t2, 0)
        mflo    $t2
        CHECK($t2, 0xfffffffa)
        maddu   $t0, $t1                /* + 0xfffffffe * 3 = 0x2_fffffffa */
        mfhi    $t2
        CHECK($t2, 3)
        mflo    $t2
        CHECK($t2, 0xfffffff4)
        msub    $t0, $t1                /* - (-6) */
        mfhi    $t2
        CHECK($t2, 3)
        mflo    $t2
        CHECK($t2, 0xfffffffa)
        msubu   $t0, $t1                /* - 0x2_fffffffa */
        mfhi    $t2
        CHECK($t2, 1)
        mflo    $t2
        CHECK($t2, 0)

        /* mul: low word of the signed product into a register */
        li      $t0, -3
        li      $t1, 0x40000001
        mul     $t2, $t0, $t1
        CHECK($t2, 0x3ffffffd)
        li      $t0, 0x10000
        mul     $t2, $t0, $t0
        CHECK($t2, 0)

        /* clz / clo */
        li      $t0, 0x00010000
        clz     $t2, $t0
        CHECK($t2, 15)
        clz     $t2, $zero
        CHECK($t2, 32)
        li      $t0, 0xffff0000
        clo     $t2, $t0
        CHECK($t2, 16)
        li      $t0, -1
        clo     $t2, $t0
        CHECK($t2, 32)
        clo     $t2, $zero
        CHECK($t2, 0)

        jr      $ra
        nop
