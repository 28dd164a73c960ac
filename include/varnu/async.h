// Asynchronous calls: slow steps (probing, attaching, resuming) run in
// parallel on the unbound system workqueue.  Every call gets a cookie, a
// 64-bit number taken in issue order; waiting for a cookie waits for every
// call issued before it.  Calls belong to a domain; registered domains are
// also tracked globally, so that the boot sequence can wait for everything
// at once while a subsystem keeps a private domain only it waits for.
#pragma once

#include <varnu/list.h>
#include <varnu/types.h>

namespace varnu {

typedef u64 async_cookie_t;
typedef void (*async_func_t)(void *data, async_cookie_t cookie);

// The cookie that stands for "no call pending".
constexpr async_cookie_t ASYNC_COOKIE_MAX = ~static_cast<async_cookie_t>(0);

struct async_domain {
  list_link pending;  // pending calls, in cookie order
  unsigned registered : 1;
};

// A domain the boot sequence and async_synchronize_full wait for.
#define ASYNC_DOMAIN(name) ::varnu::async_domain name = {LIST_LINK_INIT(name.pending), 1}
// A private domain: only async_synchronize_full_domain on it waits for it.
#define ASYNC_DOMAIN_EXCLUSIVE(name) ::varnu::async_domain name = {LIST_LINK_INIT(name.pending), 0}

extern async_domain async_dfl_domain;

async_cookie_t async_schedule(async_func_t func, void *data);
async_cookie_t async_schedule_domain(async_func_t func, void *data, async_domain *domain);
void async_unregister_domain(async_domain *domain);
void async_synchronize_full();
void async_synchronize_full_domain(async_domain *domain);
void async_synchronize_cookie(async_cookie_t cookie);
// A null domain waits in the list of all registered domains.
void async_synchronize_cookie_domain(async_cookie_t cookie, async_domain *domain);
// Is the current task running inside an asynchronous call?
bool current_is_async();

}  // namespace varnu
