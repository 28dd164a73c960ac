// User and group ids as the kernel keeps them (`kuid_t`, `kgid_t`: ids of
// the initial user namespace) and their mapping to and from the ids a user
// namespace shows.  Only the initial namespace exists, and it maps every id
// to itself, so the mapping is the identity; the value 0xFFFFFFFF is the
// invalid id in both worlds.
#pragma once

#include <varnu/types.h>

namespace varnu {

using uid_t = u32;
using gid_t = u32;

struct kuid_t {
  uid_t val;
};
struct kgid_t {
  gid_t val;
};

constexpr kuid_t KUIDT_INIT(uid_t v) { return kuid_t{v}; }
constexpr kgid_t KGIDT_INIT(gid_t v) { return kgid_t{v}; }

constexpr kuid_t GLOBAL_ROOT_UID = {0};
constexpr kgid_t GLOBAL_ROOT_GID = {0};
constexpr kuid_t INVALID_UID = {0xFFFFFFFFu};
constexpr kgid_t INVALID_GID = {0xFFFFFFFFu};

constexpr uid_t __kuid_val(kuid_t u) { return u.val; }
constexpr gid_t __kgid_val(kgid_t g) { return g.val; }
constexpr bool uid_eq(kuid_t a, kuid_t b) { return a.val == b.val; }
constexpr bool gid_eq(kgid_t a, kgid_t b) { return a.val == b.val; }
constexpr bool uid_lt(kuid_t a, kuid_t b) { return a.val < b.val; }
constexpr bool gid_lt(kgid_t a, kgid_t b) { return a.val < b.val; }
constexpr bool gid_gt(kgid_t a, kgid_t b) { return a.val > b.val; }
constexpr bool uid_valid(kuid_t u) { return !uid_eq(u, INVALID_UID); }
constexpr bool gid_valid(kgid_t g) { return !gid_eq(g, INVALID_GID); }

// The ids shown for an id without a mapping in the caller's namespace.
extern int overflowuid;
extern int overflowgid;

// --- User namespaces ----------------------------------------------------------

// The kinds of object counted per (user namespace, user id), in this order.
enum ucount_type {
  UCOUNT_USER_NAMESPACES,
  UCOUNT_PID_NAMESPACES,
  UCOUNT_UTS_NAMESPACES,
  UCOUNT_IPC_NAMESPACES,
  UCOUNT_NET_NAMESPACES,
  UCOUNT_MNT_NAMESPACES,
  UCOUNT_CGROUP_NAMESPACES,
  UCOUNT_COUNTS,
};

struct ctl_table_set;
struct sysctl_header;

struct user_namespace {
  user_namespace *parent;  // none for the initial namespace
  int level;
  kuid_t owner;
  kgid_t group;
  // The limit of each counted kind (the "user" sysctl files).
  int ucount_max[UCOUNT_COUNTS];
  // The namespace's own sysctl table of those limits.
  sysctl_header *sysctls;
  void *sysctl_table;
};

extern user_namespace init_user_ns;

// The kernel id of a namespace's id: the invalid id when it has no mapping.
inline kuid_t make_kuid(user_namespace *, uid_t uid) { return kuid_t{uid}; }
inline kgid_t make_kgid(user_namespace *, gid_t gid) { return kgid_t{gid}; }
// The namespace's id of a kernel id: (uid_t)-1 when it has no mapping.
inline uid_t from_kuid(user_namespace *, kuid_t uid) { return uid.val; }
inline gid_t from_kgid(user_namespace *, kgid_t gid) { return gid.val; }
// The same, with the overflow id shown for an id without a mapping.
inline uid_t from_kuid_munged(user_namespace *ns, kuid_t uid) {
  uid_t u = from_kuid(ns, uid);
  return u == static_cast<uid_t>(-1) ? static_cast<uid_t>(overflowuid) : u;
}
inline gid_t from_kgid_munged(user_namespace *ns, kgid_t gid) {
  gid_t g = from_kgid(ns, gid);
  return g == static_cast<gid_t>(-1) ? static_cast<gid_t>(overflowgid) : g;
}
inline bool kuid_has_mapping(user_namespace *ns, kuid_t uid) { return from_kuid(ns, uid) != static_cast<uid_t>(-1); }
inline bool kgid_has_mapping(user_namespace *ns, kgid_t gid) { return from_kgid(ns, gid) != static_cast<gid_t>(-1); }

}  // namespace varnu
