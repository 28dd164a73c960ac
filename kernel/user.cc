// Per-user records (`user_account`): one per user id with live
// credentials, found through a 128-bucket hash, and the initial user
// namespace.
#include <varnu/atomic_dec_and_lock.h>
#include <varnu/cred.h>
#include <varnu/cred_placeholders.h>
#include <varnu/init.h>
#include <varnu/irqflags.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>

namespace varnu {

// The only user namespace.  Its counting limits are set by fork_init.
user_namespace init_user_ns = {
    .parent = nullptr,
    .level = 0,
    .owner = GLOBAL_ROOT_UID,
    .group = GLOBAL_ROOT_GID,
    .ucount_max = {},
    .sysctls = nullptr,
    .sysctl_table = nullptr,
};

// The root user: referenced by init_cred, counting the boot task.
user_account root_user = {
    .__count = ATOMIC_INIT(1),
    .processes = ATOMIC_INIT(1),
    .sigpending = ATOMIC_INIT(0),
    .inotify_watches = ATOMIC_INIT(0),
    .inotify_devs = ATOMIC_INIT(0),
    .epoll_watches = ATOMIC_INIT(0),
    .locked_shm = 0,
    .unix_inflight = 0,
    .pipe_bufs = ATOMIC_INIT(0),
    .uid_keyring = nullptr,
    .session_keyring = nullptr,
    .uidhash_node = {nullptr, nullptr},
    .uid = GLOBAL_ROOT_UID,
};

kmem_cache *uid_cachep;
hlist_anchor uidhash_table[UIDHASH_SZ];
DEFINE_SPINLOCK(uidhash_lock);

static hlist_anchor *uidhashentry(kuid_t uid) { return &uidhash_table[__uidhashfn(__kuid_val(uid))]; }

// Under uidhash_lock: the record of `uid` with a reference taken, or none.
static user_account *uid_hash_find(kuid_t uid, hlist_anchor *bucket) {
  for (user_account *user : hlist_entries(bucket, user_account, uidhash_node)) {
    if (uid_eq(user->uid, uid)) {
      atomic_inc(&user->__count);
      return user;
    }
  }
  return nullptr;
}

user_account *find_user(kuid_t uid) {
  unsigned long flags;
  spin_lock_irqsave(&uidhash_lock, flags);
  user_account *ret = uid_hash_find(uid, uidhashentry(uid));
  spin_unlock_irqrestore(&uidhash_lock, flags);
  return ret;
}

// Called with uidhash_lock held and interrupts off; releases both.
static void free_user(user_account *up, unsigned long flags) {
  hlist_del_init(&up->uidhash_node);
  spin_unlock_irqrestore(&uidhash_lock, flags);
  key_put(up->uid_keyring);
  key_put(up->session_keyring);
  kmem_cache_free(uid_cachep, up);
}

void free_uid(user_account *up) {
  if (!up) return;
  unsigned long flags;
  local_irq_save(flags);
  if (atomic_dec_and_lock(&up->__count, &uidhash_lock))
    free_user(up, flags);
  else
    local_irq_restore(flags);
}

user_account *alloc_uid(kuid_t uid) {
  hlist_anchor *bucket = uidhashentry(uid);
  user_account *up = find_user(uid);
  if (up) return up;

  auto *n = static_cast<user_account *>(kmem_cache_zalloc(uid_cachep, GFP_KERNEL));
  if (!n) return nullptr;
  n->uid = uid;
  atomic_set(&n->__count, 1);

  unsigned long flags;
  spin_lock_irqsave(&uidhash_lock, flags);
  up = uid_hash_find(uid, bucket);
  if (up) {
    // Another task made the record meanwhile: use that one.
    spin_unlock_irqrestore(&uidhash_lock, flags);
    key_put(n->uid_keyring);
    key_put(n->session_keyring);
    kmem_cache_free(uid_cachep, n);
    return up;
  }
  hlist_add_head(&n->uidhash_node, bucket);
  spin_unlock_irqrestore(&uidhash_lock, flags);
  return n;
}

int uid_cache_init() {
  uid_cachep = kmem_cache_create("uid_cache", sizeof(user_account), 0, SLAB_LINE_ALIGN | SLAB_FAIL_PANIC, nullptr);
  for (hlist_anchor &bucket : uidhash_table) hlist_anchor_init(&bucket);
  unsigned long flags;
  spin_lock_irqsave(&uidhash_lock, flags);
  hlist_add_head(&root_user.uidhash_node, uidhashentry(GLOBAL_ROOT_UID));
  spin_unlock_irqrestore(&uidhash_lock, flags);
  return 0;
}
subsys_initcall(uid_cache_init);

}  // namespace varnu
