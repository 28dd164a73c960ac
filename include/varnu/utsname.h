// The system identity strings (`utsname`) of a host-name namespace: there
// is one, the initial one.  Readers hold `uts_sem` for reading, writers
// (sethostname, setdomainname, the sysctl files) for writing.
#pragma once

#include <varnu/atomic.h>
#include <varnu/rwsem.h>
#include <varnu/types.h>

#ifndef __user
#define __user
#endif

namespace varnu {

struct user_namespace;

constexpr int __NEW_UTS_LEN = 64;

// The new form (390 bytes): six fields of 64 characters and a NUL.
struct new_utsname {
  char sysname[__NEW_UTS_LEN + 1];
  char nodename[__NEW_UTS_LEN + 1];
  char release[__NEW_UTS_LEN + 1];
  char version[__NEW_UTS_LEN + 1];
  char machine[__NEW_UTS_LEN + 1];
  char domainname[__NEW_UTS_LEN + 1];
};
static_assert(sizeof(new_utsname) == 390);
static_assert(__builtin_offsetof(new_utsname, nodename) == 65);
static_assert(__builtin_offsetof(new_utsname, domainname) == 325);

// The old form: the first five fields (325 bytes).
struct old_utsname {
  char sysname[65];
  char nodename[65];
  char release[65];
  char version[65];
  char machine[65];
};
static_assert(sizeof(old_utsname) == 325);

// The oldest form: five fields of 8 characters and a NUL (45 bytes).
struct oldold_utsname {
  char sysname[9];
  char nodename[9];
  char release[9];
  char version[9];
  char machine[9];
};
static_assert(sizeof(oldold_utsname) == 45);

struct uts_namespace {
  atomic_t count;
  new_utsname name;
  user_namespace *user_ns;  // the owner, for the capability checks
};

extern uts_namespace init_uts_ns;
extern rwsem uts_sem;

// The caller's identity strings.
new_utsname *utsname();
inline new_utsname *init_utsname() { return &init_uts_ns.name; }

// Which sysctl file changed: the host name or the domain name.
enum uts_proc { UTS_PROC_OSTYPE, UTS_PROC_OSRELEASE, UTS_PROC_VERSION, UTS_PROC_HOSTNAME, UTS_PROC_DOMAINNAME };
// Wakes pollers of that sysctl file.
void uts_proc_notify(uts_proc proc);

struct ctl_table;
// The handler of the identity-string sysctl files.
int proc_do_uts_string(ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos);
int utsname_sysctl_init();

extern "C" {
long SyS_newuname(new_utsname __user *name);
long sys_newuname(new_utsname __user *name);
long sys_uname(old_utsname __user *name);
long sys_olduname(oldold_utsname __user *name);
long sys_sethostname(char __user *name, int len);
long SyS_setdomainname(char __user *name, int len);
long sys_setdomainname(char __user *name, int len);
long sys_gethostname(char __user *name, int len);
}

}  // namespace varnu
