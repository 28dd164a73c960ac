/*
 * The o32 system-call entry: SYSCALL (exception code 8) lands in
 * handle_sys, which keeps only the registers the calling convention makes
 * the kernel preserve or report, fetches arguments 5-8 from the user stack
 * and dispatches through sys_call_table (numbers 4000-4365).  Results from
 * -1133 to -1 are errors: v0 takes the positive number and a3 is 1; the
 * frame's r0 then records the number, so that signal delivery can restart
 * the call.  The return goes through syscall_exit_partial.
 *
 * A system-call function is named in the table by its plain symbol: the
 * functions are declared extern "C" (varnu/syscalls.h).  The references
 * are weak: an entry whose function is not part of the image is 0, and a
 * call to it fails with ENOSYS like a number outside the table.
 */
#include <mips/asm.h>
#include "stackframe.h"

#define NR_O32_SYSCALLS	366
#define O32_FIRST	4000
#define ERRNO_MAX	1133	/* results -1133..-1 are errors */
#define ENOSYS_NR	89
#define EFAULT_NR	14
/* Thread flags that send a call through the tracing path: 31 trace, 4
   secure computing, and 3, 19, 26. */
#define TIF_SYSCALL_WORK_BITS	0x84080018

	.set	noreorder
	.set	noat
	.text

	.balign	32
	.globl	handle_sys
	.type	handle_sys, @function
handle_sys:
	SAVE_SOME
	STI
	lw	t1, FRAME_EPC(sp)
	sw	a3, FRAME_R(26)(sp)	/* the caller's a3, kept for a restart */
	addiu	t1, t1, 4		/* resume after the SYSCALL */
	sw	t1, FRAME_EPC(sp)

	/*
	 * A user task's stack pointer must leave the four argument words
	 * below the user limit.  The comparison is on the pointer itself, so
	 * that a pointer near the top of the address space cannot wrap round
	 * to a small sum and reach kernel memory.
	 */
	lw	t0, TSH_ACCESS_LIMIT($28)
	lui	t3, 0x8000
	bne	t0, t3, 1f
	 lw	t2, FRAME_R(29)(sp)
	li	t3, 0x7fffffe0
	sltu	t3, t2, t3
	beqz	t3, bad_stack_pointer
	 nop

	/* Arguments 5-8: a word that faults reads as 0, the others are still fetched. */
1:	move	t4, zero
10:	lw	t4, 16(t2)
11:	move	t5, zero
12:	lw	t5, 20(t2)
13:	move	t6, zero
14:	lw	t6, 24(t2)
15:	move	t7, zero
16:	lw	t7, 28(t2)
17:	sw	t4, 16(sp)
	sw	t5, 20(sp)
	sw	t6, 24(sp)
	sw	t7, 28(sp)
	.section __ex_table, "a"
	.word	10b, 11b
	.word	12b, 13b
	.word	14b, 15b
	.word	16b, 17b
	.previous

	lw	t0, TSH_FLAGS($28)
	li	t1, TIF_SYSCALL_WORK_BITS
	and	t0, t0, t1
	bnez	t0, syscall_trace_entry
	 nop

syscall_dispatch:
	addiu	t0, v0, -O32_FIRST
	sltiu	t1, t0, NR_O32_SYSCALLS
	beqz	t1, illegal_syscall
	 sll	t0, t0, 2
	lui	t1, %hi(sys_call_table)
	addu	t1, t1, t0
	lw	t9, %lo(sys_call_table)(t1)
	beqz	t9, illegal_syscall
	 nop
	jalr	t9
	 nop

	/* The result: -1133..-1 is an error (unsigned v0 + 1133 below 1133). */
	addiu	t0, v0, ERRNO_MAX
	sltiu	t0, t0, ERRNO_MAX
	beqz	t0, 2f
	 nop
	lw	t1, FRAME_R(2)(sp)	/* the number (the real one after an indirect call) */
	negu	v0, v0
	li	t0, 1
	sw	t1, FRAME_R(0)(sp)
	sw	t0, FRAME_R(7)(sp)
	j	syscall_exit_partial
	 sw	v0, FRAME_R(2)(sp)
2:	sw	zero, FRAME_R(7)(sp)
	j	syscall_exit_partial
	 sw	v0, FRAME_R(2)(sp)

/* A number outside the table or an empty entry: ENOSYS, not restartable. */
illegal_syscall:
	li	t0, ENOSYS_NR
	b	syscall_fail
	 nop
bad_stack_pointer:
	li	t0, EFAULT_NR
syscall_fail:
	li	t1, 1
	sw	t0, FRAME_R(2)(sp)
	j	syscall_exit_partial
	 sw	t1, FRAME_R(7)(sp)

/*
 * The tracing path: the tracer sees and may change the whole frame; a
 * negative answer skips the call.  The stack arguments are not fetched
 * again.
 */
syscall_trace_entry:
	SAVE_STATIC
	move	a0, sp
	li	t0, O32_FIRST
	bne	v0, t0, 1f
	 move	a1, v0
	lw	a1, FRAME_R(4)(sp)	/* the indirect call: its first argument */
1:	jal	entry_syscall_trace_enter
	 nop
	bltz	v0, 2f
	 nop
	RESTORE_STATIC
	lw	v0, FRAME_R(2)(sp)
	lw	a0, FRAME_R(4)(sp)
	lw	a1, FRAME_R(5)(sp)
	lw	a2, FRAME_R(6)(sp)
	b	syscall_dispatch
	 lw	a3, FRAME_R(7)(sp)
2:	j	syscall_exit
	 nop
	.size	handle_sys, . - handle_sys

/*
 * System call 4000: syscall(number, arguments 1-7).  Runs with sp at the
 * frame; jumps to the real entry with the arguments shifted down by one, so
 * that the entry returns straight into handle_sys's result step.
 */
	.balign	4
	.globl	sys_syscall
	.type	sys_syscall, @function
sys_syscall:
	addiu	t0, a0, -O32_FIRST
	beqz	t0, 1f			/* no recursion */
	 sltiu	t1, t0, NR_O32_SYSCALLS
	beqz	t1, 1f
	 sll	t0, t0, 2
	lui	t1, %hi(sys_call_table)
	addu	t1, t1, t0
	lw	t9, %lo(sys_call_table)(t1)
	beqz	t9, 1f
	 nop
	sw	a0, FRAME_R(2)(sp)	/* an error return records the real number */
	move	a0, a1
	move	a1, a2
	move	a2, a3
	lw	a3, 16(sp)		/* argument 5 */
	lw	t0, 20(sp)
	lw	t1, 24(sp)
	lw	t2, 28(sp)
	sw	t0, 16(sp)
	sw	t1, 20(sp)
	sw	t2, 24(sp)		/* word 7 keeps its value */
	sw	a0, FRAME_R(4)(sp)
	sw	a1, FRAME_R(5)(sp)
	sw	a2, FRAME_R(6)(sp)
	sw	a3, FRAME_R(7)(sp)
	jr	t9
	 sw	a3, FRAME_R(26)(sp)
1:	jr	ra
	 li	v0, -ENOSYS_NR
	.size	sys_syscall, . - sys_syscall

/*
 * fork and clone copy the frame into the child: complete it with the
 * callee-saved registers first (they still hold the caller's values).
 */
	.balign	4
	.globl	__sys_fork
	.type	__sys_fork, @function
__sys_fork:
	SAVE_STATIC
	la	t9, sys_fork
	beqz	t9, no_function
	 nop
	jr	t9
	 nop
	.size	__sys_fork, . - __sys_fork

	.balign	4
	.globl	__sys_clone
	.type	__sys_clone, @function
__sys_clone:
	SAVE_STATIC
	la	t9, sys_clone
	beqz	t9, no_function
	 nop
	jr	t9
	 nop
	.size	__sys_clone, . - __sys_clone

no_function:
	jr	ra
	 li	v0, -ENOSYS_NR

/*
 * sysmips(command, argument 1, argument 2): the atomic exchange leaves
 * through syscall_exit with the whole frame restored, so the frame gets
 * the callee-saved registers first; the C part receives the frame as its
 * fourth argument.
 */
	.balign	4
	.globl	sys_sysmips
	.type	sys_sysmips, @function
sys_sysmips:
	SAVE_STATIC
	j	sysmips_with_frame
	 move	a3, sp
	.size	sys_sysmips, . - sys_sysmips

/* The atomic exchange's way out: sp to the frame, then the full exit. */
	.globl	sysmips_exit
	.type	sysmips_exit, @function
sysmips_exit:
	j	syscall_exit
	 move	sp, a0
	.size	sysmips_exit, . - sysmips_exit

	.weak	sys_fork, sys_clone
	.weak	sys_accept, sys_accept4, sys_access, sys_add_key, sys_adjtimex, sys_alarm
	.weak	sys_bdflush, sys_bind, sys_brk, sys_cachectl, sys_cacheflush, sys_capget
	.weak	sys_capset, sys_chdir, sys_chmod, sys_chown, sys_chroot, sys_clock_adjtime
	.weak	sys_clock_getres, sys_clock_gettime, sys_clock_nanosleep, sys_clock_settime, sys_close, sys_connect
	.weak	sys_copy_file_range, sys_creat, sys_delete_module, sys_dup, sys_dup2, sys_dup3
	.weak	sys_epoll_create, sys_epoll_create1, sys_epoll_ctl, sys_epoll_pwait, sys_epoll_wait, sys_eventfd
	.weak	sys_eventfd2, sys_execve, sys_execveat, sys_exit, sys_exit_group, sys_faccessat
	.weak	sys_fadvise64_64, sys_fallocate, sys_fanotify_init, sys_fanotify_mark, sys_fchdir, sys_fchmod
	.weak	sys_fchmodat, sys_fchown, sys_fchownat, sys_fcntl, sys_fcntl64, sys_fdatasync
	.weak	sys_fgetxattr, sys_finit_module, sys_flistxattr, sys_fremovexattr, sys_fsetxattr
	.weak	sys_fstat64, sys_fstatat64, sys_fstatfs, sys_fstatfs64, sys_fsync, sys_ftruncate
	.weak	sys_ftruncate64, sys_futex, sys_futimesat, sys_get_robust_list, sys_getcpu, sys_getcwd
	.weak	sys_getdents, sys_getdents64, sys_getegid, sys_geteuid, sys_getgid, sys_getgroups
	.weak	sys_getitimer, sys_getpeername, sys_getpgid, sys_getpgrp, sys_getpid, sys_getppid
	.weak	sys_getpriority, sys_getrandom, sys_getresgid, sys_getresuid, sys_getrlimit, sys_getrusage
	.weak	sys_getsid, sys_getsockname, sys_getsockopt, sys_gettid, sys_gettimeofday, sys_getuid
	.weak	sys_getxattr, sys_init_module, sys_inotify_add_watch, sys_inotify_init, sys_inotify_init1, sys_inotify_rm_watch
	.weak	sys_io_cancel, sys_io_destroy, sys_io_getevents, sys_io_setup, sys_io_submit, sys_ioctl
	.weak	sys_ioprio_get, sys_ioprio_set, sys_ipc, sys_keyctl, sys_kill, sys_lchown
	.weak	sys_lgetxattr, sys_link, sys_linkat, sys_listen, sys_listxattr, sys_llistxattr
	.weak	sys_llseek, sys_lremovexattr, sys_lseek, sys_lsetxattr, sys_lstat64, sys_madvise
	.weak	sys_membarrier, sys_memfd_create, sys_mincore, sys_mips_mmap, sys_mips_mmap2, sys_mkdir
	.weak	sys_mkdirat, sys_mknod, sys_mknodat, sys_mlock, sys_mlock2, sys_mlockall
	.weak	sys_mount, sys_mprotect, sys_mremap, sys_msync, sys_munlock, sys_munlockall
	.weak	sys_munmap, sys_name_to_handle_at, sys_nanosleep, sys_newfstat, sys_newlstat, sys_newstat
	.weak	sys_newuname, sys_nice, sys_old_readdir, sys_oldumount, sys_olduname, sys_open
	.weak	sys_open_by_handle_at, sys_openat, sys_pause, sys_personality, sys_pipe2, sys_pivot_root
	.weak	sys_poll, sys_ppoll, sys_prctl, sys_pread64, sys_preadv, sys_preadv2
	.weak	sys_prlimit64, sys_process_vm_readv, sys_process_vm_writev, sys_pselect6, sys_ptrace, sys_pwrite64
	.weak	sys_pwritev, sys_pwritev2, sys_read, sys_readahead, sys_readlink, sys_readlinkat
	.weak	sys_readv, sys_reboot, sys_recv, sys_recvfrom, sys_recvmmsg, sys_recvmsg
	.weak	sys_remap_file_pages, sys_removexattr, sys_rename, sys_renameat, sys_renameat2, sys_request_key
	.weak	sys_restart_syscall, sys_rmdir, sys_rt_sigaction, sys_rt_sigpending, sys_rt_sigprocmask, sys_rt_sigqueueinfo
	.weak	sys_rt_sigreturn, sys_rt_sigsuspend, sys_rt_sigtimedwait, sys_rt_tgsigqueueinfo, sys_sched_get_priority_max, sys_sched_get_priority_min
	.weak	sys_sched_getaffinity, sys_sched_getattr, sys_sched_getparam, sys_sched_getscheduler, sys_sched_rr_get_interval, sys_sched_setaffinity
	.weak	sys_sched_setattr, sys_sched_setparam, sys_sched_setscheduler, sys_sched_yield, sys_seccomp, sys_select
	.weak	sys_send, sys_sendfile, sys_sendfile64, sys_sendmmsg, sys_sendmsg, sys_sendto
	.weak	sys_set_robust_list, sys_set_thread_area, sys_set_tid_address, sys_setdomainname, sys_setfsgid, sys_setfsuid
	.weak	sys_setgid, sys_setgroups, sys_sethostname, sys_setitimer, sys_setns, sys_setpgid
	.weak	sys_setpriority, sys_setregid, sys_setresgid, sys_setresuid, sys_setreuid, sys_setrlimit
	.weak	sys_setsid, sys_setsockopt, sys_settimeofday, sys_setuid, sys_setxattr, sys_sgetmask
	.weak	sys_shutdown, sys_sigaction, sys_sigaltstack, sys_signalfd, sys_signalfd4, sys_sigpending
	.weak	sys_sigprocmask, sys_sigreturn, sys_sigsuspend, sys_socket, sys_socketcall, sys_socketpair
	.weak	sys_splice, sys_ssetmask, sys_stat64, sys_statfs, sys_statfs64, sys_stime
	.weak	sys_swapoff, sys_swapon, sys_symlink, sys_symlinkat, sys_sync, sys_sync_file_range
	.weak	sys_syncfs, sys_sysctl, sys_sysfs, sys_sysinfo, sys_syslog, sys_tee
	.weak	sys_tgkill, sys_time, sys_timer_create, sys_timer_delete, sys_timer_getoverrun, sys_timer_gettime
	.weak	sys_timer_settime, sys_timerfd_create, sys_timerfd_gettime, sys_timerfd_settime, sys_times, sys_tkill
	.weak	sys_truncate, sys_truncate64, sys_umask, sys_umount, sys_uname, sys_unlink
	.weak	sys_unlinkat, sys_unshare, SyS_uselib, sys_ustat, sys_utime, sys_utimensat
	.weak	sys_utimes, sys_vhangup, sys_vmsplice, sys_wait4, sys_waitid, sys_waitpid
	.weak	sys_write, sys_writev, sysm_pipe

	.section .rodata
	.balign	4
	.globl	sys_call_table
	.type	sys_call_table, @object
sys_call_table:
	.word	sys_syscall		/* 4000 */
	.word	sys_exit		/* 4001 */
	.word	__sys_fork		/* 4002 */
	.word	sys_read		/* 4003 */
	.word	sys_write		/* 4004 */
	.word	sys_open		/* 4005 */
	.word	sys_close		/* 4006 */
	.word	sys_waitpid		/* 4007 */
	.word	sys_creat		/* 4008 */
	.word	sys_link		/* 4009 */
	.word	sys_unlink		/* 4010 */
	.word	sys_execve		/* 4011 */
	.word	sys_chdir		/* 4012 */
	.word	sys_time		/* 4013 */
	.word	sys_mknod		/* 4014 */
	.word	sys_chmod		/* 4015 */
	.word	sys_lchown		/* 4016 */
	.word	sys_ni_syscall		/* 4017 */
	.word	sys_ni_syscall		/* 4018 */
	.word	sys_lseek		/* 4019 */
	.word	sys_getpid		/* 4020 */
	.word	sys_mount		/* 4021 */
	.word	sys_oldumount		/* 4022 */
	.word	sys_setuid		/* 4023 */
	.word	sys_getuid		/* 4024 */
	.word	sys_stime		/* 4025 */
	.word	sys_ptrace		/* 4026 */
	.word	sys_alarm		/* 4027 */
	.word	sys_ni_syscall		/* 4028 */
	.word	sys_pause		/* 4029 */
	.word	sys_utime		/* 4030 */
	.word	sys_ni_syscall		/* 4031 */
	.word	sys_ni_syscall		/* 4032 */
	.word	sys_access		/* 4033 */
	.word	sys_nice		/* 4034 */
	.word	sys_ni_syscall		/* 4035 */
	.word	sys_sync		/* 4036 */
	.word	sys_kill		/* 4037 */
	.word	sys_rename		/* 4038 */
	.word	sys_mkdir		/* 4039 */
	.word	sys_rmdir		/* 4040 */
	.word	sys_dup		/* 4041 */
	.word	sysm_pipe		/* 4042 */
	.word	sys_times		/* 4043 */
	.word	sys_ni_syscall		/* 4044 */
	.word	sys_brk		/* 4045 */
	.word	sys_setgid		/* 4046 */
	.word	sys_getgid		/* 4047 */
	.word	sys_ni_syscall		/* 4048 */
	.word	sys_geteuid		/* 4049 */
	.word	sys_getegid		/* 4050 */
	.word	sys_ni_syscall		/* 4051 */
	.word	sys_umount		/* 4052 */
	.word	sys_ni_syscall		/* 4053 */
	.word	sys_ioctl		/* 4054 */
	.word	sys_fcntl		/* 4055 */
	.word	sys_ni_syscall		/* 4056 */
	.word	sys_setpgid		/* 4057 */
	.word	sys_ni_syscall		/* 4058 */
	.word	sys_olduname		/* 4059 */
	.word	sys_umask		/* 4060 */
	.word	sys_chroot		/* 4061 */
	.word	sys_ustat		/* 4062 */
	.word	sys_dup2		/* 4063 */
	.word	sys_getppid		/* 4064 */
	.word	sys_getpgrp		/* 4065 */
	.word	sys_setsid		/* 4066 */
	.word	sys_sigaction		/* 4067 */
	.word	sys_sgetmask		/* 4068 */
	.word	sys_ssetmask		/* 4069 */
	.word	sys_setreuid		/* 4070 */
	.word	sys_setregid		/* 4071 */
	.word	sys_sigsuspend		/* 4072 */
	.word	sys_sigpending		/* 4073 */
	.word	sys_sethostname		/* 4074 */
	.word	sys_setrlimit		/* 4075 */
	.word	sys_getrlimit		/* 4076 */
	.word	sys_getrusage		/* 4077 */
	.word	sys_gettimeofday		/* 4078 */
	.word	sys_settimeofday		/* 4079 */
	.word	sys_getgroups		/* 4080 */
	.word	sys_setgroups		/* 4081 */
	.word	sys_ni_syscall		/* 4082 */
	.word	sys_symlink		/* 4083 */
	.word	sys_ni_syscall		/* 4084 */
	.word	sys_readlink		/* 4085 */
	.word	SyS_uselib		/* 4086 */
	.word	sys_swapon		/* 4087 */
	.word	sys_reboot		/* 4088 */
	.word	sys_old_readdir		/* 4089 */
	.word	sys_mips_mmap		/* 4090 */
	.word	sys_munmap		/* 4091 */
	.word	sys_truncate		/* 4092 */
	.word	sys_ftruncate		/* 4093 */
	.word	sys_fchmod		/* 4094 */
	.word	sys_fchown		/* 4095 */
	.word	sys_getpriority		/* 4096 */
	.word	sys_setpriority		/* 4097 */
	.word	sys_ni_syscall		/* 4098 */
	.word	sys_statfs		/* 4099 */
	.word	sys_fstatfs		/* 4100 */
	.word	sys_ni_syscall		/* 4101 */
	.word	sys_socketcall		/* 4102 */
	.word	sys_syslog		/* 4103 */
	.word	sys_setitimer		/* 4104 */
	.word	sys_getitimer		/* 4105 */
	.word	sys_newstat		/* 4106 */
	.word	sys_newlstat		/* 4107 */
	.word	sys_newfstat		/* 4108 */
	.word	sys_uname		/* 4109 */
	.word	sys_ni_syscall		/* 4110 */
	.word	sys_vhangup		/* 4111 */
	.word	sys_ni_syscall		/* 4112 */
	.word	sys_ni_syscall		/* 4113 */
	.word	sys_wait4		/* 4114 */
	.word	sys_swapoff		/* 4115 */
	.word	sys_sysinfo		/* 4116 */
	.word	sys_ipc		/* 4117 */
	.word	sys_fsync		/* 4118 */
	.word	sys_sigreturn		/* 4119 */
	.word	__sys_clone		/* 4120 */
	.word	sys_setdomainname		/* 4121 */
	.word	sys_newuname		/* 4122 */
	.word	sys_ni_syscall		/* 4123 */
	.word	sys_adjtimex		/* 4124 */
	.word	sys_mprotect		/* 4125 */
	.word	sys_sigprocmask		/* 4126 */
	.word	sys_ni_syscall		/* 4127 */
	.word	sys_init_module		/* 4128 */
	.word	sys_delete_module		/* 4129 */
	.word	sys_ni_syscall		/* 4130 */
	.word	sys_ni_syscall		/* 4131 */
	.word	sys_getpgid		/* 4132 */
	.word	sys_fchdir		/* 4133 */
	.word	sys_bdflush		/* 4134 */
	.word	sys_sysfs		/* 4135 */
	.word	sys_personality		/* 4136 */
	.word	sys_ni_syscall		/* 4137 */
	.word	sys_setfsuid		/* 4138 */
	.word	sys_setfsgid		/* 4139 */
	.word	sys_llseek		/* 4140 */
	.word	sys_getdents		/* 4141 */
	.word	sys_select		/* 4142 */
	.word	sys_flock		/* 4143 */
	.word	sys_msync		/* 4144 */
	.word	sys_readv		/* 4145 */
	.word	sys_writev		/* 4146 */
	.word	sys_cacheflush		/* 4147 */
	.word	sys_cachectl		/* 4148 */
	.word	sys_sysmips		/* 4149 */
	.word	sys_ni_syscall		/* 4150 */
	.word	sys_getsid		/* 4151 */
	.word	sys_fdatasync		/* 4152 */
	.word	sys_sysctl		/* 4153 */
	.word	sys_mlock		/* 4154 */
	.word	sys_munlock		/* 4155 */
	.word	sys_mlockall		/* 4156 */
	.word	sys_munlockall		/* 4157 */
	.word	sys_sched_setparam		/* 4158 */
	.word	sys_sched_getparam		/* 4159 */
	.word	sys_sched_setscheduler		/* 4160 */
	.word	sys_sched_getscheduler		/* 4161 */
	.word	sys_sched_yield		/* 4162 */
	.word	sys_sched_get_priority_max		/* 4163 */
	.word	sys_sched_get_priority_min		/* 4164 */
	.word	sys_sched_rr_get_interval		/* 4165 */
	.word	sys_nanosleep		/* 4166 */
	.word	sys_mremap		/* 4167 */
	.word	sys_accept		/* 4168 */
	.word	sys_bind		/* 4169 */
	.word	sys_connect		/* 4170 */
	.word	sys_getpeername		/* 4171 */
	.word	sys_getsockname		/* 4172 */
	.word	sys_getsockopt		/* 4173 */
	.word	sys_listen		/* 4174 */
	.word	sys_recv		/* 4175 */
	.word	sys_recvfrom		/* 4176 */
	.word	sys_recvmsg		/* 4177 */
	.word	sys_send		/* 4178 */
	.word	sys_sendmsg		/* 4179 */
	.word	sys_sendto		/* 4180 */
	.word	sys_setsockopt		/* 4181 */
	.word	sys_shutdown		/* 4182 */
	.word	sys_socket		/* 4183 */
	.word	sys_socketpair		/* 4184 */
	.word	sys_setresuid		/* 4185 */
	.word	sys_getresuid		/* 4186 */
	.word	sys_ni_syscall		/* 4187 */
	.word	sys_poll		/* 4188 */
	.word	sys_ni_syscall		/* 4189 */
	.word	sys_setresgid		/* 4190 */
	.word	sys_getresgid		/* 4191 */
	.word	sys_prctl		/* 4192 */
	.word	sys_rt_sigreturn		/* 4193 */
	.word	sys_rt_sigaction		/* 4194 */
	.word	sys_rt_sigprocmask		/* 4195 */
	.word	sys_rt_sigpending		/* 4196 */
	.word	sys_rt_sigtimedwait		/* 4197 */
	.word	sys_rt_sigqueueinfo		/* 4198 */
	.word	sys_rt_sigsuspend		/* 4199 */
	.word	sys_pread64		/* 4200 */
	.word	sys_pwrite64		/* 4201 */
	.word	sys_chown		/* 4202 */
	.word	sys_getcwd		/* 4203 */
	.word	sys_capget		/* 4204 */
	.word	sys_capset		/* 4205 */
	.word	sys_sigaltstack		/* 4206 */
	.word	sys_sendfile		/* 4207 */
	.word	sys_ni_syscall		/* 4208 */
	.word	sys_ni_syscall		/* 4209 */
	.word	sys_mips_mmap2		/* 4210 */
	.word	sys_truncate64		/* 4211 */
	.word	sys_ftruncate64		/* 4212 */
	.word	sys_stat64		/* 4213 */
	.word	sys_lstat64		/* 4214 */
	.word	sys_fstat64		/* 4215 */
	.word	sys_pivot_root		/* 4216 */
	.word	sys_mincore		/* 4217 */
	.word	sys_madvise		/* 4218 */
	.word	sys_getdents64		/* 4219 */
	.word	sys_fcntl64		/* 4220 */
	.word	sys_ni_syscall		/* 4221 */
	.word	sys_gettid		/* 4222 */
	.word	sys_readahead		/* 4223 */
	.word	sys_setxattr		/* 4224 */
	.word	sys_lsetxattr		/* 4225 */
	.word	sys_fsetxattr		/* 4226 */
	.word	sys_getxattr		/* 4227 */
	.word	sys_lgetxattr		/* 4228 */
	.word	sys_fgetxattr		/* 4229 */
	.word	sys_listxattr		/* 4230 */
	.word	sys_llistxattr		/* 4231 */
	.word	sys_flistxattr		/* 4232 */
	.word	sys_removexattr		/* 4233 */
	.word	sys_lremovexattr		/* 4234 */
	.word	sys_fremovexattr		/* 4235 */
	.word	sys_tkill		/* 4236 */
	.word	sys_sendfile64		/* 4237 */
	.word	sys_futex		/* 4238 */
	.word	sys_sched_setaffinity		/* 4239 */
	.word	sys_sched_getaffinity		/* 4240 */
	.word	sys_io_setup		/* 4241 */
	.word	sys_io_destroy		/* 4242 */
	.word	sys_io_getevents		/* 4243 */
	.word	sys_io_submit		/* 4244 */
	.word	sys_io_cancel		/* 4245 */
	.word	sys_exit_group		/* 4246 */
	.word	sys_ni_syscall		/* 4247 */
	.word	sys_epoll_create		/* 4248 */
	.word	sys_epoll_ctl		/* 4249 */
	.word	sys_epoll_wait		/* 4250 */
	.word	sys_remap_file_pages		/* 4251 */
	.word	sys_set_tid_address		/* 4252 */
	.word	sys_restart_syscall		/* 4253 */
	.word	sys_fadvise64_64		/* 4254 */
	.word	sys_statfs64		/* 4255 */
	.word	sys_fstatfs64		/* 4256 */
	.word	sys_timer_create		/* 4257 */
	.word	sys_timer_settime		/* 4258 */
	.word	sys_timer_gettime		/* 4259 */
	.word	sys_timer_getoverrun		/* 4260 */
	.word	sys_timer_delete		/* 4261 */
	.word	sys_clock_settime		/* 4262 */
	.word	sys_clock_gettime		/* 4263 */
	.word	sys_clock_getres		/* 4264 */
	.word	sys_clock_nanosleep		/* 4265 */
	.word	sys_tgkill		/* 4266 */
	.word	sys_utimes		/* 4267 */
	.word	sys_ni_syscall		/* 4268 */
	.word	sys_ni_syscall		/* 4269 */
	.word	sys_ni_syscall		/* 4270 */
	.word	sys_ni_syscall		/* 4271 */
	.word	sys_ni_syscall		/* 4272 */
	.word	sys_ni_syscall		/* 4273 */
	.word	sys_ni_syscall		/* 4274 */
	.word	sys_ni_syscall		/* 4275 */
	.word	sys_ni_syscall		/* 4276 */
	.word	sys_ni_syscall		/* 4277 */
	.word	sys_waitid		/* 4278 */
	.word	sys_ni_syscall		/* 4279 */
	.word	sys_add_key		/* 4280 */
	.word	sys_request_key		/* 4281 */
	.word	sys_keyctl		/* 4282 */
	.word	sys_set_thread_area		/* 4283 */
	.word	sys_inotify_init		/* 4284 */
	.word	sys_inotify_add_watch		/* 4285 */
	.word	sys_inotify_rm_watch		/* 4286 */
	.word	sys_ni_syscall		/* 4287 */
	.word	sys_openat		/* 4288 */
	.word	sys_mkdirat		/* 4289 */
	.word	sys_mknodat		/* 4290 */
	.word	sys_fchownat		/* 4291 */
	.word	sys_futimesat		/* 4292 */
	.word	sys_fstatat64		/* 4293 */
	.word	sys_unlinkat		/* 4294 */
	.word	sys_renameat		/* 4295 */
	.word	sys_linkat		/* 4296 */
	.word	sys_symlinkat		/* 4297 */
	.word	sys_readlinkat		/* 4298 */
	.word	sys_fchmodat		/* 4299 */
	.word	sys_faccessat		/* 4300 */
	.word	sys_pselect6		/* 4301 */
	.word	sys_ppoll		/* 4302 */
	.word	sys_unshare		/* 4303 */
	.word	sys_splice		/* 4304 */
	.word	sys_sync_file_range		/* 4305 */
	.word	sys_tee		/* 4306 */
	.word	sys_vmsplice		/* 4307 */
	.word	sys_ni_syscall		/* 4308 */
	.word	sys_set_robust_list		/* 4309 */
	.word	sys_get_robust_list		/* 4310 */
	.word	sys_ni_syscall		/* 4311 */
	.word	sys_getcpu		/* 4312 */
	.word	sys_epoll_pwait		/* 4313 */
	.word	sys_ioprio_set		/* 4314 */
	.word	sys_ioprio_get		/* 4315 */
	.word	sys_utimensat		/* 4316 */
	.word	sys_signalfd		/* 4317 */
	.word	sys_ni_syscall		/* 4318 */
	.word	sys_eventfd		/* 4319 */
	.word	sys_fallocate		/* 4320 */
	.word	sys_timerfd_create		/* 4321 */
	.word	sys_timerfd_gettime		/* 4322 */
	.word	sys_timerfd_settime		/* 4323 */
	.word	sys_signalfd4		/* 4324 */
	.word	sys_eventfd2		/* 4325 */
	.word	sys_epoll_create1		/* 4326 */
	.word	sys_dup3		/* 4327 */
	.word	sys_pipe2		/* 4328 */
	.word	sys_inotify_init1		/* 4329 */
	.word	sys_preadv		/* 4330 */
	.word	sys_pwritev		/* 4331 */
	.word	sys_rt_tgsigqueueinfo		/* 4332 */
	.word	sys_ni_syscall		/* 4333 */
	.word	sys_accept4		/* 4334 */
	.word	sys_recvmmsg		/* 4335 */
	.word	sys_fanotify_init		/* 4336 */
	.word	sys_fanotify_mark		/* 4337 */
	.word	sys_prlimit64		/* 4338 */
	.word	sys_name_to_handle_at		/* 4339 */
	.word	sys_open_by_handle_at		/* 4340 */
	.word	sys_clock_adjtime		/* 4341 */
	.word	sys_syncfs		/* 4342 */
	.word	sys_sendmmsg		/* 4343 */
	.word	sys_setns		/* 4344 */
	.word	sys_process_vm_readv		/* 4345 */
	.word	sys_process_vm_writev		/* 4346 */
	.word	sys_ni_syscall		/* 4347 */
	.word	sys_finit_module		/* 4348 */
	.word	sys_sched_setattr		/* 4349 */
	.word	sys_sched_getattr		/* 4350 */
	.word	sys_renameat2		/* 4351 */
	.word	sys_seccomp		/* 4352 */
	.word	sys_getrandom		/* 4353 */
	.word	sys_memfd_create		/* 4354 */
	.word	sys_ni_syscall		/* 4355 */
	.word	sys_execveat		/* 4356 */
	.word	sys_ni_syscall		/* 4357 */
	.word	sys_membarrier		/* 4358 */
	.word	sys_mlock2		/* 4359 */
	.word	sys_copy_file_range		/* 4360 */
	.word	sys_preadv2		/* 4361 */
	.word	sys_pwritev2		/* 4362 */
	.word	sys_ni_syscall		/* 4363 */
	.word	sys_ni_syscall		/* 4364 */
	.word	sys_ni_syscall		/* 4365 */
	.size	sys_call_table, . - sys_call_table
