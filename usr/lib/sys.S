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
SYSCALL(sys_fork, 4002)
SYSCALL(sys_read, 4003)
SYSCALL(sys_open, 4005)
SYSCALL(sys_close, 4006)
SYSCALL(sys_execve, 4011)
SYSCALL(sys_mount, 4021)
SYSCALL(sys_syslog, 4103)
SYSCALL(sys_wait4, 4114)
SYSCALL(sys_setresuid, 4185)
SYSCALL(sys_poll, 4188)
SYSCALL(sys_pipe2, 4328)
SYSCALL(sys_mkdir, 4039)
SYSCALL(sys_setitimer, 4104)
SYSCALL(sys_getppid, 4064)
SYSCALL(sys_mmap, 4090)
SYSCALL(sys_munmap, 4091)
SYSCALL(sys_prctl, 4192)
SYSCALL(sys_ioctl, 4054)
SYSCALL(sys_fcntl, 4055)
SYSCALL(sys_readlink, 4085)
SYSCALL(sys_lseek, 4019)
SYSCALL(sys_sysmips, 4149)
SYSCALL(sys_set_thread_area, 4283)
SYSCALL(sys_mprotect, 4125)
SYSCALL(sys_mremap, 4167)
SYSCALL(sys_mincore, 4217)
SYSCALL(sys_getdents64, 4219)
SYSCALL(sys_ptrace, 4026)
SYSCALL(sys_kill, 4037)
SYSCALL(sys_rt_sigprocmask, 4195)
SYSCALL(sys_eventfd2, 4325)
SYSCALL(sys_signalfd4, 4324)
SYSCALL(sys_timerfd_create, 4321)
SYSCALL(sys_timerfd_settime, 4323)
SYSCALL(sys_epoll_create1, 4326)
SYSCALL(sys_epoll_ctl, 4249)
SYSCALL(sys_epoll_wait, 4250)
SYSCALL(sys_flock, 4143)
