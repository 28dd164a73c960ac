/* Bus errors: a load from a physical address with neither RAM nor a
 * device (DBE), a fetch from one (IBE), a chip register through the
 * kernel window, and RAM aliasing of a 128 MiB board. */
#include "test.h"

        .text
        .globl  test_main
test_main:
        EXC_RESET
        li      $t0, 0xb0000000         /* physical 0x10000000: nothing there */
        li      $t1, 0x55
        lw      $t1, 0($t0)
        CHECK($t1, 0x55)
        EXC_COUNT_CHECK(1)
        LOGCHECK(0, LOG_CAUSE, 7 << 2)
        EXC_RESET
        EXC_RESUME(ibe_back)
        li      $t0, 0xb0000100
        jr      $t0
        nop
ibe_back:
        EXC_COUNT_CHECK(1)
        LOGCHECK(0, LOG_CAUSE, 6 << 2)
        li      $t0, 0x90404000         /* the chip id through the kernel window */
        lw      $t1, 0($t0)
        CHECK($t1, 0x73620010)
        li      $t0, 0x80001000         /* 128 MiB: physical 128 MiB + x aliases x */
        li      $t1, 0x600dcafe
        sw      $t1, 0($t0)
        li      $t0, 0x88001000
        lw      $t2, 0($t0)
        CHECK($t2, 0x600dcafe)
        jr      $ra
        nop
