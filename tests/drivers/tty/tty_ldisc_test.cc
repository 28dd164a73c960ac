// The line-discipline semaphore (grants in queue order, a timed-out
// reader leaving the counts as they were, the trylocks), the registry's
// number range and busy rule with /proc/tty/ldiscs, and switching a
// terminal's discipline: the same number changes nothing, a failing open
// restores the old discipline, a reader holding the discipline makes the
// change give up after 5 seconds, and hangup kills or reinstalls it.
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "drivers/tty/tty_env.h"

namespace {

using namespace varnu;
using varnu::test::MS;
using varnu::test::tty_env;

// The writer takes the semaphore and holds it until release_writer is set, while two readers queue
// behind it. The test checks the order they wait in and the counts. It also checks that one
// release grants both readers at once.
TEST(Ldsem, ReadersBehindAWriterAreGrantedTogetherAtItsRelease) {
  tty_env e;
  ld_semaphore sem;
  init_ldsem(&sem);
  // The simulated tasks capture these flags by reference. The writer polls release_writer with
  // one-tick sleeps, so it keeps the lock until the test body sets the flag.
  bool release_writer = false, writer_holds = false;
  std::vector<int> granted;
  e.w.h.spawn("writer", [&] {
    EXPECT_EQ(ldsem_down_write(&sem, LDSEM_NO_TIMEOUT), 1);
    writer_holds = true;
    while (!release_writer) schedule_timeout_uninterruptible(1);
    ldsem_up_write(&sem);
  });
  // With the writer holding the semaphore, both trylocks must fail without queueing, so the count
  // is not touched.
  ASSERT_TRUE(e.w.run_until([&] { return writer_holds; }));
  EXPECT_EQ(ldsem_down_read_trylock(&sem), 0);
  EXPECT_EQ(ldsem_down_write_trylock(&sem), 0);
  std::vector<task_struct *> readers;
  // Each reader gets 5 ms to reach the wait queue before the next one is spawned, so the queue
  // order is fixed as reader 1 then reader 2. The readers vector records that spawn order for the
  // comparison with the walked queue.
  for (int r = 1; r <= 2; r++) {
    readers.push_back(&e.w.h.spawn("reader", [&, r] {
      EXPECT_EQ(ldsem_down_read(&sem, LDSEM_NO_TIMEOUT), 1);
      granted.push_back(r);
      // Each reader holds its grant for 5 ticks, so both are inside together when the count is
      // read as 2.
      schedule_timeout_uninterruptible(5);
      ldsem_up_read(&sem);
    })->t);
    e.w.h.run_for(5 * MS);
  }
  // The writer still holds the semaphore after 20 more ms, so no reader may be granted. The
  // expected count is the writer's bias plus one wait bias for each queued reader.
  e.w.h.run_for(20 * MS);
  EXPECT_TRUE(granted.empty());
  EXPECT_EQ(atomic_read(&sem.count), LDSEM_WRITE_BIAS + 2 * LDSEM_WAIT_BIAS);
  EXPECT_EQ(sem.wait_readers, 2u);
  // Waiters on their stacks, in the order they came.
  struct waiter {
    list_link list;
    task_struct *task;
  };
  std::vector<task_struct *> queued;
  for (list_link *l = sem.read_wait.next; l != &sem.read_wait; l = l->next)
    queued.push_back(container_of(l, waiter, list)->task);
  EXPECT_EQ(queued, readers);
  // After the writer's release, the count is 2, one for each active reader, and no waiter is left
  // on read_wait.
  release_writer = true;
  ASSERT_TRUE(e.w.run_until([&] { return granted.size() == 2; }));
  EXPECT_EQ(atomic_read(&sem.count), 2) << "both hold the lock at once";
  EXPECT_TRUE(list_empty(&sem.read_wait));
  // Once both readers have dropped the semaphore, the count is 0. The trylocks then show a held
  // write lock excluding readers, and a held read lock excluding writers. The count ends at 0
  // again.
  ASSERT_TRUE(e.w.run_until([&] { return atomic_read(&sem.count) == 0; }));
  EXPECT_EQ(ldsem_down_write_trylock(&sem), 1);
  EXPECT_EQ(ldsem_down_read_trylock(&sem), 0);
  ldsem_up_write(&sem);
  EXPECT_EQ(ldsem_down_read_trylock(&sem), 1);
  EXPECT_EQ(ldsem_down_write_trylock(&sem), 0);
  ldsem_up_read(&sem);
  EXPECT_EQ(atomic_read(&sem.count), 0);
}

// A reader with a timeout of 100 gives up behind a held writer. The test checks this wait takes at
// least 100 ms of simulated time and removes its wait bias.
TEST(Ldsem, ATimedOutReaderLeavesTheCountsAsTheyWere) {
  tty_env e;
  ld_semaphore sem;
  init_ldsem(&sem);
  bool release_writer = false, writer_holds = false, reader_done = false;
  e.w.h.spawn("writer", [&] {
    EXPECT_EQ(ldsem_down_write(&sem, LDSEM_NO_TIMEOUT), 1);
    writer_holds = true;
    while (!release_writer) schedule_timeout_uninterruptible(1);
    ldsem_up_write(&sem);
  });
  ASSERT_TRUE(e.w.run_until([&] { return writer_holds; }));
  // before is the count with only the writer holding. After the timeout, the count must equal it
  // again, with no waiting reader recorded or listed.
  int before = atomic_read(&sem.count);
  u64 start = host::now();
  e.w.h.spawn("reader", [&] {
    // A return of 0 means the reader timed out without getting the semaphore.
    EXPECT_EQ(ldsem_down_read(&sem, 100), 0);
    reader_done = true;
  });
  ASSERT_TRUE(e.w.run_until([&] { return reader_done; }));
  EXPECT_GE(host::now() - start, 100 * MS);
  EXPECT_EQ(atomic_read(&sem.count), before);
  EXPECT_EQ(sem.wait_readers, 0u);
  EXPECT_TRUE(list_empty(&sem.read_wait));
  release_writer = true;
  ASSERT_TRUE(e.w.run_until([&] { return atomic_read(&sem.count) == 0; }));
  // A writer that times out behind a reader gives its wait back too.
  EXPECT_EQ(ldsem_down_read_trylock(&sem), 1);
  // The reader holds the semaphore through the trylock, so the count is 1. writer2 waits 50 and
  // fails. The count then returning to 1 shows its wait was taken back out.
  bool writer_done = false;
  e.w.h.spawn("writer2", [&] {
    EXPECT_EQ(ldsem_down_write(&sem, 50), 0);
    writer_done = true;
  });
  ASSERT_TRUE(e.w.run_until([&] { return writer_done; }));
  EXPECT_EQ(atomic_read(&sem.count), 1);
  ldsem_up_read(&sem);
  EXPECT_EQ(atomic_read(&sem.count), 0);
}

// Covers three things: the registry's accepted number range (-1 and 30 are refused both ways, 29
// is accepted), the proc listing, and the busy and unknown-number cases once a terminal holds a
// discipline.
TEST(LdiscRegistry, NumbersBusyClassesAndTheProcList) {
  tty_env e;
  line_discipline_ops extra{};
  extra.name = nullptr;
  for (int bad : {-1, 30}) {
    EXPECT_EQ(tty_register_ldisc(bad, &extra), -EINVAL) << bad;
    EXPECT_EQ(tty_unregister_ldisc(bad), -EINVAL) << bad;
  }
  // The listing has one line per registered discipline: its name, padded, then its number.
  EXPECT_EQ(tty_env::seq_text(tty_ldiscs_proc_fops), "n_tty       0\n");
  EXPECT_EQ(tty_register_ldisc(29, &extra), 0);
  EXPECT_EQ(extra.num, 29);
  EXPECT_EQ(tty_env::seq_text(tty_ldiscs_proc_fops), "n_tty       0\n???        29\n");
  EXPECT_EQ(tty_unregister_ldisc(29), 0);

  // A class with a terminal attached cannot go; an unknown number asks for
  // its module and fails.
  tty_struct *tty = e.init_dev(0);
  ASSERT_FALSE(IS_ERR(tty));
  // N_TTY cannot be unregistered while the open terminal holds an instance of it.
  EXPECT_EQ(tty_unregister_ldisc(N_TTY), -EBUSY);
  EXPECT_TRUE(e.w.in_task([&] { EXPECT_EQ(tty_set_ldisc(tty, 7), -EINVAL); }));
  // 30 is outside the range, so the switch also fails with -EINVAL.
  EXPECT_TRUE(e.w.in_task([&] { EXPECT_EQ(tty_set_ldisc(tty, 30), -EINVAL); }));
  e.release(tty);
  EXPECT_EQ(e.drv.cleanups, 1) << "freed from the work item";
}

// env's recording ops for 5 and 6 count opens and closes in e.calls[n]. They can be made to fail
// through open_result.
TEST(LdiscSwitch, SameNumberFailedOpenAndASuccessfulChange) {
  tty_env e;
  ASSERT_EQ(tty_register_ldisc(5, &e.ldops[5]), 0);
  ASSERT_EQ(tty_register_ldisc(6, &e.ldops[6]), 0);
  tty_struct *tty = e.init_dev(1);
  ASSERT_FALSE(IS_ERR(tty));
  EXPECT_EQ(e.calls[N_TTY].opens, 1);
  EXPECT_TRUE(test_bit(TTY_LDISC_OPEN, &tty->flags));

  // Asking for the discipline already installed returns 0 without closing or reopening it.
  EXPECT_TRUE(e.w.in_task([&] { EXPECT_EQ(tty_set_ldisc(tty, N_TTY), 0); }));
  EXPECT_EQ(e.calls[N_TTY].opens, 1) << "the same number is not reopened";
  EXPECT_EQ(e.calls[N_TTY].closes, 0);

  // Discipline 5's open is made to fail. The switch closes N_TTY, tries 5, and on failure reopens
  // N_TTY. That gives N_TTY one close and a second open, and drops 5's reference back to 0. The
  // driver's set_ldisc hook is never called.
  e.calls[5].open_result = -ENOSPC;
  EXPECT_TRUE(e.w.in_task([&] { EXPECT_EQ(tty_set_ldisc(tty, 5), -ENOSPC); }));
  EXPECT_EQ(tty->ldisc->ops->num, N_TTY) << "the old discipline is back";
  EXPECT_EQ(tty->termios_.c_line, N_TTY);
  EXPECT_EQ(e.calls[N_TTY].closes, 1);
  EXPECT_EQ(e.calls[N_TTY].opens, 2);
  EXPECT_EQ(e.calls[5].opens, 1);
  EXPECT_EQ(e.ldops[5].refcount, 0);
  EXPECT_EQ(e.drv.set_ldiscs, 0);

  // The successful switch calls the driver's set_ldisc once and frees the old N_TTY instance. It
  // leaves one reference on 6 and does not leave the terminal halted.
  EXPECT_TRUE(e.w.in_task([&] { EXPECT_EQ(tty_set_ldisc(tty, 6), 0); }));
  EXPECT_EQ(tty->ldisc->ops->num, 6);
  EXPECT_EQ(tty->termios_.c_line, 6);
  EXPECT_EQ(e.drv.set_ldiscs, 1);
  EXPECT_EQ(e.ldops[N_TTY].refcount, 0) << "the old instance went";
  EXPECT_EQ(e.ldops[6].refcount, 1);
  EXPECT_FALSE(test_bit(TTY_LDISC_HALTED, &tty->flags));

  // A hung-up terminal keeps its discipline.
  set_bit(TTY_HUPPED, &tty->flags);
  EXPECT_TRUE(e.w.in_task([&] { EXPECT_EQ(tty_set_ldisc(tty, N_TTY), -EIO); }));
  // The hangup bit is cleared again before the release, which then closes discipline 6 and drops
  // its last reference.
  clear_bit(TTY_HUPPED, &tty->flags);
  e.release(tty);
  EXPECT_EQ(e.calls[6].closes, 1);
  EXPECT_EQ(e.ldops[6].refcount, 0);
}

// The reader keeps a discipline reference from tty_ldisc_ref_wait while tty_set_ldisc tries to
// switch. The switch returns -EBUSY after at least 5000 ms. in_task is given a 10000 budget so
// that wait fits.
TEST(LdiscSwitch, AReaderHoldingTheDisciplineMakesTheChangeGiveUpAfterFiveSeconds) {
  tty_env e;
  ASSERT_EQ(tty_register_ldisc(6, &e.ldops[6]), 0);
  tty_struct *tty = e.init_dev(0);
  ASSERT_FALSE(IS_ERR(tty));
  bool holding = false, leave = false;
  e.w.h.spawn("reader", [&] {
    tty_ldisc *ld = tty_ldisc_ref_wait(tty);
    EXPECT_NE(ld, nullptr);
    holding = true;
    while (!leave) schedule_timeout_uninterruptible(10);
    tty_ldisc_deref(ld);
  });
  ASSERT_TRUE(e.w.run_until([&] { return holding; }));
  u64 start = host::now();
  // result starts at 1, which tty_set_ldisc does not return, so the check shows the call really
  // finished.
  int result = 1;
  EXPECT_TRUE(e.w.in_task([&] { result = tty_set_ldisc(tty, 6); }, 10000));
  EXPECT_EQ(result, -EBUSY);
  EXPECT_GE(host::now() - start, 5000 * MS);
  // After giving up, N_TTY is still installed and no reference on discipline 6 remains.
  EXPECT_EQ(tty->ldisc->ops->num, N_TTY);
  EXPECT_EQ(e.ldops[6].refcount, 0);
  // Once the reader drops its reference, ldisc_sem's count is 0. So the failed switch left nothing
  // held, and the same switch now succeeds.
  leave = true;
  e.w.h.run_for(50 * MS);
  EXPECT_EQ(atomic_read(&tty->ldisc_sem.count), 0);
  EXPECT_TRUE(e.w.in_task([&] { EXPECT_EQ(tty_set_ldisc(tty, 6), 0); }));
  e.release(tty);
}

// No discipline instance for a new terminal (memory short) fails the open
// with -ENOMEM instead of stopping the system.
TEST(LdiscInit, ANewTerminalWithoutMemoryForItsDisciplineFailsTheOpen) {
  // The hook refuses every allocation of tty_ldisc's size and notes when a tty_struct-sized one is
  // made. That shows the failure comes after the terminal record exists. The hook is removed right
  // after the call so later allocations are unaffected.
  tty_env e;
  tty_struct *tty = nullptr;
  EXPECT_TRUE(e.w.in_task([&] {
    mutex_lock(&tty_mutex);
    bool record_made = false;
    host::set_alloc_hook([&](size_t size) {
      if (size == sizeof(tty_struct)) record_made = true;
      return size != sizeof(tty_ldisc);
    });
    tty = tty_init_dev(e.driver, 0);
    host::set_alloc_hook({});
    EXPECT_TRUE(record_made);
    mutex_unlock(&tty_mutex);
  }));
  // The failed open leaves the driver's slot empty and no discipline opened or referenced.
  EXPECT_EQ(PTR_ERR(tty), -ENOMEM);
  EXPECT_EQ(e.driver->ttys[0], nullptr);
  EXPECT_EQ(e.ldops[N_TTY].refcount, 0);
  EXPECT_EQ(e.calls[N_TTY].opens, 0);
}

// tty_ldisc_hangup with true hangs up and flushes the discipline, flushes the driver, and reopens
// the discipline (a second open). With false it closes the discipline and leaves tty->ldisc null.
// After that no reference can be taken and a switch gives -EIO.
TEST(LdiscHangup, KillsOrReinstallsTheDiscipline) {
  tty_env e;
  tty_struct *tty = e.init_dev(2);
  ASSERT_FALSE(IS_ERR(tty));
  EXPECT_TRUE(e.w.in_task([&] { tty_ldisc_hangup(tty, true); }));
  EXPECT_EQ(e.calls[N_TTY].hangups, 1);
  EXPECT_EQ(e.calls[N_TTY].flushes, 1);
  EXPECT_EQ(e.drv.flushes, 1);
  ASSERT_NE(tty->ldisc, nullptr);
  EXPECT_EQ(e.calls[N_TTY].opens, 2) << "reinitialised";
  EXPECT_TRUE(e.w.in_task([&] { tty_ldisc_hangup(tty, false); }));
  EXPECT_EQ(tty->ldisc, nullptr);
  EXPECT_EQ(e.calls[N_TTY].closes, 2);
  EXPECT_TRUE(e.w.in_task([&] { EXPECT_EQ(tty_ldisc_ref_wait(tty), nullptr) << "nothing to read from"; }));
  EXPECT_TRUE(e.w.in_task([&] { EXPECT_EQ(tty_set_ldisc(tty, N_TTY), -EIO); }));
  // The next open installs the settings' discipline again.
  EXPECT_TRUE(e.w.in_task([&] { EXPECT_EQ(tty_ldisc_reinit(tty, tty->termios_.c_line), 0); }));
  // Reinstalling from termios' c_line opens N_TTY a third time.
  EXPECT_EQ(e.calls[N_TTY].opens, 3);
  e.release(tty);
}

}  // namespace
