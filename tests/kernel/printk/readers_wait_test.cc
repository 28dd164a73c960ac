// Blocked log readers under the scheduler: a /dev/kmsg reader and a
// syslog reader with nothing to read sleep on the log's wait queue (they
// do not spin), a record logged later wakes both through the deferred
// reader wake-up at the next tick, and a signal ends a sleeping read.
#include <memory>
#include <string>
#include <gtest/gtest.h>

#include "host/test.h"

#include "host/machine.h"
#include "host/standins.h"
#include "host/user_memory.h"
#include "kernel/printk/log_fixture.h"
#include "kernel/sched/sched_harness.h"

#include <varnu/errno.h>
#include <varnu/printk.h>
#include <varnu/syslog.h>

namespace {

using namespace varnu;
using namespace varnu::test;
using namespace logtest;

constexpr u32 UBUF = 0x10000;

class ReaderWait : public LogTest {
 protected:
  host::user_space us;
  void SetUp() override {
    LogTest::SetUp();
    us.map(UBUF, 0x4000);
    dmesg_restrict = 0;
    printk_time = false;
  }
  void TearDown() override {
    printk_time = true;
    LogTest::TearDown();
  }
  std::string user(u32 at, size_t n) {
    std::string s(n, '\0');
    us.peek(at, s.data(), n);
    return s;
  }
  static char __user *ubuf(u32 at) { return reinterpret_cast<char __user *>(at); }
};

// Both readers start at the end of the log, after a record the consoles
// have seen (the log keeps growing across the runs, as in the kernel).
void readers_at_the_end(devkmsg_reader *r) {
  printk(KERN_INFO "readers start\n");
  unsigned long flags;
  spin_lock_irqsave(&logbuf_lock, flags);
  syslog_seq = log_next_seq;
  syslog_idx = log_next_idx;
  syslog_partial = 0;
  spin_unlock_irqrestore(&logbuf_lock, flags);
  EXPECT_EQ(devkmsg_llseek(r, 0, 2), 0);  // SEEK_END
}

TEST_F(ReaderWait, BlockedReadersSleepUntilARecordArrives) {
  for (u32 seed : host::seeds(3)) {
    SCOPED_TRACE(host::seed_line(seed));
    host::machine m(seed);
    sched_harness h(m);
    devkmsg_reader *r = nullptr;
    ASSERT_EQ(devkmsg_open(&r, false), 0);
    readers_at_the_end(r);
    // Each reader on its own CPU: the user-memory model is per CPU.
    long kmsg_got = 0, syslog_got = 0;
    ktask *kmsg = h.spawn("kmsg-reader", [&] {
      host::user_thread_scope s(us);
      kmsg_got = devkmsg_read(r, ubuf(UBUF), 200, false);
    }, 0);
    ktask *sys = h.spawn("syslog-reader", [&] {
      host::user_thread_scope s(us);
      syslog_got = do_syslog(SYSLOG_ACTION_READ, ubuf(UBUF + 0x1000), 200, SYSLOG_FROM_READER);
    }, 1);
    h.run_for(5 * MS);
    // Both asleep on the log's queue, not spinning.
    EXPECT_FALSE(kmsg->finished);
    EXPECT_FALSE(sys->finished);
    EXPECT_EQ(kmsg->t.state, TASK_INTERRUPTIBLE);
    EXPECT_EQ(sys->t.state, TASK_INTERRUPTIBLE);
    EXPECT_TRUE(waitqueue_active(&log_wait));

    printk(KERN_INFO "wake up\n");
    EXPECT_TRUE(h.run_until([&] { return kmsg->finished && sys->finished; }, host::now() + 20 * MS));
    ASSERT_GT(kmsg_got, 0);
    std::string rec = user(UBUF, static_cast<size_t>(kmsg_got));
    EXPECT_EQ(rec.substr(rec.find(';')), ";wake up\n");
    EXPECT_EQ(syslog_got, 11);
    EXPECT_EQ(user(UBUF + 0x1000, 11), "<6>wake up\n");
    EXPECT_FALSE(waitqueue_active(&log_wait));
    devkmsg_release(r);
  }
}

TEST_F(ReaderWait, ASignalEndsASleepingRead) {
  host::machine m(1);
  sched_harness h(m);
  devkmsg_reader *r = nullptr;
  ASSERT_EQ(devkmsg_open(&r, false), 0);
  readers_at_the_end(r);
  long kmsg_got = 0, syslog_got = 0;
  ktask *kmsg = h.spawn("kmsg-reader", [&] {
    host::user_thread_scope s(us);
    kmsg_got = devkmsg_read(r, ubuf(UBUF), 200, false);
  }, 0);
  ktask *sys = h.spawn("syslog-reader", [&] {
    host::user_thread_scope s(us);
    syslog_got = do_syslog(SYSLOG_ACTION_READ, ubuf(UBUF), 200, SYSLOG_FROM_READER);
  }, 1);
  h.run_for(5 * MS);
  ASSERT_EQ(kmsg->t.state, TASK_INTERRUPTIBLE);
  ASSERT_EQ(sys->t.state, TASK_INTERRUPTIBLE);
  for (ktask *k : {kmsg, sys}) {
    h.signal(&k->t);
    wake_up_process(&k->t);
  }
  EXPECT_TRUE(h.run_until([&] { return kmsg->finished && sys->finished; }, host::now() + 20 * MS));
  EXPECT_EQ(kmsg_got, -ERESTARTSYS);
  EXPECT_EQ(syslog_got, -ERESTARTSYS);
  for (ktask *k : {kmsg, sys}) h.clear_signal(&k->t);
  devkmsg_release(r);
}

}  // namespace
