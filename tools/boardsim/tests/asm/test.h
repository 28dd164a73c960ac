/* Framework for the simulator's test programs (included once by each test
 * program, which defines test_main).
 *
 * CHECK(reg, value) compares a register with a 32-bit constant and records
 * the result in check_area (passes, failures with line, expected and actual
 * value); it uses only k0 and k1 and preserves every other register.  The
 * exception vectors log every exception in exc_log (vector, Cause, EPC,
 * BadVAddr, Status, Context, EntryHi) and by default resume after the
 * faulting instruction; a test can redirect the resumption (exc_resume) or
 * take over a vector (refill_hook, general_hook, int_hook).  The program
 * ends in WAIT with interrupts disabled: the run ends "stopped" and the
 * harness reads check_area.
 */
        .set    noreorder
        .set    noat

#define STATUS  $12
#define CAUSE   $13
#define EPC     $14
#define COUNT   $9
#define COMPARE $11
#define BADVADDR $8
#define ENTRYHI $10
#define ENTRYLO0 $2
#define ENTRYLO1 $3
#define INDEX   $0
#define RANDOM  $1
#define CONTEXT $4
#define PAGEMASK $5
#define WIRED   $6
#define ERROREPC $30
#define EHB     sll $0, $0, 3

/* Log entry fields (byte offsets in an 32-byte entry). */
#define LOG_VEC    0
#define LOG_CAUSE  4
#define LOG_EPC    8
#define LOG_BADVA 12
#define LOG_STATUS 16
#define LOG_CONTEXT 20
#define LOG_ENTRYHI 24
#define VEC_GENERAL 1
#define VEC_INT     2
#define VEC_REFILL  3
#define VEC_BEV     4
#define VEC_BEV_REFILL 5

#define CHECK(reg, val)                 \
        lui     $k0, %hi(check_area);   \
        addiu   $k0, $k0, %lo(check_area); \
        sw      reg, 12($k0);           \
        lui     $k1, %hi(96f);          \
        addiu   $k1, $k1, %lo(96f);     \
        sw      $k1, 8($k0);            \
        li      $k1, val;               \
        sw      $k1, 20($k0);           \
        li      $k1, __LINE__;          \
        sw      $k1, 16($k0);           \
        j       check_do;               \
        nop;                            \
        .pushsection .checklist, "a";   \
        .word   __LINE__;               \
        .popsection;                    \
96:

/* Compare a register with the address of a symbol. */
#define CHECKA(reg, sym)                \
        lui     $k0, %hi(check_area);   \
        addiu   $k0, $k0, %lo(check_area); \
        sw      reg, 12($k0);           \
        lui     $k1, %hi(96f);          \
        addiu   $k1, $k1, %lo(96f);     \
        sw      $k1, 8($k0);            \
        la      $k1, sym;               \
        sw      $k1, 20($k0);           \
        li      $k1, __LINE__;          \
        sw      $k1, 16($k0);           \
        j       check_do;               \
        nop;                            \
        .pushsection .checklist, "a";   \
        .word   __LINE__;               \
        .popsection;                    \
96:

/* Load word `field` of exception log entry n into $t9 and check it. */
#define LOGCHECK(n, field, val)         \
        lui     $t9, %hi(exc_log);      \
        addiu   $t9, $t9, %lo(exc_log); \
        lw      $t9, (n) * 32 + field($t9); \
        CHECK($t9, val)

#define EXC_COUNT_CHECK(val)            \
        lui     $t9, %hi(exc_count);    \
        lw      $t9, %lo(exc_count)($t9); \
        CHECK($t9, val)

#define EXC_RESET                       \
        lui     $t9, %hi(exc_count);    \
        sw      $zero, %lo(exc_count)($t9)

/* Resume the next exception at `label` instead of after the instruction. */
#define EXC_RESUME(label)               \
        lui     $t9, %hi(label);        \
        addiu   $t9, $t9, %lo(label);   \
        lui     $k0, %hi(exc_resume);   \
        sw      $t9, %lo(exc_resume)($k0)

#define SET_HOOK(hook, label)           \
        lui     $t9, %hi(label);        \
        addiu   $t9, $t9, %lo(label);   \
        lui     $k0, %hi(hook);         \
        sw      $t9, %lo(hook)($k0)

        .section .text.start, "ax"
        .globl  _start
_start:
        li      $t0, 0x9ff30000         /* thread 0 relocation-vector register */
        li      $t1, 0x80080800         /* vectors at 0x80000000, normal base 0x80000400 */
        sw      $t1, 0($t0)
        li      $t0, 0x10000000         /* Status: CU0; BEV, ERL, EXL, IE clear */
        mtc0    $t0, STATUS
        EHB
        la      $sp, stack_top
        jal     test_main
        nop
        .globl  test_end
test_end:
        mtc0    $zero, STATUS
        EHB
        wait
        b       test_end
        nop

        .text
check_do:
        lui     $k0, %hi(check_area)
        addiu   $k0, $k0, %lo(check_area)
        sw      $t9, 28($k0)
        lw      $k1, 12($k0)
        lw      $t9, 20($k0)
        bne     $k1, $t9, 2f
        nop
        lw      $k1, 0($k0)
        addiu   $k1, $k1, 1
        b       3f
        sw      $k1, 0($k0)
2:      lw      $k1, 4($k0)
        addiu   $t9, $k1, 1
        sw      $t9, 4($k0)
        andi    $k1, $k1, 63
        sll     $k1, $k1, 4
        addu    $k1, $k1, $k0
        lw      $t9, 16($k0)
        sw      $t9, 64($k1)
        lw      $t9, 20($k0)
        sw      $t9, 68($k1)
        lw      $t9, 12($k0)
        sw      $t9, 72($k1)
3:      lw      $t9, 28($k0)
        lw      $k1, 8($k0)
        jr      $k1
        nop


        .section .vec_reset, "ax"
        .globl  reset_vector
reset_vector:
        lui     $k0, %hi(reset_hook)
        lw      $k0, %lo(reset_hook)($k0)
        jr      $k0
        nop

        .section .vec_bev_refill, "ax"
        b       vector_common
        li      $k1, VEC_BEV_REFILL
        .section .vec_bev_general, "ax"
        b       vector_common
        li      $k1, VEC_BEV
        .section .vec_refill, "ax"
        b       vector_common
        li      $k1, VEC_REFILL
        .section .vec_general, "ax"
        b       vector_common
        li      $k1, VEC_GENERAL
        .section .vec_int, "ax"
        b       vector_common
        li      $k1, VEC_INT

        .text
/* Log the exception (k1 = vector), then go to the hook or resume. */
vector_common:
        lui     $k0, %hi(exc_save)
        sw      $t8, %lo(exc_save)($k0)
        sw      $t9, %lo(exc_save + 4)($k0)
        lui     $k0, %hi(exc_count)
        lw      $t9, %lo(exc_count)($k0)
        addiu   $t8, $t9, 1
        sw      $t8, %lo(exc_count)($k0)
        andi    $t9, $t9, 15
        sll     $t9, $t9, 5
        lui     $t8, %hi(exc_log)
        addiu   $t8, $t8, %lo(exc_log)
        addu    $t8, $t8, $t9
        sw      $k1, LOG_VEC($t8)
        mfc0    $t9, CAUSE
        sw      $t9, LOG_CAUSE($t8)
        mfc0    $t9, EPC
        sw      $t9, LOG_EPC($t8)
        mfc0    $t9, BADVADDR
        sw      $t9, LOG_BADVA($t8)
        mfc0    $t9, STATUS
        sw      $t9, LOG_STATUS($t8)
        mfc0    $t9, CONTEXT
        sw      $t9, LOG_CONTEXT($t8)
        mfc0    $t9, ENTRYHI
        sw      $t9, LOG_ENTRYHI($t8)
        /* a hook: refill_hook for the refill vector, int_hook for
           interrupts (whichever vector), general_hook for the rest */
        li      $t9, VEC_REFILL
        beq     $k1, $t9, 1f
        lui     $k0, %hi(refill_hook)
        mfc0    $t9, CAUSE
        andi    $t9, $t9, 0x7c
        beqz    $t9, 1f
        lui     $k0, %hi(int_hook)
        b       2f
        lui     $k0, %hi(general_hook)
1:      li      $t9, VEC_REFILL
        bne     $k1, $t9, 3f
        nop
        b       7f
        lw      $k0, %lo(refill_hook)($k0)
3:      b       7f
        lw      $k0, %lo(int_hook)($k0)
2:      lw      $k0, %lo(general_hook)($k0)
7:      lui     $t9, %hi(exc_save)
        lw      $t8, %lo(exc_save)($t9)
        beqz    $k0, 4f
        lw      $t9, %lo(exc_save + 4)($t9)
        jr      $k0                     /* the hook ends with eret itself */
        nop
4:      /* default: an interrupt turns interrupts off; others resume */
        mfc0    $k0, CAUSE
        andi    $k0, $k0, 0x7c
        bnez    $k0, 5f
        nop
        mfc0    $k0, STATUS
        ori     $k0, $k0, 1
        xori    $k0, $k0, 1
        mtc0    $k0, STATUS
        EHB
        eret
5:      lui     $k0, %hi(exc_resume)
        lw      $k1, %lo(exc_resume)($k0)
        beqz    $k1, 6f
        sw      $zero, %lo(exc_resume)($k0)
        mtc0    $k1, EPC
        EHB
        eret
6:      mfc0    $k0, EPC
        addiu   $k0, $k0, 4
        mtc0    $k0, EPC
        EHB
        eret

        .data
        .align  4
        .globl  check_area, exc_log, exc_count, exc_resume, refill_hook, general_hook, int_hook, reset_hook
check_area:     .space  64 + 64 * 16
exc_count:      .word   0
exc_resume:     .word   0
refill_hook:    .word   0
general_hook:   .word   0
int_hook:       .word   0
reset_hook:     .word   0
exc_save:       .word   0, 0
        .align  5
exc_log:        .space  16 * 32
        .align  4
stack:          .space  8192
stack_top:
        .space  64
        .text
