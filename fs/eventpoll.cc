// epoll.  A set hooks a callback into every wait queue a watched file's
// poll operation registers; the callback puts the item on the set's ready
// list in constant time, and epoll_wait re-polls only ready items and
// copies their events out.  While a transfer runs without the set's
// spin lock, the callback chains newly ready items on an overflow chain
// instead, so the transfer can poll targets and store to user memory.
//
// Lock order: epmutex, the outer set's mtx, a nested set's mtx, a file's
// f_lock; the set's spin lock is innermost and taken with interrupts off
// (the callback runs under the target queue's lock, maybe in interrupt
// context).  Sets watching sets are bounded: no loops, at most four
// levels, and a limited number of wake-up paths per file.
#include <varnu/eventpoll.h>

#include <varnu/anon_inodes.h>
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fcntl.h>
#include <varnu/fdtable.h>
#include <varnu/file.h>
#include <varnu/hrtimer.h>
#include <varnu/init.h>
#include <varnu/kernel.h>
#include <varnu/mmzone.h>
#include <varnu/mutex.h>
#include <varnu/poll.h>
#include <varnu/printk.h>
#include <varnu/rbtree.h>
#include <varnu/rculist.h>
#include <varnu/rcupdate.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/seq_file.h>
#include <varnu/signal.h>
#include <varnu/signalfd.h>
#include <varnu/slab.h>
#include <varnu/uaccess.h>
#include <varnu/wait.h>

#include "eventpoll_placeholders.h"

namespace varnu {

long max_user_watches;

namespace {

constexpr unsigned EP_PRIVATE_BITS = EPOLLWAKEUP | EPOLLONESHOT | EPOLLET | EPOLLEXCLUSIVE;
constexpr unsigned EPOLLINOUT_BITS = POLLIN | POLLOUT;
constexpr unsigned EPOLLEXCLUSIVE_OK_BITS = EPOLLINOUT_BITS | POLLERR | POLLHUP | EPOLLWAKEUP | EPOLLET | EPOLLEXCLUSIVE;
constexpr int EP_MAX_NESTS = 4;
constexpr int EP_MAX_EVENTS = 0x7fffffff / static_cast<int>(sizeof(epoll_event));
constexpr int CAP_BLOCK_SUSPEND = 36;
constexpr int PATH_ARR_SIZE = 5;
constexpr int path_limits[PATH_ARR_SIZE] = {1000, 500, 100, 50, 10};
constexpr long long_max = 0x7fffffff;

struct eventpoll_epi;
eventpoll_epi *const EP_UNACTIVE_PTR = reinterpret_cast<eventpoll_epi *>(~0ul);

inline void *poll_key(unsigned bits) { return reinterpret_cast<void *>(static_cast<unsigned long>(bits)); }

struct eventpoll {
  spinlock lock;
  mutex mtx;
  waitqueue_head wq;
  waitqueue_head poll_wait;
  list_link ready_list;
  rbtree_root item_tree;
  eventpoll_epi *overflow_chain;
  wakeup_source *wake_source;
  user_account *user;
  ::varnu::file *file;
  int visited;
  list_link visited_link;
};

struct eventpoll_epi {
  union {
    rbtree_node tree_node;
    rcu_callback rcu;  // after removal: the deferred free
  };
  list_link ready_link;
  eventpoll_epi *overflow_next;
  file *target_file;
  int target_fd;
  int hook_count;
  list_link hook_list;
  eventpoll *set;
  list_link file_link;
  wakeup_source *wake_source;
  epoll_event interest;
};

struct eventpoll_pwq {
  list_link hook_link;
  eventpoll_epi *item;
  wait_entry wait;
  waitqueue_head *wait_head;
};

struct nested_call_entry {
  list_link link;
  void *cookie;
  void *context;
};

struct nested_calls {
  spinlock lock;
  list_link entries;
};

nested_calls poll_loop_ncalls = {__SPIN_LOCK_UNLOCKED, LIST_LINK_INIT(poll_loop_ncalls.entries)};
nested_calls poll_safewake_ncalls = {__SPIN_LOCK_UNLOCKED, LIST_LINK_INIT(poll_safewake_ncalls.entries)};
nested_calls poll_readywalk_ncalls = {__SPIN_LOCK_UNLOCKED, LIST_LINK_INIT(poll_readywalk_ncalls.entries)};

DEFINE_MUTEX(epmutex);
list_link tfile_check_list = LIST_LINK_INIT(tfile_check_list);
list_link visited_list = LIST_LINK_INIT(visited_list);
int path_count[PATH_ARR_SIZE];
kmem_cache *epi_cache;
kmem_cache *pwq_cache;

extern const file_operations eventpoll_fops;

inline bool ep_is_linked(const list_link *p) { return !list_empty(p); }
inline bool ep_events_available(const eventpoll *ep) {
  return !list_empty(&ep->ready_list) || ep->overflow_chain != EP_UNACTIVE_PTR;
}

// Calls routine unless the same cookie is already being handled in this
// context (a loop) or more than EP_MAX_NESTS calls of the context are.
int ep_call_nested(nested_calls *ncalls, int (*routine)(void *, void *, int), void *priv, void *cookie,
                   void *context) {
  int error, depth = 0;
  unsigned long flags;
  nested_call_entry node;
  spin_lock_irqsave(&ncalls->lock, flags);
  for (nested_call_entry *cur : list_entries(&ncalls->entries, nested_call_entry, link)) {
    if (cur->context == context && (cur->cookie == cookie || ++depth > EP_MAX_NESTS)) {
      error = -1;
      goto out_unlock;
    }
  }
  node.cookie = cookie;
  node.context = context;
  list_add(&node.link, &ncalls->entries);
  spin_unlock_irqrestore(&ncalls->lock, flags);

  error = routine(priv, cookie, depth);

  spin_lock_irqsave(&ncalls->lock, flags);
  list_del(&node.link);
out_unlock:
  spin_unlock_irqrestore(&ncalls->lock, flags);
  return error;
}

int ep_poll_wakeup_proc(void *, void *cookie, int) {
  __wake_up(static_cast<waitqueue_head *>(cookie), TASK_NORMAL, 1, poll_key(POLLIN));
  return 0;
}

// Wakes those who poll a set; chains of sets cannot recurse unboundedly.
void ep_poll_safewake(waitqueue_head *wq) {
  preempt_disable();
  unsigned cpu = raw_smp_processor_id();
  ep_call_nested(&poll_safewake_ncalls, ep_poll_wakeup_proc, nullptr, wq,
                 reinterpret_cast<void *>(static_cast<unsigned long>(cpu)));
  preempt_enable();
}

wakeup_source *ep_wakeup_source(eventpoll_epi *epi) { return rcu_dereference(epi->wake_source); }

void ep_pm_stay_awake(eventpoll_epi *epi) {
  wakeup_source *ws = ep_wakeup_source(epi);
  if (ws) __pm_stay_awake(ws);
}

bool ep_has_wakeup_source(eventpoll_epi *epi) { return rcu_dereference(epi->wake_source) != nullptr; }

int ep_create_wakeup_source(eventpoll_epi *epi) {
  if (!epi->set->wake_source) {
    epi->set->wake_source = wakeup_source_register("eventpoll");
    if (!epi->set->wake_source) return -ENOMEM;
  }
  const char *name = reinterpret_cast<const char *>(epi->target_file->f_path.dentry->d_name.name);
  wakeup_source *ws = wakeup_source_register(name);
  if (!ws) return -ENOMEM;
  rcu_assign_pointer(epi->wake_source, ws);
  return 0;
}

void ep_destroy_wakeup_source(eventpoll_epi *epi) {
  wakeup_source *ws = epi->wake_source;
  rcu_assign_pointer(epi->wake_source, static_cast<wakeup_source *>(nullptr));
  // Readers under RCU may still be looking at it.
  synchronize_rcu();
  wakeup_source_unregister(ws);
}

void ep_remove_wait_queue(eventpoll_pwq *pwq) {
  rcu_read_lock();
  // A queue whose owner announced it is going away is already left.
  waitqueue_head *whead = smp_load_acquire(&pwq->wait_head);
  if (whead) remove_wait_queue(whead, &pwq->wait);
  rcu_read_unlock();
}

void ep_unregister_pollwait(eventpoll *, eventpoll_epi *epi) {
  while (!list_empty(&epi->hook_list)) {
    eventpoll_pwq *pwq = list_first_entry(&epi->hook_list, eventpoll_pwq, hook_link);
    list_del(&pwq->hook_link);
    ep_remove_wait_queue(pwq);
    kmem_cache_free(pwq_cache, pwq);
  }
}

// The poll table an item's first poll registers through.
struct ep_pqueue {
  poll_table pt;
  eventpoll_epi *epi;
};

unsigned ep_item_poll(eventpoll_epi *epi, poll_table *pt) {
  pt->_key = epi->interest.events;
  return epi->target_file->f_op->poll(epi->target_file, pt) & epi->interest.events;
}

int ep_poll_callback(wait_entry *wait, unsigned, int, void *key) {
  eventpoll_pwq *pwq = container_of(wait, eventpoll_pwq, wait);
  eventpoll_epi *epi = pwq->item;
  eventpoll *ep = epi->set;
  unsigned long k = reinterpret_cast<unsigned long>(key);
  int pwake = 0, ewake = 0;
  unsigned long flags;

  if (k & POLLFREE) {
    // The queue is being freed: leave it now (its lock is held here).
    list_del_init(&wait->task_list);
    smp_store_release(&pwq->wait_head, static_cast<waitqueue_head *>(nullptr));
  }

  spin_lock_irqsave(&ep->lock, flags);
  if (!(epi->interest.events & ~EP_PRIVATE_BITS)) goto out_unlock;  // disabled (one-shot)
  if (k && !(k & epi->interest.events)) goto out_unlock;

  if (ep->overflow_chain != EP_UNACTIVE_PTR) {
    // A transfer runs: it picks chained items up when it ends.
    if (epi->overflow_next == EP_UNACTIVE_PTR) {
      epi->overflow_next = ep->overflow_chain;
      ep->overflow_chain = epi;
      if (epi->wake_source) __pm_stay_awake(ep->wake_source);
    }
    goto out_unlock;
  }

  if (!ep_is_linked(&epi->ready_link)) {
    list_add_tail(&epi->ready_link, &ep->ready_list);
    ep_pm_stay_awake(epi);
  }

  if (waitqueue_active(&ep->wq)) {
    if ((epi->interest.events & EPOLLEXCLUSIVE) && !(k & POLLFREE)) {
      switch (k & EPOLLINOUT_BITS) {
        case POLLIN:
          if (epi->interest.events & POLLIN) ewake = 1;
          break;
        case POLLOUT:
          if (epi->interest.events & POLLOUT) ewake = 1;
          break;
        case 0:
          ewake = 1;
          break;
      }
    }
    wake_up_locked(&ep->wq);
  }
  if (waitqueue_active(&ep->poll_wait)) pwake++;

out_unlock:
  spin_unlock_irqrestore(&ep->lock, flags);
  if (pwake) ep_poll_safewake(&ep->poll_wait);
  if (epi->interest.events & EPOLLEXCLUSIVE) return ewake;
  return 1;
}

void ep_ptable_queue_proc(file *, waitqueue_head *whead, poll_table *pt) {
  eventpoll_epi *epi = reinterpret_cast<ep_pqueue *>(pt)->epi;
  eventpoll_pwq *pwq;
  if (epi->hook_count >= 0 && (pwq = static_cast<eventpoll_pwq *>(kmem_cache_alloc(pwq_cache, GFP_KERNEL)))) {
    pwq->wait.flags = 0;
    pwq->wait.private_ = nullptr;
    pwq->wait.func = ep_poll_callback;
    list_init(&pwq->wait.task_list);
    pwq->wait_head = whead;
    pwq->item = epi;
    if (epi->interest.events & EPOLLEXCLUSIVE)
      add_wait_queue_exclusive(whead, &pwq->wait);
    else
      add_wait_queue(whead, &pwq->wait);
    list_add_tail(&pwq->hook_link, &epi->hook_list);
    epi->hook_count++;
  } else {
    epi->hook_count = -1;
  }
}

void ep_rbtree_insert(eventpoll *ep, eventpoll_epi *epi) {
  rbtree_node **p = &ep->item_tree.node, *parent = nullptr;
  while (*p) {
    parent = *p;
    eventpoll_epi *epic = rb_entry(parent, eventpoll_epi, tree_node);
    bool right = epi->target_file > epic->target_file ||
                 (epi->target_file == epic->target_file && epi->target_fd > epic->target_fd);
    p = right ? &parent->right : &parent->left;
  }
  rb_link_node(&epi->tree_node, parent, p);
  rb_insert_color(&epi->tree_node, &ep->item_tree);
}

eventpoll_epi *ep_find(eventpoll *ep, file *f, int fd) {
  for (rbtree_node *rbp = ep->item_tree.node; rbp;) {
    eventpoll_epi *epi = rb_entry(rbp, eventpoll_epi, tree_node);
    if (f > epi->target_file || (f == epi->target_file && fd > epi->target_fd))
      rbp = rbp->right;
    else if (f < epi->target_file || fd < epi->target_fd)
      rbp = rbp->left;
    else
      return epi;
  }
  return nullptr;
}

void epi_rcu_free(rcu_callback *head) {
  eventpoll_epi *epi = container_of(head, eventpoll_epi, rcu);
  kmem_cache_free(epi_cache, epi);
}

// Under the set's mtx.
int ep_remove(eventpoll *ep, eventpoll_epi *epi) {
  file *f = epi->target_file;
  // Not under the set's spin lock: the wake-up side takes it under the
  // queue's lock.
  ep_unregister_pollwait(ep, epi);

  spin_lock(&f->f_lock);
  list_del_rcu(&epi->file_link);
  spin_unlock(&f->f_lock);

  rb_erase(&epi->tree_node, &ep->item_tree);

  unsigned long flags;
  spin_lock_irqsave(&ep->lock, flags);
  if (ep_is_linked(&epi->ready_link)) list_del_init(&epi->ready_link);
  spin_unlock_irqrestore(&ep->lock, flags);

  wakeup_source_unregister(ep_wakeup_source(epi));
  // The path check walks files' item lists under RCU.
  call_rcu(&epi->rcu, epi_rcu_free);
  atomic_dec(&ep->user->epoll_watches);
  return 0;
}

void ep_free(eventpoll *ep) {
  if (waitqueue_active(&ep->poll_wait)) ep_poll_safewake(&ep->poll_wait);

  // Nobody can add to the set any more; epmutex keeps file releases off.
  mutex_lock(&epmutex);
  for (rbtree_node *rbp = rb_first(&ep->item_tree); rbp; rbp = rb_next(rbp)) {
    eventpoll_epi *epi = rb_entry(rbp, eventpoll_epi, tree_node);
    ep_unregister_pollwait(ep, epi);
    _cond_resched();
  }
  mutex_lock(&ep->mtx);
  rbtree_node *rbp;
  while ((rbp = rb_first(&ep->item_tree)) != nullptr) {
    ep_remove(ep, rb_entry(rbp, eventpoll_epi, tree_node));
    _cond_resched();
  }
  mutex_unlock(&ep->mtx);
  mutex_unlock(&epmutex);
  free_uid(ep->user);
  wakeup_source_unregister(ep->wake_source);
  kfree(ep);
}

int ep_eventpoll_release(inode *, file *f) {
  eventpoll *ep = static_cast<eventpoll *>(f->private_data);
  if (ep) ep_free(ep);
  return 0;
}

// The transfer frame: runs routine on the ready items without the spin
// lock, then puts back what it left and what became ready meanwhile.
int ep_scan_ready_list(eventpoll *ep, int (*routine)(eventpoll *, list_link *, void *), void *priv, int depth,
                       bool ep_locked) {
  (void)depth;
  int error, pwake = 0;
  unsigned long flags;
  list_link txlist = LIST_LINK_INIT(txlist);

  if (!ep_locked) mutex_lock(&ep->mtx);

  spin_lock_irqsave(&ep->lock, flags);
  list_splice_init(&ep->ready_list, &txlist);
  ep->overflow_chain = nullptr;
  spin_unlock_irqrestore(&ep->lock, flags);

  error = routine(ep, &txlist, priv);

  spin_lock_irqsave(&ep->lock, flags);
  for (eventpoll_epi *nepi = ep->overflow_chain, *epi; (epi = nepi) != nullptr;
       nepi = epi->overflow_next, epi->overflow_next = EP_UNACTIVE_PTR) {
    // Items still on the private list go back with it below.
    if (!ep_is_linked(&epi->ready_link)) {
      list_add_tail(&epi->ready_link, &ep->ready_list);
      ep_pm_stay_awake(epi);
    }
  }
  ep->overflow_chain = EP_UNACTIVE_PTR;
  list_splice(&txlist, &ep->ready_list);
  __pm_relax(ep->wake_source);
  if (!list_empty(&ep->ready_list)) {
    if (waitqueue_active(&ep->wq)) wake_up_locked(&ep->wq);
    if (waitqueue_active(&ep->poll_wait)) pwake++;
  }
  spin_unlock_irqrestore(&ep->lock, flags);

  if (!ep_locked) mutex_unlock(&ep->mtx);
  if (pwake) ep_poll_safewake(&ep->poll_wait);
  return error;
}

int ep_read_events_proc(eventpoll *, list_link *head, void *) {
  poll_table pt = {nullptr, 0};
  for (eventpoll_epi *epi : list_entries_safe(head, eventpoll_epi, ready_link)) {
    if (ep_item_poll(epi, &pt)) return POLLIN | POLLRDNORM;
    // Nothing wanted any more: off the ready list.
    __pm_relax(ep_wakeup_source(epi));
    list_del_init(&epi->ready_link);
  }
  return 0;
}

int ep_poll_readyevents_proc(void *priv, void *, int depth) {
  return ep_scan_ready_list(static_cast<eventpoll *>(priv), ep_read_events_proc, nullptr, depth + 1, false);
}

unsigned int ep_eventpoll_poll(file *f, poll_table *wait) {
  eventpoll *ep = static_cast<eventpoll *>(f->private_data);
  poll_wait(f, &ep->poll_wait, wait);
  // Sets watching sets: a loop or too deep a chain reports nothing.
  int pollflags = ep_call_nested(&poll_readywalk_ncalls, ep_poll_readyevents_proc, ep, ep, current);
  return pollflags != -1 ? static_cast<unsigned>(pollflags) : 0;
}

void ep_show_fdinfo(seq_file *m, file *f) {
  eventpoll *ep = static_cast<eventpoll *>(f->private_data);
  mutex_lock(&ep->mtx);
  for (rbtree_node *rbp = rb_first(&ep->item_tree); rbp; rbp = rb_next(rbp)) {
    eventpoll_epi *epi = rb_entry(rbp, eventpoll_epi, tree_node);
    seq_printf(m, "tfd: %8d events: %8x data: %16llx\n", epi->target_fd, epi->interest.events,
               static_cast<unsigned long long>(epi->interest.data));
    if (seq_has_overflowed(m)) break;
  }
  mutex_unlock(&ep->mtx);
}

const file_operations eventpoll_fops = {
    .llseek = noop_llseek,
    .poll = ep_eventpoll_poll,
    .release = ep_eventpoll_release,
    .show_fdinfo = ep_show_fdinfo,
};

// Path check: counts, per depth, the wake-up paths that end at sets not
// watched by any set.
int path_count_inc(int nests) {
  if (nests == 0) return 0;  // a file watched directly is not limited
  if (++path_count[nests] > path_limits[nests]) return -1;
  return 0;
}

void path_count_init() {
  for (int &c : path_count) c = 0;
}

int reverse_path_check_proc(void *priv, void *, int call_nests) {
  file *f = static_cast<file *>(priv);
  int error = 0;
  rcu_read_lock();
  for (eventpoll_epi *epi : list_entries_rcu(&f->f_ep_links, eventpoll_epi, file_link)) {
    file *child_file = epi->set->file;
    if (is_file_epoll(child_file)) {
      if (list_empty(&child_file->f_ep_links)) {
        if (path_count_inc(call_nests)) {
          error = -1;
          break;
        }
      } else {
        error = ep_call_nested(&poll_loop_ncalls, reverse_path_check_proc, child_file, child_file, current);
      }
      if (error) break;
    } else {
      printk(KERN_ERR "reverse_path_check_proc: file is not an ep!\n");
    }
  }
  rcu_read_unlock();
  return error;
}

int reverse_path_check() {
  for (file *current_file : list_entries(&tfile_check_list, file, f_tfile_llink)) {
    path_count_init();
    int error = ep_call_nested(&poll_loop_ncalls, reverse_path_check_proc, current_file, current_file, current);
    if (error) return error;
  }
  return 0;
}

// Under epmutex: visits every set reachable from the target set; a loop
// back to the set being added to, or too deep a chain, fails.
int ep_loop_check_proc(void *priv, void *, int) {
  int error = 0;
  file *f = static_cast<file *>(priv);
  eventpoll *ep = static_cast<eventpoll *>(f->private_data);
  mutex_lock(&ep->mtx);
  ep->visited = 1;
  list_add(&ep->visited_link, &visited_list);
  for (rbtree_node *rbp = rb_first(&ep->item_tree); rbp; rbp = rb_next(rbp)) {
    eventpoll_epi *epi = rb_entry(rbp, eventpoll_epi, tree_node);
    if (unlikely(is_file_epoll(epi->target_file))) {
      eventpoll *ep_tovisit = static_cast<eventpoll *>(epi->target_file->private_data);
      if (ep_tovisit->visited) continue;
      error = ep_call_nested(&poll_loop_ncalls, ep_loop_check_proc, epi->target_file, ep_tovisit, current);
      if (error != 0) break;
    } else {
      // Files reached through nested sets get their paths counted too.
      if (list_empty(&epi->target_file->f_tfile_llink))
        list_add(&epi->target_file->f_tfile_llink, &tfile_check_list);
    }
  }
  mutex_unlock(&ep->mtx);
  return error;
}

int ep_loop_check(eventpoll *ep, file *f) {
  int ret = ep_call_nested(&poll_loop_ncalls, ep_loop_check_proc, f, ep, current);
  while (!list_empty(&visited_list)) {
    eventpoll *ep_cur = list_first_entry(&visited_list, eventpoll, visited_link);
    ep_cur->visited = 0;
    list_del(&ep_cur->visited_link);
  }
  return ret;
}

void clear_tfile_check_list() {
  while (!list_empty(&tfile_check_list)) {
    file *f = list_first_entry(&tfile_check_list, file, f_tfile_llink);
    list_del_init(&f->f_tfile_llink);
  }
  list_init(&tfile_check_list);
}

// Under the set's mtx.
int ep_insert(eventpoll *ep, const epoll_event *event, file *tfile, int fd, int full_check) {
  if (static_cast<unsigned long>(atomic_read(&ep->user->epoll_watches)) >= static_cast<unsigned long>(max_user_watches))
    return -ENOSPC;
  eventpoll_epi *epi = static_cast<eventpoll_epi *>(kmem_cache_alloc(epi_cache, GFP_KERNEL));
  if (!epi) return -ENOMEM;

  list_init(&epi->ready_link);
  list_init(&epi->file_link);
  list_init(&epi->hook_list);
  epi->set = ep;
  epi->target_file = tfile;
  epi->target_fd = fd;
  epi->interest = *event;
  epi->hook_count = 0;
  epi->overflow_next = EP_UNACTIVE_PTR;
  epi->wake_source = nullptr;
  int error;
  unsigned revents;
  int pwake = 0;
  unsigned long flags;
  ep_pqueue epq;

  if (epi->interest.events & EPOLLWAKEUP) {
    error = ep_create_wakeup_source(epi);
    if (error) goto error_create_wakeup_source;
  }

  // The first poll hooks the item on the target's queues.
  epq.epi = epi;
  epq.pt._qproc = ep_ptable_queue_proc;
  revents = ep_item_poll(epi, &epq.pt);

  error = -ENOMEM;
  if (epi->hook_count < 0) goto error_unregister;

  spin_lock(&tfile->f_lock);
  list_add_tail_rcu(&epi->file_link, &tfile->f_ep_links);
  spin_unlock(&tfile->f_lock);

  ep_rbtree_insert(ep, epi);

  error = -EINVAL;
  if (full_check && reverse_path_check()) goto error_remove_epi;

  spin_lock_irqsave(&ep->lock, flags);
  if (revents && !ep_is_linked(&epi->ready_link)) {
    list_add_tail(&epi->ready_link, &ep->ready_list);
    ep_pm_stay_awake(epi);
    if (waitqueue_active(&ep->wq)) wake_up_locked(&ep->wq);
    if (waitqueue_active(&ep->poll_wait)) pwake++;
  }
  spin_unlock_irqrestore(&ep->lock, flags);

  atomic_inc(&ep->user->epoll_watches);
  if (pwake) ep_poll_safewake(&ep->poll_wait);
  return 0;

error_remove_epi:
  spin_lock(&tfile->f_lock);
  list_del_rcu(&epi->file_link);
  spin_unlock(&tfile->f_lock);
  rb_erase(&epi->tree_node, &ep->item_tree);

error_unregister:
  ep_unregister_pollwait(ep, epi);
  // The callback may have linked it meanwhile.
  spin_lock_irqsave(&ep->lock, flags);
  if (ep_is_linked(&epi->ready_link)) list_del_init(&epi->ready_link);
  spin_unlock_irqrestore(&ep->lock, flags);
  wakeup_source_unregister(ep_wakeup_source(epi));

error_create_wakeup_source:
  kmem_cache_free(epi_cache, epi);
  return error;
}

// Under the set's mtx.
int ep_modify(eventpoll *ep, eventpoll_epi *epi, const epoll_event *event) {
  int pwake = 0;
  poll_table pt = {nullptr, 0};

  epi->interest.events = event->events;  // re-enables a one-shot item
  epi->interest.data = event->data;
  if (epi->interest.events & EPOLLWAKEUP) {
    if (!ep_has_wakeup_source(epi)) ep_create_wakeup_source(epi);
  } else if (ep_has_wakeup_source(epi)) {
    ep_destroy_wakeup_source(epi);
  }

  // The new events are visible to the callback before the target is
  // polled again (pairs with the barrier of the queue's lock).
  smp_mb();

  if (ep_item_poll(epi, &pt)) {
    unsigned long flags;
    spin_lock_irqsave(&ep->lock, flags);
    if (!ep_is_linked(&epi->ready_link)) {
      list_add_tail(&epi->ready_link, &ep->ready_list);
      ep_pm_stay_awake(epi);
      if (waitqueue_active(&ep->wq)) wake_up_locked(&ep->wq);
      if (waitqueue_active(&ep->poll_wait)) pwake++;
    }
    spin_unlock_irqrestore(&ep->lock, flags);
  }
  if (pwake) ep_poll_safewake(&ep->poll_wait);
  return 0;
}

struct ep_send_events_data {
  int maxevents;
  epoll_event __user *events;
};

int ep_send_events_proc(eventpoll *ep, list_link *head, void *priv) {
  auto *esed = static_cast<ep_send_events_data *>(priv);
  int eventcnt = 0;
  poll_table pt = {nullptr, 0};
  epoll_event __user *uevent = esed->events;

  while (!list_empty(head) && eventcnt < esed->maxevents) {
    eventpoll_epi *epi = list_first_entry(head, eventpoll_epi, ready_link);

    // The set stays awake while this item's source is handed over.
    wakeup_source *ws = ep_wakeup_source(epi);
    if (ws) {
      if (ws->active) __pm_stay_awake(ep->wake_source);
      __pm_relax(ws);
    }
    list_del_init(&epi->ready_link);

    unsigned revents = ep_item_poll(epi, &pt);
    if (revents) {
      u64 data = epi->interest.data;
      // Bytes 4 to 7 of the record are left alone.
      if (copy_to_user(&uevent->events, &revents, sizeof(revents)) ||
          copy_to_user(&uevent->data, &data, sizeof(data))) {
        list_add(&epi->ready_link, head);
        ep_pm_stay_awake(epi);
        return eventcnt ? eventcnt : -EFAULT;
      }
      eventcnt++;
      uevent++;
      if (epi->interest.events & EPOLLONESHOT) {
        epi->interest.events &= EP_PRIVATE_BITS;
      } else if (!(epi->interest.events & EPOLLET)) {
        // Level-triggered: polled again by the next wait.
        list_add_tail(&epi->ready_link, &ep->ready_list);
        ep_pm_stay_awake(epi);
      }
    }
  }
  return eventcnt;
}

int ep_send_events(eventpoll *ep, epoll_event __user *events, int maxevents) {
  ep_send_events_data esed = {maxevents, events};
  return ep_scan_ready_list(ep, ep_send_events_proc, &esed, 0, false);
}

int ep_poll(eventpoll *ep, epoll_event __user *events, int maxevents, long timeout) {
  int res = 0, eavail, timed_out = 0;
  unsigned long flags;
  u64 slack = 0;
  ktime expires, *to = nullptr;
  wait_entry wait;

  if (timeout > 0) {
    timespec64 end_time;
    poll_select_set_timeout(&end_time, timeout / 1000, (timeout % 1000) * 1000000);
    slack = select_estimate_accuracy(&end_time);
    to = &expires;
    expires = timespec64_to_ktime(end_time);
  } else if (timeout == 0) {
    // Checks once.
    timed_out = 1;
    spin_lock_irqsave(&ep->lock, flags);
    goto check_events;
  }

fetch_events:
  spin_lock_irqsave(&ep->lock, flags);
  if (!ep_events_available(ep)) {
    // Exclusive and at the head: the most recent waiter is woken first.
    wait.flags = WQ_FLAG_EXCLUSIVE;
    wait.private_ = current;
    wait.func = default_wake_function;
    __add_wait_queue(&ep->wq, &wait);
    for (;;) {
      set_current_state(TASK_INTERRUPTIBLE);
      if (ep_events_available(ep) || timed_out) break;
      if (signal_pending(current)) {
        res = -EINTR;
        break;
      }
      spin_unlock_irqrestore(&ep->lock, flags);
      if (!schedule_hrtimeout_range(to, slack, HRTIMER_MODE_ABS)) timed_out = 1;
      spin_lock_irqsave(&ep->lock, flags);
    }
    __remove_wait_queue(&ep->wq, &wait);
    __set_current_state(TASK_RUNNING);
  }

check_events:
  eavail = ep_events_available(ep);
  spin_unlock_irqrestore(&ep->lock, flags);

  // Nothing left after the transfer (events taken by a level change):
  // wait again while time is left.
  if (!res && eavail && !(res = ep_send_events(ep, events, maxevents)) && !timed_out) goto fetch_events;
  return res;
}

}  // namespace

bool is_file_epoll(const file *f) { return f->f_op == &eventpoll_fops; }

void eventpoll_release_file(file *f) {
  // No descriptor and no other reference is left: nobody can add the file
  // to a set again, and epmutex keeps the sets' releases off.
  mutex_lock(&epmutex);
  while (!list_empty(&f->f_ep_links)) {
    eventpoll_epi *epi = list_first_entry(&f->f_ep_links, eventpoll_epi, file_link);
    eventpoll *ep = epi->set;
    mutex_lock(&ep->mtx);
    ep_remove(ep, epi);
    mutex_unlock(&ep->mtx);
  }
  mutex_unlock(&epmutex);
}

extern "C" long sys_epoll_create1(int flags) {
  if (static_cast<unsigned>(flags) & ~EPOLL_CLOEXEC) return -EINVAL;
  user_account *user = get_uid(current_user());
  eventpoll *ep = static_cast<eventpoll *>(kzalloc(sizeof(eventpoll), GFP_KERNEL));
  if (!ep) {
    free_uid(user);
    return -ENOMEM;
  }
  spin_lock_init(&ep->lock);
  mutex_init(&ep->mtx);
  init_waitqueue_head(&ep->wq);
  init_waitqueue_head(&ep->poll_wait);
  list_init(&ep->ready_list);
  ep->item_tree.node = nullptr;
  ep->overflow_chain = EP_UNACTIVE_PTR;
  ep->user = user;
  list_init(&ep->visited_link);

  unsigned fflags = O_RDWR | (static_cast<unsigned>(flags) & O_CLOEXEC);
  int fd = get_unused_fd_flags(fflags);
  if (fd < 0) {
    ep_free(ep);
    return fd;
  }
  file *f = anon_inode_getfile("[eventpoll]", &eventpoll_fops, ep, static_cast<int>(fflags));
  if (IS_ERR(f)) {
    put_unused_fd(static_cast<unsigned>(fd));
    ep_free(ep);
    return PTR_ERR(f);
  }
  ep->file = f;
  fd_install(static_cast<unsigned>(fd), f);
  return fd;
}

extern "C" long SyS_epoll_create1(int flags) __attribute__((alias("sys_epoll_create1")));

extern "C" long sys_epoll_create(int size) {
  if (size <= 0) return -EINVAL;
  return sys_epoll_create1(0);
}

extern "C" long sys_epoll_ctl(int epfd, int op, int ufd, epoll_event __user *event) {
  int error, full_check = 0;
  epoll_event epds{};
  eventpoll *ep, *tep = nullptr;
  eventpoll_epi *epi;
  file *tfile;
  fd f, tf;

  if (op != EPOLL_CTL_DEL && copy_from_user(&epds, event, sizeof(epds))) return -EFAULT;

  error = -EBADF;
  f = fdget(static_cast<unsigned>(epfd));
  if (!f.file) return error;
  tf = fdget(static_cast<unsigned>(ufd));
  if (!tf.file) goto error_fput;
  tfile = tf.file;

  error = -EPERM;
  if (!tfile->f_op->poll) goto error_tgt_fput;

  // The wake-up source bit needs the capability to block suspend; without
  // it the bit is dropped silently.
  if (op != EPOLL_CTL_DEL && (epds.events & EPOLLWAKEUP) && !capable(CAP_BLOCK_SUSPEND)) epds.events &= ~EPOLLWAKEUP;

  error = -EINVAL;
  if (f.file == tfile || !is_file_epoll(f.file)) goto error_tgt_fput;

  if (op != EPOLL_CTL_DEL && (epds.events & EPOLLEXCLUSIVE)) {
    if (op == EPOLL_CTL_MOD) goto error_tgt_fput;
    if (op == EPOLL_CTL_ADD && (is_file_epoll(tfile) || (epds.events & ~EPOLLEXCLUSIVE_OK_BITS)))
      goto error_tgt_fput;
  }

  ep = static_cast<eventpoll *>(f.file->private_data);

  // Nesting is possible when this set is watched or the target is a set:
  // then the topology is checked as a whole under epmutex.
  mutex_lock(&ep->mtx);
  if (op == EPOLL_CTL_ADD) {
    if (!list_empty(&f.file->f_ep_links) || is_file_epoll(tfile)) {
      full_check = 1;
      mutex_unlock(&ep->mtx);
      mutex_lock(&epmutex);
      if (is_file_epoll(tfile)) {
        error = -ELOOP;
        if (ep_loop_check(ep, tfile) != 0) {
          clear_tfile_check_list();
          goto error_tgt_fput;
        }
      } else {
        list_add(&tfile->f_tfile_llink, &tfile_check_list);
      }
      mutex_lock(&ep->mtx);
      if (is_file_epoll(tfile)) {
        tep = static_cast<eventpoll *>(tfile->private_data);
        mutex_lock(&tep->mtx);
      }
    }
  }

  epi = ep_find(ep, tfile, ufd);

  error = -EINVAL;
  switch (op) {
    case EPOLL_CTL_ADD:
      if (!epi) {
        epds.events |= POLLERR | POLLHUP;
        error = ep_insert(ep, &epds, tfile, ufd, full_check);
      } else {
        error = -EEXIST;
      }
      if (full_check) clear_tfile_check_list();
      break;
    case EPOLL_CTL_DEL:
      error = epi ? ep_remove(ep, epi) : -ENOENT;
      break;
    case EPOLL_CTL_MOD:
      if (epi) {
        if (!(epi->interest.events & EPOLLEXCLUSIVE)) {
          epds.events |= POLLERR | POLLHUP;
          error = ep_modify(ep, epi, &epds);
        }
      } else {
        error = -ENOENT;
      }
      break;
  }
  if (tep) mutex_unlock(&tep->mtx);
  mutex_unlock(&ep->mtx);

error_tgt_fput:
  if (full_check) mutex_unlock(&epmutex);
  fdput(tf);
error_fput:
  fdput(f);
  return error;
}

extern "C" long SyS_epoll_ctl(int epfd, int op, int fd, epoll_event __user *event)
    __attribute__((alias("sys_epoll_ctl")));

extern "C" long sys_epoll_wait(int epfd, epoll_event __user *events, int maxevents, int timeout) {
  if (maxevents <= 0 || maxevents > EP_MAX_EVENTS) return -EINVAL;
  if (!access_ok(events, static_cast<unsigned long>(maxevents) * sizeof(epoll_event))) return -EFAULT;
  fd f = fdget(static_cast<unsigned>(epfd));
  if (!f.file) return -EBADF;
  int error = -EINVAL;
  if (is_file_epoll(f.file)) error = ep_poll(static_cast<eventpoll *>(f.file->private_data), events, maxevents, timeout);
  fdput(f);
  return error;
}

extern "C" long SyS_epoll_wait(int epfd, epoll_event __user *events, int maxevents, int timeout)
    __attribute__((alias("sys_epoll_wait")));

// With a temporary signal mask; interrupted, the old mask comes back only
// after the handler ran.
extern "C" long sys_epoll_pwait(int epfd, epoll_event __user *events, int maxevents, int timeout,
                                const sigset_t __user *sigmask, size_t sigsetsize) {
  sigset_t ksigmask, sigsaved;
  if (sigmask) {
    if (sigsetsize != sizeof(sigset_t)) return -EINVAL;
    if (copy_from_user(&ksigmask, sigmask, sizeof(ksigmask))) return -EFAULT;
    sigsaved = current->blocked;
    set_current_blocked(&ksigmask);
  }
  long error = sys_epoll_wait(epfd, events, maxevents, timeout);
  if (sigmask) {
    if (error == -EINTR) {
      current->saved_sigmask = sigsaved;
      set_tsk_thread_flag(current, TIF_RESTORE_SIGMASK);
    } else {
      set_current_blocked(&sigsaved);
    }
  }
  return error;
}

extern "C" long SyS_epoll_pwait(int epfd, epoll_event __user *events, int maxevents, int timeout,
                                const sigset_t __user *sigmask, size_t sigsetsize)
    __attribute__((alias("sys_epoll_pwait")));

int __init eventpoll_init() {
  // Four per cent of low memory, in units of one item and one hook.
  u32 lowpages = static_cast<u32>(totalram_pages);
  max_user_watches = static_cast<long>(((lowpages / 25) << PAGE_SHIFT) / 116u);
  epi_cache = kmem_cache_create("eventpoll_epi", sizeof(eventpoll_epi), 0, SLAB_LINE_ALIGN, nullptr);
  pwq_cache = kmem_cache_create("eventpoll_pwq", sizeof(eventpoll_pwq), 0, 0, nullptr);
  return epi_cache && pwq_cache ? 0 : -ENOMEM;
}
fs_initcall(eventpoll_init);

void eventpoll_reset_for_test() {
  if (epi_cache) kmem_cache_destroy(epi_cache);
  if (pwq_cache) kmem_cache_destroy(pwq_cache);
  epi_cache = pwq_cache = nullptr;
}

}  // namespace varnu
