/* Integer ALU instructions, shifts and rotates, writes to $0, and the
 * release-2 instructions that kernel mode must refuse. */
#include "test.h"

        .text
        .globl  test_main
test_main:
        li      $t0, 0x7fffffff
        li      $t1, 1
        addu    $t2, $t0, $t1
        CHECK($t2, 0x80000000)
        subu    $t2, $t1, $t0
        CHECK($t2, 0x80000002)
        li      $t0, 0xf0f0f0f0
        li      $t1, 0x0ff00ff0
        and     $t2, $t0, $t1
        CHECK($t2, 0x00f000f0)
        or      $t2, $t0, $t1
        CHECK($t2, 0xfff0fff0)
        xor     $t2, $t0, $t1
        CHECK($t2, 0xff00ff00)
        nor     $t2, $t0, $t1
        CHECK($t2, 0x000f000f)
        slt     $t2, $t0, $t1
        CHECK($t2, 1)
        sltu    $t2, $t0, $t1
        CHECK($t2, 0)
        slti    $t2, $t0, -1
        CHECK($t2, 1)
        sltiu   $t2, $t1, -1            /* immediate sign-extended, compared unsigned */
        CHECK($t2, 1)
        sltiu   $t2, $t0, 0x7fff
        CHECK($t2, 0)
        andi    $t2, $t0, 0xffff        /* zero-extended immediates */
        CHECK($t2, 0xf0f0)
        ori     $t2, $zero, 0x8000
        CHECK($t2, 0x8000)
        xori    $t2, $t0, 0xffff
        CHECK($t2, 0xf0f00f0f)
        lui     $t2, 0x8234
        CHECK($t2, 0x82340000)
        addiu   $t2, $zero, -5
        CHECK($t2, 0xfffffffb)
        add     $t2, $t1, $t1
        CHECK($t2, 0x1fe01fe0)
        addi    $t2, $t1, -0x10
        CHECK($t2, 0x0ff00fe0)
        sub     $t2, $t1, $t0
        CHECK($t2, 0x1eff1f00)

        /* shifts */
        sll     $t2, $t1, 4
        CHECK($t2, 0xff00ff00)
        srl     $t2, $t0, 4
        CHECK($t2, 0x0f0f0f0f)
        sra     $t2, $t0, 4
        CHECK($t2, 0xff0f0f0f)
        sra     $t2, $t1, 31
        CHECK($t2, 0)
        li      $t3, 36                 /* variable shifts use the low 5 bits */
        sllv    $t2, $t1, $t3
        CHECK($t2, 0xff00ff00)
        srlv    $t2, $t0, $t3
        CHECK($t2, 0x0f0f0f0f)
        srav    $t2, $t0, $t3
        CHECK($t2, 0xff0f0f0f)
        li      $t3, 32
        sllv    $t2, $t1, $t3
        CHECK($t2, 0x0ff00ff0)
        rotr    $t2, $t1, 8             /* executed in kernel mode: the TLB handlers use it */
        CHECK($t2, 0xf00ff00f)
        rotr    $t2, $t1, 0
        CHECK($t2, 0x0ff00ff0)

        /* conditional moves */
        li      $t2, 7
        movz    $t2, $t0, $t1           /* t1 != 0: no move */
        CHECK($t2, 7)
        movn    $t2, $t0, $t1
        CHECK($t2, 0xf0f0f0f0)
        movz    $t2, $t1, $zero
        CHECK($t2, 0x0ff00ff0)

        /* $0 stays zero */
        addiu   $zero, $zero, 5
        lui     $zero, 0x1234
        CHECK($zero, 0)
        or      $t2, $zero, $zero
        CHECK($t2, 0)

        /* release-2 instructions are reserved in kernel mode */
        EXC_RESET
        li      $t2, 0x55
        seb     $t2, $t1
        CHECK($t2, 0x55)
        seh     $t2, $t1
        wsbh    $t2, $t1
        ext     $t2, $t1, 4, 8
        ins     $t2, $t1, 4, 8
        rotrv   $t2, $t1, $t3
        CHECK($t2, 0x55)
        EXC_COUNT_CHECK(6)
        LOGCHECK(0, LOG_CAUSE, 10 << 2)
        LOGCHECK(5, LOG_CAUSE, 10 << 2)
        LOGCHECK(0, LOG_VEC, VEC_GENERAL)
        /* and so is RDHWR (the kernel emulates it), and JALX */
        rdhwr   $t2, $29
        .word   0x74000000              /* jalx 0 */
        nop
        EXC_COUNT_CHECK(8)
        LOGCHECK(6, LOG_CAUSE, 10 << 2)
        LOGCHECK(7, LOG_CAUSE, 10 << 2)

        jr      $ra
        nop
