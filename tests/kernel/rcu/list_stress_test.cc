// A randomized stress of RCU as its users run it: readers on both
// simulated CPUs traverse a list under rcu_read_lock while a writer
// replaces elements and frees the old ones with call_rcu (every eighth
// through synchronize_rcu and a direct kfree).  Under ASan a reader that
// touched a freed element would stop the test; each element also carries
// a state word the readers check, and every replaced element must be
// freed exactly once, none while still on the list.
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "rcu_harness.h"

#include <varnu/rculist.h>
#include <varnu/slab.h>

namespace {

using namespace varnu;
using namespace varnu::test;

constexpr u32 LIVE = 0x11ee11ee, RETIRED = 0x2e712ed0;

struct elem {
  list_link link;
  rcu_callback rcu;
  u32 id;
  u32 state;
};

std::vector<int> frees;  // per element id
int bad_reads;

void free_elem(rcu_callback *h) {
  elem *e = container_of(h, elem, rcu);
  frees.at(e->id)++;
  e->state = 0;
  kfree(e);
}

elem *make(u32 id) {
  elem *e = static_cast<elem *>(kmalloc(sizeof(elem), GFP_KERNEL));
  e->id = id;
  e->state = LIVE;
  frees.push_back(0);
  return e;
}

void sleep_jiffies(long j) {
  __set_current_state(TASK_UNINTERRUPTIBLE);
  schedule_timeout(j);
}

TEST(RcuListStress, ReadersNeverSeeFreedElementsAndEachIsFreedOnce) {
  for (u32 seed : host::seeds(3)) {
    host::machine m(seed);
    rcu_harness r(m);
    constexpr int SLOTS = 8, PASSES = 150, REPLACEMENTS = 240;
    frees.clear();
    bad_reads = 0;
    list_link head;
    list_init(&head);
    spinlock lock = __SPIN_LOCK_UNLOCKED;
    for (int i = 0; i < SLOTS; i++) list_add_tail(&make(static_cast<u32>(i))->link, &head);

    bool writer_done = false;
    int readers_done = 0;
    for (int c = 0; c < 2; c++) {
      r.h.spawn("reader", [&, c] {
        u32 x = seed * 2654435761u + static_cast<u32>(c);
        for (int pass = 0; pass < PASSES; pass++) {
          rcu_read_lock();
          int seen = 0;
          for (elem *e : list_entries_rcu(&head, elem, link)) {
            if (READ_ONCE(e->state) != LIVE && READ_ONCE(e->state) != RETIRED) bad_reads++;
            seen++;
            x = x * 1103515245u + 12345u;
            if ((x >> 16) % 4 == 0) host::consume(MS / 4);  // a long section
          }
          rcu_read_unlock();
          if (seen != SLOTS) bad_reads++;
          if (pass % 16 == 15) sleep_jiffies(1);
        }
        readers_done++;
      }, c);
    }
    r.h.spawn("writer", [&] {
      u32 x = seed ^ 0x9e3779b9u;
      for (int n = 0; n < REPLACEMENTS; n++) {
        x = x * 1103515245u + 12345u;
        int pos = static_cast<int>((x >> 16) % SLOTS);
        elem *fresh = make(static_cast<u32>(frees.size()));
        spin_lock(&lock);
        elem *old = nullptr;
        int i = 0;
        for (elem *e : list_entries(&head, elem, link))
          if (i++ == pos) old = e;
        list_replace_rcu(&old->link, &fresh->link);
        spin_unlock(&lock);
        old->state = RETIRED;
        if (n % 8 == 7) {
          synchronize_rcu();
          frees.at(old->id)++;
          old->state = 0;
          kfree(old);
        } else {
          call_rcu(&old->rcu, free_elem);
        }
        if (n % 4 == 3) host::consume(MS / 2);
      }
      writer_done = true;
    }, 1);
    ASSERT_TRUE(r.h.run_until([&] { return writer_done && readers_done == 2; }, host::now() + 20000 * MS))
        << host::seed_line(seed);
    ASSERT_TRUE(r.run_task("barrier", [] { rcu_barrier(); }, 0)) << host::seed_line(seed);
    EXPECT_EQ(bad_reads, 0) << host::seed_line(seed);
    std::vector<bool> on_list(frees.size());
    for (elem *e : list_entries(&head, elem, link)) on_list.at(e->id) = true;
    for (size_t id = 0; id < frees.size(); id++)
      ASSERT_EQ(frees[id], on_list[id] ? 0 : 1) << "element " << id << ", " << host::seed_line(seed);
    EXPECT_EQ(frees.size(), static_cast<size_t>(SLOTS + REPLACEMENTS));
    while (!list_empty(&head)) {
      elem *e = container_of(head.next, elem, link);
      list_del(&e->link);
      kfree(e);
    }
  }
}

}  // namespace
