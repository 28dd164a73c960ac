// Process tracing: attaching a tracer to a thread, the access check that
// /proc and other inspectors share, the processor-independent requests,
// the tracee's event stops and the clean-up when a tracer exits.
#pragma once

#include <varnu/compiler.h>
#include <varnu/list.h>
#include <varnu/sched/task.h>
#include <varnu/types.h>

#ifndef __user
#define __user  // a user-space address
#endif

namespace varnu {

struct task_struct;
struct siginfo;

// --- Requests ----------------------------------------------------------------------

constexpr long PTRACE_TRACEME = 0;
constexpr long PTRACE_PEEKTEXT = 1;
constexpr long PTRACE_PEEKDATA = 2;
constexpr long PTRACE_POKETEXT = 4;
constexpr long PTRACE_POKEDATA = 5;
constexpr long PTRACE_CONT = 7;
constexpr long PTRACE_KILL = 8;
constexpr long PTRACE_SINGLESTEP = 9;
constexpr long PTRACE_ATTACH = 16;
constexpr long PTRACE_DETACH = 17;
constexpr long PTRACE_OLDSETOPTIONS = 21;
constexpr long PTRACE_SYSCALL = 24;
constexpr long PTRACE_SETOPTIONS = 0x4200;
constexpr long PTRACE_GETEVENTMSG = 0x4201;
constexpr long PTRACE_GETSIGINFO = 0x4202;
constexpr long PTRACE_SETSIGINFO = 0x4203;
constexpr long PTRACE_GETREGSET = 0x4204;
constexpr long PTRACE_SETREGSET = 0x4205;
constexpr long PTRACE_SEIZE = 0x4206;
constexpr long PTRACE_INTERRUPT = 0x4207;
constexpr long PTRACE_LISTEN = 0x4208;
constexpr long PTRACE_PEEKSIGINFO = 0x4209;
constexpr long PTRACE_GETSIGMASK = 0x420A;
constexpr long PTRACE_SETSIGMASK = 0x420B;
constexpr long PTRACE_SECCOMP_GET_FILTER = 0x420C;

// --- Options (SETOPTIONS, SEIZE data); stored in the ptrace word shifted by 3 ---

constexpr unsigned PTRACE_O_TRACESYSGOOD = 0x1;
constexpr unsigned PTRACE_O_TRACEFORK = 0x2;
constexpr unsigned PTRACE_O_TRACEVFORK = 0x4;
constexpr unsigned PTRACE_O_TRACECLONE = 0x8;
constexpr unsigned PTRACE_O_TRACEEXEC = 0x10;
constexpr unsigned PTRACE_O_TRACEVFORKDONE = 0x20;
constexpr unsigned PTRACE_O_TRACEEXIT = 0x40;
constexpr unsigned PTRACE_O_TRACESECCOMP = 0x80;
constexpr unsigned PTRACE_O_EXITKILL = 0x100000;
constexpr unsigned PTRACE_O_SUSPEND_SECCOMP = 0x200000;
// What SETOPTIONS accepts; SEIZE also takes suspend-seccomp.
constexpr unsigned PTRACE_O_MASK = 0x1000FF;
constexpr unsigned PTRACE_SEIZE_O_MASK = 0x3000FF;
constexpr unsigned PT_OPT_FLAG_SHIFT = 3;
constexpr unsigned PT_TRACESYSGOOD = PTRACE_O_TRACESYSGOOD << PT_OPT_FLAG_SHIFT;
constexpr unsigned PT_EXITKILL = PTRACE_O_EXITKILL << PT_OPT_FLAG_SHIFT;
constexpr unsigned PT_SUSPEND_SECCOMP = PTRACE_O_SUSPEND_SECCOMP << PT_OPT_FLAG_SHIFT;

// Event stops (exit code SIGTRAP | event << 8): fork 1, vfork 2, clone 3,
// vfork-done 5 (<varnu/sched/task.h>), exec 4, exit 6, seccomp 7, and the
// group-stop trap of a seized tracee.
constexpr int PTRACE_EVENT_EXIT = 6;
constexpr int PTRACE_EVENT_SECCOMP = 7;
constexpr int PTRACE_EVENT_STOP_CODE = 128;

// The peek-siginfo argument record and its shared-set flag.
struct ptrace_peeksiginfo_args {
  u64 off;
  u32 flags;
  s32 nr;
};
static_assert(sizeof(ptrace_peeksiginfo_args) == 16);
constexpr u32 PTRACE_PEEKSIGINFO_SHARED = 1;

// --- Access modes of the inspection check -----------------------------------------

constexpr unsigned PTRACE_MODE_READ = 0x01;
constexpr unsigned PTRACE_MODE_ATTACH = 0x02;
constexpr unsigned PTRACE_MODE_NOAUDIT = 0x04;
constexpr unsigned PTRACE_MODE_FSCREDS = 0x08;
constexpr unsigned PTRACE_MODE_REALCREDS = 0x10;
constexpr unsigned PTRACE_MODE_READ_FSCREDS = PTRACE_MODE_READ | PTRACE_MODE_FSCREDS;
constexpr unsigned PTRACE_MODE_READ_REALCREDS = PTRACE_MODE_READ | PTRACE_MODE_REALCREDS;
constexpr unsigned PTRACE_MODE_ATTACH_FSCREDS = PTRACE_MODE_ATTACH | PTRACE_MODE_FSCREDS;
constexpr unsigned PTRACE_MODE_ATTACH_REALCREDS = PTRACE_MODE_ATTACH | PTRACE_MODE_REALCREDS;

// 0 when the current task may inspect `task` in `mode`, else -EPERM.
int __ptrace_may_access(task_struct *task, unsigned int mode);
// The same under the task's lock, as a yes or no.
bool ptrace_may_access(task_struct *task, unsigned int mode);

// --- Links, detaching, exit ----------------------------------------------------------

// Attach and detach bookkeeping; the task-list lock is held for writing.
void __ptrace_link(task_struct *child, task_struct *new_parent);
void __ptrace_unlink(task_struct *child);
// Detaches every tracee of an exiting tracer; the ones to release now go
// on `dead` (linked through their ptrace_entry).
void exit_ptrace(task_struct *tracer, list_link *dead);

// --- Tracee memory ---------------------------------------------------------------------

// Bytes moved between the traced task's memory at addr and buf (0 when not
// allowed); gup_flags: FOLL_FORCE, with FOLL_WRITE for writes.
int ptrace_access_vm(task_struct *tsk, unsigned long addr, void *buf, int len, unsigned int gup_flags);
int ptrace_readdata(task_struct *tsk, unsigned long src, char __user *dst, int len);
int ptrace_writedata(task_struct *tsk, char __user *src, unsigned long dst, int len);
int generic_ptrace_peekdata(task_struct *tsk, unsigned long addr, unsigned long data);
int generic_ptrace_pokedata(task_struct *tsk, unsigned long addr, unsigned long data);

// --- Requests ------------------------------------------------------------------------

// The processor-independent requests.
int ptrace_request(task_struct *child, long request, unsigned long addr, unsigned long data);
// The processor's own requests; passes the others to ptrace_request.
long arch_ptrace(task_struct *child, long request, unsigned long addr, unsigned long data);
// Turns off the processor's debugging state of a thread that stops being traced.
void ptrace_disable(task_struct *child);
extern "C" long SyS_ptrace(long request, long pid, unsigned long addr, unsigned long data);
extern "C" long sys_ptrace(long request, long pid, unsigned long addr, unsigned long data);

// --- The tracee's side ---------------------------------------------------------------

// Stops the current task for its tracer with exit code SIGTRAP | event << 8
// (signal delivery's).
void ptrace_notify(int exit_code);
// Whether the tracer of t asked for `event`.
inline bool ptrace_event_enabled(const task_struct *t, int event);
// Reports `event` with `message` to the tracer when it asked for it.
void ptrace_event(int event, unsigned long message);

}  // namespace varnu

#include <varnu/sched.h>

namespace varnu {
inline bool ptrace_event_enabled(const task_struct *t, int event) { return t->ptrace & PT_EVENT_FLAG(event); }
}  // namespace varnu
