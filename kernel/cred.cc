// Credential records: the boot task's credentials and the life cycle of a
// record (prepare, commit, abort, override and revert, copy at fork,
// release after an RCU grace period).
#include <varnu/cred.h>
#include <varnu/cred_placeholders.h>
#include <varnu/sched/mm.h>
#include <varnu/errno.h>
#include <varnu/panic.h>
#include <varnu/sched.h>
#include <varnu/slab.h>

namespace varnu {

namespace {

// The clone flags copy_creds looks at.
constexpr unsigned long clone_join_thread_group = 0x00010000;
constexpr unsigned long clone_new_user_namespace = 0x10000000;

}  // namespace

kmem_cache *cred_jar;

// The boot task's credentials: root with every capability but the
// inheritable and ambient ones.  Its two pointers hold two references; a
// third keeps the record, which is not the allocator's, from ever being
// freed.
cred init_cred = {
    .usage = ATOMIC_INIT(3),
    .uid = GLOBAL_ROOT_UID,
    .gid = GLOBAL_ROOT_GID,
    .suid = GLOBAL_ROOT_UID,
    .sgid = GLOBAL_ROOT_GID,
    .euid = GLOBAL_ROOT_UID,
    .egid = GLOBAL_ROOT_GID,
    .fsuid = GLOBAL_ROOT_UID,
    .fsgid = GLOBAL_ROOT_GID,
    .securebits = 0,
    .cap_inheritable = __cap_empty_set,
    .cap_permitted = CAP_FULL_SET,
    .cap_effective = CAP_FULL_SET,
    .cap_bset = CAP_FULL_SET,
    .cap_ambient = __cap_empty_set,
    .jit_keyring = 0,
    .session_keyring = nullptr,
    .process_keyring = nullptr,
    .thread_keyring = nullptr,
    .request_key_auth = nullptr,
    .user = &root_user,
    .user_ns = &init_user_ns,
    .group_info = &init_groups,
    .rcu = {},
};

void cred_init() {
  cred_jar = kmem_cache_create("cred_jar", sizeof(cred), 0, SLAB_LINE_ALIGN | SLAB_FAIL_PANIC | SLAB_CGROUP_ACCOUNT,
                               nullptr);
}

void put_cred_rcu(rcu_callback *rcu) {
  cred *c = container_of(rcu, cred, rcu);
  if (atomic_read(&c->usage) != 0)
    panic("CRED: put_cred_rcu() sees %p with usage %d\n", static_cast<void *>(c), atomic_read(&c->usage));
  key_put(c->session_keyring);
  key_put(c->process_keyring);
  key_put(c->thread_keyring);
  key_put(c->request_key_auth);
  if (c->group_info) put_group_info(c->group_info);
  free_uid(c->user);
  kmem_cache_free(cred_jar, c);
}

void __put_cred(cred *c) {
  BUG_ON(atomic_read(&c->usage) != 0);
  task_struct *task = current;
  if (task) {
    BUG_ON(c == task->cred);
    BUG_ON(c == task->real_cred);
  }
  call_rcu(&c->rcu, put_cred_rcu);
}

void exit_creds(task_struct *tsk) {
  const cred *c = tsk->real_cred;
  tsk->real_cred = nullptr;
  put_cred(c);
  c = tsk->cred;
  tsk->cred = nullptr;
  put_cred(c);
}

const cred *get_task_cred(task_struct *task) {
  const cred *c;
  rcu_read_lock();
  do {
    c = __task_cred(task);
    BUG_ON(!c);
  } while (!atomic_inc_not_zero(&const_cast<cred *>(c)->usage));
  rcu_read_unlock();
  return c;
}

cred *cred_alloc_blank() {
  cred *n = static_cast<cred *>(kmem_cache_zalloc(cred_jar, GFP_KERNEL));
  if (!n) return nullptr;
  atomic_set(&n->usage, 1);
  return n;
}

// A private copy of `old` with usage 1 and its own references.
static cred *copy_cred(const cred *old) {
  cred *n = static_cast<cred *>(kmem_cache_alloc(cred_jar, GFP_KERNEL));
  if (!n) return nullptr;
  *n = *old;
  atomic_set(&n->usage, 1);
  n->rcu = {};
  get_group_info(n->group_info);
  get_uid(n->user);
  return n;
}

cred *prepare_creds() {
  cred *n = copy_cred(current->cred);
  if (!n) return nullptr;
  key_get(n->session_keyring);
  key_get(n->process_keyring);
  key_get(n->thread_keyring);
  key_get(n->request_key_auth);
  return n;
}

cred *prepare_exec_creds() {
  cred *n = prepare_creds();
  if (!n) return nullptr;
  // A program starts without the thread and process keyrings.
  key_put(n->thread_keyring);
  n->thread_keyring = nullptr;
  key_put(n->process_keyring);
  n->process_keyring = nullptr;
  return n;
}

cred *prepare_kernel_cred(task_struct *daemon) {
  const cred *old = daemon ? get_task_cred(daemon) : get_cred(&init_cred);
  cred *n = copy_cred(old);
  put_cred(old);
  if (!n) return nullptr;
  n->jit_keyring = KEY_REQKEY_DEFL_THREAD_KEYRING;
  n->session_keyring = nullptr;
  n->process_keyring = nullptr;
  n->thread_keyring = nullptr;
  n->request_key_auth = nullptr;
  return n;
}

int copy_creds(task_struct *p, unsigned long clone_flags) {
  const cred *parent = current->cred;
  if ((clone_flags & clone_join_thread_group) && !parent->thread_keyring) {
    // A thread of a process without a thread keyring shares the record.
    p->real_cred = get_cred(parent);
    p->cred = get_cred(parent);
    atomic_inc(&parent->user->processes);
    return 0;
  }
  cred *n = prepare_creds();
  if (!n) return -ENOMEM;
  if (clone_flags & clone_new_user_namespace) {
    abort_creds(n);
    return -EINVAL;
  }
  if (n->thread_keyring) {
    key_put(n->thread_keyring);
    n->thread_keyring = nullptr;
    // A thread gets a thread keyring of its own; without one it has none.
    if (clone_flags & clone_join_thread_group) install_thread_keyring_to_cred(n);
  }
  // Process keyrings are shared only among the threads of a process.
  if (!(clone_flags & clone_join_thread_group)) {
    key_put(n->process_keyring);
    n->process_keyring = nullptr;
  }
  atomic_inc(&n->user->processes);
  p->cred = p->real_cred = get_cred(n);
  return 0;
}

// Whether `set` holds no capability that `subset_of` lacks, for the
// dumpable decision of commit_creds.  With only the initial user namespace
// the records always share it.
static bool cred_cap_issubset(const cred *set, const cred *subset) {
  return set->user_ns == subset->user_ns && cap_issubset(subset->cap_permitted, set->cap_permitted);
}

int commit_creds(cred *new_cred) {
  task_struct *task = current;
  const cred *old = task->real_cred;
  BUG_ON(task->cred != old);
  BUG_ON(atomic_read(&new_cred->usage) < 1);

  get_cred(new_cred);  // one for each pointer

  if (!uid_eq(old->euid, new_cred->euid) || !gid_eq(old->egid, new_cred->egid) ||
      !uid_eq(old->fsuid, new_cred->fsuid) || !gid_eq(old->fsgid, new_cred->fsgid) ||
      !cred_cap_issubset(old, new_cred)) {
    if (task->mm) set_dumpable(task->mm, suid_dumpable);
    task->pdeath_signal = 0;
    smp_wmb();
  }

  if (!uid_eq(new_cred->fsuid, old->fsuid)) key_fsuid_changed(task);
  if (!gid_eq(new_cred->fsgid, old->fsgid)) key_fsgid_changed(task);

  if (new_cred->user != old->user) atomic_inc(&new_cred->user->processes);
  rcu_assign_pointer(task->real_cred, new_cred);
  rcu_assign_pointer(task->cred, new_cred);
  if (new_cred->user != old->user) atomic_dec(&old->user->processes);

  put_cred(old);
  put_cred(old);
  return 0;
}

void abort_creds(cred *new_cred) {
  BUG_ON(atomic_read(&new_cred->usage) < 1);
  put_cred(new_cred);
}

const cred *override_creds(const cred *new_cred) {
  const cred *old = current->cred;
  rcu_assign_pointer(current->cred, get_cred(new_cred));
  return old;
}

void revert_creds(const cred *old) {
  const cred *override = current->cred;
  rcu_assign_pointer(current->cred, old);
  put_cred(override);
}

int set_security_override(cred *, u32) { return 0; }

int set_security_override_from_ctx(cred *, const char *) { return -EOPNOTSUPP; }

int set_create_files_as(cred *new_cred, inode *inode) {
  kuid_t uid = INVALID_UID;
  kgid_t gid = INVALID_GID;
  if (cred_placeholders.inode_ids) cred_placeholders.inode_ids(inode, &uid, &gid);
  if (!uid_valid(uid) || !gid_valid(gid)) return -EINVAL;
  new_cred->fsuid = uid;
  new_cred->fsgid = gid;
  return 0;
}

}  // namespace varnu
