// Asynchronous calls.  Cookies are taken under the same lock that appends
// the call to its lists, so every list stays in cookie order and its first
// entry is the lowest pending cookie; waiting compares against that.
#include <varnu/async.h>
#include <varnu/atomic.h>
#include <varnu/bug.h>
#include <varnu/gfp.h>
#include <varnu/kthread.h>
#include <varnu/preempt.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/wait.h>
#include <varnu/workqueue.h>

#include "workqueue_internal.h"

namespace varnu {

ASYNC_DOMAIN(async_dfl_domain);

namespace {

// Beyond this many pending calls a new one runs at once in its caller, so
// a runaway producer cannot exhaust memory.
constexpr int MAX_WORK = 32768;

struct async_call_entry {
  list_link domain_list;  // in the domain's pending list
  list_link global_list;  // in async_global_pending (registered domains only)
  work_item work;
  async_cookie_t cookie;
  async_func_t func;
  void *data;
  async_domain *domain;
};

DEFINE_SPINLOCK(async_lock);
async_cookie_t next_cookie = 1;
list_link async_global_pending = LIST_LINK_INIT(async_global_pending);
atomic_t entry_count;
DECLARE_WAIT_QUEUE_HEAD(async_done);

async_cookie_t lowest_in_progress(async_domain *domain) {
  list_link *pending = domain ? &domain->pending : &async_global_pending;
  async_cookie_t ret = ASYNC_COOKIE_MAX;
  unsigned long flags;
  spin_lock_irqsave(&async_lock, flags);
  if (!list_empty(pending)) {
    async_call_entry *first = domain ? list_first_entry(pending, async_call_entry, domain_list)
                                     : list_first_entry(pending, async_call_entry, global_list);
    ret = first->cookie;
  }
  spin_unlock_irqrestore(&async_lock, flags);
  return ret;
}

}  // namespace

// Runs one call on an unbound worker, then retires its entry.  Not in the
// anonymous namespace: current_is_async recognises workers by it.
void async_run_entry_fn(work_item *work) {
  auto *entry = container_of(work, async_call_entry, work);
  entry->func(entry->data, entry->cookie);

  unsigned long flags;
  spin_lock_irqsave(&async_lock, flags);
  list_del_init(&entry->domain_list);
  list_del_init(&entry->global_list);
  kfree(entry);
  atomic_dec(&entry_count);
  spin_unlock_irqrestore(&async_lock, flags);

  wake_up_all(&async_done);
}

namespace {

async_cookie_t __async_schedule(async_func_t func, void *data, async_domain *domain) {
  auto *entry = static_cast<async_call_entry *>(kzalloc(sizeof(async_call_entry), GFP_ATOMIC));
  unsigned long flags;
  async_cookie_t newcookie;

  // Out of memory or too much pending: run the call now, in this context.
  if (!entry || atomic_read(&entry_count) > MAX_WORK) {
    kfree(entry);
    spin_lock_irqsave(&async_lock, flags);
    newcookie = next_cookie++;
    spin_unlock_irqrestore(&async_lock, flags);
    func(data, newcookie);
    return newcookie;
  }

  list_init(&entry->domain_list);
  list_init(&entry->global_list);
  INIT_WORK(&entry->work, async_run_entry_fn);
  entry->func = func;
  entry->data = data;
  entry->domain = domain;

  spin_lock_irqsave(&async_lock, flags);
  newcookie = entry->cookie = next_cookie++;
  list_add_tail(&entry->domain_list, &domain->pending);
  if (domain->registered) list_add_tail(&entry->global_list, &async_global_pending);
  atomic_inc(&entry_count);
  spin_unlock_irqrestore(&async_lock, flags);

  // Module loading waits for the calls a module's initialisation issued.
  current->flags |= PF_USED_ASYNC;

  queue_work(system_unbound_wq, &entry->work);
  return newcookie;
}

}  // namespace

async_cookie_t async_schedule(async_func_t func, void *data) {
  return __async_schedule(func, data, &async_dfl_domain);
}

async_cookie_t async_schedule_domain(async_func_t func, void *data, async_domain *domain) {
  return __async_schedule(func, data, domain);
}

void async_synchronize_full() { async_synchronize_cookie_domain(ASYNC_COOKIE_MAX, nullptr); }

void async_unregister_domain(async_domain *domain) {
  unsigned long flags;
  spin_lock_irqsave(&async_lock, flags);
  WARN(!domain->registered || !list_empty(&domain->pending),
       "async: unregistering a domain that is %s\n", !domain->registered ? "not registered" : "still busy");
  domain->registered = 0;
  spin_unlock_irqrestore(&async_lock, flags);
}

void async_synchronize_full_domain(async_domain *domain) {
  async_synchronize_cookie_domain(ASYNC_COOKIE_MAX, domain);
}

void async_synchronize_cookie_domain(async_cookie_t cookie, async_domain *domain) {
  wait_event(async_done, lowest_in_progress(domain) >= cookie);
}

void async_synchronize_cookie(async_cookie_t cookie) { async_synchronize_cookie_domain(cookie, &async_dfl_domain); }

bool current_is_async() {
  if (!in_task() || !(current->flags & PF_WQ_WORKER)) return false;
  auto *w = static_cast<worker *>(kthread_data(current));
  return w && w->current_func == async_run_entry_fn;
}

}  // namespace varnu
