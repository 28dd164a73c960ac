// Lock-less stacks on the host port's two simulated CPUs, under seeded
// interleavings: the exchange is a switch point, so the other CPU can push
// or take between a read of the head and the exchange that depends on it.
#include <algorithm>
#include <functional>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "host/test.h"

#if __has_include("host/machine.h")
#include "host/machine.h"

#include <mips/processor.h>
#include <mips/thread_info.h>
#include <varnu/llist.h>

namespace {

using namespace varnu;

struct job {
  int cpu;
  int seq;
  llist_link link;
};

// Runs fn on CPU 1 (its boot thread) until it returns.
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

constexpr int K = 150;

// Both CPUs push (single members and chains of three) at once; nothing is
// lost or doubled, and each CPU's members keep their relative order.
TEST(LlistSmp, ConcurrentPushers) {
  bool mixed = false;
  for (u32 seed : host::seeds(8)) {
    host::machine m(seed);
    llist_anchor a = LLIST_ANCHOR_INIT;
    std::vector<job> jobs[2];
    for (int c = 0; c < 2; c++) {
      jobs[c].resize(K);
      for (int i = 0; i < K; i++) jobs[c][i] = {c, i, {}};
    }
    auto push_all = [&](int c) {
      for (int i = 0; i < K;) {
        if (i + 3 <= K && i % 4 == 1) {
          jobs[c][i + 2].link.next = &jobs[c][i + 1].link;  // newest first
          jobs[c][i + 1].link.next = &jobs[c][i].link;
          llist_add_batch(&jobs[c][i + 2].link, &jobs[c][i].link, &a);
          i += 3;
        } else {
          llist_add(&jobs[c][i].link, &a);
          i++;
        }
      }
    };
    second_cpu cpu1(m, [&] { push_all(1); });
    push_all(0);
    cpu1.join();

    int next_seq[2] = {K - 1, K - 1};
    int last_cpu = -1, switches = 0;
    for (job *j : llist_entries(llist_del_all(&a), job, link)) {
      ASSERT_EQ(j->seq, next_seq[j->cpu]) << host::seed_line(seed);
      next_seq[j->cpu]--;
      if (last_cpu >= 0 && last_cpu != j->cpu) switches++;
      last_cpu = j->cpu;
    }
    EXPECT_EQ(next_seq[0], -1) << host::seed_line(seed);
    EXPECT_EQ(next_seq[1], -1) << host::seed_line(seed);
    mixed |= switches > 2;
  }
  EXPECT_TRUE(mixed) << "no seed interleaved the two pushers";
}

// One CPU pushes while the other pops with llist_del_first (the one popper
// allowed): every member comes out exactly once.
TEST(LlistSmp, PopperAgainstPusher) {
  for (u32 seed : host::seeds(8)) {
    host::machine m(seed);
    llist_anchor a = LLIST_ANCHOR_INIT;
    std::vector<job> jobs(K);
    for (int i = 0; i < K; i++) jobs[i] = {1, i, {}};
    second_cpu cpu1(m, [&] {
      for (auto &j : jobs) llist_add(&j.link, &a);
    });
    std::set<int> seen;
    while (static_cast<int>(seen.size()) < K) {
      llist_link *l = llist_del_first(&a);
      if (!l) {
        ASSERT_TRUE(host::cpu_running(1)) << "a member was lost; " << host::seed_line(seed);
        cpu_relax();
        continue;
      }
      ASSERT_TRUE(seen.insert(container_of(l, job, link)->seq).second)
          << "popped twice; " << host::seed_line(seed);
    }
    cpu1.join();
    EXPECT_TRUE(llist_empty(&a));
  }
}

// One CPU pushes while the other repeatedly takes the whole list: the
// taken chains, each reversed, give back the push order, and the pushes
// that found the list empty are exactly one per chain taken.
TEST(LlistSmp, TakerAgainstPusher) {
  for (u32 seed : host::seeds(8)) {
    host::machine m(seed);
    llist_anchor a = LLIST_ANCHOR_INIT;
    std::vector<job> jobs(K);
    for (int i = 0; i < K; i++) jobs[i] = {1, i, {}};
    int found_empty = 0;
    second_cpu cpu1(m, [&] {
      for (auto &j : jobs) found_empty += llist_add(&j.link, &a);
    });
    std::vector<int> order;
    int chains = 0;
    while (static_cast<int>(order.size()) < K) {
      llist_link *chain = llist_reverse_order(llist_del_all(&a));
      if (!chain) {
        cpu_relax();
        continue;
      }
      chains++;
      for (job *j : llist_entries(chain, job, link)) order.push_back(j->seq);
    }
    cpu1.join();
    std::vector<int> want(K);
    for (int i = 0; i < K; i++) want[i] = i;
    EXPECT_EQ(order, want) << host::seed_line(seed);
    EXPECT_EQ(found_empty, chains) << host::seed_line(seed);
  }
}

}  // namespace

#else

TEST(LlistSmp, NeedsTheHostPortsSimulatedCpus) {
  GTEST_SKIP() << "the two-CPU llist tests run once the host port's machine is built";
}

#endif
