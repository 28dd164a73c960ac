// Mount propagation: changing a mount's propagation type, making the
// copies of a tree being attached under a shared mount for every peer and
// slave, and finding the counterparts of a mount being unmounted.
#include "pnode.h"

#include <varnu/bug.h>
#include <varnu/dcache.h>
#include <varnu/err.h>

namespace varnu {

static mount *next_peer(mount *p) { return list_entry(p->peer_node.next, mount, peer_node); }
static mount *first_slave(mount *p) { return list_entry(p->slaves.next, mount, slave_node); }
static mount *next_slave(mount *p) { return list_entry(p->slave_node.next, mount, slave_node); }
static bool peers(const mount *a, const mount *b) { return a->group_id == b->group_id && a->group_id; }

// --- Changes of type -------------------------------------------------------------------

static void do_make_slave(mount *m) {
  mount *master;
  if (list_empty(&m->peer_node)) {
    if (IS_MNT_SHARED(m)) {
      mnt_release_group_id(m);
      CLEAR_MNT_SHARED(m);
    }
    master = m->master;
    if (!master) {
      // Nothing to be a slave of: the slaves lose their master.
      while (!list_empty(&m->slaves)) {
        mount *s = first_slave(m);
        list_del_init(&s->slave_node);
        s->master = nullptr;
      }
      return;
    }
  } else {
    // Prefer a peer that shows the same subtree.
    master = next_peer(m);
    for (mount *p = master; p != m; p = next_peer(p)) {
      if (p->vfs.root == m->vfs.root) {
        master = p;
        break;
      }
    }
    list_del_init(&m->peer_node);
    m->group_id = 0;
    CLEAR_MNT_SHARED(m);
  }
  for (mount *s : list_entries(&m->slaves, mount, slave_node)) s->master = master;
  list_move(&m->slave_node, &master->slaves);
  list_splice(&m->slaves, master->slaves.prev);
  list_init(&m->slaves);
  m->master = master;
}

void change_mnt_propagation(mount *m, int type) {
  if (type == MS_SHARED) {
    set_mnt_shared(m);
    return;
  }
  do_make_slave(m);
  if (type != MS_SLAVE) {
    list_del_init(&m->slave_node);
    m->master = nullptr;
    if (type == MS_UNBINDABLE)
      m->vfs.flags |= MNT_UNBINDABLE;
    else
      m->vfs.flags &= ~MNT_UNBINDABLE;
  }
}

// --- Walks -------------------------------------------------------------------------------

// The next mount in the propagation tree below origin's group: the peers
// of origin and, depth first, every slave group below them.
static mount *propagation_next(mount *m, mount *origin) {
  if (!IS_MNT_NEW(m) && !list_empty(&m->slaves)) return first_slave(m);
  for (;;) {
    mount *master = m->master;
    if (master == origin->master) {
      mount *next = next_peer(m);
      return next == origin ? nullptr : next;
    }
    if (m->slave_node.next != &master->slaves) return next_slave(m);
    m = master;
  }
}

// The first mount of the next slave peer group below origin.
static mount *next_group(mount *m, mount *origin) {
  for (;;) {
    for (;;) {
      if (!IS_MNT_NEW(m) && !list_empty(&m->slaves)) return first_slave(m);
      mount *next = next_peer(m);
      if (m->group_id == origin->group_id) {
        if (next == origin) return nullptr;
      } else if (m->slave_node.next != &next->slave_node) {
        break;
      }
      m = next;
    }
    // m is the last peer of its group.
    for (;;) {
      mount *master = m->master;
      if (m->slave_node.next != &master->slaves) return next_slave(m);
      m = next_peer(master);
      if (master->group_id == origin->group_id) break;
      if (master->slave_node.next == &m->slave_node) break;
      m = master;
    }
    if (m == origin) return nullptr;
  }
}

// --- Propagating an attach -----------------------------------------------------------------

// The scratch state of one propagate_mnt (namespace_sem serialises them).
static mount *last_dest, *first_source, *last_source, *dest_master;
static mountpoint *dest_mp_;
static hlist_anchor *copies;

static int propagate_one(mount *m) {
  // A mount being attached gets nothing; one that cannot see the place
  // neither.
  if (IS_MNT_NEW(m)) return 0;
  if (!is_subdir(dest_mp_->dentry, m->vfs.root)) return 0;
  int type;
  if (peers(m, last_dest)) {
    type = CL_MAKE_SHARED;
  } else {
    mount *n, *p;
    for (n = m;; n = p) {
      p = n->master;
      if (p == dest_master || IS_MNT_MARKED(p)) break;
    }
    // Copy from the copy made for the group this one is a slave of.
    bool done;
    do {
      if (last_source == first_source) break;
      mount *parent = last_source->parent;
      done = parent->master == p;
      if (done && peers(n, parent)) break;
      last_source = last_source->master;
    } while (!done);
    type = CL_SLAVE;
    if (IS_MNT_SHARED(m)) type |= CL_MAKE_SHARED;
  }
  mount *child = copy_tree(last_source, last_source->vfs.root, type);
  if (IS_ERR(child)) return static_cast<int>(PTR_ERR(child));
  child->vfs.flags &= ~MNT_LOCKED;
  read_seqlock_excl_mount();
  mnt_set_mountpoint(m, dest_mp_, child);
  if (m->master != dest_master && m->master) SET_MNT_MARK(m->master);
  read_sequnlock_excl_mount();
  last_dest = m;
  last_source = child;
  hlist_add_head(&child->hash_node, copies);
  return count_mounts(m->ns, child);
}

int propagate_mnt(mount *dest, mountpoint *dest_mp, mount *source, hlist_anchor *tree_list) {
  last_dest = dest;
  first_source = source;
  last_source = source;
  dest_mp_ = dest_mp;
  copies = tree_list;
  dest_master = dest->master;
  int ret = 0;
  for (mount *n = next_peer(dest); n != dest; n = next_peer(n)) {
    ret = propagate_one(n);
    if (ret) goto out;
  }
  for (mount *g = next_group(dest, dest); g; g = next_group(g, dest)) {
    mount *n = g;
    do {
      ret = propagate_one(n);
      if (ret) goto out;
      n = next_peer(n);
    } while (n != g);
  }
out:
  read_seqlock_excl_mount();
  for (mount *c : hlist_entries(tree_list, mount, hash_node)) {
    mount *m = c->parent;
    if (m->master != dest->master && m->master) CLEAR_MNT_MARK(m->master);
  }
  read_sequnlock_excl_mount();
  return ret;
}

// --- Unmounting ------------------------------------------------------------------------------

// The one child that covers m completely (mounted on its root), if that
// is m's only child.
static mount *find_topper(mount *m) {
  if (list_empty(&m->children) || m->children.next != m->children.prev) return nullptr;
  mount *child = list_first_entry(&m->children, mount, child_node);
  return child->mp_dentry == m->vfs.root ? child : nullptr;
}

static bool too_many_refs(mount *m, int allowed) { return mnt_get_count(m) > allowed; }

int propagate_mount_busy(mount *m, int refcnt) {
  mount *parent = m->parent;
  if (m == parent) return too_many_refs(m, refcnt);
  if (!list_empty(&m->children) || too_many_refs(m, refcnt)) return 1;
  for (mount *p = propagation_next(parent, parent); p; p = propagation_next(p, parent)) {
    mount *child = __lookup_mnt(&p->vfs, m->mp_dentry);
    if (!child) continue;
    int count = 1;
    if (!list_empty(&child->children)) {
      // A counterpart covered by exactly one mount at its root goes with
      // the unmount (the cover takes its place); one with others stays.
      if (!find_topper(child)) continue;
      count = 2;
    }
    if (too_many_refs(child, count)) return 1;
  }
  return 0;
}

void propagate_mount_unlock(mount *m) {
  mount *parent = m->parent;
  for (mount *p = propagation_next(parent, parent); p; p = propagation_next(p, parent)) {
    mount *child = __lookup_mnt(&p->vfs, m->mp_dentry);
    if (child) child->vfs.flags &= ~MNT_LOCKED;
  }
}

int propagate_umount(list_link *umounts) {
  for (mount *p : list_entries_reverse(umounts, mount, ns_node)) {
    mount *parent = p->parent;
    for (mount *m = propagation_next(parent, parent); m; m = propagation_next(m, parent)) {
      mount *child = __lookup_mnt(&m->vfs, p->mp_dentry);
      if (!child || (child->vfs.flags & MNT_UMOUNT)) continue;
      if (!IS_MNT_LOCKED(child) || IS_MNT_MARKED(m)) SET_MNT_MARK(child);
    }
  }
  // Counterparts found are put into the list just before the mount they
  // belong to: the walk does not see them again, the unmount takes them.
  for (mount *p : list_entries(umounts, mount, ns_node)) {
    mount *parent = p->parent;
    for (mount *m = propagation_next(parent, parent); m; m = propagation_next(m, parent)) {
      mount *child = __lookup_mnt(&m->vfs, p->mp_dentry);
      if (!child || !IS_MNT_MARKED(child)) continue;
      CLEAR_MNT_MARK(child);
      if (mount *topper = find_topper(child)) mnt_change_mountpoint(child->parent, child->mp, topper);
      if (list_empty(&child->children)) {
        list_del_init(&child->child_node);
        child->vfs.flags |= MNT_UMOUNT;
        list_move_tail(&child->ns_node, &p->ns_node);
      }
    }
  }
  return 0;
}

// --- Reporting -------------------------------------------------------------------------------

static mount *get_peer_under_root(mount *m, mnt_namespace *ns, const path *root) {
  mount *p = m;
  do {
    if (p->ns == ns && is_path_reachable(p, p->vfs.root, root)) return p;
    p = next_peer(p);
  } while (p != m);
  return nullptr;
}

int get_dominating_id(mount *m, const path *root) {
  for (mount *master = m->master; master; master = master->master) {
    if (mount *d = get_peer_under_root(master, m->ns, root)) return d->group_id;
  }
  return 0;
}

}  // namespace varnu
