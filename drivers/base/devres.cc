// Managed device resources: each device keeps a list, oldest first, of
// records whose release undoes what a driver took; the device core
// releases them all, newest first, when probing fails, after the driver's
// remove and when the device record goes.  Group markers on the same list
// bound the records taken since a point.
#include <varnu/devres.h>

#include <varnu/bug.h>
#include <varnu/device.h>
#include <varnu/errno.h>
#include <varnu/percpu.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// A list node: the link and the release, whose address is also the type.
struct devres_node {
  list_link entry;
  dr_release_t release;
};

struct devres {
  devres_node node;
  // The data area starts on an 8-byte boundary.
  alignas(8) unsigned char data[];
};

struct devres_group {
  devres_node node[2];  // opening and closing markers
  void *id;
  int color;
};

// Empty: their addresses mark group markers.
void group_open_release(device *, void *) {}
void group_close_release(device *, void *) {}

devres *to_devres(void *res) {
  return reinterpret_cast<devres *>(static_cast<unsigned char *>(res) - offsetof(devres, data));
}
devres *node_to_devres(devres_node *n) { return container_of(n, devres, node); }
devres_node *entry_to_node(list_link *l) { return container_of(l, devres_node, entry); }
void *node_data(devres_node *n) { return reinterpret_cast<unsigned char *>(n) + offsetof(devres, data); }

// The group whose opening marker is n (the group's first member).
devres_group *group_of_opening(devres_node *n) {
  static_assert(offsetof(devres_group, node) == 0);
  return reinterpret_cast<devres_group *>(n);
}

devres_group *node_to_group(devres_node *n) {
  if (n->release == group_open_release) return group_of_opening(n);
  if (n->release == group_close_release) return group_of_opening(n - 1);
  return nullptr;
}

void add_dr(device *dev, devres_node *n) {
  BUG_ON(!list_empty(&n->entry));
  list_add_tail(&n->entry, &dev->devres_head);
}

// Newest first; called with the list lock held.
devres *find_dr(device *dev, dr_release_t release, dr_match_t match, void *match_data) {
  for (list_link *l = dev->devres_head.prev; l != &dev->devres_head; l = l->prev) {
    devres *dr = node_to_devres(entry_to_node(l));
    if (dr->node.release != release) continue;
    if (match && !match(dev, dr->data, match_data)) continue;
    return dr;
  }
  return nullptr;
}

// Moves the ordinary records of [first, end) to `todo` in creation order,
// then the markers of the groups lying wholly inside the range; returns the
// number of ordinary records.
int remove_nodes(device *, list_link *first, list_link *end, list_link *todo) {
  int cnt = 0, nr_groups = 0;
  for (list_link *cur = first; cur != end;) {
    devres_node *n = entry_to_node(cur);
    cur = cur->next;
    if (devres_group *grp = node_to_group(n)) {
      grp->color = 0;
      nr_groups++;
    } else {
      if (&n->entry == first) first = first->next;
      list_move_tail(&n->entry, todo);
      cnt++;
    }
  }
  if (!nr_groups) return cnt;
  // Only markers are left in the range.  A group is whole inside it when
  // both markers are (colour 2), or when it is still open and its opening
  // marker is (1 + 1).
  for (list_link *cur = first; cur != end;) {
    devres_node *n = entry_to_node(cur);
    cur = cur->next;
    devres_group *grp = node_to_group(n);
    BUG_ON(!grp || list_empty(&grp->node[0].entry));
    grp->color++;
    if (list_empty(&grp->node[1].entry)) grp->color++;
    BUG_ON(grp->color <= 0 || grp->color > 2);
    if (grp->color == 2) {
      list_move_tail(&grp->node[0].entry, todo);
      list_del_init(&grp->node[1].entry);
    }
  }
  return cnt;
}

// Called with the list lock held, which it drops before the releases run.
int release_nodes(device *dev, list_link *first, list_link *end, unsigned long flags) {
  list_link todo = LIST_LINK_INIT(todo);
  int cnt = remove_nodes(dev, first, end, &todo);
  spin_unlock_irqrestore(&dev->devres_lock, flags);
  // Newest first.  Freeing a group's opening marker frees the group.
  while (!list_empty(&todo)) {
    devres_node *n = entry_to_node(todo.prev);
    list_del(&n->entry);
    n->release(dev, node_data(n));
    kfree(n);
  }
  return cnt;
}

// Newest first, opening markers only.
devres_group *find_group(device *dev, void *id) {
  for (list_link *l = dev->devres_head.prev; l != &dev->devres_head; l = l->prev) {
    devres_node *n = entry_to_node(l);
    if (n->release != group_open_release) continue;
    devres_group *grp = group_of_opening(n);
    if (id) {
      if (grp->id == id) return grp;
    } else if (list_empty(&grp->node[1].entry)) {
      return grp;
    }
  }
  return nullptr;
}

}  // namespace

// ---- Records -------------------------------------------------------------------------

void *devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int) {
  auto *dr = static_cast<devres *>(kmalloc(sizeof(devres) + size, gfp | __GFP_ZERO));
  if (unlikely(!dr)) return nullptr;
  list_init(&dr->node.entry);
  dr->node.release = release;
  return dr->data;
}

void devres_free(void *res) {
  if (!res) return;
  devres *dr = to_devres(res);
  BUG_ON(!list_empty(&dr->node.entry));
  kfree(dr);
}

void devres_add(device *dev, void *res) {
  devres *dr = to_devres(res);
  unsigned long flags;
  spin_lock_irqsave(&dev->devres_lock, flags);
  add_dr(dev, &dr->node);
  spin_unlock_irqrestore(&dev->devres_lock, flags);
}

void *devres_find(device *dev, dr_release_t release, dr_match_t match, void *match_data) {
  unsigned long flags;
  spin_lock_irqsave(&dev->devres_lock, flags);
  devres *dr = find_dr(dev, release, match, match_data);
  spin_unlock_irqrestore(&dev->devres_lock, flags);
  return dr ? dr->data : nullptr;
}

void *devres_get(device *dev, void *new_res, dr_match_t match, void *match_data) {
  devres *new_dr = to_devres(new_res);
  unsigned long flags;
  spin_lock_irqsave(&dev->devres_lock, flags);
  devres *dr = find_dr(dev, new_dr->node.release, match, match_data);
  if (!dr) {
    add_dr(dev, &new_dr->node);
    dr = new_dr;
    new_res = nullptr;
  }
  spin_unlock_irqrestore(&dev->devres_lock, flags);
  devres_free(new_res);
  return dr->data;
}

void *devres_remove(device *dev, dr_release_t release, dr_match_t match, void *match_data) {
  unsigned long flags;
  spin_lock_irqsave(&dev->devres_lock, flags);
  devres *dr = find_dr(dev, release, match, match_data);
  if (dr) list_del_init(&dr->node.entry);
  spin_unlock_irqrestore(&dev->devres_lock, flags);
  return dr ? dr->data : nullptr;
}

int devres_destroy(device *dev, dr_release_t release, dr_match_t match, void *match_data) {
  void *res = devres_remove(dev, release, match, match_data);
  if (unlikely(!res)) return -ENOENT;
  devres_free(res);
  return 0;
}

int devres_release(device *dev, dr_release_t release, dr_match_t match, void *match_data) {
  void *res = devres_remove(dev, release, match, match_data);
  if (unlikely(!res)) return -ENOENT;
  release(dev, res);
  devres_free(res);
  return 0;
}

void devres_for_each_res(device *dev, dr_release_t release, dr_match_t match, void *match_data,
                         void (*fn)(device *, void *, void *), void *data) {
  if (!fn) return;
  unsigned long flags;
  spin_lock_irqsave(&dev->devres_lock, flags);
  for (list_link *l = dev->devres_head.prev, *prev; l != &dev->devres_head; l = prev) {
    prev = l->prev;
    devres *dr = node_to_devres(entry_to_node(l));
    if (dr->node.release != release) continue;
    if (match && !match(dev, dr->data, match_data)) continue;
    fn(dev, dr->data, data);
  }
  spin_unlock_irqrestore(&dev->devres_lock, flags);
}

int devres_release_all(device *dev) {
  // A list head never set up: the device was never initialised.
  if (WARN_ON(dev->devres_head.next == nullptr)) return -ENODEV;
  unsigned long flags;
  spin_lock_irqsave(&dev->devres_lock, flags);
  return release_nodes(dev, dev->devres_head.next, &dev->devres_head, flags);
}

// ---- Groups --------------------------------------------------------------------------

void *devres_open_group(device *dev, void *id, gfp_t gfp) {
  auto *grp = static_cast<devres_group *>(kmalloc(sizeof(devres_group), gfp));
  if (unlikely(!grp)) return nullptr;
  grp->node[0].release = group_open_release;
  grp->node[1].release = group_close_release;
  list_init(&grp->node[0].entry);
  list_init(&grp->node[1].entry);
  grp->id = id ? id : grp;
  grp->color = 0;
  unsigned long flags;
  spin_lock_irqsave(&dev->devres_lock, flags);
  add_dr(dev, &grp->node[0]);
  spin_unlock_irqrestore(&dev->devres_lock, flags);
  return grp->id;
}

void devres_close_group(device *dev, void *id) {
  unsigned long flags;
  spin_lock_irqsave(&dev->devres_lock, flags);
  devres_group *grp = find_group(dev, id);
  if (grp)
    add_dr(dev, &grp->node[1]);
  else
    WARN_ON(1);
  spin_unlock_irqrestore(&dev->devres_lock, flags);
}

void devres_remove_group(device *dev, void *id) {
  unsigned long flags;
  spin_lock_irqsave(&dev->devres_lock, flags);
  devres_group *grp = find_group(dev, id);
  if (grp) {
    list_del_init(&grp->node[0].entry);
    list_del_init(&grp->node[1].entry);
  } else {
    WARN_ON(1);
  }
  spin_unlock_irqrestore(&dev->devres_lock, flags);
  kfree(grp);
}

int devres_release_group(device *dev, void *id) {
  unsigned long flags;
  spin_lock_irqsave(&dev->devres_lock, flags);
  devres_group *grp = find_group(dev, id);
  if (grp) {
    list_link *first = &grp->node[0].entry;
    list_link *end = &dev->devres_head;
    if (!list_empty(&grp->node[1].entry)) end = grp->node[1].entry.next;
    return release_nodes(dev, first, end, flags);
  }
  WARN_ON(1);
  spin_unlock_irqrestore(&dev->devres_lock, flags);
  return 0;
}

// ---- Managed memory ------------------------------------------------------------------

namespace {

// Freeing the record frees the memory.
void devm_kmalloc_release(device *, void *) {}
int devm_kmalloc_match(device *, void *res, void *data) { return res == data; }

struct pages_devres {
  unsigned long addr;
  unsigned int order;
};

void devm_pages_release(device *, void *res) {
  auto *d = static_cast<pages_devres *>(res);
  free_pages(d->addr, d->order);
}
int devm_pages_match(device *, void *res, void *p) {
  return static_cast<pages_devres *>(res)->addr == static_cast<pages_devres *>(p)->addr;
}

void devm_percpu_release(device *, void *pdata) { free_percpu(*static_cast<void **>(pdata)); }
int devm_percpu_match(device *, void *data, void *p) { return *static_cast<void **>(data) == p; }

struct action_devres {
  void *data;
  void (*action)(void *);
};

void devm_action_release(device *, void *res) {
  auto *d = static_cast<action_devres *>(res);
  d->action(d->data);
}
int devm_action_match(device *, void *res, void *p) {
  auto *d = static_cast<action_devres *>(res), *m = static_cast<action_devres *>(p);
  return d->action == m->action && d->data == m->data;
}

}  // namespace

void *devm_kmalloc(device *dev, size_t size, gfp_t gfp) {
  // The caller's flags unchanged: zeroed only on request.
  auto *dr = static_cast<devres *>(kmalloc(sizeof(devres) + size, gfp));
  if (unlikely(!dr)) return nullptr;
  list_init(&dr->node.entry);
  dr->node.release = devm_kmalloc_release;
  devres_add(dev, dr->data);
  return dr->data;
}

void devm_kfree(device *dev, void *p) {
  int rc = devres_destroy(dev, devm_kmalloc_release, devm_kmalloc_match, p);
  WARN_ON(rc);
}

char *devm_kstrdup(device *dev, const char *s, gfp_t gfp) {
  if (!s) return nullptr;
  size_t size = strlen(s) + 1;
  auto *buf = static_cast<char *>(devm_kmalloc(dev, size, gfp));
  if (buf) memcpy(buf, s, size);
  return buf;
}

void *devm_kmemdup(device *dev, const void *src, size_t len, gfp_t gfp) {
  void *p = devm_kmalloc(dev, len, gfp);
  if (p) memcpy(p, src, len);
  return p;
}

char *devm_kvasprintf(device *dev, gfp_t gfp, const char *fmt, va_list ap) {
  va_list aq;
  va_copy(aq, ap);
  int len = vsnprintf(nullptr, 0, fmt, aq);
  va_end(aq);
  auto *p = static_cast<char *>(devm_kmalloc(dev, static_cast<size_t>(len) + 1, gfp));
  if (!p) return nullptr;
  vsnprintf(p, static_cast<size_t>(len) + 1, fmt, ap);
  return p;
}

char *devm_kasprintf(device *dev, gfp_t gfp, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char *p = devm_kvasprintf(dev, gfp, fmt, ap);
  va_end(ap);
  return p;
}

unsigned long devm_get_free_pages(device *dev, gfp_t gfp, unsigned int order) {
  unsigned long addr = __get_free_pages(gfp, order);
  if (unlikely(!addr)) return 0;
  auto *d = static_cast<pages_devres *>(devres_alloc(devm_pages_release, sizeof(pages_devres), GFP_KERNEL));
  if (unlikely(!d)) {
    free_pages(addr, order);
    return 0;
  }
  d->addr = addr;
  d->order = order;
  devres_add(dev, d);
  return addr;
}

void devm_free_pages(device *dev, unsigned long addr) {
  pages_devres d = {addr, 0};
  WARN_ON(devres_release(dev, devm_pages_release, devm_pages_match, &d));
}

void *__devm_alloc_percpu(device *dev, size_t size, size_t align) {
  void *pcpu = __alloc_percpu(size, align);
  if (!pcpu) return nullptr;
  auto **p = static_cast<void **>(devres_alloc(devm_percpu_release, sizeof(void *), GFP_KERNEL));
  if (!p) {
    free_percpu(pcpu);
    return nullptr;
  }
  *p = pcpu;
  devres_add(dev, p);
  return pcpu;
}

// The record's release is the only managed path to the per-CPU memory, so
// handing it back means releasing it: removing the record without its
// release would lose the memory.
void devm_free_percpu(device *dev, void *pdata) {
  WARN_ON(devres_release(dev, devm_percpu_release, devm_percpu_match, pdata));
}

int devm_add_action(device *dev, void (*action)(void *), void *data) {
  auto *d = static_cast<action_devres *>(devres_alloc(devm_action_release, sizeof(action_devres), GFP_KERNEL));
  if (!d) return -ENOMEM;
  d->data = data;
  d->action = action;
  devres_add(dev, d);
  return 0;
}

void devm_remove_action(device *dev, void (*action)(void *), void *data) {
  action_devres d = {data, action};
  WARN_ON(devres_destroy(dev, devm_action_release, devm_action_match, &d));
}

}  // namespace varnu
