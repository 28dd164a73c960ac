// Notifier chains: priority order, the stop bit and the error encoding,
// partial delivery, self-removal during a walk, and removal that waits for
// walkers still inside the chain.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/test.h"

#include "host/machine.h"

#include "sched/sched_harness.h"
#include "wq_harness.h"

#include <mips/thread_info.h>
#include <varnu/errno.h>
#include <varnu/notifier.h>

namespace {

using namespace varnu;

// A block that records its calls and answers with a fixed result.
struct probe;
struct probe_link {
  notifier nb;  // first: the callback finds its link from the block
  probe *self;
};

struct probe {
  probe_link link{};
  notifier &nb = link.nb;
  std::string name;
  int result = NOTIFY_OK;
  std::vector<std::string> *log = nullptr;
  std::function<void(probe *)> on_call;

  probe(const std::string &n, int prio, std::vector<std::string> *l, int res = NOTIFY_OK)
      : name(n), result(res), log(l) {
    link.self = this;
    nb.callback = &call;
    nb.priority = prio;
  }
  probe(const probe &o) : probe(o.name, o.nb.priority, o.log, o.result) {}
  static int call(notifier *nb, unsigned long, void *) {
    probe *p = reinterpret_cast<probe_link *>(nb)->self;
    if (p->log != nullptr) p->log->push_back(p->name);
    if (p->on_call) p->on_call(p);
    return p->result;
  }
};

// Runs fn on CPU 1 until it returns.
struct second_cpu {
  thread_stack_head head{};
  std::function<void()> fn;
  second_cpu(host::machine &m, std::function<void()> f) : fn(std::move(f)) {
    head.cpu = 1;
    m.start_cpu(1, &head, [](void *p) { static_cast<second_cpu *>(p)->fn(); }, this);
  }
  void join() {
    while (!host::cpu_halted(1)) host::yield_to(1);
  }
};

// The four kinds behind one interface, so the common rules run on each.
struct chain_ops {
  const char *kind;
  std::function<int(notifier *)> reg, unreg;
  std::function<int(int nr_to_call, int *nr_calls)> call;
};

std::vector<chain_ops> all_kinds(atomic_notifier_chain *a, blocking_notifier_chain *b, raw_notifier_chain *r,
                                 srcu_notifier_chain *s) {
  return {
      {"atomic", [=](notifier *n) { return atomic_notifier_chain_register(a, n); },
       [=](notifier *n) { return atomic_notifier_chain_unregister(a, n); },
       [=](int nr, int *c) { return __atomic_notifier_call_chain(a, 7, nullptr, nr, c); }},
      {"blocking", [=](notifier *n) { return blocking_notifier_chain_register(b, n); },
       [=](notifier *n) { return blocking_notifier_chain_unregister(b, n); },
       [=](int nr, int *c) { return __blocking_notifier_call_chain(b, 7, nullptr, nr, c); }},
      {"raw", [=](notifier *n) { return raw_notifier_chain_register(r, n); },
       [=](notifier *n) { return raw_notifier_chain_unregister(r, n); },
       [=](int nr, int *c) { return __raw_notifier_call_chain(r, 7, nullptr, nr, c); }},
      {"srcu", [=](notifier *n) { return srcu_notifier_chain_register(s, n); },
       [=](notifier *n) { return srcu_notifier_chain_unregister(s, n); },
       [=](int nr, int *c) { return __srcu_notifier_call_chain(s, 7, nullptr, nr, c); }},
  };
}

struct Notifier : ::testing::Test {
  ATOMIC_NOTIFIER_HEAD(achain);
  BLOCKING_NOTIFIER_HEAD(bchain);
  RAW_NOTIFIER_HEAD(rchain);
  srcu_notifier_chain schain;
  std::vector<chain_ops> kinds;
  Notifier() {
    srcu_init_notifier_head(&schain);
    kinds = all_kinds(&achain, &bchain, &rchain, &schain);
  }
  ~Notifier() override { cleanup_srcu_struct(&schain.srcu); }
};

TEST_F(Notifier, PriorityOrderKeepsRegistrationOrderWithinAPriority) {
  for (chain_ops &k : kinds) {
    SCOPED_TRACE(k.kind);
    std::vector<std::string> log;
    probe first0("first 0", 0, &log), ten("10", 10, &log), second0("second 0", 0, &log),
        low("-5", -5, &log), lowest("min", INT32_MIN, &log), high("max", INT32_MAX, &log);
    for (probe *p : {&first0, &ten, &second0, &low, &lowest, &high}) EXPECT_EQ(k.reg(&p->nb), 0);
    int calls = 0;
    EXPECT_EQ(k.call(-1, &calls), NOTIFY_OK);
    EXPECT_EQ(calls, 6);
    EXPECT_EQ(log, (std::vector<std::string>{"max", "10", "first 0", "second 0", "-5", "min"}));
    for (probe *p : {&first0, &ten, &second0, &low, &lowest, &high}) EXPECT_EQ(k.unreg(&p->nb), 0);
    EXPECT_EQ(k.call(-1, nullptr), NOTIFY_DONE);  // empty again
  }
}

// The stop bit ends the walk; the chain's result converts back to the
// callback's error number.
TEST_F(Notifier, StopBitAndErrorEncoding) {
  struct {
    int result;
    int errno_back;
  } const cases[] = {
      {NOTIFY_STOP, 0},                       // 0x8001: stop without error
      {notifier_from_errno(-EBUSY), -EBUSY},  // stop bit with 1 - (-16)
      {0x8017, -EINVAL},
      {NOTIFY_BAD, -1},
  };
  for (chain_ops &k : kinds) {
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(k.kind) + " result " + std::to_string(c.result));
      std::vector<std::string> log;
      probe a("a", 3, &log), b("b", 2, &log, c.result), d("c", 1, &log);
      k.reg(&a.nb);
      k.reg(&b.nb);
      k.reg(&d.nb);
      int calls = 0;
      int ret = k.call(-1, &calls);
      EXPECT_EQ(ret, c.result);
      EXPECT_EQ(notifier_to_errno(ret), c.errno_back);
      EXPECT_EQ(calls, 2);
      EXPECT_EQ(log, (std::vector<std::string>{"a", "b"}));
      k.unreg(&a.nb);
      k.unreg(&b.nb);
      k.unreg(&d.nb);
    }
  }
  EXPECT_EQ(notifier_from_errno(0), NOTIFY_OK);
  EXPECT_EQ(notifier_from_errno(-EINVAL), 0x8017);
  EXPECT_EQ(notifier_to_errno(NOTIFY_OK), 0);
  EXPECT_EQ(notifier_to_errno(NOTIFY_DONE), 0);
}

// Partial delivery, used to undo a partly delivered event.
TEST_F(Notifier, CallsOnlyTheFirstN) {
  for (chain_ops &k : kinds) {
    SCOPED_TRACE(k.kind);
    std::vector<std::string> log;
    std::vector<probe> blocks;
    blocks.reserve(5);
    for (int i = 0; i < 5; i++) blocks.emplace_back(std::to_string(i), 10 - i, &log, i == 1 ? NOTIFY_DONE : NOTIFY_OK);
    for (probe &p : blocks) k.reg(&p.nb);

    int calls = 0;
    EXPECT_EQ(k.call(2, &calls), NOTIFY_DONE);  // the second block's answer
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(log, (std::vector<std::string>{"0", "1"}));

    log.clear();
    calls = 0;
    EXPECT_EQ(k.call(0, &calls), NOTIFY_DONE);
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(log.empty());

    EXPECT_EQ(k.call(5, nullptr), NOTIFY_OK);
    EXPECT_EQ(log.size(), 5u);
    for (probe &p : blocks) k.unreg(&p.nb);
  }
}

TEST_F(Notifier, UnregisteringAMissingBlockIsENOENT) {
  for (chain_ops &k : kinds) {
    SCOPED_TRACE(k.kind);
    std::vector<std::string> log;
    probe a("a", 0, &log), stranger("stranger", 0, &log);
    k.reg(&a.nb);
    EXPECT_EQ(k.unreg(&stranger.nb), -ENOENT);
    EXPECT_EQ(k.unreg(&a.nb), 0);
    EXPECT_EQ(k.unreg(&a.nb), -ENOENT);
  }
}

// A callback that unregisters itself: the walk goes on to the next block.
// (Raw and atomic chains only: blocking and SRCU walks hold the chain.)
TEST_F(Notifier, CallbackUnregistersItself) {
  for (const chain_ops &k : {kinds[0], kinds[2]}) {
    SCOPED_TRACE(k.kind);
    std::vector<std::string> log;
    probe a("a", 3, &log), self("self", 2, &log), c("c", 1, &log);
    // Once off the chain the block is its owner's again, who may reuse it.
    self.on_call = [&](probe *p) {
      EXPECT_EQ(k.unreg(&p->nb), 0);
      p->nb.next = nullptr;
    };
    k.reg(&a.nb);
    k.reg(&self.nb);
    k.reg(&c.nb);
    EXPECT_EQ(k.call(-1, nullptr), NOTIFY_OK);
    EXPECT_EQ(log, (std::vector<std::string>{"a", "self", "c"}));
    log.clear();
    k.call(-1, nullptr);
    EXPECT_EQ(log, (std::vector<std::string>{"a", "c"}));
    k.unreg(&a.nb);
    k.unreg(&c.nb);
  }
}

TEST_F(Notifier, ConditionalRegistrationLeavesAPresentBlock) {
  std::vector<std::string> log;
  probe a("a", 5, &log), b("b", 5, &log);
  EXPECT_EQ(blocking_notifier_chain_cond_register(&bchain, &a.nb), 0);
  EXPECT_EQ(blocking_notifier_chain_cond_register(&bchain, &b.nb), 0);
  EXPECT_EQ(blocking_notifier_chain_cond_register(&bchain, &a.nb), 0);  // already there
  blocking_notifier_call_chain(&bchain, 0, nullptr);
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(a.nb.next, &b.nb);
  EXPECT_EQ(b.nb.next, nullptr);
  blocking_notifier_chain_unregister(&bchain, &a.nb);
  blocking_notifier_chain_unregister(&bchain, &b.nb);
}

// An empty blocking chain answers at once: even a writer holding the
// semaphore does not hold the caller up.
TEST_F(Notifier, EmptyBlockingChainLeavesTheSemaphoreAlone) {
  down_write(&bchain.sem);
  EXPECT_EQ(blocking_notifier_call_chain(&bchain, 0, nullptr), NOTIFY_DONE);
  up_write(&bchain.sem);
}

TEST_F(Notifier, DieChainPassesItsArgumentRecord) {
  die_args seen{};
  unsigned long seen_val = 0;
  static die_args *seen_p;
  static unsigned long *seen_val_p;
  seen_p = &seen;
  seen_val_p = &seen_val;
  notifier nb{};
  nb.callback = [](notifier *, unsigned long val, void *data) {
    *seen_val_p = val;
    *seen_p = *static_cast<die_args *>(data);
    return NOTIFY_STOP;
  };
  ASSERT_EQ(register_die_notifier(&nb), 0);
  auto *regs = reinterpret_cast<register_frame *>(0x1234);
  EXPECT_EQ(notify_die(DIE_RI, "RI Fault", regs, 5, 10, 4), NOTIFY_STOP);
  EXPECT_EQ(seen_val, static_cast<unsigned long>(DIE_RI));
  EXPECT_EQ(seen.regs, regs);
  EXPECT_STREQ(seen.str, "RI Fault");
  EXPECT_EQ(seen.err, 5);
  EXPECT_EQ(seen.trapnr, 10);
  EXPECT_EQ(seen.signr, 4);
  EXPECT_EQ(unregister_die_notifier(&nb), 0);
  EXPECT_EQ(notify_die(DIE_OOPS, "Oops", regs, 0, 0, 11), NOTIFY_DONE);
}

// Removal from an atomic or SRCU chain returns only once a walker that may
// still use the block has left: the caller may then free it.  This holds
// whether or not the block was found.
TEST(NotifierSmp, RemovalWaitsForWalkers) {
  for (u32 seed : host::seeds(4)) {
    for (bool found : {true, false}) {
      SCOPED_TRACE(std::string("atomic") + (found ? " found" : " missing"));
      host::machine m(seed);
      ATOMIC_NOTIFIER_HEAD(achain);

      bool entered = false, finished = false;
      probe slow("slow", 0, nullptr);
      slow.on_call = [&](probe *) {
        entered = true;
        for (int i = 0; i < 20; i++) host::yield();
        finished = true;
      };
      probe other("other", 0, nullptr);
      atomic_notifier_chain_register(&achain, &slow.nb);

      second_cpu cpu1(m, [&] { atomic_notifier_call_chain(&achain, 0, nullptr); });
      while (!entered) host::yield_to(1);
      notifier *victim = found ? &slow.nb : &other.nb;
      int ret = atomic_notifier_chain_unregister(&achain, victim);
      EXPECT_EQ(ret, found ? 0 : -ENOENT) << host::seed_line(seed);
      EXPECT_TRUE(finished) << host::seed_line(seed);
      cpu1.join();
      if (!found) atomic_notifier_chain_unregister(&achain, &slow.nb);
    }
  }
}

// The same for an SRCU chain whose walker sleeps inside the chain: the
// removal sleeps in its grace period until the walker has left.  Walker and
// remover are tasks on the real scheduler, one on each CPU.
TEST(NotifierSmp, SrcuRemovalWaitsForASleepingWalker) {
  for (u32 seed : host::seeds(4)) {
    for (bool found : {true, false}) {
      SCOPED_TRACE(std::string("srcu") + (found ? " found" : " missing"));
      host::machine m(seed);
      // SRCU's grace periods are driven by delayed work.
      varnu::test::wq_harness w(m, {.sched = {.two_cpus = true, .tick = true, .stoppers = false}});
      varnu::test::sched_harness &h = w.h;
      srcu_notifier_chain schain;
      srcu_init_notifier_head(&schain);

      bool entered = false, finished = false;
      probe slow("slow", 0, nullptr);
      slow.on_call = [&](probe *) {
        entered = true;
        schedule_timeout_uninterruptible(5);
        finished = true;
      };
      probe other("other", 0, nullptr);
      srcu_notifier_chain_register(&schain, &slow.nb);

      h.spawn("walker", [&] { srcu_notifier_call_chain(&schain, 0, nullptr); }, 1);
      int ret = 1;
      bool finished_at_return = false;
      h.spawn("remover", [&] {
        while (!READ_ONCE(entered)) schedule_timeout_uninterruptible(1);
        ret = srcu_notifier_chain_unregister(&schain, found ? &slow.nb : &other.nb);
        finished_at_return = finished;
        if (!found) srcu_notifier_chain_unregister(&schain, &slow.nb);
      }, 0);
      ASSERT_TRUE(h.run_until([&] { return h.all_finished(); }, 200 * varnu::test::MS)) << host::seed_line(seed);
      EXPECT_EQ(ret, found ? 0 : -ENOENT) << host::seed_line(seed);
      EXPECT_TRUE(finished_at_return) << host::seed_line(seed);
      cleanup_srcu_struct(&schain.srcu);
    }
  }
}

// Two CPUs registering on one blocking chain at once: every block lands,
// in priority order.  (Registration takes the chain's lock whatever the
// system state; the port's switch points cannot split the insertion
// itself, so this shows the lock does not deadlock or lose wake-ups rather
// than that it is needed.)  The chain's lock sleeps, so the registrations
// run in tasks on the real scheduler, one on each CPU.
TEST(NotifierSmp, ConcurrentRegistrationKeepsEveryBlock) {
  for (u32 seed : host::seeds(6)) {
    host::machine m(seed);
    varnu::test::sched_harness h(m, {.two_cpus = true, .tick = true, .stoppers = false});
    BLOCKING_NOTIFIER_HEAD(chain);
    constexpr int K = 40;
    std::vector<probe> blocks;
    blocks.reserve(2 * K);
    for (int i = 0; i < 2 * K; i++) blocks.emplace_back(std::to_string(i), (i * 7) % 5, nullptr);
    for (int c = 0; c < 2; c++) {
      h.spawn("register", [&, c] {
        for (int i = c * K; i < (c + 1) * K; i++) {
          blocking_notifier_chain_register(&chain, &blocks[i].nb);
          if (i % 8 == 0) cond_resched();
        }
      }, c);
    }
    ASSERT_TRUE(h.run_until([&] { return h.all_finished(); }, 100 * varnu::test::MS)) << host::seed_line(seed);

    int count = 0, last_prio = INT32_MAX;
    for (notifier *n = chain.head; n != nullptr; n = n->next) {
      EXPECT_LE(n->priority, last_prio) << host::seed_line(seed);
      last_prio = n->priority;
      count++;
    }
    EXPECT_EQ(count, 2 * K) << host::seed_line(seed);
  }
}

}  // namespace
