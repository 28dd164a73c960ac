// Capabilities: the 38 numbered privileges held in a credential record's
// capability sets, the checks the rest of the kernel asks (`capable` and
// its family), the common capability rules behind them (`cap_*`), and the
// versioned user-space records of capget and capset.
#pragma once

#include <varnu/types.h>

#ifndef __user
#define __user  // marks a user-space address
#endif

namespace varnu {

struct cred;
struct file;
struct inode;
struct task_struct;
struct user_namespace;

// Capability numbers.
constexpr int CAP_CHOWN = 0;
constexpr int CAP_DAC_OVERRIDE = 1;
constexpr int CAP_DAC_READ_SEARCH = 2;
constexpr int CAP_FOWNER = 3;
constexpr int CAP_FSETID = 4;
constexpr int CAP_KILL = 5;
constexpr int CAP_SETGID = 6;
constexpr int CAP_SETUID = 7;
constexpr int CAP_SETPCAP = 8;
constexpr int CAP_VARNU_IMMUTABLE = 9;
constexpr int CAP_IPC_LOCK = 14;
constexpr int CAP_IPC_OWNER = 15;
constexpr int CAP_SYS_MODULE = 16;
constexpr int CAP_SYS_RAWIO = 17;
constexpr int CAP_SYS_CHROOT = 18;
constexpr int CAP_SYS_PTRACE = 19;
constexpr int CAP_SYS_ADMIN = 21;
constexpr int CAP_SYS_BOOT = 22;
constexpr int CAP_SYS_NICE = 23;
constexpr int CAP_SYS_RESOURCE = 24;
constexpr int CAP_SYS_TIME = 25;
constexpr int CAP_SYS_TTY_CONFIG = 26;
constexpr int CAP_MKNOD = 27;
constexpr int CAP_SETFCAP = 31;
constexpr int CAP_MAC_OVERRIDE = 32;
constexpr int CAP_SYSLOG = 34;
constexpr int CAP_LAST_CAP = 37;

constexpr bool cap_valid(int cap) { return cap >= 0 && cap <= CAP_LAST_CAP; }

// The process flag that records the use of a privilege.
constexpr unsigned PF_SUPERPRIV = 0x00000100;

// A capability set: word 0 holds capabilities 0-31 (bit n = capability n),
// word 1 capabilities 32-63, of which only bits 0-5 can be valid.
constexpr unsigned _KERNEL_CAPABILITY_U32S = 2;
struct kernel_cap_t {
  u32 cap[_KERNEL_CAPABILITY_U32S];
};

constexpr u32 CAP_LAST_U32_VALID_MASK = 0x3F;
constexpr kernel_cap_t __cap_empty_set = {{0, 0}};
constexpr kernel_cap_t CAP_FULL_SET = {{~0u, CAP_LAST_U32_VALID_MASK}};
// The capabilities of file-system access.
constexpr kernel_cap_t CAP_FS_SET = {{(1u << CAP_CHOWN) | (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) |
                                          (1u << CAP_FOWNER) | (1u << CAP_FSETID) | (1u << CAP_VARNU_IMMUTABLE) |
                                          (1u << CAP_MKNOD),
                                      1u << (CAP_MAC_OVERRIDE - 32)}};

constexpr unsigned CAP_TO_INDEX(int cap) { return static_cast<unsigned>(cap) >> 5; }
constexpr u32 CAP_TO_MASK(int cap) { return 1u << (static_cast<unsigned>(cap) & 31); }

constexpr bool cap_raised(kernel_cap_t c, int cap) { return (c.cap[CAP_TO_INDEX(cap)] & CAP_TO_MASK(cap)) != 0; }
constexpr void cap_raise(kernel_cap_t &c, int cap) { c.cap[CAP_TO_INDEX(cap)] |= CAP_TO_MASK(cap); }
constexpr void cap_lower(kernel_cap_t &c, int cap) { c.cap[CAP_TO_INDEX(cap)] &= ~CAP_TO_MASK(cap); }
constexpr kernel_cap_t cap_combine(kernel_cap_t a, kernel_cap_t b) { return {{a.cap[0] | b.cap[0], a.cap[1] | b.cap[1]}}; }
constexpr kernel_cap_t cap_intersect(kernel_cap_t a, kernel_cap_t b) {
  return {{a.cap[0] & b.cap[0], a.cap[1] & b.cap[1]}};
}
constexpr kernel_cap_t cap_drop(kernel_cap_t a, kernel_cap_t drop) {
  return {{a.cap[0] & ~drop.cap[0], a.cap[1] & ~drop.cap[1]}};
}
constexpr bool cap_isclear(kernel_cap_t c) { return c.cap[0] == 0 && c.cap[1] == 0; }
constexpr bool cap_issubset(kernel_cap_t a, kernel_cap_t set) { return cap_isclear(cap_drop(a, set)); }
constexpr bool cap_equal(kernel_cap_t a, kernel_cap_t b) { return a.cap[0] == b.cap[0] && a.cap[1] == b.cap[1]; }

// --- User-space records of capget and capset ------------------------------------

constexpr u32 CAPABILITY_VERSION_1 = 0x19980330;
constexpr u32 CAPABILITY_VERSION_2 = 0x20071026;
constexpr u32 CAPABILITY_VERSION_3 = 0x20080522;
constexpr unsigned CAPABILITY_U32S_1 = 1;
constexpr unsigned CAPABILITY_U32S_3 = 2;

struct __user_cap_header_struct {
  u32 version;
  s32 pid;
};
static_assert(sizeof(__user_cap_header_struct) == 8);

struct __user_cap_data_struct {
  u32 effective;
  u32 permitted;
  u32 inheritable;
};
static_assert(sizeof(__user_cap_data_struct) == 12);
static_assert(__builtin_offsetof(__user_cap_data_struct, permitted) == 4);
static_assert(__builtin_offsetof(__user_cap_data_struct, inheritable) == 8);

using cap_user_header_t = __user_cap_header_struct __user *;
using cap_user_data_t = __user_cap_data_struct __user *;

// The last valid capability (the sysctl file "cap_last_cap").
extern int cap_last_cap;
// Whether exec reads capabilities stored on files ("no_file_caps" clears it).
extern int file_caps_enabled;

// --- Checks on the current task ------------------------------------------------

bool capable(int cap);
bool ns_capable(user_namespace *ns, int cap);
bool ns_capable_noaudit(user_namespace *ns, int cap);
bool file_ns_capable(const file *file, user_namespace *ns, int cap);
bool privileged_wrt_inode_uidgid(const inode *inode);
bool capable_wrt_inode_uidgid(const inode *inode, int cap);

// --- Checks on another task (its objective credentials) ------------------------

bool has_ns_capability(task_struct *t, user_namespace *ns, int cap);
bool has_ns_capability_noaudit(task_struct *t, user_namespace *ns, int cap);
bool has_capability(task_struct *t, int cap);
bool has_capability_noaudit(task_struct *t, int cap);
bool ptracer_capable(task_struct *tsk, user_namespace *ns);

// --- System calls ----------------------------------------------------------------

extern "C" long SyS_capget(cap_user_header_t header, cap_user_data_t dataptr);
extern "C" long sys_capset(cap_user_header_t header, const cap_user_data_t data);

// --- The common capability rules ------------------------------------------------

// 0 when `cred` holds `cap` in `ns`, else -EPERM; the audit flag is
// accepted and has no effect.
constexpr int SECURITY_CAP_NOAUDIT = 0;
constexpr int SECURITY_CAP_AUDIT = 1;
int cap_capable(const cred *cred, user_namespace *ns, int cap, int audit);
int cap_ptrace_access_check(task_struct *child, unsigned int mode);
int cap_ptrace_traceme(task_struct *parent);
int cap_capget(task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable, kernel_cap_t *permitted);
int cap_capset(cred *new_cred, const cred *old, const kernel_cap_t *effective, const kernel_cap_t *inheritable,
               const kernel_cap_t *permitted);
int cap_task_setscheduler(task_struct *p);
int cap_task_setioprio(task_struct *p, int ioprio);
int cap_task_setnice(task_struct *p, int nice);
struct timespec64;
struct timezone;
// Setting the system time (stime, settimeofday): 0 with CAP_SYS_TIME,
// else -EPERM; the new time and zone are not looked at.
int cap_settime(const timespec64 *ts, const timezone *tz);

// Program execution: the new capability sets and identities of a program
// (0 or a negative error; may mark the execution as raising privileges),
// and whether the committed credentials changed privileges (1 or 0).
struct bprm;
int cap_bprm_set_creds(bprm *b);
int cap_bprm_secureexec(bprm *b);

}  // namespace varnu
