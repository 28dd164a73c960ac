/*
 * Hand-written test image for the board simulator's scenarios, used until
 * the kernel's boot-entry code exists.  It checks the firmware hand-off
 * registers, calls the firmware (getstdhandle, getenv, writeblk, exit),
 * drives UART 0 polled and by receive interrupt through the level-2
 * controller, takes a Count/Compare interrupt out of WAIT, and ends the run
 * the way the firmware variable SIMTEST_END asks:
 *   exitN     firmware exit with status N (0-9)
 *   poweroff  the always-on block's halt sequence 0, 0x1a, 0x1b
 *   restart   the software master reset
 *   stop      WAIT with interrupts disabled
 *   fault     a misaligned load before any vector is installed
 *   hang      spin without output
 *   die       the fatal firmware path: 2^31-1 barrier loops, then exit 1
 * SIMTEST_RX=1 waits for one received byte and echoes it.
 */
        .set    noreorder
        .set    noat

#define STATUS  $12
#define CAUSE   $13
#define EPC     $14
#define COUNT   $9
#define COMPARE $11
#define EHB     sll $0, $0, 3
#define UART0   0xb0406800              /* uncached view of 0x10406800 */
#define L2A     0xb0411400
#define CORE_RELOC0 0xbff30000          /* core block 0x1ff00000 + 0x30000 */

        .section .text.entry, "ax"
        .globl  simtest_entry
        .ent    simtest_entry
simtest_entry:
        la      $t0, fw_handle          /* keep the hand-off */
        sw      $a0, 0($t0)
        sw      $a2, 4($t0)
        sw      $a3, 8($t0)
        mfc0    $t0, STATUS             /* kernel mode, interrupts off, BEV kept */
        li      $t1, 0x1000001f
        or      $t0, $t0, $t1
        xori    $t0, $t0, 0x1f
        mtc0    $t0, STATUS
        EHB
        la      $sp, stack_top
        jal     main
        nop
1:      b       1b
        nop
        .end    simtest_entry

        .text
/* ------------------------------------------------------------ firmware */

/* put a pointer or signed value, sign-extended, at off(blk) */
#define PUT64(reg, off)                 \
        sw      reg, off($s0);          \
        sra     $t9, reg, 31;           \
        sw      $t9, off + 4($s0)

/* clear the request block (s0) */
        .ent    req_clear
req_clear:
        la      $s0, request
        li      $t0, 0
1:      addu    $t1, $s0, $t0
        sw      $zero, 0($t1)
        addiu   $t0, $t0, 4
        sltiu   $t1, $t0, 120
        bnez    $t1, 1b
        nop
        jr      $ra
        nop
        .end    req_clear

/* call the firmware with the request block; returns its status in v0 */
        .ent    fw_call
fw_call:
        addiu   $sp, $sp, -24
        sw      $ra, 20($sp)
        la      $t0, fw_handle
        lw      $a0, 0($t0)
        lw      $t9, 4($t0)
        la      $a1, request
        jalr    $t9
        nop
        la      $t0, request
        lw      $v0, 8($t0)
        lw      $ra, 20($sp)
        jr      $ra
        addiu   $sp, $sp, 24
        .end    fw_call

/* getstdhandle(0): v0 = handle or negative status */
        .ent    fw_getstdhandle
fw_getstdhandle:
        addiu   $sp, $sp, -24
        sw      $ra, 20($sp)
        sw      $s0, 16($sp)
        jal     req_clear
        nop
        li      $t0, 9
        sw      $t0, 0($s0)
        jal     fw_call
        nop
        bltz    $v0, 1f
        nop
        lw      $v0, 16($s0)
1:      lw      $s0, 16($sp)
        lw      $ra, 20($sp)
        jr      $ra
        addiu   $sp, $sp, 24
        .end    fw_getstdhandle

/* getenv(a0 name, a1 buf, a2 len): v0 = status */
        .ent    fw_getenv
fw_getenv:
        addiu   $sp, $sp, -32
        sw      $ra, 28($sp)
        sw      $s0, 24($sp)
        sw      $a0, 20($sp)
        sw      $a1, 16($sp)
        sb      $zero, 0($a1)
        jal     req_clear
        sw      $a2, 12($sp)
        li      $t0, 22
        sw      $t0, 0($s0)
        li      $t0, 40
        sw      $t0, 32($s0)
        lw      $a0, 20($sp)
        PUT64($a0, 48)
        move    $t1, $a0                /* strlen */
1:      lbu     $t2, 0($t1)
        bnez    $t2, 1b
        addiu   $t1, $t1, 1
        subu    $t1, $t1, $a0
        addiu   $t1, $t1, -1
        sw      $t1, 56($s0)
        lw      $a1, 16($sp)
        PUT64($a1, 64)
        lw      $a2, 12($sp)
        sw      $a2, 72($s0)
        jal     fw_call
        nop
        lw      $s0, 24($sp)
        lw      $ra, 28($sp)
        jr      $ra
        addiu   $sp, $sp, 32
        .end    fw_getenv

/* write(a0 handle, a1 buf, a2 len) */
        .ent    fw_write
fw_write:
        addiu   $sp, $sp, -32
        sw      $ra, 28($sp)
        sw      $s0, 24($sp)
        sw      $a0, 20($sp)
        sw      $a1, 16($sp)
        jal     req_clear
        sw      $a2, 12($sp)
        li      $t0, 14
        sw      $t0, 0($s0)
        li      $t0, 40
        sw      $t0, 32($s0)
        lw      $t0, 20($sp)
        sw      $t0, 16($s0)
        lw      $a1, 16($sp)
        PUT64($a1, 48)
        lw      $t0, 12($sp)
        sw      $t0, 56($s0)
        jal     fw_call
        nop
        lw      $s0, 24($sp)
        lw      $ra, 28($sp)
        jr      $ra
        addiu   $sp, $sp, 32
        .end    fw_write

/* exit(a0 status): cold */
        .ent    fw_exit
fw_exit:
        addiu   $sp, $sp, -24
        sw      $ra, 20($sp)
        jal     req_clear
        sw      $a0, 16($sp)
        li      $t0, 1
        sw      $t0, 0($s0)
        li      $t0, 8
        sw      $t0, 32($s0)
        lw      $a0, 16($sp)
        PUT64($a0, 40)
        jal     fw_call
        nop
1:      b       1b
        nop
        .end    fw_exit

/* ------------------------------------------------------------ UART 0 */

        .ent    uart_init
uart_init:
        li      $t0, UART0
        li      $t1, 3
        sw      $t1, 12($t0)            /* LCR 8N1 */
        sw      $zero, 4($t0)           /* IER */
        sw      $zero, 8($t0)           /* FCR */
        sw      $t1, 16($t0)            /* MCR DTR RTS */
        li      $t2, 0x83
        sw      $t2, 12($t0)            /* divisor latch */
        li      $t2, 44                 /* 115200 baud from 81 MHz */
        sw      $t2, 0($t0)
        sw      $zero, 4($t0)
        jr      $ra
        sw      $t1, 12($t0)
        .end    uart_init

        .ent    uart_putc
uart_putc:
        li      $t0, UART0
1:      lw      $t1, 20($t0)            /* LSR: wait for THRE */
        andi    $t1, $t1, 0x20
        beqz    $t1, 1b
        nop
        jr      $ra
        sw      $a0, 0($t0)
        .end    uart_putc

        .ent    uart_puts
uart_puts:
        addiu   $sp, $sp, -24
        sw      $ra, 20($sp)
        sw      $s0, 16($sp)
        move    $s0, $a0
1:      lbu     $a0, 0($s0)
        beqz    $a0, 2f
        nop
        jal     uart_putc
        addiu   $s0, $s0, 1
        b       1b
        nop
2:      lw      $s0, 16($sp)
        lw      $ra, 20($sp)
        jr      $ra
        addiu   $sp, $sp, 24
        .end    uart_puts

/* print a0 as 8 hex digits */
        .ent    uart_puthex
uart_puthex:
        addiu   $sp, $sp, -24
        sw      $ra, 20($sp)
        sw      $s0, 16($sp)
        sw      $s1, 12($sp)
        move    $s0, $a0
        li      $s1, 28
1:      srlv    $a0, $s0, $s1
        andi    $a0, $a0, 15
        sltiu   $t0, $a0, 10
        bnez    $t0, 2f
        addiu   $a0, $a0, '0'
        addiu   $a0, $a0, 'a' - '0' - 10
2:      jal     uart_putc
        nop
        bnez    $s1, 1b
        addiu   $s1, $s1, -4
        lw      $s1, 12($sp)
        lw      $s0, 16($sp)
        lw      $ra, 20($sp)
        jr      $ra
        addiu   $sp, $sp, 24
        .end    uart_puthex

/* ------------------------------------------------------------ vectors */

/* Copied to the general (0x80000580) and interrupt (0x80000600) vectors. */
vector_stub:
        la      $k0, exception
        jr      $k0
        nop
        nop
vector_stub_end:

        .ent    exception
exception:
        mfc0    $k0, CAUSE
        andi    $k1, $k0, 0x7c
        bnez    $k1, unexpected
        nop
        andi    $k1, $k0, 0x8000        /* IP7: the timer */
        beqz    $k1, 1f
        nop
        mfc0    $k1, COMPARE            /* acknowledge */
        mtc0    $k1, COMPARE
        la      $k1, ticks
        lw      $k0, 0($k1)
        addiu   $k0, $k0, 1
        sw      $k0, 0($k1)
        eret
1:      andi    $k1, $k0, 0x400         /* IP2: level-2 bank A */
        beqz    $k1, unexpected
        nop
        li      $k0, UART0
        lw      $k1, 8($k0)             /* IIR */
        lw      $k1, 0($k0)             /* RBR */
        la      $k0, rx_byte
        sw      $k1, 0($k0)
        li      $k0, UART0
        sw      $zero, 4($k0)           /* no more receive interrupts */
        eret
unexpected:
        la      $a0, msg_unexpected
        jal     uart_puts
        nop
        mfc0    $a0, CAUSE
        jal     uart_puthex
        nop
        li      $a0, 2
        jal     fw_exit
        nop
        .end    exception

        .ent    install_vectors
install_vectors:
        li      $t0, CORE_RELOC0        /* vectors at 0x80000000, base 0x80000400 */
        li      $t1, 0x80080800
        sw      $t1, 0($t0)
        la      $t0, vector_stub
        li      $t1, 0x80000580
        li      $t2, 0x80000600
1:      lw      $t3, 0($t0)
        sw      $t3, 0($t1)
        sw      $t3, 0($t2)
        addiu   $t0, $t0, 4
        addiu   $t1, $t1, 4
        la      $t3, vector_stub_end
        bne     $t0, $t3, 1b
        addiu   $t2, $t2, 4
        mfc0    $t0, STATUS             /* normal vectors, interrupts through 0x200 */
        li      $t1, 0x00400000
        or      $t0, $t0, $t1
        xor     $t0, $t0, $t1
        mtc0    $t0, STATUS
        li      $t0, 0x00800000
        mtc0    $t0, CAUSE
        jr      $ra
        EHB
        .end    install_vectors

/* ------------------------------------------------------------ main */

/* compare the NUL-terminated a0 with the buffer env_buf; v0 = 1 if equal */
        .ent    env_is
env_is:
        la      $t0, env_buf
1:      lbu     $t1, 0($a0)
        lbu     $t2, 0($t0)
        bne     $t1, $t2, 2f
        addiu   $a0, $a0, 1
        bnez    $t1, 1b
        addiu   $t0, $t0, 1
        jr      $ra
        li      $v0, 1
2:      jr      $ra
        li      $v0, 0
        .end    env_is

        .ent    main
main:
        addiu   $sp, $sp, -32
        sw      $ra, 28($sp)

        /* SIMTEST_END decides the ending; "fault" faults right away, before
           any vector exists */
        la      $a0, name_end
        la      $a1, env_buf
        jal     fw_getenv
        li      $a2, 64
        la      $a0, word_fault
        jal     env_is
        nop
        beqz    $v0, 1f
        nop
        la      $t0, env_buf
        lw      $t0, 1($t0)             /* misaligned: an exception with BEV set */
1:
        /* hand-off: the seal and the firmware entry */
        la      $t0, fw_handle
        lw      $t1, 8($t0)
        li      $t2, 0x43464531
        bne     $t1, $t2, bad_handoff
        lw      $t1, 4($t0)
        li      $t2, 0x9fc00500
        bne     $t1, $t2, bad_handoff
        nop

        /* the firmware console */
        jal     fw_getstdhandle
        nop
        bltz    $v0, bad_handoff
        nop
        la      $t0, con_handle
        sw      $v0, 0($t0)
        la      $a0, name_greeting
        la      $a1, greeting
        jal     fw_getenv
        li      $a2, 6                  /* 5 characters and the NUL */
        la      $t0, getenv_status
        sw      $v0, 0($t0)
        la      $a0, name_missing       /* a variable that does not exist */
        la      $a1, env_buf
        jal     fw_getenv
        li      $a2, 64
        bgez    $v0, bad_handoff        /* must be negative */
        nop
        la      $t0, env_buf
        lbu     $t0, 0($t0)
        bnez    $t0, bad_handoff        /* and leave the empty string */
        nop
        la      $t0, con_handle
        lw      $a0, 0($t0)
        la      $a1, msg_fw
        jal     fw_write
        li      $a2, msg_fw_end - msg_fw
        la      $t0, con_handle
        lw      $a0, 0($t0)
        la      $a1, greeting
        move    $a2, $zero
1:      addu    $t0, $a1, $a2           /* strlen(greeting) */
        lbu     $t0, 0($t0)
        bnez    $t0, 1b
        addiu   $a2, $a2, 1
        jal     fw_write
        addiu   $a2, $a2, -1
        la      $t0, con_handle
        lw      $a0, 0($t0)
        la      $a1, msg_crlf
        jal     fw_write
        li      $a2, 2

        /* UART 0, polled */
        jal     uart_init
        nop
        la      $a0, msg_uart
        jal     uart_puts
        nop

        /* a timer interrupt out of WAIT */
        jal     install_vectors
        nop
        mfc0    $t0, COUNT
        addiu   $t0, $t0, 5000
        mtc0    $t0, COMPARE
        mfc0    $t0, STATUS
        ori     $t0, $t0, 0x8001        /* IM7, IE */
        mtc0    $t0, STATUS
        EHB
2:      la      $t1, ticks
        lw      $t1, 0($t1)
        beqz    $t1, 3f
        nop
        b       4f
        nop
3:      wait
        b       2b
        nop
4:      mfc0    $t0, STATUS
        ori     $t0, $t0, 0x8001
        xori    $t0, $t0, 0x8001
        mtc0    $t0, STATUS
        EHB
        la      $a0, msg_timer
        jal     uart_puts
        nop

        /* optionally: one byte received by interrupt (line 62, bank A) */
        la      $a0, name_rx
        la      $a1, env_buf
        jal     fw_getenv
        li      $a2, 64
        bnez    $v0, 6f
        nop
        li      $t0, UART0
        li      $t1, 1
        sw      $t1, 4($t0)             /* IER: received data */
        li      $t0, L2A
        li      $t1, 1 << 29            /* line 62: word 1, bit 29 */
        sw      $t1, 0x28($t0)          /* mask clear */
        lw      $t1, 0x28($t0)
        li      $t1, -1
        la      $t0, rx_byte
        sw      $t1, 0($t0)
        mfc0    $t0, STATUS
        ori     $t0, $t0, 0x0401        /* IM2, IE */
        mtc0    $t0, STATUS
        EHB
5:      la      $t1, rx_byte
        lw      $t1, 0($t1)
        bltz    $t1, 7f
        nop
        b       8f
        nop
7:      wait
        b       5b
        nop
8:      mfc0    $t0, STATUS
        ori     $t0, $t0, 0x0401
        xori    $t0, $t0, 0x0401
        mtc0    $t0, STATUS
        EHB
        la      $a0, msg_rx
        jal     uart_puts
        nop
        la      $a0, rx_byte
        lw      $a0, 0($a0)
        jal     uart_putc
        nop
        la      $a0, msg_crlf
        jal     uart_puts
        nop
6:
        /* the ending */
        la      $a0, name_end
        la      $a1, env_buf
        jal     fw_getenv
        li      $a2, 64
        la      $a0, msg_end
        jal     uart_puts
        nop
        la      $a0, env_buf
        jal     uart_puts
        nop
        la      $a0, msg_crlf
        jal     uart_puts
        nop
        la      $t0, env_buf
        lbu     $t0, 0($t0)
        li      $t1, 'e'
        beq     $t0, $t1, end_exit
        li      $t1, 'p'
        beq     $t0, $t1, end_poweroff
        li      $t1, 'r'
        beq     $t0, $t1, end_restart
        li      $t1, 'h'
        beq     $t0, $t1, end_hang
        li      $t1, 'd'
        beq     $t0, $t1, end_die
        nop
end_stop:
        mtc0    $zero, STATUS
        EHB
1:      wait
        b       1b
        nop
end_exit:
        la      $a0, env_buf
        lbu     $a0, 4($a0)
        jal     fw_exit
        addiu   $a0, $a0, -'0'
end_poweroff:
        li      $t0, 0xb0408004         /* always-on power request */
        sw      $zero, 0($t0)
        li      $t1, 0x1a
        sw      $t1, 0($t0)
        li      $t1, 0x1b
        sw      $t1, 0($t0)
        wait
        b       end_stop
        nop
end_restart:
        li      $t0, 0xb0404304         /* reset source enable, then master reset */
        li      $t1, 1
        sw      $t1, 0($t0)
        lw      $t1, 0($t0)
        li      $t1, 1
        sw      $t1, 4($t0)
        lw      $t1, 4($t0)
1:      b       1b
        nop
end_hang:
        b       end_hang
        nop
end_die:
        li      $t0, 0x7fffffff         /* as the fatal path waits before exiting */
1:      sync
        addiu   $t0, $t0, -1
        bnez    $t0, 1b
        nop
        jal     fw_exit
        li      $a0, 1
bad_handoff:
        la      $a0, msg_bad
        jal     uart_puts
        nop
        jal     fw_exit
        li      $a0, 9
        .end    main

        .section .rodata
name_end:       .asciz  "SIMTEST_END"
name_rx:        .asciz  "SIMTEST_RX"
name_greeting:  .asciz  "SIMTEST_GREETING"
name_missing:   .asciz  "SIMTEST_NO_SUCH_VARIABLE"
word_fault:     .asciz  "fault"
msg_fw:         .ascii  "firmware: "
msg_fw_end:
msg_crlf:       .asciz  "\r\n"
msg_uart:       .asciz  "uart: polled output\r\n"
msg_timer:      .asciz  "timer: interrupt taken\r\n"
msg_rx:         .asciz  "uart: received "
msg_end:        .asciz  "end: "
msg_bad:        .asciz  "bad hand-off\r\n"
msg_unexpected: .asciz  "unexpected exception, Cause "

        .data
        .align  3
fw_handle:      .word   0, 0, 0
con_handle:     .word   0
getenv_status:  .word   0
ticks:          .word   0
rx_byte:        .word   0
greeting:       .space  16
env_buf:        .space  64
        .align  3
request:        .space  120
        .bss
        .align  4
stack:          .space  8192
stack_top:
