/* System-call stubs (o32: number in v0, arguments in a0-a3, result in v0,
 * a3 = 1 on error with v0 the positive error number; returned here as a
 * negative number). */
        .set    noreorder
        .text

#define SYSCALL(name, number)   \
        .globl  name;           \
        .ent    name;           \
name:   li      $v0, number;    \
        syscall;                \
        beqz    $a3, 1f;        \
        nop;                    \
        subu    $v0, $zero, $v0; \
1:      jr      $ra;            \
        nop;                    \
        .end    name

SYSCALL(sys_exit, 4001)
SYSCALL(sys_write, 4004)
SYSCALL(sys_brk, 4045)
SYSCALL(sys_exit_group, 4246)
/* Served by the kernel only (boardsim --user answers ENOSYS). */
SYSCALL(sys_getpid, 4020)
SYSCALL(sys_reboot, 4088)
SYSCALL(sys_newuname, 4122)
SYSCALL(sys_rt_sigaction, 4194)
SYSCALL(sys_unknown, 4999)
