// Supplementary group lists: allocation, the sort done once when a list is
// installed, the binary search of every permission check, and the
// getgroups and setgroups system calls.
#include <varnu/cred.h>
#include <varnu/errno.h>
#include <varnu/slab.h>
#include <varnu/uaccess.h>
#include <varnu/vmalloc.h>

namespace varnu {

int ngroups_max = NGROUPS_LIMIT;

// The boot task's list: no groups.  Never freed (a reference of its own).
group_list init_groups = {.usage = ATOMIC_INIT(2), .ngroups = 0};

// Tries the slab allocator without retries or warnings, then vmalloc, which is why groups_free
// uses kvfree; the list starts with one reference and with its ids unset and unsorted.
group_list *groups_alloc(int gidsetsize) {
  size_t size = sizeof(group_list) + sizeof(kgid_t) * static_cast<size_t>(gidsetsize);
  auto *gi = static_cast<group_list *>(__kmalloc(size, GFP_KERNEL | __GFP_NOWARN | __GFP_NORETRY));
  if (!gi) gi = static_cast<group_list *>(vmalloc(size));
  if (!gi) return nullptr;
  atomic_set(&gi->usage, 1);
  gi->ngroups = gidsetsize;
  return gi;
}

void groups_free(group_list *group_info) { kvfree(group_info); }

// Shell sort on the unsigned ids, gaps 1, 4, 13, 40 ... (3g + 1).
void groups_sort(group_list *group_info) {
  int count = group_info->ngroups;
  kgid_t *g = group_info->gid;
  int stride = 1;
  while (stride < count) stride = 3 * stride + 1;
  // The loop overshoots by one step, so one division gives the largest gap below count: for 5 ids
  // the stride runs 1, 4, 13, back to 4, and the passes use gaps 4 then 1. With 0 or 1 ids the
  // stride becomes 0 and no pass runs.
  stride /= 3;
  while (stride) {
    int max = count - stride;
    for (int base = 0; base < max; base++) {
      int left = base;
      int right = left + stride;
      kgid_t tmp = g[right];
      while (left >= 0 && gid_gt(g[left], tmp)) {
        g[right] = g[left];
        right = left;
        left -= stride;
      }
      g[right] = tmp;
    }
    stride /= 3;
  }
}

// The list must be in the ascending order that set_groups gives it. For ids 5, 9, 12 and grp 7,
// mid 1 sets right to 1, mid 0 sets left to 1, and the range empties, so 0 is returned. A null
// list holds no groups.
int groups_search(const group_list *group_info, kgid_t grp) {
  if (!group_info) return 0;
  unsigned left = 0;
  unsigned right = static_cast<unsigned>(group_info->ngroups);
  while (left < right) {
    unsigned mid = (left + right) / 2;
    if (gid_gt(grp, group_info->gid[mid]))
      left = mid + 1;
    else if (gid_lt(grp, group_info->gid[mid]))
      right = mid;
    else
      return 1;
  }
  return 0;
}

int set_groups(cred *new_cred, group_list *group_info) {
  // Drops the old list's reference, sorts the new list so that every later search can be binary,
  // then takes a reference of its own on it.
  put_group_info(new_cred->group_info);
  groups_sort(group_info);
  new_cred->group_info = get_group_info(group_info);
  return 0;
}

int set_current_groups(group_list *group_info) {
  cred *n = prepare_creds();
  if (!n) return -ENOMEM;
  set_groups(n, group_info);
  return commit_creds(n);
}

int in_group_p(kgid_t grp) {
  const cred *c = current_cred();
  if (gid_eq(grp, c->fsgid)) return 1;
  return groups_search(c->group_info, grp);
}

int in_egroup_p(kgid_t grp) {
  const cred *c = current_cred();
  if (gid_eq(grp, c->egid)) return 1;
  return groups_search(c->group_info, grp);
}

bool may_setgroups() { return ns_capable(&init_user_ns, CAP_SETGID); }

long sys_getgroups(int gidsetsize, gid_t __user *grouplist) {
  if (gidsetsize < 0) return -EINVAL;
  const cred *c = current_cred();
  const group_list *gi = c->group_info;
  int n = gi->ngroups;
  // Zero asks only for the count; a buffer smaller than n fails before any id is copied.
  if (gidsetsize) {
    if (n > gidsetsize) return -EINVAL;
    for (int i = 0; i < n; i++) {
      gid_t gid = from_kgid_munged(c->user_ns, gi->gid[i]);
      if (put_user(gid, grouplist + i)) return -EFAULT;
    }
  }
  return n;
}

long sys_setgroups(int gidsetsize, gid_t __user *grouplist) {
  if (!may_setgroups()) return -EPERM;
  // A negative size becomes a large unsigned value, so this one comparison rejects it too.
  if (static_cast<unsigned>(gidsetsize) > static_cast<unsigned>(NGROUPS_LIMIT)) return -EINVAL;
  group_list *gi = groups_alloc(gidsetsize);
  if (!gi) return -ENOMEM;
  user_namespace *ns = current_user_ns();
  for (int i = 0; i < gidsetsize; i++) {
    gid_t gid;
    if (get_user(gid, grouplist + i)) {
      put_group_info(gi);
      return -EFAULT;
    }
    kgid_t kgid = make_kgid(ns, gid);
    if (!gid_valid(kgid)) {
      put_group_info(gi);
      return -EINVAL;
    }
    gi->gid[i] = kgid;
  }
  long ret = set_current_groups(gi);
  // set_groups took its own reference, so dropping this one leaves the list held by the
  // credentials.
  put_group_info(gi);
  return ret;
}

}  // namespace varnu
