/* A non-maskable interrupt (injected by the test after `armed` is set):
 * taken at the relocation base with Status.NMI, ERL and BEV set and
 * ErrorEPC holding the interrupted pc, even with interrupts disabled. */
#include "test.h"

        .text
        .globl  test_main
test_main:
        move    $s7, $ra
        SET_HOOK(reset_hook, nmi_entry)
        la      $t0, armed
        li      $t1, 1
        sw      $t1, 0($t0)
1:      la      $t0, nmi_status         /* spin until the NMI has been seen */
        lw      $t1, 0($t0)
        beqz    $t1, 1b
        nop
        lw      $t1, 0($t0)
        srl     $t2, $t1, 19
        andi    $t2, $t2, 1
        CHECK($t2, 1)                   /* Status.NMI */
        andi    $t2, $t1, 4
        CHECK($t2, 4)                   /* ERL */
        srl     $t2, $t1, 22
        andi    $t2, $t2, 1
        CHECK($t2, 1)                   /* BEV */
        lw      $t1, 4($t0)             /* ErrorEPC: inside the spin loop */
        la      $t2, 1b
        subu    $t1, $t1, $t2
        sltiu   $t1, $t1, 24
        CHECK($t1, 1)
        move    $ra, $s7
        jr      $ra
        nop

nmi_entry:
        la      $k0, nmi_status
        mfc0    $k1, STATUS
        sw      $k1, 0($k0)
        mfc0    $k1, ERROREPC
        sw      $k1, 4($k0)
        li      $k1, 0x10000004         /* keep ERL for the ERET, clear NMI and BEV */
        mtc0    $k1, STATUS
        EHB
        eret

        .data
        .globl  armed
armed:          .word   0
nmi_status:     .word   0, 0
