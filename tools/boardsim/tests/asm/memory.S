/* Loads and stores of every width, sign and zero extension, and the
 * little-endian unaligned pairs LWL/LWR and SWL/SWR at every offset. */
#include "test.h"

        .data
        .align  4
bytes:  .word   0x03020100, 0x07060504, 0x8b8a8988, 0xfffefdfc
store:  .word   0, 0, 0, 0, 0, 0, 0, 0
        .text
        .globl  test_main
test_main:
        la      $s0, bytes
        la      $s1, store
        lb      $t0, 9($s0)
        CHECK($t0, 0xffffff89)
        lbu     $t0, 9($s0)
        CHECK($t0, 0x89)
        lb      $t0, 1($s0)
        CHECK($t0, 1)
        lh      $t0, 10($s0)
        CHECK($t0, 0xffff8b8a)
        lhu     $t0, 10($s0)
        CHECK($t0, 0x8b8a)
        lh      $t0, 2($s0)
        CHECK($t0, 0x0302)
        lw      $t0, 12($s0)
        CHECK($t0, 0xfffefdfc)
        lw      $t0, -4($s1)            /* negative offset */
        CHECK($t0, 0xfffefdfc)
        lw      $zero, 0($s0)
        CHECK($zero, 0)

        li      $t1, 0x44332211
        sw      $t1, 0($s1)
        sb      $t1, 5($s1)
        sh      $t1, 6($s1)
        lw      $t0, 0($s1)
        CHECK($t0, 0x44332211)
        lw      $t0, 4($s1)
        CHECK($t0, 0x22111100)
        lbu     $t0, 3($s1)
        CHECK($t0, 0x44)
        lhu     $t0, 2($s1)
        CHECK($t0, 0x4433)

        /* LWR/LWL at each byte offset of word 0x03020100, rt = 0xaaaaaaaa */
#define LWX(insn, off, expect)          \
        li      $t0, 0xaaaaaaaa;        \
        insn    $t0, off($s0);          \
        CHECK($t0, expect)
        LWX(lwr, 0, 0x03020100)
        LWX(lwr, 1, 0xaa030201)
        LWX(lwr, 2, 0xaaaa0302)
        LWX(lwr, 3, 0xaaaaaa03)
        LWX(lwl, 0, 0x00aaaaaa)
        LWX(lwl, 1, 0x0100aaaa)
        LWX(lwl, 2, 0x020100aa)
        LWX(lwl, 3, 0x03020100)
        /* the unaligned-word pair */
        lwr     $t0, 1($s0)
        lwl     $t0, 4($s0)
        CHECK($t0, 0x04030201)
        lwr     $t0, 7($s0)
        lwl     $t0, 10($s0)
        CHECK($t0, 0x8a898807)

        /* SWR/SWL of 0x44332211 into words of 0xaaaaaaaa */
#define SWX(insn, off, expect)          \
        li      $t2, 0xaaaaaaaa;        \
        sw      $t2, 16($s1);           \
        insn    $t1, 16 + off($s1);     \
        lw      $t0, 16($s1);           \
        CHECK($t0, expect)
        SWX(swr, 0, 0x44332211)
        SWX(swr, 1, 0x332211aa)
        SWX(swr, 2, 0x2211aaaa)
        SWX(swr, 3, 0x11aaaaaa)
        SWX(swl, 0, 0xaaaaaa44)
        SWX(swl, 1, 0xaaaa4433)
        SWX(swl, 2, 0xaa443322)
        SWX(swl, 3, 0x44332211)
        /* the unaligned-word store pair across two words */
        sw      $zero, 16($s1)
        sw      $zero, 20($s1)
        swr     $t1, 17($s1)
        swl     $t1, 20($s1)
        lw      $t0, 16($s1)
        CHECK($t0, 0x33221100)
        lw      $t0, 20($s1)
        CHECK($t0, 0x00000044)

        /* kseg1 is the uncached view of the same memory */
        li      $t0, 0x5555aaaa
        sw      $t0, 24($s1)
        lui     $t2, 0x2000
        addu    $t2, $s1, $t2           /* kseg0 + 0x20000000 = kseg1 */
        lw      $t0, 24($t2)
        CHECK($t0, 0x5555aaaa)
        li      $t0, 0x12345678
        sw      $t0, 28($t2)
        lw      $t0, 28($s1)
        CHECK($t0, 0x12345678)

        /* cache and prefetch instructions change nothing */
        cache   0x15, 0($s1)
        cache   0x00, 0($s1)
        pref    0, 0($s1)
        sync
        lw      $t0, 28($s1)
        CHECK($t0, 0x12345678)
        jr      $ra
        nop
