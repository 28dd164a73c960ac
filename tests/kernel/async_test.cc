// Asynchronous calls on real unbound workers: cookies in issue order,
// waiting by cookie (a call's own cookie does not wait for it, the one
// after does), registered and private domains, the fallback to a
// synchronous call when memory is short or too many calls are pending,
// and the marks of code inside a call.
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "host/machine.h"
#include "host/standins.h"

#include <varnu/async.h>
#include <varnu/preempt.h>
#include <varnu/sched.h>

#include "wq_harness.h"

namespace {

using namespace varnu;
using namespace varnu::test;

// A call that records how it ran and, when gated, sleeps until released.
struct call {
  bool gated = false;
  bool release = false;
  bool running = false;
  bool done = false;
  async_cookie_t cookie = 0;
  bool in_async = false;
  task_struct *ran_on = nullptr;
};

void call_fn(void *data, async_cookie_t cookie) {
  auto *c = static_cast<call *>(data);
  c->cookie = cookie;
  c->in_async = current_is_async();
  c->ran_on = current;
  c->running = true;
  if (c->gated) wq_harness::task_wait([c] { return READ_ONCE(c->release); });
  c->done = true;
}

// Starts a task that waits (by `wait`) and notes when it returned.
struct waiter {
  bool returned = false;
};
void start_waiter(wq_harness &w, waiter *wt, std::function<void()> wait) {
  w.h.spawn("waiter", [wt, wait] {
    wait();
    wt->returned = true;
  });
}

TEST(Async, CookiesInIssueOrderAndWaitingByCookie) {
  for (u32 seed : host::seeds(3)) {
    host::machine m(seed);
    wq_harness w(m);
    call a{.gated = true}, b{.gated = true};
    async_cookie_t ca = 0, cb = 0;
    bool issuer_marked = false, issuer_async = true;
    ASSERT_TRUE(w.in_task([&] {
      ca = async_schedule(call_fn, &a);
      cb = async_schedule(call_fn, &b);
      issuer_marked = current->flags & PF_USED_ASYNC;
      issuer_async = current_is_async();
    }));
    EXPECT_EQ(cb, ca + 1);
    EXPECT_TRUE(issuer_marked);
    EXPECT_FALSE(issuer_async);
    ASSERT_TRUE(w.run_until([&] { return a.running && b.running; })) << host::seed_line(seed);
    EXPECT_EQ(a.cookie, ca);
    EXPECT_EQ(b.cookie, cb);
    EXPECT_TRUE(a.in_async && b.in_async);

    // Waiting for b's cookie waits for a, not for b itself.
    waiter for_b, full;
    start_waiter(w, &for_b, [cb] { async_synchronize_cookie(cb); });
    start_waiter(w, &full, [] { async_synchronize_full(); });
    w.h.run_for(50 * MS);
    EXPECT_FALSE(for_b.returned);
    EXPECT_FALSE(full.returned);
    a.release = true;
    ASSERT_TRUE(w.run_until([&] { return for_b.returned; })) << host::seed_line(seed);
    EXPECT_FALSE(b.done);
    w.h.run_for(20 * MS);
    EXPECT_FALSE(full.returned);
    b.release = true;
    ASSERT_TRUE(w.run_until([&] { return full.returned; })) << host::seed_line(seed);
    EXPECT_TRUE(b.done);

    // Nothing pending: every wait returns at once.
    ASSERT_TRUE(w.in_task([] {
      async_synchronize_full();
      async_synchronize_cookie(ASYNC_COOKIE_MAX);
      async_synchronize_full_domain(&async_dfl_domain);
    }));
  }
}

TEST(Async, RegisteredAndPrivateDomains) {
  host::machine m(7);
  wq_harness w(m);
  static ASYNC_DOMAIN(shared_domain);
  static ASYNC_DOMAIN_EXCLUSIVE(private_domain);
  call in_private{.gated = true}, in_shared{.gated = true};
  async_cookie_t cp = 0;
  ASSERT_TRUE(w.in_task([&] {
    cp = async_schedule_domain(call_fn, &in_private, &private_domain);
    async_schedule_domain(call_fn, &in_shared, &shared_domain);
  }));
  ASSERT_TRUE(w.run_until([&] { return in_private.running && in_shared.running; }));

  // The full wait covers the registered domain only; a null domain's
  // cookie wait looks at the same global list.
  waiter full, priv, global_cookie;
  start_waiter(w, &full, [] { async_synchronize_full(); });
  start_waiter(w, &priv, [] { async_synchronize_full_domain(&private_domain); });
  start_waiter(w, &global_cookie, [cp] { async_synchronize_cookie_domain(cp + 2, nullptr); });
  w.h.run_for(50 * MS);
  EXPECT_FALSE(full.returned || priv.returned || global_cookie.returned);
  in_shared.release = true;
  ASSERT_TRUE(w.run_until([&] { return full.returned && global_cookie.returned; }));
  EXPECT_FALSE(in_private.done);
  EXPECT_FALSE(priv.returned);
  in_private.release = true;
  ASSERT_TRUE(w.run_until([&] { return priv.returned; }));

  // Unregistering a domain that is busy warns and unregisters it anyway:
  // its later calls are no longer waited for globally.
  call late{.gated = true};
  ASSERT_TRUE(w.in_task([&] { async_schedule_domain(call_fn, &late, &shared_domain); }));
  ASSERT_TRUE(w.run_until([&] { return late.running; }));
  (void)host::take_warnings();
  ASSERT_TRUE(w.in_task([] { async_unregister_domain(&shared_domain); }));
  EXPECT_EQ(host::take_warnings().size(), 1u);
  EXPECT_FALSE(shared_domain.registered);
  late.release = true;
  ASSERT_TRUE(w.in_task([] { async_synchronize_full_domain(&shared_domain); }));
  EXPECT_TRUE(late.done);
  call later{.gated = true};
  ASSERT_TRUE(w.in_task([&] { async_schedule_domain(call_fn, &later, &shared_domain); }));
  waiter full2;
  start_waiter(w, &full2, [] { async_synchronize_full(); });
  ASSERT_TRUE(w.run_until([&] { return full2.returned; }));
  EXPECT_FALSE(later.done);
  later.release = true;
  ASSERT_TRUE(w.in_task([] { async_synchronize_full_domain(&shared_domain); }));
  // Unregistering it again only warns.
  ASSERT_TRUE(w.in_task([] { async_unregister_domain(&shared_domain); }));
  EXPECT_EQ(host::take_warnings().size(), 1u);
  (void)host::take_warnings();
}

TEST(Async, RunsInTheCallerWhenMemoryIsShortOrTooMuchIsPending) {
  host::machine m(3);
  wq_harness w(m, {.sched = {.two_cpus = false, .tick = true, .stoppers = false}});
  call direct, next;
  async_cookie_t cd = 0, cn = 0;
  task_struct *caller = nullptr;
  bool ran_before_return = false;
  ASSERT_TRUE(w.in_task([&] {
    caller = current;
    host::fail_allocations(0, 1);
    cd = async_schedule(call_fn, &direct);
    ran_before_return = direct.done;
    host::stop_failing_allocations();
    cn = async_schedule(call_fn, &next);
    async_synchronize_full();
  }));
  EXPECT_TRUE(ran_before_return);
  EXPECT_EQ(direct.cookie, cd);
  EXPECT_EQ(direct.ran_on, caller);
  EXPECT_FALSE(direct.in_async);
  // The synchronous call still took its cookie.
  EXPECT_EQ(cn, cd + 1);
  EXPECT_NE(next.ran_on, caller);

  // 32768 pending calls are the most: with that many queued (and no
  // worker able to run meanwhile), one more runs in its caller.
  constexpr int LIMIT = 32768;
  static int ran;
  ran = 0;
  call over;
  async_cookie_t first = 0, last = 0, co = 0;
  ASSERT_TRUE(w.in_task([&] {
    caller = current;
    preempt_disable();
    for (int i = 0; i <= LIMIT; i++) {
      const async_cookie_t c = async_schedule([](void *, async_cookie_t) { ran++; }, nullptr);
      if (i == 0) first = c;
      last = c;
    }
    co = async_schedule(call_fn, &over);
    ran_before_return = over.done;
    preempt_enable();
    async_synchronize_full();
  }, 600000));
  EXPECT_EQ(last, first + LIMIT);
  EXPECT_TRUE(ran_before_return);
  EXPECT_EQ(over.cookie, co);
  EXPECT_EQ(over.ran_on, caller);
  EXPECT_FALSE(over.in_async);
  EXPECT_EQ(ran, LIMIT + 1);
}

}  // namespace
