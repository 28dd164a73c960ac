// Credentials: the ids, capabilities, keyrings, supplementary groups and
// per-user record a task acts with (`cred`), their life cycle (prepare,
// commit, abort, override and revert, copy at fork, release), the
// supplementary group list (`group_list`), the per-user record
// (`user_account`) and the per-namespace object counts (`ucounts`).
//
// A committed record is immutable: a task changes its credentials by
// preparing a private copy, editing it and committing it.  Readers of
// another task's credentials take them under RCU.
#pragma once

#include <varnu/atomic.h>
#include <varnu/bug.h>
#include <varnu/capability.h>
#include <varnu/list.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/types.h>
#include <varnu/uidgid.h>

namespace varnu {

struct key;
struct inode;

// --- Supplementary group lists ---------------------------------------------------

// One allocation: the count, then the ids, sorted ascending once installed.
struct group_list {
  atomic_t usage;
  int ngroups;
  kgid_t gid[];
};
static_assert(sizeof(group_list) == 8);

constexpr int NGROUPS_LIMIT = 65536;
extern int ngroups_max;
extern group_list init_groups;

group_list *groups_alloc(int gidsetsize);
void groups_free(group_list *group_info);
void groups_sort(group_list *group_info);
int groups_search(const group_list *group_info, kgid_t grp);
inline group_list *get_group_info(group_list *gi) {
  atomic_inc(&gi->usage);
  return gi;
}
inline void put_group_info(group_list *gi) {
  if (atomic_dec_and_test(&gi->usage)) groups_free(gi);
}

// --- Per-user records ---------------------------------------------------------

struct user_account {
  atomic_t __count;     // references
  atomic_t processes;   // tasks whose objective credentials point here
  atomic_t sigpending;  // queued signals charged to the user
  atomic_t inotify_watches;
  atomic_t inotify_devs;
  atomic_t epoll_watches;
  unsigned long locked_shm;    // locked shared-memory pages
  unsigned long unix_inflight;  // files in flight on UNIX sockets
  atomic_t pipe_bufs;           // pipe buffer pages
  key *uid_keyring;
  key *session_keyring;
  hlist_link uidhash_node;
  kuid_t uid;
};

extern user_account root_user;

constexpr unsigned UIDHASH_BITS = 7;
constexpr unsigned UIDHASH_SZ = 1u << UIDHASH_BITS;
constexpr unsigned UIDHASH_MASK = UIDHASH_SZ - 1;
constexpr unsigned __uidhashfn(uid_t uid) { return ((uid >> UIDHASH_BITS) + uid) & UIDHASH_MASK; }

user_account *alloc_uid(kuid_t uid);
user_account *find_user(kuid_t uid);
void free_uid(user_account *up);
inline user_account *get_uid(user_account *u) {
  atomic_inc(&u->__count);
  return u;
}
int uid_cache_init();

// --- Per-namespace object counts -------------------------------------------------

struct ucounts {
  hlist_link node;
  user_namespace *ns;
  kuid_t uid;
  int count;  // references, guarded by ucounts_lock
  atomic_t ucount[UCOUNT_COUNTS];
};

ucounts *inc_ucount(user_namespace *ns, kuid_t uid, ucount_type type);
void dec_ucount(ucounts *ucounts, ucount_type type);
void put_ucounts(ucounts *ucounts);
bool setup_userns_sysctls(user_namespace *ns);
void retire_userns_sysctls(user_namespace *ns);
int user_namespace_sysctl_init();
struct ctl_table;
// The mode the caller sees for a file of a namespace's "user" directory.
int set_permissions(sysctl_header *head, ctl_table *table);

// --- Credential records ---------------------------------------------------------

struct cred {
  atomic_t usage;
  kuid_t uid;    // real user id
  kgid_t gid;    // real group id
  kuid_t suid;   // saved user id
  kgid_t sgid;   // saved group id
  kuid_t euid;   // effective user id
  kgid_t egid;   // effective group id
  kuid_t fsuid;  // file-system user id
  kgid_t fsgid;  // file-system group id
  unsigned securebits;
  kernel_cap_t cap_inheritable;
  kernel_cap_t cap_permitted;
  kernel_cap_t cap_effective;
  kernel_cap_t cap_bset;
  kernel_cap_t cap_ambient;
  unsigned char jit_keyring;  // default request-key keyring selector
  key *session_keyring;
  key *process_keyring;
  key *thread_keyring;
  key *request_key_auth;
  user_account *user;
  user_namespace *user_ns;
  group_list *group_info;
  rcu_callback rcu;
};

// Default request-key keyring selectors.
constexpr unsigned char KEY_REQKEY_DEFL_THREAD_KEYRING = 1;

extern cred init_cred;

void cred_init();
cred *prepare_creds();
int commit_creds(cred *new_cred);
void abort_creds(cred *new_cred);
const cred *override_creds(const cred *new_cred);
void revert_creds(const cred *old);
const cred *get_task_cred(task_struct *task);
cred *cred_alloc_blank();
cred *prepare_exec_creds();
cred *prepare_kernel_cred(task_struct *daemon);
int copy_creds(task_struct *p, unsigned long clone_flags);
void exit_creds(task_struct *tsk);
void __put_cred(cred *c);
void put_cred_rcu(rcu_callback *rcu);
int set_create_files_as(cred *new_cred, inode *inode);
int set_security_override(cred *new_cred, u32 secid);
int set_security_override_from_ctx(cred *new_cred, const char *secctx);

inline cred *get_new_cred(cred *c) {
  atomic_inc(&c->usage);
  return c;
}
inline const cred *get_cred(const cred *c) { return get_new_cred(const_cast<cred *>(c)); }
inline void put_cred(const cred *c) {
  cred *m = const_cast<cred *>(c);
  if (atomic_dec_and_test(&m->usage)) __put_cred(m);
}

// The current task's subjective credentials and the fields of them.
inline const cred *current_cred() { return current->cred; }
inline const cred *current_real_cred() { return current->real_cred; }
inline kuid_t current_uid() { return current_cred()->uid; }
inline kgid_t current_gid() { return current_cred()->gid; }
inline kuid_t current_euid() { return current_cred()->euid; }
inline kgid_t current_egid() { return current_cred()->egid; }
inline kuid_t current_fsuid() { return current_cred()->fsuid; }
inline kgid_t current_fsgid() { return current_cred()->fsgid; }
inline user_account *current_user() { return current_cred()->user; }
inline user_namespace *current_user_ns() { return current_cred()->user_ns; }
// A task's objective credentials; the caller holds the RCU read side.
inline const cred *__task_cred(const task_struct *task) { return rcu_dereference(task->real_cred); }
inline kuid_t task_uid(const task_struct *task) { return __task_cred(task)->uid; }
inline kuid_t task_euid(const task_struct *task) { return __task_cred(task)->euid; }

// --- Group checks and system calls -----------------------------------------------

int set_groups(cred *new_cred, group_list *group_info);
int set_current_groups(group_list *group_info);
int in_group_p(kgid_t grp);
int in_egroup_p(kgid_t grp);
bool may_setgroups();
extern "C" long sys_getgroups(int gidsetsize, gid_t __user *grouplist);
extern "C" long sys_setgroups(int gidsetsize, gid_t __user *grouplist);

}  // namespace varnu
