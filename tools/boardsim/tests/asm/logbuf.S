/* An image with a kernel log ring for the log-buffer dump: two records,
 * the second after a wrap marker at the start of the buffer. */
#include "test.h"

        .text
        .globl  test_main
test_main:
        jr      $ra
        nop
        .data
        .align  3
        .globl  log_buf, log_buf_len, log_first_idx, log_first_seq, log_next_seq, __log_buf
__log_buf:
        /* offset 0: "second" (seq 5) */
        .word   0x3b9aca00 + 2500000, 0  /* 1.0025 s */
        .hword  24, 6, 0
        .byte   0, 6
        .ascii  "second"
        .byte   0, 0
        .space  40
        /* offset 64: "first record" (seq 4) */
        .word   1500000, 0              /* 0.0015 s */
        .hword  32, 12, 0
        .byte   0, 6
        .ascii  "first record"
        .word   0
        /* offset 96: wrap marker */
        .space  16
        .space  128 - 112
log_buf:        .word   __log_buf
log_buf_len:    .word   128
log_first_idx:  .word   64
        .align  3
log_first_seq:  .word   4, 0
log_next_seq:   .word   6, 0
