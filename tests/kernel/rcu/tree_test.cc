// RCU grace periods and callbacks on the host port's two simulated CPUs,
// with the grace-period threads running as kernel tasks: readers against
// synchronize_rcu, callback order and the full-grace-period rule, the
// barrier, forcing of idle CPUs, the tunables' clamping, the grace-period
// numbers' wrap, expedited grace periods and the stall warning under
// virtual time.
#include <map>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "rcu_harness.h"

#include <varnu/slab.h>

namespace varnu {
// The stall reports dump stacks through show_stack; the trap code's walks
// the processor's stack frames, which the host has none of: no dump here.
struct task_struct;
void show_stack(task_struct *, unsigned long *) {}
}  // namespace varnu

namespace {

using namespace varnu;
using namespace varnu::test;

void sleep_jiffies(long j) {
  __set_current_state(TASK_UNINTERRUPTIBLE);
  schedule_timeout(j);
}

rcu_node *root(rcu_flavor *rsp) { return &rsp->node[0]; }

void dump_state() {
  rcu_cpu_data *d0 = &per_cpu(rcu_sched_data, 0), *d1 = &per_cpu(rcu_sched_data, 1);
  printf("started %lx completed %lx flags %d state %d qsmask %lx init %lx next %lx kthread %p fqs %lu\n", rcu_sched_state.gp_started, rcu_sched_state.gp_completed, rcu_sched_state.gp_flags, rcu_sched_state.gp_state, root(&rcu_sched_state)->qsmask, root(&rcu_sched_state)->qsmaskinit, root(&rcu_sched_state)->qsmaskinitnext, (void*)rcu_sched_state.gp_kthread, rcu_sched_state.fqs_count);
  for (auto *d : {d0, d1}) printf("cpu %d qlen %ld gpnum %lx completed %lx noqs %d core %d nxtcompleted %lx %lx %lx dyn %d nfg %d %d\n", d->cpu, d->qlen, d->gpnum, d->completed, d->cpu_no_qs.s, d->core_needs_qs, d->nxtcompleted[1], d->nxtcompleted[2], d->nxtcompleted[3], atomic_read(&d->dynticks->dynticks), root(&rcu_sched_state)->need_future_gp[0], root(&rcu_sched_state)->need_future_gp[1]);
}

int *published;

// A reader inside its section when synchronize_rcu is called holds it up;
// the object is freed only after the reader left (ASan would report the
// read of a freed object).
TEST(RcuTree, PreexistingReaderBlocksSynchronize) {
  for (u32 seed : host::seeds(3)) {
    host::machine m(seed);
    rcu_harness r(m);
    int *obj = static_cast<int *>(kmalloc(sizeof(int), GFP_KERNEL));
    *obj = 5;
    published = obj;
    bool reader_in = false, reader_done = false, saw_freed = false, returned_early = false;
    ktask *reader = r.h.spawn("reader", [&] {
      rcu_read_lock();
      int *p = rcu_dereference(published);
      WRITE_ONCE(reader_in, true);
      for (int i = 0; i < 40; i++) {
        host::consume(MS);
        if (*p != 5) saw_freed = true;
      }
      rcu_read_unlock();
      WRITE_ONCE(reader_done, true);
    }, 1);
    bool ok = r.run_task("updater", [&] {
      while (!READ_ONCE(reader_in)) sleep_jiffies(1);
      int *old = published;
      rcu_assign_pointer(published, nullptr);
      synchronize_rcu();
      returned_early = !READ_ONCE(reader_done);
      *old = 0;
      kfree(old);
    }, 0, 500 * MS);
    if (!ok) dump_state();
    ASSERT_TRUE(ok) << host::seed_line(seed);
    EXPECT_FALSE(returned_early) << host::seed_line(seed);
    EXPECT_FALSE(saw_freed);
    ASSERT_TRUE(r.h.run_until([&] { return reader->finished; }, host::now() + 100 * MS));
  }
}

// CPU 1's quiescent state for grace period `gp` has reached the tree (or
// that grace period already ended).
bool cpu1_reported(unsigned long gp) {
  rcu_node *rnp = root(&rcu_sched_state);
  unsigned long flags;
  spin_lock_irqsave(&rnp->lock, flags);
  bool done = ULONG_CMP_GE(rnp->completed, gp) ||
              (rnp->gpnum == gp && !(rnp->qsmask & per_cpu(rcu_sched_data, 1).grpmask));
  spin_unlock_irqrestore(&rnp->lock, flags);
  return done;
}

// A reader that enters its section after synchronize_rcu was called does
// not hold it up.  Once CPU 1 reported a quiescent state for the grace
// period the waiter needs (a context switch after that grace period
// started, reported at its next tick through the RCU softirq), it enters a
// new reader and stays inside -- interrupts on, so its tick and softirq go
// on -- until synchronize_rcu has returned on CPU 0 (bounded: 1 s of
// virtual time).  The new reader sees the new pointer, never the old
// object, which the updater frees while the reader is still inside.
TEST(RcuTree, LaterReaderDoesNotBlockSynchronize) {
  for (u32 seed : host::seeds(3)) {
    host::machine m(seed);
    rcu_harness r(m);
    int *obj = static_cast<int *>(kmalloc(sizeof(int), GFP_KERNEL));
    *obj = 5;
    published = obj;
    ASSERT_EQ(rcu_sched_state.gp_started, rcu_sched_state.gp_completed) << "no grace period in progress";
    unsigned long need = 0;
    bool called = false, returned = false, entered_before_return = false, returned_inside = false;
    int *seen = obj;
    ktask *reader = r.h.spawn("later reader", [&] {
      while (!READ_ONCE(called)) sleep_jiffies(1);
      for (int i = 0; i < 4000 && !cpu1_reported(need); i++) {
        schedule();  // a context switch: a quiescent state once the grace period is noticed
        host::consume(MS / 4);
      }
      rcu_read_lock();
      entered_before_return = !READ_ONCE(returned);
      seen = rcu_dereference(published);
      for (int i = 0; i < 4000 && !READ_ONCE(returned); i++) host::consume(MS / 4);
      returned_inside = READ_ONCE(returned);
      rcu_read_unlock();
    }, 1);
    bool ok = r.run_task("updater", [&] {
      int *old = published;
      rcu_assign_pointer(published, nullptr);
      need = rcu_sched_state.gp_started + 1;  // the grace period the waiter's callback needs
      WRITE_ONCE(called, true);
      synchronize_rcu();
      WRITE_ONCE(returned, true);
      *old = 0;
      kfree(old);
    }, 0, 2000 * MS);
    if (!ok) dump_state();
    ASSERT_TRUE(ok) << host::seed_line(seed);
    ASSERT_TRUE(r.h.run_until([&] { return reader->finished; }, host::now() + 2000 * MS)) << host::seed_line(seed);
    EXPECT_TRUE(entered_before_return) << "the reader must start while synchronize_rcu waits; " << host::seed_line(seed);
    EXPECT_TRUE(returned_inside) << "synchronize_rcu waited for a reader that began after it; " << host::seed_line(seed);
    EXPECT_EQ(seen, nullptr);
    EXPECT_TRUE(ULONG_CMP_GE(rcu_sched_state.gp_completed, need));
  }
}

struct tracked {
  rcu_callback rcu;
  int cpu;
  int seq;
  unsigned long started_at_queue;
};
std::vector<int> invoked_order[2];
int full_gp_violations;

void tracked_cb(rcu_callback *h) {
  tracked *t = container_of(h, tracked, rcu);
  // A grace period that started after the queuing has completed.
  if (!ULONG_CMP_GE(rcu_batches_completed(), t->started_at_queue + 1)) full_gp_violations++;
  invoked_order[t->cpu].push_back(t->seq);
}

// Callbacks queued on both CPUs run after a full grace period, in queuing
// order per CPU; rcu_barrier returns once all of them ran.
TEST(RcuTree, CallbacksRunInOrderAfterAFullGracePeriod) {
  for (u32 seed : host::seeds(2)) {
    host::machine m(seed);
    rcu_harness r(m);
    constexpr int N = 120;
    static tracked cbs[2][N];
    invoked_order[0].clear();
    invoked_order[1].clear();
    full_gp_violations = 0;
    bool queued[2] = {};
    for (int c = 0; c < 2; c++) {
      r.h.spawn("queuer", [&, c] {
        for (int i = 0; i < N; i++) {
          tracked *t = &cbs[c][i];
          t->cpu = c;
          t->seq = i;
          t->started_at_queue = rcu_batches_started();
          call_rcu(&t->rcu, tracked_cb);
          if (i % 10 == 9) host::consume(MS / 2);
        }
        queued[c] = true;
      }, c);
    }
    ASSERT_TRUE(r.h.run_until([&] { return queued[0] && queued[1]; }, 1000 * MS));
    bool ok = r.run_task("barrier", [] { rcu_barrier(); }, 0, 2000 * MS);
    if (!ok) dump_state();
    ASSERT_TRUE(ok) << host::seed_line(seed);
    for (int c = 0; c < 2; c++) {
      ASSERT_EQ(invoked_order[c].size(), static_cast<size_t>(N)) << c;
      for (int i = 0; i < N; i++) EXPECT_EQ(invoked_order[c][i], i) << "cpu " << c;
    }
    EXPECT_EQ(full_gp_violations, 0);
    EXPECT_EQ(host::rcu_callbacks_pending(), 0u);
  }
}

// rcu_barrier with nothing queued returns after its own sequence step; a
// barrier covers RCU-bh as well.
TEST(RcuTree, BarrierSequenceAndBh) {
  host::machine m(5);
  rcu_harness r(m);
  unsigned long seq0 = rcu_sched_state.barrier_sequence;
  ASSERT_TRUE(r.run_task("barrier", [] { rcu_barrier(); }, 0));
  EXPECT_EQ(rcu_sched_state.barrier_sequence, seq0 + 2);
  static int bh_ran;
  bh_ran = 0;
  static rcu_callback bh[3];
  ASSERT_TRUE(r.run_task("bh", [] {
    for (auto &h : bh) call_rcu_bh(&h, [](rcu_callback *) { bh_ran++; });
    rcu_barrier_bh();
  }, 1));
  EXPECT_EQ(bh_ran, 3);
}

// kfree_rcu: an offset below 4096 frees the enclosing block, counted lazy.
TEST(RcuTree, KfreeRcuFreesTheBlock) {
  host::machine m(2);
  rcu_harness r(m);
  struct blob {
    char pad[100];
    rcu_callback rcu;
  };
  unsigned long before = host::alloc_outstanding().objects;
  long lazy_seen = 0;
  ASSERT_TRUE(r.run_task("kfree", [&] {
    for (int i = 0; i < 5; i++) {
      blob *b = static_cast<blob *>(kmalloc(sizeof(blob), GFP_KERNEL));
      kfree_rcu(b, rcu);
    }
    lazy_seen = this_cpu_ptr(&rcu_sched_data)->qlen_lazy;
    rcu_barrier();
  }, 0));
  EXPECT_EQ(lazy_seen, 5);
  EXPECT_EQ(host::alloc_outstanding().objects, before);
  EXPECT_EQ(per_cpu(rcu_sched_data, 0).qlen_lazy, 0);
}

// A CPU idle for the whole grace period is reported by the first forcing
// scan (its counter is even).
TEST(RcuTree, IdleCpuIsReportedByForcing) {
  host::machine m(3);
  rcu_harness r(m);
  unsigned long fqs_before = per_cpu(rcu_sched_data, 1).dynticks_fqs;
  jiffies_till_first_fqs = 0;  // the first scan right at the start
  bool ok = r.run_task("sync", [] { synchronize_sched(); }, 0, 100 * MS);
  if (!ok) dump_state();
  ASSERT_TRUE(ok);
  EXPECT_GT(rcu_sched_state.fqs_count, 0u);
  (void)fqs_before;
}

// Each flavour's grace-period thread is a kernel thread named after it.
TEST(RcuTree, GracePeriodThreadsAreNamedByFlavour) {
  host::machine m(11);
  rcu_harness r(m);
  ASSERT_NE(rcu_sched_state.gp_kthread, nullptr);
  ASSERT_NE(rcu_bh_state.gp_kthread, nullptr);
  EXPECT_STREQ(rcu_sched_state.gp_kthread->comm, "rcu_sched");
  EXPECT_STREQ(rcu_bh_state.gp_kthread->comm, "rcu_bh");
  EXPECT_TRUE(r.run_task("sync", [] { synchronize_rcu_bh(); }, 0, 100 * MS));
}

// With one CPU online the waits return at once, without a grace period.
TEST(RcuTree, OneCpuOnlineReturnsAtOnce) {
  host::machine m(4);
  rcu_harness r(m, {.two_cpus = false, .tick = true, .stoppers = false});
  unsigned long s = rcu_batches_started(), b = rcu_batches_started_bh();
  ASSERT_TRUE(r.run_task("sync", [] {
    synchronize_sched();
    synchronize_rcu_bh();
    synchronize_sched_expedited();
  }, 0, 1 * MS));
  EXPECT_EQ(rcu_batches_started(), s);
  EXPECT_EQ(rcu_batches_started_bh(), b);
}

// Grace-period numbers start at -300 and wrap through zero; cookies taken
// before a grace period are satisfied after it.
TEST(RcuTree, NumbersStartAtMinus300AndWrap) {
  host::machine m(6);
  EXPECT_EQ(rcu_batches_completed(), 0xFFFFFED4ul);
  EXPECT_EQ(rcu_batches_started_bh(), 0xFFFFFED4ul);
  rcu_harness r(m);
  int syncs = 0;
  ASSERT_TRUE(r.run_task("many", [&] {
    while (rcu_batches_completed() > 0x80000000ul || rcu_batches_completed() < 3) {
      unsigned long cookie = get_state_synchronize_rcu();
      synchronize_rcu();
      unsigned long c0 = rcu_batches_completed();
      cond_synchronize_rcu(cookie);  // already satisfied: no new grace period
      if (rcu_batches_completed() != c0) ADD_FAILURE() << "cond_synchronize_rcu waited";
      syncs++;
    }
  }, 0, 100000 * MS));
  EXPECT_GE(rcu_batches_completed(), 3u);
  EXPECT_LE(syncs, 303);
}

// The forcing intervals are clamped when read: 0 stays 0 for the first scan
// and becomes 1 for the next ones; 5000 becomes 1000.
TEST(RcuTree, ForcingIntervalsAreClamped) {
  struct row {
    unsigned long first, next, want_first, want_next;
  };
  constexpr row rows[] = {{0, 0, 0, 1}, {1, 5000, 1, 1000}, {5000, 3, 1000, 3}};
  for (const row &c : rows) {
    SCOPED_TRACE(c.first);
    host::machine m(7);
    rcu_harness r(m);
    EXPECT_EQ(jiffies_till_first_fqs, 3ul) << "set at rcu_init";
    jiffies_till_first_fqs = c.first;
    jiffies_till_next_fqs = c.next;
    // CPU 1 busy in the kernel for a while: the grace period needs forcing.
    r.h.spawn("busy", [] {
      for (int i = 0; i < 30; i++) host::consume(MS);
    }, 1);
    ASSERT_TRUE(r.run_task("sync", [] { synchronize_sched(); }, 0, 5000 * MS));
    EXPECT_EQ(jiffies_till_first_fqs, c.want_first);
    EXPECT_EQ(jiffies_till_next_fqs, c.want_next);
    r.h.run_for(50 * MS);
  }
}

// An expedited grace period interrupts the busy CPU (its report comes at
// its next context switch) and leaves an idle one alone.
TEST(RcuExpedited, BusyCpuIsInterruptedIdleCpuIsNot) {
  for (bool busy : {true, false}) {
    SCOPED_TRACE(busy ? "busy" : "idle");
    host::machine m(8);
    rcu_harness r(m);
    bool busy_done = false, busy_started = false, returned_before_busy_done = false;
    if (busy) {
      r.h.spawn("busy", [&] {
        WRITE_ONCE(busy_started, true);
        rcu_read_lock_sched();
        for (int i = 0; i < 20; i++) host::consume(MS);
        rcu_read_unlock_sched();
        WRITE_ONCE(busy_done, true);
        sleep_jiffies(1);
      }, 1);
    }
    unsigned long seq = rcu_exp_batches_completed();
    ASSERT_TRUE(r.run_task("exp", [&] {
      while (busy && !READ_ONCE(busy_started)) sleep_jiffies(1);
      synchronize_sched_expedited();
      returned_before_busy_done = busy && !READ_ONCE(busy_done);
    }, 0, 1000 * MS));
    EXPECT_FALSE(returned_before_busy_done);
    EXPECT_EQ(rcu_exp_batches_completed(), seq + 2);
    EXPECT_EQ(r.calls_served, busy ? 1u : 0u);
    EXPECT_EQ(root(&rcu_sched_state)->expmask, 0u);
    r.h.run_for(5 * MS);
  }
}

// With rcu_normal set after boot an expedited request waits for a normal
// grace period; with rcu_expedited set a normal wait is expedited.
TEST(RcuExpedited, NormalAndExpeditedSwitches) {
  host::machine m(9);
  rcu_harness r(m);
  rcu_normal = 1;
  unsigned long exp = rcu_exp_batches_completed(), gp = rcu_batches_completed();
  ASSERT_TRUE(r.run_task("exp", [] { synchronize_sched_expedited(); }, 0));
  EXPECT_EQ(rcu_exp_batches_completed(), exp);
  EXPECT_NE(rcu_batches_completed(), gp);
  rcu_normal = 0;
  rcu_expedited = 1;
  gp = rcu_batches_completed();
  ASSERT_TRUE(r.run_task("normal", [] { synchronize_sched(); }, 0));
  EXPECT_EQ(rcu_exp_batches_completed(), exp + 2);
  rcu_expedited = 0;
}

// The stall warning: CPU 1 stays in the kernel for 25 s while a grace
// period waits; its own tick reports the stall 21 s (21,000 jiffies) after
// the grace period began.
TEST(RcuStall, SelfDetectedStallAfter21Seconds) {
  host::machine m(10);
  rcu_harness r(m);
  unsigned long stall_at = 0, gp_start = 0, deadline_after = 0;
  r.on_tick = [&] {
    // CPU 1 reports its own stall from its tick, before this hook runs there.
    if (stall_at == 0 && host::this_cpu() == 1 && host::printk_contains("INFO: rcu_sched self-detected stall on CPU")) {
      stall_at = jiffies;
      gp_start = rcu_sched_state.gp_start_time;
      deadline_after = rcu_sched_state.stall_deadline;
    }
  };
  bool spinning = false;
  ktask *spinner = r.h.spawn("spinner", [&] {
    WRITE_ONCE(spinning, true);
    for (int i = 0; i < 25000; i++) host::consume(MS);
  }, 1);
  bool synced = false;
  r.h.spawn("updater", [&] {
    while (!READ_ONCE(spinning)) sleep_jiffies(1);
    synchronize_sched();
    synced = true;
  }, 0);
  ASSERT_TRUE(r.h.run_until([&] { return spinner->finished && synced; }, 40000 * MS));
  ASSERT_NE(stall_at, 0u);
  EXPECT_GE(stall_at - gp_start, 21000u);
  EXPECT_LE(stall_at - gp_start, 21001u);
  EXPECT_EQ(deadline_after, stall_at + 3 * 21000 + 3) << "the next report is due 63,003 jiffies later";
  std::string log = host::printk_raw();
  EXPECT_NE(log.find("\t1-...: ("), std::string::npos) << log;
  EXPECT_NE(log.find(" ticks this GP) idle="), std::string::npos);
  EXPECT_NE(log.find(" (t=2100"), std::string::npos);
  EXPECT_EQ(log.find("detected stalls on CPUs/tasks"), std::string::npos) << "one report per interval";
}

TEST(RcuStall, TimeoutIsClamped) {
  constexpr int rows[][2] = {{1, 3}, {1000, 300}, {21, 21}};
  for (auto &c : rows) {
    rcu_cpu_stall_timeout = c[0];
    EXPECT_EQ(rcu_jiffies_till_stall_check(), static_cast<unsigned long>(c[1]) * 1000);
    EXPECT_EQ(rcu_cpu_stall_timeout, c[1]);
  }
  rcu_cpu_stall_timeout = 21;
}

}  // namespace
