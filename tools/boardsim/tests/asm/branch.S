/* Branches and jumps: delay slots, likely forms, links, register jumps,
 * jumps between pages and a branch whose delay slot is on the next page. */
#include "test.h"

        .text
        .globl  test_main
test_main:
        move    $s7, $ra
        li      $t1, 1
        li      $t5, -1

        li      $t0, 0                  /* taken: the delay slot runs */
        beq     $t1, $t1, 1f
        addiu   $t0, $t0, 1
        addiu   $t0, $t0, 100
1:      CHECK($t0, 1)
        li      $t0, 0                  /* not taken: slot runs, then fall through */
        bne     $t1, $t1, 2f
        addiu   $t0, $t0, 1
        addiu   $t0, $t0, 10
2:      CHECK($t0, 11)
        li      $t0, 0                  /* likely, not taken: slot nullified */
        beql    $t1, $zero, 3f
        addiu   $t0, $t0, 1
        addiu   $t0, $t0, 10
3:      CHECK($t0, 10)
        li      $t0, 0                  /* likely, taken: slot runs */
        bnel    $t1, $zero, 4f
        addiu   $t0, $t0, 1
        addiu   $t0, $t0, 10
4:      CHECK($t0, 1)

/* Each case adds 1 when the branch is taken, 10 when not. */
#define CASE(insn, expect)              \
        li      $t0, 0;                 \
        insn, 97f;                      \
        nop;                            \
        addiu   $t0, $t0, 9;            \
97:     addiu   $t0, $t0, 1;            \
        CHECK($t0, expect)
        CASE(blez $zero, 1)
        CASE(blez $t1, 10)
        CASE(blez $t5, 1)
        CASE(bgtz $zero, 10)
        CASE(bgtz $t1, 1)
        CASE(bgtz $t5, 10)
        CASE(bltz $zero, 10)
        CASE(bltz $t5, 1)
        CASE(bgez $zero, 1)
        CASE(bgez $t5, 10)
        CASE(blezl $t5, 1)
        CASE(bgtzl $t5, 10)
        CASE(bltzl $t5, 1)
        CASE(bgezl $t1, 1)
#define CASE2(insn, a, b, expect)      \
        li      $t0, 0;                 \
        insn    a, b, 97f;              \
        nop;                            \
        addiu   $t0, $t0, 9;            \
97:     addiu   $t0, $t0, 1;            \
        CHECK($t0, expect)
        CASE2(beq, $t1, $t5, 10)
        CASE2(bne, $t1, $t5, 1)
        CASE2(beql, $t5, $t5, 1)
        CASE2(bnel, $t5, $t5, 10)

        /* and-link forms write ra even when not taken */
        li      $ra, 0
        bltzal  $t1, 5f
        nop
link1:  CHECKA($ra, link1)
        bgezal  $t1, 5f
        nop
link2:  b       6f
        nop
5:      CHECKA($ra, link2)
        jr      $ra
        nop
6:      li      $t0, 0
        bltzall $t1, 7f                 /* not taken: slot nullified, ra written */
        addiu   $t0, $t0, 1
link3:  CHECK($t0, 0)
        CHECKA($ra, link3)

        /* jal / jalr / jr */
7:      jal     func
        li      $t3, 3
jal_ret: CHECKA($t4, jal_ret)
        CHECK($t3, 3)
        la      $t9, func
        jalr    $t9
        nop
jalr_ret: CHECKA($t4, jalr_ret)
        la      $t9, func2
        jalr    $t6, $t9                /* link into t6 */
        nop
jalr6_ret: CHECKA($t6, jalr6_ret)
        /* the delay slot sees the new link value */
        jal     func3
        move    $t7, $ra
jal3_ret: CHECKA($t7, jal3_ret)

        /* a counted loop (backward branch) */
        li      $t0, 10
        li      $t2, 0
8:      addiu   $t0, $t0, -1
        bnez    $t0, 8b
        addiu   $t2, $t2, 3
        CHECK($t2, 30)

        /* to another page and back */
        jal     far_func
        li      $t0, 0
        CHECK($t0, 0x5a)

        /* a branch in the last word of a page: its slot is on the next page */
        li      $t0, 0
        jal     edge_taken
        nop
        CHECK($t0, 3)
        li      $t0, 0
        jal     edge_not_taken
        nop
        CHECK($t0, 0x13)
        li      $t0, 0
        jal     edge_likely
        nop
        CHECK($t0, 0x10)

        move    $ra, $s7
        jr      $ra
        nop

func:   move    $t4, $ra
        jr      $ra
        nop
func2:  jr      $t6
        nop
func3:  jr      $ra
        nop

        .balign 4096
far_func:
        jr      $ra
        li      $t0, 0x5a

        /* edge_taken: words up to 0xff8 are the lead-in */
        .balign 4096
edge_taken:
        .fill   1022, 4, 0
        addiu   $t0, $t0, 1             /* 0xff8 */
        b       1f                      /* 0xffc */
        addiu   $t0, $t0, 2             /* next page, word 0 */
        addiu   $t0, $t0, 100
1:      jr      $ra
        nop
        .balign 4096
edge_not_taken:
        .fill   1022, 4, 0
        addiu   $t0, $t0, 1
        bnez    $zero, 1f
        addiu   $t0, $t0, 2
        addiu   $t0, $t0, 0x10
1:      jr      $ra
        nop
        .balign 4096
edge_likely:
        .fill   1022, 4, 0
        nop
        beqzl   $t1, 1f                 /* not taken: the slot on the next page is skipped */
        addiu   $t0, $t0, 2
        addiu   $t0, $t0, 0x10
1:      jr      $ra
        nop
