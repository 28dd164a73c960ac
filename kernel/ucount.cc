// Per-(user namespace, user id) counts of namespaces (`ucounts`) with the
// per-namespace limits behind the sysctl directory "user".
#include <varnu/cred.h>
#include <varnu/errno.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/cred_placeholders.h>
#include <varnu/init.h>
#include <varnu/sysctl.h>

namespace varnu {

constexpr unsigned UCOUNTS_HASHTABLE_BITS = 10;
constexpr u32 GOLDEN_RATIO_32 = 0x61C88647;

hlist_anchor ucounts_hashtable[1u << UCOUNTS_HASHTABLE_BITS];
DEFINE_SPINLOCK(ucounts_lock);

static hlist_anchor *ucounts_hashentry(user_namespace *ns, kuid_t uid) {
  u32 key = static_cast<u32>(reinterpret_cast<unsigned long>(ns)) + __kuid_val(uid);
  return &ucounts_hashtable[(key * GOLDEN_RATIO_32) >> (32 - UCOUNTS_HASHTABLE_BITS)];
}

static ucounts *find_ucounts(user_namespace *ns, kuid_t uid, hlist_anchor *bucket) {
  for (ucounts *u : hlist_entries(bucket, ucounts, node))
    if (u->ns == ns && uid_eq(u->uid, uid)) return u;
  return nullptr;
}

// The record of (ns, uid) with a reference taken, made when missing; none
// when no memory or its reference count is at its maximum.
static ucounts *get_ucounts(user_namespace *ns, kuid_t uid) {
  hlist_anchor *bucket = ucounts_hashentry(ns, uid);
  unsigned long flags;
  spin_lock_irqsave(&ucounts_lock, flags);
  ucounts *u = find_ucounts(ns, uid, bucket);
  if (!u) {
    spin_unlock_irqrestore(&ucounts_lock, flags);
    auto *n = static_cast<ucounts *>(__kmalloc(sizeof(ucounts), GFP_KERNEL | __GFP_ZERO));
    if (!n) return nullptr;
    n->ns = ns;
    n->uid = uid;
    n->count = 0;
    spin_lock_irqsave(&ucounts_lock, flags);
    u = find_ucounts(ns, uid, bucket);
    if (u) {
      kfree(n);  // another task made it meanwhile
    } else {
      hlist_add_head(&n->node, bucket);
      u = n;
    }
  }
  if (u->count == 0x7FFFFFFF)
    u = nullptr;
  else
    u->count += 1;
  spin_unlock_irqrestore(&ucounts_lock, flags);
  return u;
}

void put_ucounts(ucounts *u) {
  unsigned long flags;
  spin_lock_irqsave(&ucounts_lock, flags);
  u->count -= 1;
  bool last = u->count == 0;
  if (last) hlist_del_init(&u->node);
  spin_unlock_irqrestore(&ucounts_lock, flags);
  if (last) kfree(u);
}

// Increments *v unless it has reached u; whether it did.
static bool atomic_inc_below(atomic_t *v, int u) {
  int c = atomic_read(v);
  for (;;) {
    if (unlikely(c >= u)) return false;
    int old = atomic_cmpxchg(v, c, c + 1);
    if (likely(old == c)) return true;
    c = old;
  }
}

ucounts *inc_ucount(user_namespace *ns, kuid_t uid, ucount_type type) {
  ucounts *u = get_ucounts(ns, uid);
  if (!u) return nullptr;
  // The count of each ancestor namespace would be raised too; the initial
  // namespace, the only one, has none.
  if (!atomic_inc_below(&u->ucount[type], READ_ONCE(ns->ucount_max[type]))) {
    put_ucounts(u);
    return nullptr;
  }
  return u;
}

void dec_ucount(ucounts *u, ucount_type type) {
  // A count already at 0 stays there.
  WARN_ONCE(!atomic_add_unless(&u->ucount[type], -1, 0), "ucount of type %d is already 0\n", type);
  put_ucounts(u);
}

// --- The sysctl directory "user" ----------------------------------------------------

static int ucount_zero = 0;
static int ucount_int_max = 0x7FFFFFFF;

#define UCOUNT_ENTRY(name) \
  { name, nullptr, sizeof(int), 0644, proc_dointvec_minmax, nullptr, nullptr, &ucount_zero, &ucount_int_max }

// The rows of a namespace's limits, in the order of ucount_type; a
// namespace's copy points each row at its own limit.
static const ctl_table user_table[UCOUNT_COUNTS + 1] = {
    UCOUNT_ENTRY("max_user_namespaces"), UCOUNT_ENTRY("max_pid_namespaces"),
    UCOUNT_ENTRY("max_uts_namespaces"),  UCOUNT_ENTRY("max_ipc_namespaces"),
    UCOUNT_ENTRY("max_net_namespaces"),  UCOUNT_ENTRY("max_mnt_namespaces"),
    UCOUNT_ENTRY("max_cgroup_namespaces"), {},
};

// A namespace's own sysctl set with its copy of the rows.
struct userns_sysctl_table {
  sysctl_set set;
  ctl_table rows[UCOUNT_COUNTS + 1];
};

static userns_sysctl_table *userns_table(user_namespace *ns) {
  return static_cast<userns_sysctl_table *>(ns->sysctl_table);
}

// The set of the calling task's namespace (the common set before the
// namespace has one).
static sysctl_set *set_lookup(sysctl_root *root) {
  userns_sysctl_table *t = userns_table(current_user_ns());
  return t ? &t->set : &root->default_set;
}

static int set_is_seen(sysctl_set *set) {
  userns_sysctl_table *t = userns_table(current_user_ns());
  return t && &t->set == set;
}

static sysctl_root set_root = {
    .default_set = {},
    .lookup = set_lookup,
    .set_ownership = nullptr,
    .permissions = set_permissions,
};

bool setup_userns_sysctls(user_namespace *ns) {
  auto *t = static_cast<userns_sysctl_table *>(__kmalloc(sizeof(userns_sysctl_table), GFP_KERNEL | __GFP_ZERO));
  if (!t) return false;
  setup_sysctl_set(&t->set, &set_root, set_is_seen);
  for (unsigned i = 0; i <= UCOUNT_COUNTS; i++) t->rows[i] = user_table[i];
  for (unsigned i = 0; i < UCOUNT_COUNTS; i++) t->rows[i].data = &ns->ucount_max[i];
  ns->sysctls = __register_sysctl_table(&t->set, "user", t->rows);
  if (!ns->sysctls) {
    retire_sysctl_set(&t->set);
    kfree(t);
    return false;
  }
  ns->sysctl_table = t;
  return true;
}

void retire_userns_sysctls(user_namespace *ns) {
  userns_sysctl_table *t = userns_table(ns);
  unregister_sysctl_table(ns->sysctls);
  ns->sysctls = nullptr;
  ns->sysctl_table = nullptr;
  if (t) retire_sysctl_set(&t->set);
  kfree(t);
}

// The mode a file of the "user" directory shows the caller: the owner's
// bits for everyone with CAP_SYS_RESOURCE in the namespace, else read-only
// when others may read, else nothing.
int set_permissions(sysctl_header *, ctl_table *table) {
  user_namespace *ns = current_user_ns();
  if (ns_capable(ns, CAP_SYS_RESOURCE)) {
    int mode = (table->mode >> 6) & 7;
    return (mode << 6) | (mode << 3) | mode;
  }
  return (table->mode & 0004) ? 0444 : 0;
}

static ctl_table empty_user_dir[] = {{}};
static ctl_table user_root[] = {{"user", nullptr, 0, 0555, nullptr, empty_user_dir}, {}};

int user_namespace_sysctl_init() {
  BUG_ON(!register_sysctl_table(user_root));
  BUG_ON(!setup_userns_sysctls(&init_user_ns));
  return 0;
}
subsys_initcall(user_namespace_sysctl_init);

}  // namespace varnu
