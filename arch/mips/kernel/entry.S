/*
 * The return paths: every exception handler, interrupt and system call
 * leaves the kernel here.  A return to kernel mode restores the frame at
 * once (the kernel is never preempted); a return to user mode first runs
 * the pending work of the task (rescheduling, signals and resume
 * notifications, system-call tracing), deciding to restore only with
 * interrupts disabled after a final read of the flags.  New tasks start
 * here too.
 *
 * gp holds the current thread record and sp the frame throughout.  The
 * calls into C go through the entry_* trampolines of entry_calls.cc.
 */
#include <mips/asm.h>
#include "stackframe.h"

	.set	noreorder
	.set	noat
	.text

	.balign	32
	.globl	ret_from_exception
	.type	ret_from_exception, @function
ret_from_exception:
	LOCAL_IRQ_DISABLE
	b	resume_check
	 nop

	.globl	ret_from_irq
ret_from_irq:
	sw	s0, TSH_REGS($28)		/* the regs of the interrupted context */

/* Step 1: back to kernel mode: no work, no rescheduling. */
resume_check:
	lw	t0, FRAME_STATUS(sp)
	andi	t0, t0, ST0_KSU_USER
	beqz	t0, restore_all
	 nop

/* Steps 2 and 3: interrupts off, then the work flags. */
resume_userspace:
	LOCAL_IRQ_DISABLE
	lw	a2, TSH_FLAGS($28)
	andi	t0, a2, TIF_WORK_MASK_BITS
	beqz	t0, restore_all
	 nop

/* Step 4 onwards; a2 holds the flags read last. */
work_pending:
	andi	t0, a2, 1 << 2		/* need resched */
	beqz	t0, work_notifysig
	 nop
work_resched:
	jal	entry_schedule
	 nop
	LOCAL_IRQ_DISABLE
	lw	a2, TSH_FLAGS($28)
	andi	t0, a2, TIF_WORK_MASK_BITS
	beqz	t0, restore_all
	 nop
	andi	t0, a2, 1 << 2
	bnez	t0, work_resched
	 nop
work_notifysig:
	move	a0, sp
	jal	entry_notify_resume	/* (frame, flags); enables interrupts itself */
	 move	a1, a2
	b	resume_check
	 nop
	.size	ret_from_exception, . - ret_from_exception

/* A child of fork or clone after its first switch: resume left the previous task in v0. */
	.balign	32
	.globl	ret_from_fork
	.type	ret_from_fork, @function
ret_from_fork:
	jal	entry_schedule_tail
	 move	a0, v0
	b	syscall_exit
	 nop
	.size	ret_from_fork, . - ret_from_fork

/* A kernel thread: the function in s0, its argument in s1. */
	.balign	32
	.globl	ret_from_kernel_thread
	.type	ret_from_kernel_thread, @function
ret_from_kernel_thread:
	jal	entry_schedule_tail
	 move	a0, v0
	jalr	s0
	 move	a0, s1
	/* The function returned: a program start filled the user frame. */
	b	syscall_exit
	 nop
	.size	ret_from_kernel_thread, . - ret_from_kernel_thread

/* System-call exit for a full frame. */
	.balign	32
	.globl	syscall_exit
	.type	syscall_exit, @function
syscall_exit:
	LOCAL_IRQ_DISABLE
	lw	a2, TSH_FLAGS($28)
	li	t1, TIF_ALLWORK_MASK_BITS
	and	t0, a2, t1
	bnez	t0, syscall_exit_work
	 nop
	b	restore_all
	 nop

/*
 * System-call exit for a frame holding only what the system-call entry
 * saved: without work the callee-saved registers are still live and go
 * back as they are.
 */
	.globl	syscall_exit_partial
syscall_exit_partial:
	LOCAL_IRQ_DISABLE
	lw	a2, TSH_FLAGS($28)
	li	t1, TIF_ALLWORK_MASK_BITS
	and	t0, a2, t1
	beqz	t0, restore_partial
	 nop
	SAVE_STATIC			/* the frame is now complete */

syscall_exit_work:
	lw	t0, FRAME_STATUS(sp)
	andi	t0, t0, ST0_KSU_USER
	beqz	t0, restore_all		/* a system call made from kernel mode */
	 nop
	li	t1, TIF_WORK_SYSCALL_EXIT_BITS
	and	t0, a2, t1
	bnez	t0, 1f
	 nop
	andi	t0, a2, TIF_WORK_MASK_BITS
	beqz	t0, restore_all
	 nop
	b	work_pending
	 nop
1:	LOCAL_IRQ_ENABLE
	jal	entry_syscall_trace_leave
	 move	a0, sp
	b	resume_userspace
	 nop
	.size	syscall_exit, . - syscall_exit

/* The final restore sequences. */
	.balign	32
	.globl	restore_all
	.type	restore_all, @function
restore_all:
	RESTORE_REST
	.globl	restore_partial
restore_partial:
	RESTORE_SOME_SP
	eret
	.size	restore_all, . - restore_all
