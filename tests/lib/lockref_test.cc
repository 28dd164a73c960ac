// Lock references, _atomic_dec_and_lock, and the stand-in ticket lock they
// run on.
#include <cstdlib>
#include <gtest/gtest.h>

#include "host/test.h"

#include <varnu/atomic_dec_and_lock.h>
#include <varnu/bug.h>
#include <varnu/irqflags.h>
#include <varnu/lockref.h>

#include "lib/lockref_cases.h"

namespace {

using namespace varnu;

using namespace lockref_cases;

TEST(Lockref, Table) {
  for (const lockref_case &c : cases) {
    SCOPED_TRACE(testing::Message() << "op " << int(c.o) << " count " << c.before);
    lockref lr = {__SPIN_LOCK_UNLOCKED, c.before};
    int r = apply(&lr, c.o);
    if (c.o != op::get) EXPECT_EQ(r, c.result);
    EXPECT_EQ(lr.count, c.after);
    EXPECT_EQ(spin_is_locked(&lr.lock), c.held);
  }
}

TEST(Lockref, MarkDead) {
  lockref lr = {__SPIN_LOCK_UNLOCKED, 3};
  spin_lock(&lr.lock);
  lockref_mark_dead(&lr);
  spin_unlock(&lr.lock);
  EXPECT_EQ(lr.count, -128);
  EXPECT_EQ(lockref_get_not_dead(&lr), 0);
  EXPECT_EQ(lr.count, -128);
  EXPECT_FALSE(spin_is_locked(&lr.lock));
}

// The layout other code relies on: the lock word, then the count.
TEST(Lockref, Layout) {
  EXPECT_EQ(offsetof(lockref, lock), 0u);
  EXPECT_EQ(offsetof(lockref, count), 4u);
}

TEST(AtomicDecAndLock, Table) {
  for (const auto &c : dec_and_lock_cases) {
    atomic_t v = ATOMIC_INIT(c.before);
    DEFINE_SPINLOCK(lock);
    EXPECT_EQ(_atomic_dec_and_lock(&v, &lock), c.result) << c.before;
    EXPECT_EQ(atomic_read(&v), c.after) << c.before;
    EXPECT_EQ(spin_is_locked(&lock), c.held) << c.before;
    // The lock word shows whether it was ever taken: one ticket per lock.
    EXPECT_EQ(lock.slock >> 16, c.before == 1 ? 1u : 0u) << c.before;
  }
}

TEST(Spinlock, TicketWord) {
  DEFINE_SPINLOCK(l);
  spin_lock(&l);
  EXPECT_EQ(l.slock, 0x00010000u);  // next ticket 1, serving 0
  EXPECT_FALSE(spin_trylock(&l));
  spin_unlock(&l);
  EXPECT_EQ(l.slock, 0x00010001u);
  EXPECT_TRUE(spin_trylock(&l));
  spin_unlock(&l);
  // The serving halfword wraps without carrying into the next ticket.
  l.slock = 0xffffffffu;
  spin_lock(&l);
  EXPECT_EQ(l.slock, 0x0000ffffu);
  spin_unlock(&l);
  EXPECT_EQ(l.slock, 0x00000000u);
  unsigned long flags;
  local_irq_enable();
  spin_lock_irqsave(&l, flags);
  EXPECT_TRUE(irqs_disabled());
  spin_unlock_irqrestore(&l, flags);
  EXPECT_FALSE(irqs_disabled());
}

}  // namespace

// A lock reference marked dead while its lock is free is a fatal bug; the
// host port's BUG stand-in takes this over when it is linked.
namespace varnu {
[[gnu::weak]] void __bug(const char *file, int line) {
  ADD_FAILURE() << "BUG at " << file << ":" << line;
  abort();
}
}  // namespace varnu
