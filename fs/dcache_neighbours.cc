// PLACEHOLDER definitions for the neighbours of the dentry cache and the
// open-file code: mounts, the per-task filesystem context, path-name
// buffers and file-change notification.  Each is weak so that the real
// one replaces it; see include/varnu/mount_placeholder.h and
// fs/dcache_neighbours.h.
#include "dcache_neighbours.h"

#include <varnu/fs.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/slab.h>

namespace varnu {

__weak DEFINE_SEQLOCK(mount_lock);

__weak vfsmount *mntget(vfsmount *m) { return m; }
__weak void mntput(vfsmount *) {}
__weak void __detach_mounts(dentry *) {}
__weak mount *__lookup_mnt(vfsmount *, dentry *) { return nullptr; }

__weak void get_fs_root(fs_struct *fs, path *root) {
  unsigned seq;
  do {
    seq = read_seqcount_begin(&fs->seq);
    *root = fs->root;
  } while (read_seqcount_retry(&fs->seq, seq));
  path_get(root);
}

__weak void get_fs_root_and_pwd(fs_struct *fs, path *root, path *pwd) {
  unsigned seq;
  do {
    seq = read_seqcount_begin(&fs->seq);
    *root = fs->root;
    *pwd = fs->pwd;
  } while (read_seqcount_retry(&fs->seq, seq));
  path_get(root);
  path_get(pwd);
}

__weak void path_get(const path *p) {
  mntget(p->mnt);
  dget(p->dentry);
}

__weak void path_put(const path *p) {
  dput(p->dentry);
  mntput(p->mnt);
}

__weak void *__getname() { return __kmalloc(PATH_MAX, GFP_KERNEL); }
__weak void __putname(void *name) { kfree(name); }

__weak void fsnotify_inoderemove(inode *) {}
__weak void fsnotify_nameremove(dentry *, int) {}
__weak void __mark_inode_dirty(inode *, int) {}

}  // namespace varnu

// PLACEHOLDER for the shrinker lists of the page-cache work (its
// mm/list_lru.cc replaces these weak definitions): one node, no
// memory-group lists.
namespace varnu {

__weak int __list_lru_init(list_lru *lru, bool, void *) {
  lru->node = static_cast<list_lru_node *>(__kmalloc(sizeof(list_lru_node), GFP_KERNEL | __GFP_ZERO));
  if (!lru->node) return -ENOMEM;
  spin_lock_init(&lru->node->lock);
  list_init(&lru->node->lru.list);
  lru->node->lru.nr_items = 0;
  return 0;
}

__weak void list_lru_destroy(list_lru *lru) {
  kfree(lru->node);
  lru->node = nullptr;
}

__weak bool list_lru_add(list_lru *lru, list_link *item) {
  list_lru_node *n = lru->node;
  spin_lock(&n->lock);
  bool added = list_empty(item);
  if (added) {
    list_add_tail(item, &n->lru.list);
    n->lru.nr_items++;
  }
  spin_unlock(&n->lock);
  return added;
}

__weak bool list_lru_del(list_lru *lru, list_link *item) {
  list_lru_node *n = lru->node;
  spin_lock(&n->lock);
  bool removed = !list_empty(item);
  if (removed) {
    list_del_init(item);
    n->lru.nr_items--;
  }
  spin_unlock(&n->lock);
  return removed;
}

__weak unsigned long list_lru_count_one(list_lru *lru, int, mem_cgroup *) {
  list_lru_node *n = lru->node;
  spin_lock(&n->lock);
  unsigned long c = n->lru.nr_items;
  spin_unlock(&n->lock);
  return c;
}

__weak unsigned long list_lru_count_node(list_lru *lru, int nid) { return list_lru_count_one(lru, nid, nullptr); }

__weak void list_lru_isolate(list_lru_one *list, list_link *item) {
  list_del_init(item);
  list->nr_items--;
}

__weak void list_lru_isolate_move(list_lru_one *list, list_link *item, list_link *head) {
  list_move(item, head);
  list->nr_items--;
}

__weak unsigned long list_lru_walk_one(list_lru *lru, int, mem_cgroup *, list_lru_walk_cb isolate, void *cb_arg,
                                       unsigned long *nr_to_walk) {
  list_lru_node *n = lru->node;
  unsigned long isolated = 0;
  spin_lock(&n->lock);
restart:
  for (list_link *item = n->lru.list.next, *next; item != &n->lru.list; item = next) {
    next = item->next;
    if (!*nr_to_walk) break;
    --*nr_to_walk;
    switch (isolate(item, &n->lru, &n->lock, cb_arg)) {
      case LRU_REMOVED_RETRY:
        isolated++;
        goto restart;
      case LRU_REMOVED:
        isolated++;
        break;
      case LRU_ROTATE:
        list_move_tail(item, &n->lru.list);
        break;
      case LRU_SKIP:
        break;
      case LRU_RETRY:
        goto restart;
      default:
        BUG();
    }
  }
  spin_unlock(&n->lock);
  return isolated;
}

__weak unsigned long list_lru_walk_node(list_lru *lru, int nid, list_lru_walk_cb isolate, void *cb_arg,
                                        unsigned long *nr_to_walk) {
  return list_lru_walk_one(lru, nid, nullptr, isolate, cb_arg, nr_to_walk);
}

}  // namespace varnu

// PLACEHOLDER for the inode calls of the inode-cache work (its
// fs/inode.cc replaces these weak definitions).
namespace varnu {
__weak void iput(inode *) {}
__weak void drop_nlink(inode *ino) { ino->i_nlink--; }
}  // namespace varnu

#include "file_neighbours.h"

namespace varnu {
__weak void fsnotify_close(file *) {}
__weak void eventpoll_release_file(file *) {}
__weak void locks_remove_file(file *) {}
__weak void cdev_put(cdev *) {}
__weak void __mnt_drop_write(vfsmount *) {}
}  // namespace varnu
