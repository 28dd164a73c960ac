// Ticket spin locks and reader-writer locks: the lock-word transitions,
// the softirq and interrupt variants, the lock text region, and mutual
// exclusion and ticket order on the host port's two simulated CPUs under
// seeded interleavings.
#include <functional>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "host/machine.h"
#include "host/standins.h"

#include <mips/irqflags.h>
#include <mips/processor.h>
#include <varnu/printk.h>
#include <varnu/spinlock.h>

// The end of the lock text region on the host.
extern "C" char __stop_varnu_lock_text[];

namespace {

using namespace varnu;

enum class op { lock, trylock, unlock };

struct word_case {
  const char *what;
  u32 before;
  op o;
  int result;  // trylock's result; ignored otherwise
  u32 after;
};

// The upper half of the word is the next ticket to hand out and the lower half the ticket now
// served; equal halves mean free. In 0x00070005 ticket 5 holds the lock and ticket 6 waits, so a
// release only raises the lower half, to 0x00070006. Trylock returns 1 only when it takes the
// lock. Neither half carries into the other: 0xffffffff locked becomes 0x0000ffff, and its release
// wraps the lower half to 0.
constexpr word_case word_cases[] = {
    {"free lock taken", 0x00000000, op::lock, 0, 0x00010000},
    {"released", 0x00010000, op::unlock, 0, 0x00010001},
    {"wrap: ffff/ffff is free; taking it makes next 0", 0xffffffff, op::lock, 0, 0x0000ffff},
    {"wrap: its release stores 0 into the served half", 0x0000ffff, op::unlock, 0, 0x00000000},
    {"trylock on a held lock fails and writes nothing", 0x00010000, op::trylock, 0, 0x00010000},
    {"trylock with a waiter queued fails", 0x00070005, op::trylock, 0, 0x00070005},
    {"trylock on a free lock raises next by one", 0x00050005, op::trylock, 1, 0x00060005},
    {"trylock at the wrap", 0xffffffff, op::trylock, 1, 0x0000ffff},
    {"release with a waiter leaves its ticket alone", 0x00070005, op::unlock, 0, 0x00070006},
};

TEST(SpinLock, WordTransitions) {
  for (const word_case &c : word_cases) {
    SCOPED_TRACE(c.what);
    // The lock word is set straight from the row, so each case starts from an arbitrary state
    // rather than from a real history.
    spinlock l{c.before};
    int r = 0;
    switch (c.o) {
      case op::lock:
        spin_lock(&l);
        break;
      case op::trylock:
        r = spin_trylock(&l);
        break;
      case op::unlock:
        spin_unlock(&l);
        break;
    }
    EXPECT_EQ(l.slock, c.after);
    if (c.o == op::trylock) EXPECT_EQ(r, c.result);
    // The locked test is checked against the same rule as the table: held exactly when the two
    // halves differ after the operation.
    EXPECT_EQ(spin_is_locked(&l), (c.after >> 16) != (c.after & 0xffff));
  }
}

TEST(SpinLock, SoftirqVariantsKeepTheCount) {
  arch_local_irq_enable();  // task context: softirqs may be enabled again
  spinlock held{0x00010000}, free_lock{0};
  // preempt_count is compared against this baseline rather than zero, so the test does not depend
  // on what the host context already counts.
  int before = preempt_count();
  EXPECT_EQ(spin_trylock_bh(&held), 0);
  EXPECT_EQ(preempt_count(), before) << "a failed trylock_bh gives the softirq count back";
  EXPECT_EQ(held.slock, 0x00010000u);
  EXPECT_EQ(spin_trylock_bh(&free_lock), 1);
  // A successful trylock_bh leaves softirqs disabled by one SOFTIRQ_DISABLE_OFFSET until
  // spin_unlock_bh gives it back.
  EXPECT_EQ(preempt_count(), before + SOFTIRQ_DISABLE_OFFSET);
  EXPECT_TRUE(in_softirq());
  spin_unlock_bh(&free_lock);
  EXPECT_EQ(preempt_count(), before);
  spin_lock_bh(&free_lock);
  EXPECT_EQ(preempt_count(), before + SOFTIRQ_DISABLE_OFFSET);
  spin_unlock_bh(&free_lock);
  // The lock was taken and released twice, by trylock_bh and by lock_bh, so both halves stand at
  // 2.
  EXPECT_EQ(free_lock.slock, 0x00020002u);

  // The rwlock word is signed: a positive value counts readers, and the sign bit 0x80000000 marks
  // a writer.
  rwlock rw{0};
  read_lock_bh(&rw);
  EXPECT_EQ(preempt_count(), before + SOFTIRQ_DISABLE_OFFSET);
  read_unlock_bh(&rw);
  write_lock_bh(&rw);
  EXPECT_EQ(rw.lock, static_cast<s32>(0x80000000u));
  write_unlock_bh(&rw);
  EXPECT_EQ(preempt_count(), before);
  EXPECT_EQ(rw.lock, 0);
}

TEST(SpinLock, InterruptVariantsNest) {
  spinlock a = __SPIN_LOCK_UNLOCKED, b = __SPIN_LOCK_UNLOCKED;
  arch_local_irq_enable();
  unsigned long f1, f2;
  // The flags saved by each irqsave hold the interrupt state from before that call, so the
  // restores must run innermost first.
  spin_lock_irqsave(&a, f1);
  EXPECT_TRUE(arch_irqs_disabled());
  spin_lock_irqsave(&b, f2);
  spin_unlock_irqrestore(&b, f2);
  EXPECT_TRUE(arch_irqs_disabled()) << "the inner restore keeps the outer section's state";
  spin_unlock_irqrestore(&a, f1);
  EXPECT_FALSE(arch_irqs_disabled());
  spin_lock_irq(&a);
  EXPECT_TRUE(arch_irqs_disabled());
  spin_unlock_irq(&a);
  EXPECT_FALSE(arch_irqs_disabled());
  // Lock a went through two take-and-release cycles, irqsave and irq, so both halves read 2; b
  // does not touch a's word.
  EXPECT_EQ(a.slock, 0x00020002u);
}

struct rw_case {
  const char *what;
  s32 before;
  int (*fn)(rwlock *);
  int result;
  s32 after;
};

// A reader trylock adds one to the count; a writer trylock succeeds only on 0 and sets the sign
// bit, which makes any later trylock fail without writing.
constexpr rw_case rw_cases[] = {
    {"reader trylock on a free lock", 0, _raw_read_trylock, 1, 1},
    {"second reader", 1, _raw_read_trylock, 1, 2},
    {"writer trylock with two readers", 2, _raw_write_trylock, 0, 2},
    {"writer trylock on a free lock", 0, _raw_write_trylock, 1, static_cast<s32>(0x80000000u)},
    {"reader trylock on a writer's word writes nothing", static_cast<s32>(0x80000000u), _raw_read_trylock, 0,
     static_cast<s32>(0x80000000u)},
    {"writer trylock on a writer's word", static_cast<s32>(0x80000000u), _raw_write_trylock, 0,
     static_cast<s32>(0x80000000u)},
};

TEST(RwLock, WordTransitions) {
  for (const rw_case &c : rw_cases) {
    SCOPED_TRACE(c.what);
    rwlock l{c.before};
    EXPECT_EQ(c.fn(&l), c.result);
    EXPECT_EQ(l.lock, c.after);
  }
  // Two readers, both leave, then a writer.
  rwlock l = __RW_LOCK_UNLOCKED;
  read_lock(&l);
  read_lock(&l);
  EXPECT_EQ(l.lock, 2);
  // Two readers hold the lock, so the writer's trylock fails and leaves the count at 2.
  EXPECT_EQ(write_trylock(&l), 0);
  read_unlock(&l);
  read_unlock(&l);
  EXPECT_EQ(l.lock, 0);
  write_lock(&l);
  EXPECT_EQ(l.lock, static_cast<s32>(0x80000000u));
  write_unlock(&l);
  EXPECT_EQ(l.lock, 0);
}

// The lock functions sit in one text region that ends at __stop_varnu_lock_text; the end is
// exclusive, so the stop address gives 0 and the byte before it gives 1.
TEST(SpinLock, LockTextRegion) {
  EXPECT_EQ(in_lock_functions(reinterpret_cast<unsigned long>(&_raw_spin_lock)), 1);
  EXPECT_EQ(in_lock_functions(reinterpret_cast<unsigned long>(&_raw_write_unlock_bh)), 1);
  EXPECT_EQ(in_lock_functions(reinterpret_cast<unsigned long>(__stop_varnu_lock_text)), 0);
  EXPECT_EQ(in_lock_functions(reinterpret_cast<unsigned long>(__stop_varnu_lock_text) - 1), 1);
  EXPECT_EQ(in_lock_functions(reinterpret_cast<unsigned long>(&in_lock_functions)), 0);
  EXPECT_EQ(in_lock_functions(reinterpret_cast<unsigned long>(&printk)), 0);
}

// --- Two CPUs -------------------------------------------------------------------------

struct second_cpu {
  // The trampoline passed to start_cpu reaches fn through this pointer, so the object must stay
  // alive and unmoved until join returns.
  thread_stack_head head{};
  std::function<void()> fn;
  second_cpu(host::machine &m, std::function<void()> f) : fn(std::move(f)) {
    head.cpu = 1;
    m.start_cpu(1, &head, [](void *p) { static_cast<second_cpu *>(p)->fn(); }, this);
  }
  // Yielding to CPU 1 until it halts lets its function run to completion before the test reads any
  // shared result.
  void join() {
    while (!host::cpu_halted(1)) host::yield_to(1);
  }
};

TEST(SpinLock, MutualExclusionOnTwoCpus) {
  constexpr int rounds = 80;
  unsigned long contended_waits = 0;
  for (u32 seed : host::seeds(6)) {
    host::machine m(seed);
    spinlock l = __SPIN_LOCK_UNLOCKED;
    int inside = 0, counter = 0;
    bool overlap = false;
    auto body = [&] {
      for (int i = 0; i < rounds; i++) {
        spin_lock(&l);
        if (inside++) overlap = true;
        int v = counter;
        // A switch between reading and writing counter would lose an increment if both CPUs were
        // inside at once, so the final count checks exclusion.
        host::switch_point();
        counter = v + 1;
        inside--;
        u32 w = READ_ONCE(l.slock);
        // The upper half minus the lower, taken mod 2^16 so a wrap still works, counts the tickets
        // handed out past the one served; more than 1 means the other CPU was queued.
        if (static_cast<u16>((w >> 16) - (w & 0xffff)) > 1) contended_waits++;
        spin_unlock(&l);
      }
    };
    second_cpu cpu1(m, body);
    body();
    cpu1.join();
    EXPECT_FALSE(overlap);
    EXPECT_EQ(counter, 2 * rounds);
    // Each of the 160 acquisitions raises both halves once, so the word ends as 0x00a000a0.
    EXPECT_EQ(l.slock, static_cast<u32>((2 * rounds) << 16 | 2 * rounds));
  }
  // Contention is only required across several seeds, since one interleaving may never overlap.
  if (host::seeds(6).size() > 1) EXPECT_GT(contended_waits, 0u) << "the lock was never contended";
}

// A waiter that took its ticket before the holder came back for another
// gets the lock first: tickets are served strictly in order.
TEST(SpinLock, WaitersAreServedInTicketOrder) {
  for (u32 seed : host::seeds(6)) {
    host::machine m(seed);
    spinlock l = __SPIN_LOCK_UNLOCKED;
    std::vector<int> order;
    bool cpu1_waiting = false;
    spin_lock(&l);
    second_cpu cpu1(m, [&] {
      WRITE_ONCE(cpu1_waiting, true);
      spin_lock(&l);
      order.push_back(1);
      spin_unlock(&l);
    });
    // Until CPU 1 holds a ticket.
    while (!READ_ONCE(cpu1_waiting) || (READ_ONCE(l.slock) >> 16) != 2) host::yield_to(1);
    spin_unlock(&l);
    // This takes ticket 2, which is served only after CPU 1 releases ticket 1, so CPU 1 must
    // record first.
    spin_lock(&l);
    order.push_back(0);
    spin_unlock(&l);
    cpu1.join();
    EXPECT_EQ(order, (std::vector<int>{1, 0}));
  }
}

TEST(RwLock, ReadersShareWritersExclude) {
  for (u32 seed : host::seeds(6)) {
    host::machine m(seed);
    rwlock l = __RW_LOCK_UNLOCKED;
    int readers = 0, writers = 0, value = 0;
    bool bad = false;
    auto body = [&](int id) {
      for (int i = 0; i < 40; i++) {
        if ((i + id) % 3 == 0) {
          write_lock(&l);
          // A writer must find no other writer and no reader inside.
          if (writers++ || readers) bad = true;
          int v = value;
          host::switch_point();
          value = v + 1;
          writers--;
          write_unlock(&l);
        } else {
          read_lock(&l);
          readers++;
          if (writers) bad = true;
          host::switch_point();
          readers--;
          read_unlock(&l);
        }
      }
    };
    second_cpu cpu1(m, [&] { body(1); });
    body(0);
    cpu1.join();
    EXPECT_FALSE(bad);
    EXPECT_EQ(l.lock, 0);
    // The expected write count is recomputed from the same rule: 14 writes for id 0 and 13 for id
    // 1, 27 in all.
    int writes = 0;
    for (int id = 0; id < 2; id++)
      for (int i = 0; i < 40; i++) writes += (i + id) % 3 == 0;
    EXPECT_EQ(value, writes);
  }
}

}  // namespace
