/* Start-up of the freestanding user programs: main(argc, argv, envp), then
 * exit with its result.  The stack pointer arrives pointing at argc. */
        .set    noreorder
        .text
        .globl  _start
        .ent    _start
_start:
        lw      $a0, 0($sp)             /* argc */
        addiu   $a1, $sp, 4             /* argv */
        sll     $t0, $a0, 2
        addu    $a2, $a1, $t0
        addiu   $a2, $a2, 4             /* envp */
        li      $t0, -8
        and     $sp, $sp, $t0
        addiu   $sp, $sp, -32
        jal     main
        nop
        move    $a0, $v0
        jal     sys_exit
        nop
1:      b       1b
        nop
        .end    _start
