/* The TLB: writes, probes and reads, mapped loads and stores, refill versus
 * general vector (EXL), invalid and modified exceptions with BadVAddr,
 * Context and EntryHi, ASIDs and global entries, large pages, Random and
 * Wired, RI/XI, the duplicate-entry machine check, kuseg while ERL is set,
 * and user mode (address errors, coprocessor unusable, system calls). */
#include "test.h"

#define PAGEGRAIN $5, 1
#define BMIPS0  $22, 0
#define ENTRY_LO(pa, flags) ((((pa) >> 12) << 6) | (flags))
#define C_CACHED 0x18
#define D 4
#define V 2
#define G 1

        .text
        .globl  test_main
test_main:
        move    $s7, $ra
        la      $t0, user_vectors_ok    /* BEV is clear; the general hook below */
        /* physical page 0x00100000 holds 0x11111111 at +0, 0x22222222 at +4096 */
        li      $s0, 0x80100000
        li      $t0, 0x11111111
        sw      $t0, 0($s0)
        li      $t0, 0x22222222
        sw      $t0, 4096($s0)

        /* entry 0: VPN2 0x00400000, ASID 5, even page -> 0x00100000 cached,
           dirty, valid; odd page invalid */
        li      $t0, 0x00400005
        mtc0    $t0, ENTRYHI
        li      $t0, ENTRY_LO(0x00100000, C_CACHED | D | V)
        mtc0    $t0, ENTRYLO0
        mtc0    $zero, ENTRYLO1
        mtc0    $zero, PAGEMASK
        mtc0    $zero, INDEX
        EHB
        tlbwi
        EHB
        li      $s1, 0x00400000
        lw      $t1, 0($s1)
        CHECK($t1, 0x11111111)
        li      $t0, 0x33333333
        sw      $t0, 8($s1)
        lw      $t1, 8($s0)
        CHECK($t1, 0x33333333)

        /* invalid odd page: TLBL through the general vector */
        EXC_RESET
        li      $t1, 0x77
        lw      $t1, 0x1004($s1)
        CHECK($t1, 0x77)
        EXC_COUNT_CHECK(1)
        LOGCHECK(0, LOG_VEC, VEC_GENERAL)
        LOGCHECK(0, LOG_CAUSE, 2 << 2)
        LOGCHECK(0, LOG_BADVA, 0x00401004)
        LOGCHECK(0, LOG_CONTEXT, 0x00400000 >> 9)      /* BadVPN2: VA bits 31..13 */
        LOGCHECK(0, LOG_ENTRYHI, 0x00400005)

        /* no entry: the refill vector, TLBL for loads, TLBS for stores */
        EXC_RESET
        li      $t2, 0x00600010
        lw      $t1, 0($t2)
        sw      $t1, 4($t2)
        EXC_COUNT_CHECK(2)
        LOGCHECK(0, LOG_VEC, VEC_REFILL)
        LOGCHECK(0, LOG_CAUSE, 2 << 2)
        LOGCHECK(1, LOG_VEC, VEC_REFILL)
        LOGCHECK(1, LOG_CAUSE, 3 << 2)
        LOGCHECK(1, LOG_BADVA, 0x00600014)
        LOGCHECK(1, LOG_ENTRYHI, 0x00600005)
        /* the same miss with EXL set goes to the general vector and leaves EPC */
        EXC_RESET
        la      $t0, exl_keep
        mtc0    $t0, EPC
        li      $t0, 0x10000002         /* CU0 | EXL */
        mtc0    $t0, STATUS
        EHB
        EXC_RESUME(exl_resume)
        lw      $t1, 0($t2)
exl_keep:
        nop
exl_resume:
        mtc0    $zero, STATUS           /* EXL back off (CU0 too, briefly) */
        li      $t0, 0x10000000
        mtc0    $t0, STATUS
        EHB
        EXC_COUNT_CHECK(1)
        LOGCHECK(0, LOG_VEC, VEC_GENERAL)
        LOGCHECK(0, LOG_CAUSE, 2 << 2)
        lui     $t9, %hi(exc_log)
        lw      $t9, %lo(exc_log) + LOG_EPC($t9)
        CHECKA($t9, exl_keep)

        /* another ASID misses; a global entry hits from every ASID */
        EXC_RESET
        li      $t0, 0x00000007
        mtc0    $t0, ENTRYHI
        EHB
        lw      $t1, 0($s1)
        EXC_COUNT_CHECK(1)
        LOGCHECK(0, LOG_VEC, VEC_REFILL)
        li      $t0, 0x00800007
        mtc0    $t0, ENTRYHI
        li      $t0, ENTRY_LO(0x00100000, C_CACHED | D | V | G)
        mtc0    $t0, ENTRYLO0
        li      $t0, ENTRY_LO(0x00101000, C_CACHED | V | G)     /* read-only */
        mtc0    $t0, ENTRYLO1
        li      $t0, 1
        mtc0    $t0, INDEX
        EHB
        tlbwi
        li      $t0, 0x00000003
        mtc0    $t0, ENTRYHI
        EHB
        li      $s2, 0x00800000
        lw      $t1, 0($s2)
        CHECK($t1, 0x11111111)
        lw      $t1, 0x1000($s2)
        CHECK($t1, 0x22222222)
        /* a store to the clean page: Mod */
        EXC_RESET
        sw      $t1, 0x1000($s2)
        EXC_COUNT_CHECK(1)
        LOGCHECK(0, LOG_CAUSE, 1 << 2)
        LOGCHECK(0, LOG_BADVA, 0x00801000)

        /* TLBP and TLBR */
        li      $t0, 0x00400005
        mtc0    $t0, ENTRYHI
        EHB
        tlbp
        EHB
        mfc0    $t1, INDEX
        CHECK($t1, 0)
        li      $t0, 0x00801003         /* a global entry matches any ASID */
        mtc0    $t0, ENTRYHI
        EHB
        tlbp
        mfc0    $t1, INDEX
        CHECK($t1, 1)
        li      $t0, 0x00a00005
        mtc0    $t0, ENTRYHI
        EHB
        tlbp
        mfc0    $t1, INDEX
        srl     $t1, $t1, 31
        CHECK($t1, 1)
        li      $t0, 1
        mtc0    $t0, INDEX
        EHB
        tlbr
        EHB
        mfc0    $t1, ENTRYHI
        CHECK($t1, 0x00800007)
        mfc0    $t1, ENTRYLO1
        CHECK($t1, ENTRY_LO(0x00101000, C_CACHED | V | G))
        /* G is the AND of both halves: a write with one G bit stores none */
        li      $t0, 0x00c00001
        mtc0    $t0, ENTRYHI
        li      $t0, ENTRY_LO(0x00100000, V | G)
        mtc0    $t0, ENTRYLO0
        li      $t0, ENTRY_LO(0x00100000, V)
        mtc0    $t0, ENTRYLO1
        li      $t0, 2
        mtc0    $t0, INDEX
        EHB
        tlbwi
        tlbr
        EHB
        mfc0    $t1, ENTRYLO0
        CHECK($t1, ENTRY_LO(0x00100000, V))

        /* the fill bits of EntryLo read 0 (PFN up to bit 25) */
        li      $t0, -1
        mtc0    $t0, ENTRYLO0
        EHB
        mfc0    $t1, ENTRYLO0
        CHECK($t1, 0xc3ffffff)

        /* a 16 MiB page pair at 0xc0000000 -> physical 0 and 0x01000000 */
        li      $t0, 0xc0000001
        mtc0    $t0, ENTRYHI
        li      $t0, ENTRY_LO(0, C_CACHED | D | V | G)
        mtc0    $t0, ENTRYLO0
        li      $t0, ENTRY_LO(0x01000000, C_CACHED | D | V | G)
        mtc0    $t0, ENTRYLO1
        li      $t0, 0x01ffe000
        mtc0    $t0, PAGEMASK
        li      $t0, 3
        mtc0    $t0, INDEX
        EHB
        tlbwi
        mtc0    $zero, PAGEMASK
        li      $t0, 0x00000001
        mtc0    $t0, ENTRYHI
        EHB
        li      $t0, 0xc0100000
        lw      $t1, 0($t0)
        CHECK($t1, 0x11111111)
        li      $t0, 0x81234560
        li      $t1, 0x5a5a5a5a
        sw      $t1, 0($t0)
        li      $t0, 0xc1234560
        lw      $t1, -0x01000000($t0)   /* even half: 0xc0234560 -> 0x00234560 */
        li      $t3, 0x80234560
        lw      $t3, 0($t3)
        subu    $t1, $t1, $t3
        CHECK($t1, 0)
        lw      $t1, 0($t0)             /* odd half: 0xc1234560 -> 0x01234560 */
        CHECK($t1, 0x5a5a5a5a)

        /* Wired and Random */
        li      $t0, 10
        mtc0    $t0, WIRED
        EHB
        li      $t4, 100
1:      mfc0    $t1, RANDOM
        sltiu   $t2, $t1, 10
        bnez    $t2, 2f
        sltiu   $t2, $t1, 32
        beqz    $t2, 2f
        nop
        addiu   $t4, $t4, -1
        bnez    $t4, 1b
        nop
2:      CHECK($t4, 0)
        /* random writes never touch the wired entries 0..9 */
        li      $t4, 0
3:      sll     $t0, $t4, 13
        lui     $t1, 0x0100
        addu    $t0, $t0, $t1           /* distinct VPN2s from 0x01000000 */
        mtc0    $t0, ENTRYHI
        mtc0    $zero, ENTRYLO0
        mtc0    $zero, ENTRYLO1
        EHB
        tlbwr
        addiu   $t4, $t4, 1
        sltiu   $t1, $t4, 60
        bnez    $t1, 3b
        nop
        li      $t0, 0
        mtc0    $t0, INDEX
        EHB
        tlbr
        mfc0    $t1, ENTRYHI
        CHECK($t1, 0x00400005)
        li      $t0, 3
        mtc0    $t0, INDEX
        EHB
        tlbr
        mfc0    $t1, ENTRYHI
        CHECK($t1, 0xc0000001)
        mfc0    $t1, PAGEMASK
        CHECK($t1, 0x01ffe000)
        mtc0    $zero, PAGEMASK
        mtc0    $zero, WIRED

        /* a second entry matching the same address: machine check, not written */
        li      $t0, 0x00400009
        mtc0    $t0, ENTRYHI
        mtc0    $zero, ENTRYLO0
        mtc0    $zero, ENTRYLO1
        li      $t0, 31
        mtc0    $t0, INDEX
        EHB
        tlbwi                           /* ASID 9: no conflict with entry 0 */
        EXC_RESET
        li      $t0, 0x00400005         /* same VPN2 as entry 0 under ASID 5 */
        mtc0    $t0, ENTRYHI
        EHB
        tlbwi
        EXC_COUNT_CHECK(1)
        LOGCHECK(0, LOG_CAUSE, 24 << 2)
        mfc0    $t1, STATUS
        srl     $t1, $t1, 21
        andi    $t1, $t1, 1
        CHECK($t1, 1)                   /* Status.TS */
        mfc0    $t1, STATUS
        lui     $t2, 0x0020
        xor     $t1, $t1, $t2
        mtc0    $t1, STATUS
        li      $t0, 31
        mtc0    $t0, INDEX
        EHB
        tlbr
        mfc0    $t1, ENTRYHI
        CHECK($t1, 0x00400009)          /* unchanged */

        /* read and execute inhibit */
        li      $t0, 0x00400005
        mtc0    $t0, ENTRYHI
        li      $t0, ENTRY_LO(0x00100000, C_CACHED | D | V) | 0x80000000     /* RI */
        mtc0    $t0, ENTRYLO0
        la      $t0, xi_page
        li      $t1, 0x80000000
        subu    $t0, $t0, $t1
        srl     $t0, $t0, 12
        sll     $t0, $t0, 6
        ori     $t0, $t0, C_CACHED | D | V
        lui     $t1, 0x4000
        or      $t0, $t0, $t1           /* XI */
        mtc0    $t0, ENTRYLO1
        mtc0    $zero, INDEX
        EHB
        tlbwi
        EXC_RESET
        lw      $t1, 0($s1)             /* RI not yet enabled */
        CHECK($t1, 0x11111111)
        EXC_COUNT_CHECK(0)
        li      $t0, 0xc0000000
        mtc0    $t0, PAGEGRAIN          /* RIE | XIE */
        mfc0    $t0, BMIPS0
        lui     $t1, 0x0080             /* bit 23: read/execute inhibit on */
        or      $t0, $t0, $t1
        mtc0    $t0, BMIPS0
        EHB
        li      $t1, 0x77
        lw      $t1, 0($s1)
        CHECK($t1, 0x77)
        sw      $t1, 12($s1)            /* stores are allowed */
        lw      $t1, 12($s0)
        CHECK($t1, 0x77)
        EXC_COUNT_CHECK(1)
        LOGCHECK(0, LOG_VEC, VEC_GENERAL)
        LOGCHECK(0, LOG_CAUSE, 2 << 2)
        /* loads from the execute-inhibited page work; jumping there faults */
        lw      $t1, 0x1000($s1)
        CHECK($t1, 0x24080123)          /* li $t0, 0x123 */
        EXC_RESUME(xi_back)
        li      $t0, 0x00401000
        jalr    $t0
        nop
xi_back:
        EXC_COUNT_CHECK(2)
        LOGCHECK(1, LOG_CAUSE, 2 << 2)
        LOGCHECK(1, LOG_BADVA, 0x00401000)
        mtc0    $zero, PAGEGRAIN
        EHB

        /* kuseg is unmapped while ERL is set */
        li      $t0, 0x10000004         /* CU0 | ERL */
        mtc0    $t0, STATUS
        EHB
        li      $t0, 0x00100000
        lw      $t1, 0($t0)
        li      $t0, 0x10000000
        mtc0    $t0, STATUS
        EHB
        CHECK($t1, 0x11111111)

        /* user mode: entry 4 maps 0x00001000 (odd half of pair 0) to the
           user code page */
        li      $t0, 0x00000005
        mtc0    $t0, ENTRYHI
        mtc0    $zero, ENTRYLO0
        la      $t0, user_code
        li      $t1, 0x80000000
        subu    $t0, $t0, $t1
        srl     $t0, $t0, 12
        sll     $t0, $t0, 6
        ori     $t0, $t0, C_CACHED | D | V
        mtc0    $t0, ENTRYLO1
        li      $t0, 4
        mtc0    $t0, INDEX
        EHB
        tlbwi
        EXC_RESET
        SET_HOOK(general_hook, user_trap)
        li      $t0, 0x00001000
        mtc0    $t0, EPC
        li      $t0, 0x00000012         /* user mode, EXL: ERET enters user mode */
        mtc0    $t0, STATUS
        EHB
        eret
user_returned:
        SET_HOOK(general_hook, 0)
        EXC_COUNT_CHECK(5)
        LOGCHECK(0, LOG_CAUSE, 4 << 2)                  /* lw from kseg0: AdEL */
        LOGCHECK(0, LOG_BADVA, 0x80000000)
        LOGCHECK(0, LOG_STATUS, 0x00000012)
        LOGCHECK(1, LOG_CAUSE, 11 << 2)                 /* mfc0: CpU, CE 0 */
        LOGCHECK(2, LOG_CAUSE, 11 << 2)                 /* cache: CpU, CE 0 */
        LOGCHECK(3, LOG_CAUSE, (11 << 2) | (1 << 28))   /* FPU: CE 1 */
        LOGCHECK(4, LOG_CAUSE, 8 << 2)                  /* syscall */
        CHECK($s3, 0xffffff80)                          /* seb ran in user mode */
        CHECK($s4, 0x5678)                              /* ext ran too */

        move    $ra, $s7
        jr      $ra
        nop
user_vectors_ok:

/* General-vector hook while in user mode: a syscall returns to kernel mode,
   anything else resumes after the instruction. */
user_trap:
        mfc0    $k0, CAUSE
        andi    $k0, $k0, 0x7c
        li      $k1, 8 << 2
        bne     $k0, $k1, 1f
        nop
        la      $k0, user_returned
        mtc0    $k0, EPC
        li      $k0, 0x10000002         /* back to kernel mode with CU0 */
        mtc0    $k0, STATUS
        EHB
        eret
1:      mfc0    $k0, EPC
        addiu   $k0, $k0, 4
        mtc0    $k0, EPC
        EHB
        eret

        .balign 4096
user_code:
        lui     $t0, 0x8000
        lw      $t1, 0($t0)             /* kernel segment: AdEL */
        mfc0    $t1, STATUS             /* privileged: CpU */
        cache   0x15, 0($t0)
        .word   0x44080000              /* mfc1 */
        li      $t0, 0x1280
        seb     $s3, $t0                /* release 2, allowed in user mode */
        li      $t0, 0x00567800
        ext     $s4, $t0, 8, 16
        syscall
1:      b       1b
        nop

        .balign 4096
xi_page:
        li      $t0, 0x123
        jr      $ra
        nop
        .balign 4096
