// Hierarchical RCU: grace-period numbering, the per-flavour grace-period
// thread, quiescent states from the tick, context switches and idle,
// reporting up the node tree, the per-CPU segmented callback lists and
// their invocation in the RCU softirq, the barrier, CPU hotplug and
// start-up.  Two flavours: RCU-sched (the general one) and RCU-bh.
#include <mips/barrier.h>
#include <mips/smp.h>
#include <varnu/bug.h>
#include <varnu/cpumask.h>
#include <varnu/err.h>
#include <varnu/init.h>
#include <varnu/interrupt.h>
#include <varnu/irqflags.h>
#include <varnu/jiffies.h>
#include <varnu/notifier.h>
#include <varnu/panic.h>
#include <varnu/percpu.h>
#include <varnu/preempt.h>
#include <varnu/printk.h>
#include <varnu/rcutree.h>
#include <varnu/sched.h>
#include <varnu/smp.h>
#include <varnu/slab.h>

#include "gp_placeholder.h"
#include "tree.h"

namespace varnu {

void resched_cpu(int cpu);

// --- Records ----------------------------------------------------------------------

DEFINE_PER_CPU(rcu_cpu_data, rcu_sched_data);
DEFINE_PER_CPU(rcu_cpu_data, rcu_bh_data);
// Each CPU starts watched by RCU: nesting DYNTICK_TASK_EXIT_IDLE and an odd counter, the state
// rcu_init_one checks with WARN_ON_ONCE.
DEFINE_PER_CPU(rcu_dynticks, rcu_cpu_dynticks) = {DYNTICK_TASK_EXIT_IDLE, 0, {1}};
// Per-CPU request bits, one per flavour's flavor_mask, set by the forcing scan in
// rcu_implicit_dynticks_qs and consumed by rcu_momentary_dyntick_idle at the CPU's next context
// switch or rcu_all_qs.
DEFINE_PER_CPU(int, rcu_sched_qs_mask);
// Bumped by rcu_all_qs; once it differs from rdp->rcu_qs_ctr_snap, the CPU has passed a quiescent
// state even while cpu_no_qs.b.norm is still set.
DEFINE_PER_CPU(unsigned long, rcu_qs_ctr);

rcu_flavor rcu_sched_state;
rcu_flavor rcu_bh_state;
list_link rcu_struct_flavors = LIST_LINK_INIT(rcu_struct_flavors);
rcu_placeholder_hooks rcu_placeholders;

int rcu_scheduler_active;
int rcu_scheduler_fully_active;

// Callbacks rcu_do_batch invokes per call; BLIMIT_OVERLOAD replaces a CPU's copy while its queue
// is overloaded, until qlen falls to qlowmark.
long blimit = 10;
long qhimark = 10000;
long qlowmark = 100;
// ~0ul means unset: rcu_init_geometry replaces it with 3 + nr_cpu_ids / 256 (3 for up to 255 CPU
// ids), and jiffies_till_first clamps it to 1000 at each read.
unsigned long jiffies_till_first_fqs = ~0ul;
unsigned long jiffies_till_next_fqs = ~0ul;
// Jiffies into a grace period after which the forcing scan asks a CPU still owing a quiescent
// state for a momentary idle and reschedules it.
unsigned long jiffies_till_sched_qs = 50;
int kthread_prio;
int rcu_fanout_leaf = RCU_FANOUT_LEAF;
bool rcu_fanout_exact;
bool dump_tree;

unsigned long rcutorture_testseq;
unsigned long rcutorture_vernum;

const char *const gp_state_names[] = {"RCU_GP_IDLE",      "RCU_GP_WAIT_GPS", "RCU_GP_DONE_GPS", "RCU_GP_WAIT_FQS",
                                      "RCU_GP_DOING_FQS", "RCU_GP_CLEANUP",  "RCU_GP_CLEANED"};

// Both grace-period counters start 300 below zero as unsigned values, so they wrap to 0 after 300
// grace periods; order is compared through ULONG_CMP_LT and ULONG_CMP_GE, which stay right across
// the wrap.
constexpr unsigned long RCU_GP_NUM_START = static_cast<unsigned long>(-300);
constexpr long BLIMIT_OVERLOAD = 2147483647;
// A func value below this is no function but the offset of the rcu_callback inside its object;
// __rcu_reclaim frees the object instead of calling it.
constexpr unsigned long RCU_KFREE_LIMIT = 4096;

namespace {

// Nodes in use, at most RCU_NUM_NODES; rcu_init_geometry sets it before rcu_init_one lays the
// nodes out.
int rcu_num_nodes = RCU_NUM_NODES;
// Mask bit of the next flavour set up (RCU-bh first: 1, then RCU-sched: 2).
u8 fl_mask = 0x1;
// Leaf spread (CPUs per leaf) computed at rcu_init.
int rcu_leaf_spread = 2;

rcu_cpu_data *rsp_cpu_data(rcu_flavor *rsp, int cpu) { return per_cpu_ptr(rsp->rda, cpu); }
rcu_cpu_data *this_data(rcu_flavor *rsp) { return this_cpu_ptr(rsp->rda); }
rcu_node *rcu_get_root(rcu_flavor *rsp) { return &rsp->node[0]; }
int this_cpu_id() { return static_cast<int>(raw_smp_processor_id()); }

// In progress while gp_started is ahead of gp_completed: rcu_gp_init bumps gp_started and
// rcu_gp_cleanup copies it into gp_completed.
bool rcu_gp_in_progress(rcu_flavor *rsp) {
  return READ_ONCE(rsp->gp_completed) != READ_ONCE(rsp->gp_started);
}

// The rcu_node records in breadth-first order.
#define rcu_for_each_node_breadth_first(rsp, rnp) \
  for (rcu_node *rnp = &(rsp)->node[0]; rnp < &(rsp)->node[rcu_num_nodes]; rnp++)
// rcu_init_one builds only one level, so every node is a leaf and the leaf walk is the
// breadth-first walk.
#define rcu_for_each_leaf_node(rsp, rnp) rcu_for_each_node_breadth_first(rsp, rnp)
#define for_each_leaf_node_possible_cpu(rnp, cpu) \
  for (int cpu = (rnp)->grplo; cpu <= (rnp)->grphi; cpu++) if (cpu_possible(static_cast<unsigned>(cpu)))

// Bit of cpu in its leaf's masks, counted from grplo: with grplo 2, CPU 3 is bit 0x2.
unsigned long leaf_node_cpu_bit(rcu_node *rnp, int cpu) { return 1ul << (cpu - rnp->grplo); }

// A full barrier follows each node lock acquisition, so accesses made under the lock are ordered
// after whatever earlier holders and this CPU did before.
void node_lock_irqsave(rcu_node *rnp, unsigned long &flags) {
  spin_lock_irqsave(&rnp->lock, flags);
  smp_mb();
}
void node_unlock_irqrestore(rcu_node *rnp, unsigned long flags) { spin_unlock_irqrestore(&rnp->lock, flags); }
void node_lock(rcu_node *rnp) {
  spin_lock(&rnp->lock);
  smp_mb();
}
void node_unlock(rcu_node *rnp) { spin_unlock(&rnp->lock); }
void node_lock_irq(rcu_node *rnp) {
  // Interrupts go off before the lock is taken, so an interrupt on this CPU cannot spin on the
  // node lock its own CPU holds.
  local_irq_disable();
  node_lock(rnp);
}
void node_unlock_irq(rcu_node *rnp) {
  node_unlock(rnp);
  local_irq_enable();
}

// Clamps the delay before the first forcing scan to 1000 jiffies and writes the clamped value
// back, so later reads agree.
unsigned long jiffies_till_first() {
  unsigned long j = READ_ONCE(jiffies_till_first_fqs);
  if (j > 1000) {
    j = 1000;
    WRITE_ONCE(jiffies_till_first_fqs, 1000ul);
  }
  return j;
}

// As jiffies_till_first, but 0 is also raised to 1, so the thread sleeps at least one jiffy
// between forcing scans.
unsigned long jiffies_till_next() {
  unsigned long j = READ_ONCE(jiffies_till_next_fqs);
  if (j > 1000) {
    j = 1000;
    WRITE_ONCE(jiffies_till_next_fqs, 1000ul);
  } else if (j < 1) {
    j = 1;
    WRITE_ONCE(jiffies_till_next_fqs, 1ul);
  }
  return j;
}

// --- Idle tracking ---------------------------------------------------------------

bool rcu_dynticks_in_eqs(int snap) { return !(snap & 0x1); }
// The counter is even while the CPU is in an extended quiescent state and odd while RCU watches
// it; each enter and each exit adds one.
int rcu_dynticks_snap(rcu_dynticks *rdtp) { return atomic_add_return(0, &rdtp->dynticks); }

// Leaving watched state: the add must make the counter even, which the warning checks.
void rcu_dynticks_eqs_enter() {
  rcu_dynticks *rdtp = this_cpu_ptr(&rcu_cpu_dynticks);
  atomic_add_return(1, &rdtp->dynticks);
  WARN_ON_ONCE(atomic_read(&rdtp->dynticks) & 0x1);
}

void rcu_dynticks_eqs_exit() {
  rcu_dynticks *rdtp = this_cpu_ptr(&rcu_cpu_dynticks);
  atomic_add_return(1, &rdtp->dynticks);
  WARN_ON_ONCE(!(atomic_read(&rdtp->dynticks) & 0x1));
}

// --- Callback list helpers -----------------------------------------------------------

bool list_disabled(rcu_cpu_data *rdp) { return rdp->nxttail[RCU_NEXT_TAIL] == nullptr; }

// Has RCU set this CPU up (and not yet let it go)?
bool rcu_serves_this_cpu() { return !list_disabled(this_data(&rcu_sched_state)); }

// Empty list: every segment tail points at nxtlist. A null RCU_NEXT_TAIL instead marks the list
// disabled, as rcu_send_cbs_to_orphanage leaves it.
void init_callback_list(rcu_cpu_data *rdp) {
  rdp->nxtlist = nullptr;
  for (int i = 0; i < RCU_NEXT_SIZE; i++) rdp->nxttail[i] = &rdp->nxtlist;
}

// Callbacks beyond the done segment.
bool cpu_has_callbacks_beyond_done(rcu_cpu_data *rdp) {
  // Segments lie in order done, wait, next-ready, next along one list; callbacks past the done
  // tail still wait for a grace period.
  return rdp->nxttail[RCU_DONE_TAIL] != rdp->nxttail[RCU_NEXT_TAIL];
}

bool cpu_has_callbacks_ready_to_invoke(rcu_cpu_data *rdp) {
  // Something precedes the done tail, and the list is not disabled.
  return &rdp->nxtlist != rdp->nxttail[RCU_DONE_TAIL] && rdp->nxttail[RCU_NEXT_TAIL] != nullptr;
}

// --- Future grace periods ---------------------------------------------------------------

unsigned long rcu_cbs_completed(rcu_flavor *rsp, rcu_node *rnp) {
  // Grace period a callback queued now must wait for. At an idle root the next one covers it:
  // completed 5 gives 6. While one runs it may have started before the callback, so the one after
  // is needed: 7. A node other than the root cannot tell and always answers completed + 2.
  if (rcu_get_root(rsp) == rnp && rnp->gpnum == rnp->completed) return rnp->completed + 1;
  return rnp->completed + 2;
}

// Never while a grace period runs. Otherwise one is wanted if the root holds a request for the
// next number, if callbacks sit in the untagged next segment, or if a nonempty wait or next-ready
// segment is tagged with a number not yet completed.
bool cpu_needs_another_gp(rcu_flavor *rsp, rcu_cpu_data *rdp) {
  if (rcu_gp_in_progress(rsp)) return false;
  rcu_node *root = rcu_get_root(rsp);
  // need_future_gp is indexed by the parity of the number requested: with completed 5, slot 0
  // holds requests for grace period 6.
  if (root->need_future_gp[(READ_ONCE(root->completed) + 1) & 0x1]) return true;
  if (list_disabled(rdp)) return false;
  if (*rdp->nxttail[RCU_NEXT_READY_TAIL]) return true;
  for (int i = RCU_WAIT_TAIL; i < RCU_NEXT_TAIL; i++)
    if (rdp->nxttail[i - 1] != rdp->nxttail[i] && ULONG_CMP_LT(READ_ONCE(rsp->gp_completed), rdp->nxtcompleted[i]))
      return true;
  return false;
}

// Node rnp locked.  True when the grace-period thread must be woken.
bool rcu_start_future_gp(rcu_node *rnp, rcu_cpu_data *rdp, unsigned long *c_out) {
  // Records that grace period c is needed, on rnp and, when nothing is running, on the root, where
  // it may also set RCU_GP_FLAG_INIT. A request already recorded stops the walk; c_out receives
  // the number asked for.
  rcu_flavor *rsp = rdp->rsp;
  rcu_node *rnp_root = rcu_get_root(rsp);
  bool ret = false;
  unsigned long c = rcu_cbs_completed(rsp, rnp);
  if (rnp->need_future_gp[c & 0x1]) goto out;
  // A grace period is running at rnp or at the root: the request stays on rnp and the root lock is
  // not taken.
  if (rnp->gpnum != rnp->completed || READ_ONCE(rnp_root->gpnum) != READ_ONCE(rnp_root->completed)) {
    rnp->need_future_gp[c & 0x1]++;
    goto out;
  }
  if (rnp != rnp_root) node_lock(rnp_root);
  // Recomputed at the root, whose view is exact; callbacks tagged later than c are pulled back to
  // c, so they wait no longer than needed.
  c = rcu_cbs_completed(rsp, rnp_root);
  for (int i = RCU_DONE_TAIL; i < RCU_NEXT_TAIL; i++)
    if (ULONG_CMP_LT(c, rdp->nxtcompleted[i])) rdp->nxtcompleted[i] = c;
  if (rnp_root->need_future_gp[c & 0x1]) goto unlock_out;
  rnp_root->need_future_gp[c & 0x1]++;
  if (rnp_root->gpnum == rnp_root->completed) {
    // No grace period in progress: ask the thread to start one.
    if (rsp->gp_kthread && cpu_needs_another_gp(rsp, rdp)) {
      WRITE_ONCE(rsp->gp_flags, RCU_GP_FLAG_INIT);
      ret = true;
    }
  }
unlock_out:
  if (rnp != rnp_root) node_unlock(rnp_root);
out:
  if (c_out) *c_out = c;
  return ret;
}

// At the end of grace period completed, drops the requests made for it and returns the count for
// the one after: with completed 6, slot 0 is cleared and slot 1, for 7, returned.
int rcu_future_needs_gp_clear(rcu_node *rnp) {
  unsigned long c = rnp->completed;
  int needmore;
  rnp->need_future_gp[c & 0x1] = 0;
  needmore = rnp->need_future_gp[(c + 1) & 0x1];
  return needmore;
}

}  // namespace

void rcu_gp_kthread_wake(rcu_flavor *rsp) {
  // No wake-up from the thread itself, with no flag set, or before the thread exists.
  if (current == rsp->gp_kthread || !READ_ONCE(rsp->gp_flags) || !rsp->gp_kthread) return;
  swake_up(&rsp->gp_wq);
}

// Node rnp locked.  True when the thread must be woken.
bool rcu_accelerate_cbs(rcu_flavor *rsp, rcu_node *rnp, rcu_cpu_data *rdp) {
  // Tags callbacks that have no number yet, and any tagged later than needed, with the earliest
  // grace period that covers them, merging them into one segment, then requests that grace period.
  if (list_disabled(rdp) || !cpu_has_callbacks_beyond_done(rdp)) return false;
  unsigned long c = rcu_cbs_completed(rsp, rnp);
  int i;
  // Scans back from next-ready for the last nonempty segment tagged earlier than c; everything
  // after it can share c. If next-ready itself is such a segment, i reaches RCU_NEXT_TAIL and the
  // new callbacks stay untagged for now.
  for (i = RCU_NEXT_TAIL - 1; i > RCU_DONE_TAIL; i--)
    if (rdp->nxttail[i] != rdp->nxttail[i - 1] && !ULONG_CMP_GE(rdp->nxtcompleted[i], c)) break;
  if (++i >= RCU_NEXT_TAIL) return false;
  // Every segment from i on collapses onto the list tail and takes c, so all callbacks past
  // segment i - 1 now wait for c.
  for (; i <= RCU_NEXT_TAIL; i++) {
    rdp->nxttail[i] = rdp->nxttail[RCU_NEXT_TAIL];
    rdp->nxtcompleted[i] = c;
  }
  return rcu_start_future_gp(rnp, rdp, nullptr);
}

bool rcu_advance_cbs(rcu_flavor *rsp, rcu_node *rnp, rcu_cpu_data *rdp) {
  // Moves each segment whose number rnp has completed into the done segment, closes the gap by
  // shifting later segments down, then accelerates what is left.
  if (list_disabled(rdp) || !cpu_has_callbacks_beyond_done(rdp)) return false;
  int i, j;
  // With rnp->completed 7, wait tagged 7 and next-ready tagged 8: the wait segment joins done and
  // the loop stops at next-ready.
  for (i = RCU_WAIT_TAIL; i < RCU_NEXT_TAIL; i++) {
    if (ULONG_CMP_LT(rnp->completed, rdp->nxtcompleted[i])) break;
    rdp->nxttail[RCU_DONE_TAIL] = rdp->nxttail[i];
  }
  // Segments emptied by the move point at the new done tail.
  for (j = RCU_WAIT_TAIL; j < i; j++) rdp->nxttail[j] = rdp->nxttail[RCU_DONE_TAIL];
  // Later segments slide down into the freed slots, stopping once a slot would only repeat the
  // list tail.
  for (j = RCU_WAIT_TAIL; i < RCU_NEXT_TAIL; i++, j++) {
    if (rdp->nxttail[j] == rdp->nxttail[RCU_NEXT_TAIL]) break;
    rdp->nxttail[j] = rdp->nxttail[i];
    rdp->nxtcompleted[j] = rdp->nxtcompleted[i];
  }
  return rcu_accelerate_cbs(rsp, rnp, rdp);
}

// Leaf rnp locked.
bool __note_gp_changes(rcu_flavor *rsp, rcu_node *rnp, rcu_cpu_data *rdp) {
  // Brings this CPU's view up to its leaf: a newly completed grace period advances its callbacks,
  // otherwise they are only accelerated; a newly started one resets its quiescent-state tracking.
  // gpwrap forces both paths.
  bool ret;
  if (rdp->completed == rnp->completed && !unlikely(READ_ONCE(rdp->gpwrap))) {
    ret = rcu_accelerate_cbs(rsp, rnp, rdp);
  } else {
    ret = rcu_advance_cbs(rsp, rnp, rdp);
    rdp->completed = rnp->completed;
  }
  if (rdp->gpnum != rnp->gpnum || unlikely(READ_ONCE(rdp->gpwrap))) {
    rdp->gpnum = rnp->gpnum;
    // The CPU owes a quiescent state only if the leaf's qsmask for this grace period has its bit,
    // which is clear for a CPU missing from qsmaskinit.
    bool need_gp = !!(rnp->qsmask & rdp->grpmask);
    rdp->cpu_no_qs.b.norm = need_gp;
    // From now on, a change of rcu_qs_ctr counts as a quiescent state for this grace period.
    rdp->rcu_qs_ctr_snap = *this_cpu_ptr(&rcu_qs_ctr);
    rdp->core_needs_qs = need_gp;
    rdp->ticks_this_gp = 0;
    rdp->softirq_snap = kstat_softirqs_cpu(RCU_SOFTIRQ, rdp->cpu);
    WRITE_ONCE(rdp->gpwrap, false);
  }
  return ret;
}

void note_gp_changes(rcu_flavor *rsp, rcu_cpu_data *rdp) {
  unsigned long flags;
  local_irq_save(flags);
  rcu_node *rnp = rdp->mynode;
  // Skipped when nothing changed or the leaf lock is busy, rather than spinning on the lock.
  if ((rdp->gpnum == READ_ONCE(rnp->gpnum) && rdp->completed == READ_ONCE(rnp->completed) &&
       !unlikely(READ_ONCE(rdp->gpwrap))) ||
      !spin_trylock(&rnp->lock)) {
    local_irq_restore(flags);
    return;
  }
  // The same full barrier node_lock adds after taking the lock.
  smp_mb();
  bool needwake = __note_gp_changes(rsp, rnp, rdp);
  node_unlock_irqrestore(rnp, flags);
  if (needwake) rcu_gp_kthread_wake(rsp);
}

// Root locked.  True when the thread must be woken.
bool rcu_start_gp(rcu_flavor *rsp) {
  // Advances this CPU's callbacks against the root, then sets RCU_GP_FLAG_INIT if a new grace
  // period is needed and a thread exists to start it.
  rcu_cpu_data *rdp = this_data(rsp);
  rcu_node *rnp = rcu_get_root(rsp);
  bool ret = rcu_advance_cbs(rsp, rnp, rdp);
  if (rsp->gp_kthread && cpu_needs_another_gp(rsp, rdp)) {
    WRITE_ONCE(rsp->gp_flags, RCU_GP_FLAG_INIT);
    ret = true;
  }
  return ret;
}

// --- Reporting quiescent states ----------------------------------------------------

// rnp locked (interrupts saved in flags); returns with it released.
void rcu_report_qs_rnp(unsigned long mask, rcu_flavor *rsp, rcu_node *rnp, unsigned long gps, unsigned long flags) {
  // Clears mask in rnp->qsmask and, once a node has no bits left, climbs to the parent with the
  // node's own grpmask. A mask already clear, or a node on another grace period than gps, ends the
  // walk silently. Emptying the root sets RCU_GP_FLAG_FQS and wakes the thread, which then sees
  // qsmask empty and ends the grace period.
  for (;;) {
    if (!(rnp->qsmask & mask) || rnp->gpnum != gps) {
      node_unlock_irqrestore(rnp, flags);
      return;
    }
    WARN_ON_ONCE(rnp->level != 0 && (rnp->qsmask & mask) == 0);
    rnp->qsmask &= ~mask;
    if (rnp->qsmask != 0) {
      node_unlock_irqrestore(rnp, flags);
      return;
    }
    mask = rnp->grpmask;
    if (rnp->parent == nullptr) break;
    // The child's lock is released before the parent's is taken, so the climb holds only one node
    // lock at a time.
    node_unlock_irqrestore(rnp, flags);
    rcu_node *rnp_c = rnp;
    rnp = rnp->parent;
    node_lock_irqsave(rnp, flags);
    WARN_ON_ONCE(rnp_c->qsmask);
  }
  // The last quiescent state of this grace period.
  WARN_ON_ONCE(!rcu_gp_in_progress(rsp));
  WRITE_ONCE(rsp->gp_flags, static_cast<short>(READ_ONCE(rsp->gp_flags) | RCU_GP_FLAG_FQS));
  node_unlock_irqrestore(rnp, flags);
  rcu_gp_kthread_wake(rsp);
}

namespace {

// Reports this CPU's quiescent state to its leaf if it still belongs to the grace period running
// there, accelerating callbacks under the same lock first.
void rcu_report_qs_rdp(int cpu, rcu_flavor *rsp, rcu_cpu_data *rdp) {
  (void)cpu;
  unsigned long flags;
  rcu_node *rnp = rdp->mynode;
  node_lock_irqsave(rnp, flags);
  // Stale when no quiescent state was seen since the snapshot, the CPU's gpnum lags the leaf's,
  // the leaf has no grace period running, or gpwrap is set; the CPU is rearmed to look for a fresh
  // one.
  if ((rdp->cpu_no_qs.b.norm && rdp->rcu_qs_ctr_snap == *this_cpu_ptr(&rcu_qs_ctr)) || rdp->gpnum != rnp->gpnum ||
      rnp->completed == rnp->gpnum || rdp->gpwrap) {
    // Stale: this quiescent state belongs to an earlier grace period.
    rdp->cpu_no_qs.b.norm = true;
    rdp->rcu_qs_ctr_snap = *this_cpu_ptr(&rcu_qs_ctr);
    node_unlock_irqrestore(rnp, flags);
    return;
  }
  unsigned long mask = rdp->grpmask;
  // The bit is already clear, for instance because a forcing scan reported for this CPU.
  if ((rnp->qsmask & mask) == 0) {
    node_unlock_irqrestore(rnp, flags);
    return;
  }
  rdp->core_needs_qs = false;
  bool needwake = rcu_accelerate_cbs(rsp, rnp, rdp);
  rcu_report_qs_rnp(mask, rsp, rnp, rnp->gpnum, flags);
  if (needwake) rcu_gp_kthread_wake(rsp);
}

// Softirq path: catches up with the leaf, then reports only if the grace period still needs this
// CPU and it passed a quiescent state, shown by a cleared cpu_no_qs.b.norm or a moved rcu_qs_ctr.
void rcu_check_quiescent_state(rcu_flavor *rsp, rcu_cpu_data *rdp) {
  note_gp_changes(rsp, rdp);
  if (!rdp->core_needs_qs) return;
  if (rdp->cpu_no_qs.b.norm && rdp->rcu_qs_ctr_snap == *this_cpu_ptr(&rcu_qs_ctr)) return;
  rcu_report_qs_rdp(rdp->cpu, rsp, rdp);
}

// Momentary idle: looks like a pass through idle to the forcing scan.
void rcu_momentary_dyntick_idle() {
  // Consumes the requests the forcing scan set. For the first requested flavour whose leaf has
  // completed no grace period since the request, dynticks gains 2: parity stays odd, but the
  // scan's difference-of-two test sees a pass through idle. One add serves all flavours, as they
  // share the counter.
  int resched_mask = *this_cpu_ptr(&rcu_sched_qs_mask);
  *this_cpu_ptr(&rcu_sched_qs_mask) = 0;
  for_each_rcu_flavor(rsp) {
    rcu_cpu_data *rdp = this_data(rsp);
    if (!(resched_mask & rsp->flavor_mask)) continue;
    smp_mb();
    if (READ_ONCE(rdp->mynode->completed) != READ_ONCE(rdp->cond_resched_completed)) continue;
    atomic_add_return(2, &this_cpu_ptr(&rcu_cpu_dynticks)->dynticks);
    break;
  }
}

}  // namespace

// Clears the owed normal quiescent state and, if an expedited one is owed too, reports it through
// rcu_report_exp_rdp.
void rcu_sched_qs() {
  rcu_cpu_data *rdp = this_cpu_ptr(&rcu_sched_data);
  if (!READ_ONCE(rdp->cpu_no_qs.s)) return;
  WRITE_ONCE(rdp->cpu_no_qs.b.norm, static_cast<u8>(false));
  if (!READ_ONCE(rdp->cpu_no_qs.b.exp)) return;
  WRITE_ONCE(rdp->cpu_no_qs.b.exp, static_cast<u8>(false));
  rcu_report_exp_rdp(&rcu_sched_state, rdp, true);
}

// RCU-bh has no expedited flag, so only the normal one is cleared.
void rcu_bh_qs() {
  rcu_cpu_data *rdp = this_cpu_ptr(&rcu_bh_data);
  if (READ_ONCE(rdp->cpu_no_qs.s)) WRITE_ONCE(rdp->cpu_no_qs.b.norm, static_cast<u8>(false));
}

// Every context switch is an RCU-sched quiescent state; a pending forcing request is answered here
// as well with a momentary idle.
void rcu_note_context_switch() {
  rcu_sched_qs();
  if (unlikely(*this_cpu_ptr(&rcu_sched_qs_mask))) {
    unsigned long flags;
    local_irq_save(flags);
    rcu_momentary_dyntick_idle();
    local_irq_restore(flags);
  }
}

// Answers forcing requests, reports an owed expedited quiescent state, and bumps rcu_qs_ctr so the
// normal one shows at the next check.
void rcu_all_qs() {
  if (unlikely(READ_ONCE(*this_cpu_ptr(&rcu_sched_qs_mask)))) {
    unsigned long flags;
    local_irq_save(flags);
    rcu_momentary_dyntick_idle();
    local_irq_restore(flags);
  }
  if (unlikely(READ_ONCE(this_cpu_ptr(&rcu_sched_data)->cpu_no_qs.b.exp))) rcu_sched_qs();
  (*this_cpu_ptr(&rcu_qs_ctr))++;
}

// --- Idle and interrupt tracking ---------------------------------------------------------

void rcu_idle_enter() {
  // Only the outermost task-level nesting enters idle, dropping nesting to 0 and making the
  // counter even; a deeper one just loses one DYNTICK_TASK_NEST_VALUE.
  unsigned long flags;
  local_irq_save(flags);
  rcu_dynticks *rdtp = this_cpu_ptr(&rcu_cpu_dynticks);
  if ((rdtp->dynticks_nesting & DYNTICK_TASK_NEST_MASK) == DYNTICK_TASK_NEST_VALUE) {
    rdtp->dynticks_nesting = 0;
    rcu_dynticks_eqs_enter();
  } else {
    rdtp->dynticks_nesting -= DYNTICK_TASK_NEST_VALUE;
  }
  local_irq_restore(flags);
}

void rcu_idle_exit() {
  unsigned long flags;
  local_irq_save(flags);
  rcu_dynticks *rdtp = this_cpu_ptr(&rcu_cpu_dynticks);
  // From nesting 0 the CPU leaves idle with nesting DYNTICK_TASK_EXIT_IDLE and an odd counter;
  // otherwise one task level is added.
  if ((rdtp->dynticks_nesting & DYNTICK_TASK_NEST_MASK) == 0) {
    rdtp->dynticks_nesting = DYNTICK_TASK_EXIT_IDLE;
    rcu_dynticks_eqs_exit();
  } else {
    rdtp->dynticks_nesting += DYNTICK_TASK_NEST_VALUE;
  }
  local_irq_restore(flags);
}

void rcu_irq_enter() {
  rcu_dynticks *rdtp = this_cpu_ptr(&rcu_cpu_dynticks);
  s64 old = rdtp->dynticks_nesting;
  rdtp->dynticks_nesting++;
  // An interrupt arriving at nesting 0, that is from idle, makes RCU watch the CPU until the
  // matching rcu_irq_exit brings nesting back to 0.
  if (old == 0) rcu_dynticks_eqs_exit();
}

void rcu_irq_exit() {
  rcu_dynticks *rdtp = this_cpu_ptr(&rcu_cpu_dynticks);
  rdtp->dynticks_nesting--;
  if (rdtp->dynticks_nesting == 0) rcu_dynticks_eqs_enter();
}

void rcu_irq_enter_irqson() {
  unsigned long flags;
  local_irq_save(flags);
  rcu_irq_enter();
  local_irq_restore(flags);
}

void rcu_irq_exit_irqson() {
  unsigned long flags;
  local_irq_save(flags);
  rcu_irq_exit();
  local_irq_restore(flags);
}

void rcu_nmi_enter() {
  rcu_dynticks *rdtp = this_cpu_ptr(&rcu_cpu_dynticks);
  // NMIs count in steps of 2 on their own nesting. One that finds the CPU idle makes it watched
  // and adds only 1, so an odd nesting of 1 tells rcu_nmi_exit to restore idle: from idle, enter
  // gives 1 and exit returns to idle; from watched code, enter gives 2 and exit just subtracts 2.
  int incby = 2;
  WARN_ON_ONCE(rdtp->dynticks_nmi_nesting < 0);
  if (rcu_dynticks_in_eqs(atomic_read(&rdtp->dynticks))) {
    atomic_add_return(1, &rdtp->dynticks);
    WARN_ON_ONCE(!(atomic_read(&rdtp->dynticks) & 0x1));
    incby = 1;
  }
  rdtp->dynticks_nmi_nesting += incby;
}

void rcu_nmi_exit() {
  rcu_dynticks *rdtp = this_cpu_ptr(&rcu_cpu_dynticks);
  WARN_ON_ONCE(rdtp->dynticks_nmi_nesting <= 0);
  WARN_ON_ONCE(rcu_dynticks_in_eqs(atomic_read(&rdtp->dynticks)));
  if (rdtp->dynticks_nmi_nesting != 1) {
    rdtp->dynticks_nmi_nesting -= 2;
    return;
  }
  rdtp->dynticks_nmi_nesting = 0;
  atomic_add_return(1, &rdtp->dynticks);
  WARN_ON_ONCE(atomic_read(&rdtp->dynticks) & 0x1);
}

// Odd counter: the CPU is outside any extended quiescent state.
bool __rcu_is_watching() { return atomic_read(&this_cpu_ptr(&rcu_cpu_dynticks)->dynticks) & 0x1; }
bool rcu_is_watching() { return __rcu_is_watching(); }

namespace {
// The interrupt (or tick) came from idle: nesting at most one interrupt level.
bool rcu_is_cpu_rrupt_from_idle() { return this_cpu_ptr(&rcu_cpu_dynticks)->dynticks_nesting <= 1; }
}  // namespace

// Any queued callback in either flavour keeps the tick; nextevt is always set to the largest
// signed 64-bit value.
int rcu_needs_cpu(u64, u64 *nextevt) {
  *nextevt = 0x7FFFFFFFFFFFFFFFull;
  for_each_rcu_flavor(rsp) {
    rcu_cpu_data *rdp = this_data(rsp);
    if (rdp->nxtlist != nullptr) return 1;
  }
  return 0;
}

// --- Queuing callbacks ------------------------------------------------------------------

namespace {

void force_quiescent_state(rcu_flavor *rsp);

// The list of a CPU that RCU does not serve (offline, or before its
// per-CPU set-up): its callbacks join the flavour's orphans, which the
// next RCU softirq or barrier on a served CPU adopts, so they are invoked
// after a full grace period rather than lost.
void queue_orphan(rcu_flavor *rsp, rcu_callback *head, bool lazy) {
  // Callers run with interrupts off, so the plain spin lock suffices; orphans are appended in call
  // order.
  spin_lock(&rsp->orphan_lock);
  *rsp->orphan_nxttail = head;
  rsp->orphan_nxttail = &head->next;
  rsp->qlen++;
  if (lazy) rsp->qlen_lazy++;
  spin_unlock(&rsp->orphan_lock);
}

// With RCU not watching, the softirq is raised so the callback is noticed. With interrupts off at
// the call site, or on an offline CPU, nothing more happens. Otherwise a queue that grew by more
// than qhimark since the last check, say past 10000 callbacks, starts a grace period or, with one
// running, lifts the batch limit and may force quiescent states.
void __call_rcu_core(rcu_flavor *rsp, rcu_cpu_data *rdp, rcu_callback *head, unsigned long flags) {
  if (!rcu_is_watching()) raise_softirq_irqoff(RCU_SOFTIRQ);
  if (irqs_disabled_flags(flags) || !cpu_online(static_cast<unsigned>(this_cpu_id()))) return;
  if (unlikely(rdp->qlen > rdp->qlen_last_fqs_check + qhimark)) {
    note_gp_changes(rsp, rdp);
    if (!rcu_gp_in_progress(rsp)) {
      rcu_node *rnp_root = rcu_get_root(rsp);
      node_lock(rnp_root);
      bool needwake = rcu_start_gp(rsp);
      node_unlock(rnp_root);
      if (needwake) rcu_gp_kthread_wake(rsp);
    } else {
      rdp->blimit = BLIMIT_OVERLOAD;
      // Forces only if no forcing scan ran since the last overload check and head is not the first
      // callback past done, so older callbacks wait as well.
      if (rsp->fqs_count == rdp->n_force_qs_snap && *rdp->nxttail[RCU_DONE_TAIL] != head)
        force_quiescent_state(rsp);
      rdp->n_force_qs_snap = rsp->fqs_count;
      rdp->qlen_last_fqs_check = rdp->qlen;
    }
  }
}

void __call_rcu(rcu_callback *head, void (*func)(rcu_callback *head), rcu_flavor *rsp, bool lazy) {
  // The callback's address must have its two low bits clear.
  WARN_ON_ONCE(reinterpret_cast<unsigned long>(head) & 0x3);
  head->func = func;
  head->next = nullptr;
  unsigned long flags;
  local_irq_save(flags);
  rcu_cpu_data *rdp = this_data(rsp);
  if (unlikely(list_disabled(rdp))) {
    // mynode is set by rcu_init_one; without it rcu_init has not run for this flavour, and the
    // list is created on first use instead of orphaning.
    if (rdp->mynode) {
      // Queued on a CPU that RCU does not serve.  Dropping it would leak
      // the object and lose any wake-up it carries: the orphans take it.
      // Only a CPU that is offline altogether warns; one on its way up
      // before RCU's per-CPU set-up reached it is served by the others.
      WARN_ON_ONCE(!cpu_online(static_cast<unsigned>(this_cpu_id())));
      queue_orphan(rsp, head, lazy);
      local_irq_restore(flags);
      return;
    }
    WARN_ON_ONCE(!rcu_is_watching());
    if (!rdp->nxtlist) init_callback_list(rdp);
  }
  WRITE_ONCE(rdp->qlen, rdp->qlen + 1);
  if (lazy)
    rdp->qlen_lazy++;
  // The count rises before the callback is linked, so lockless readers of qlen such as
  // _rcu_barrier never see the callback without its count.
  smp_mb();
  *rdp->nxttail[RCU_NEXT_TAIL] = head;
  rdp->nxttail[RCU_NEXT_TAIL] = &head->next;
  __call_rcu_core(rsp, rdp, head, flags);
  local_irq_restore(flags);
}

}  // namespace

void call_rcu_sched(rcu_callback *head, void (*func)(rcu_callback *head)) { __call_rcu(head, func, &rcu_sched_state, false); }
void call_rcu_bh(rcu_callback *head, void (*func)(rcu_callback *head)) { __call_rcu(head, func, &rcu_bh_state, false); }
// Lazy: counted in qlen_lazy, and with func an offset below RCU_KFREE_LIMIT, __rcu_reclaim frees
// the object instead of calling it.
void kfree_call_rcu(rcu_callback *head, void (*func)(rcu_callback *head)) { __call_rcu(head, func, &rcu_sched_state, true); }

// --- Orphans ------------------------------------------------------------------------------

// Moves the orphans onto this CPU's list (interrupts disabled): done ones
// after its done segment, waiting ones at its tail.
void rcu_adopt_orphan_cbs(rcu_flavor *rsp) {
  rcu_cpu_data *rdp = this_data(rsp);
  // A disabled list cannot adopt; the orphans wait for a served CPU.
  if (list_disabled(rdp)) return;
  spin_lock(&rsp->orphan_lock);
  rdp->qlen_lazy += rsp->qlen_lazy;
  rdp->qlen += rsp->qlen;
  rdp->n_cbs_adopted += rsp->qlen;
  if (rsp->qlen_lazy != rsp->qlen) rdp->blimit = rdp->blimit;  // nothing to retune here
  rsp->qlen_lazy = 0;
  rsp->qlen = 0;
  // Done orphans are spliced in right after this CPU's done callbacks, and each tail that pointed
  // at the old done tail moves to the orphans' last link, so they become part of done and run
  // first.
  if (rsp->orphan_donelist != nullptr) {
    *rsp->orphan_donetail = *rdp->nxttail[RCU_DONE_TAIL];
    *rdp->nxttail[RCU_DONE_TAIL] = rsp->orphan_donelist;
    rcu_callback **old_done = rdp->nxttail[RCU_DONE_TAIL];
    for (int i = RCU_NEXT_SIZE - 1; i >= RCU_DONE_TAIL; i--)
      if (rdp->nxttail[i] == old_done) rdp->nxttail[i] = rsp->orphan_donetail;
    rsp->orphan_donelist = nullptr;
    rsp->orphan_donetail = &rsp->orphan_donelist;
  }
  // Waiting orphans go to the end of the untagged next segment, so they wait for a grace period
  // assigned from now on.
  if (rsp->orphan_nxtlist != nullptr) {
    *rdp->nxttail[RCU_NEXT_TAIL] = rsp->orphan_nxtlist;
    rdp->nxttail[RCU_NEXT_TAIL] = rsp->orphan_nxttail;
    rsp->orphan_nxtlist = nullptr;
    rsp->orphan_nxttail = &rsp->orphan_nxtlist;
  }
  spin_unlock(&rsp->orphan_lock);
}

namespace {

bool have_orphans(rcu_flavor *rsp) {
  return READ_ONCE(rsp->orphan_nxtlist) != nullptr || READ_ONCE(rsp->orphan_donelist) != nullptr;
}

// --- Invoking callbacks -------------------------------------------------------------------

bool __rcu_reclaim(rcu_callback *head) {
  // With func 8, the object starts 8 bytes before head and is freed; such frees return true, and
  // rcu_do_batch counts them against qlen_lazy.
  unsigned long offset = reinterpret_cast<unsigned long>(head->func);
  if (offset < RCU_KFREE_LIMIT) {
    kfree(reinterpret_cast<char *>(head) - offset);
    return true;
  }
  head->func(head);
  return false;
}

// Detaches the done segment with interrupts off, invokes it with interrupts on, then puts back any
// unfinished callbacks in front of the list and updates the counts.
void rcu_do_batch(rcu_flavor *rsp, rcu_cpu_data *rdp) {
  (void)rsp;
  unsigned long flags;
  if (!cpu_has_callbacks_ready_to_invoke(rdp)) return;
  local_irq_save(flags);
  WARN_ON_ONCE(!cpu_online(static_cast<unsigned>(rdp->cpu)));
  long bl = rdp->blimit;
  rcu_callback *list = rdp->nxtlist;
  rdp->nxtlist = *rdp->nxttail[RCU_DONE_TAIL];
  *rdp->nxttail[RCU_DONE_TAIL] = nullptr;
  rcu_callback **tail = rdp->nxttail[RCU_DONE_TAIL];
  // Tails that ended at the old done tail, done itself and any empty segments after it, now point
  // at the list head, where the remainder starts.
  for (int i = RCU_NEXT_SIZE - 1; i >= 0; i--)
    if (rdp->nxttail[i] == rdp->nxttail[RCU_DONE_TAIL]) rdp->nxttail[i] = &rdp->nxtlist;
  local_irq_restore(flags);

  long count = 0, count_lazy = 0;
  while (list) {
    rcu_callback *next = list->next;
    if (__rcu_reclaim(list)) count_lazy++;
    list = next;
    // Stops after bl callbacks only if a reschedule is pending or this is not the idle task; an
    // idle task with nothing else pending runs the whole batch.
    if (++count >= bl && (need_resched() || !is_idle_task(current))) break;
  }

  local_irq_save(flags);
  // Unfinished callbacks go back in front: the detached list's last link takes the current list,
  // and every leading tail at &nxtlist, done included, moves to that link, so they stay done.
  if (list != nullptr) {
    *tail = rdp->nxtlist;
    rdp->nxtlist = list;
    for (int i = 0; i < RCU_NEXT_SIZE; i++) {
      if (&rdp->nxtlist == rdp->nxttail[i])
        rdp->nxttail[i] = tail;
      else
        break;
    }
  }
  smp_mb();
  rdp->qlen_lazy -= count_lazy;
  WRITE_ONCE(rdp->qlen, rdp->qlen - count);
  rdp->n_cbs_invoked += count;
  // The overload ends once the queue is down to qlowmark: blimit returns to the default.
  if (rdp->blimit == BLIMIT_OVERLOAD && rdp->qlen <= qlowmark) rdp->blimit = blimit;
  // qlen_last_fqs_check follows the queue down, reset on empty or lowered once qlen is more than
  // qhimark below it, so the overload test measures growth from a recent low.
  if (rdp->qlen == 0 && rdp->qlen_last_fqs_check != 0) {
    rdp->qlen_last_fqs_check = 0;
    rdp->n_force_qs_snap = rsp->fqs_count;
  } else if (rdp->qlen < rdp->qlen_last_fqs_check - qhimark) {
    rdp->qlen_last_fqs_check = rdp->qlen;
  }
  WARN_ON_ONCE((rdp->nxtlist == nullptr) != (rdp->qlen == 0));
  local_irq_restore(flags);
  // Callbacks left over by the limit get another softirq.
  if (cpu_has_callbacks_ready_to_invoke(rdp)) raise_softirq(RCU_SOFTIRQ);
}

// Per-flavour softirq work in order: adopt orphans, report a quiescent state, start a grace period
// if needed, then invoke done callbacks once rcu_scheduler_fully_active is set.
void __rcu_process_callbacks(rcu_flavor *rsp) {
  rcu_cpu_data *rdp = this_data(rsp);
  WARN_ON_ONCE(!rdp->beenonline);
  if (unlikely(have_orphans(rsp))) {
    unsigned long flags;
    local_irq_save(flags);
    rcu_adopt_orphan_cbs(rsp);
    local_irq_restore(flags);
  }
  rcu_check_quiescent_state(rsp, rdp);
  unsigned long flags;
  local_irq_save(flags);
  if (cpu_needs_another_gp(rsp, rdp)) {
    rcu_node *root = rcu_get_root(rsp);
    node_lock(root);
    bool needwake = rcu_start_gp(rsp);
    node_unlock_irqrestore(root, flags);
    if (needwake) rcu_gp_kthread_wake(rsp);
  } else {
    local_irq_restore(flags);
  }
  if (cpu_has_callbacks_ready_to_invoke(rdp) && READ_ONCE(rcu_scheduler_fully_active)) rcu_do_batch(rsp, rdp);
}

}  // namespace

void rcu_process_callbacks(softirq_action *) {
  // Nothing runs on an offline CPU or one whose RCU-sched list is disabled.
  if (!cpu_online(static_cast<unsigned>(this_cpu_id())) || !rcu_serves_this_cpu()) return;
  for_each_rcu_flavor(rsp) __rcu_process_callbacks(rsp);
}

// --- The tick -----------------------------------------------------------------------------

namespace {

// Decides for the tick whether the softirq has work, counting the reason. A quiescent state still
// owed is no reason; one that can now be reported is.
int __rcu_pending(rcu_flavor *rsp, rcu_cpu_data *rdp) {
  rcu_node *rnp = rdp->mynode;
  rdp->n_rcu_pending++;
  check_cpu_stall(rsp, rdp);
  if (rcu_scheduler_fully_active && rdp->core_needs_qs && rdp->cpu_no_qs.b.norm &&
      rdp->rcu_qs_ctr_snap == *this_cpu_ptr(&rcu_qs_ctr)) {
    rdp->n_rp_core_needs_qs++;
  } else if (rdp->core_needs_qs && (!rdp->cpu_no_qs.b.norm || rdp->rcu_qs_ctr_snap != *this_cpu_ptr(&rcu_qs_ctr))) {
    rdp->n_rp_report_qs++;
    return 1;
  }
  if (cpu_has_callbacks_ready_to_invoke(rdp)) {
    rdp->n_rp_cb_ready++;
    return 1;
  }
  if (cpu_needs_another_gp(rsp, rdp)) {
    rdp->n_rp_cpu_needs_gp++;
    return 1;
  }
  if (READ_ONCE(rnp->completed) != rdp->completed) {
    rdp->n_rp_gp_completed++;
    return 1;
  }
  if (READ_ONCE(rnp->gpnum) != rdp->gpnum || unlikely(READ_ONCE(rdp->gpwrap))) {
    rdp->n_rp_gp_started++;
    return 1;
  }
  rdp->n_rp_need_nothing++;
  return 0;
}

int rcu_pending() {
  for_each_rcu_flavor(rsp) {
    if (__rcu_pending(rsp, this_data(rsp))) return 1;
  }
  return 0;
}

}  // namespace

void rcu_check_callbacks(int user) {
  // A CPU that takes its tick before RCU's per-CPU set-up reached it (or
  // after RCU let it go) has no lists to serve; its callbacks went to the
  // orphans, which a served CPU adopts.
  if (unlikely(!rcu_serves_this_cpu())) return;
  for_each_rcu_flavor(rsp) this_data(rsp)->ticks_this_gp++;
  // A tick from user mode or from idle can interrupt no RCU-sched or RCU-bh reader, so both
  // quiescent states are noted; outside softirq context only RCU-bh's is.
  if (user || rcu_is_cpu_rrupt_from_idle()) {
    rcu_sched_qs();
    rcu_bh_qs();
  } else if (!in_softirq()) {
    rcu_bh_qs();
  }
  // Orphans wait for a served CPU's softirq.
  if (rcu_pending() || have_orphans(&rcu_sched_state) || have_orphans(&rcu_bh_state)) raise_softirq(RCU_SOFTIRQ);
  // A user-mode tick also answers forcing requests and bumps rcu_qs_ctr through rcu_all_qs.
  if (user) rcu_all_qs();
}

// --- The grace-period thread ---------------------------------------------------------

// Starts a grace period if asked (INIT).  False when the request was
// spurious or one is already in progress.
bool rcu_gp_init(rcu_flavor *rsp) {
  // Runs in the grace-period thread. Under the root lock it consumes gp_flags and bumps
  // gp_started; then leaves take their new CPU sets and every node is armed with qsmask and the
  // new gpnum, updating this CPU's own view on its leaf.
  rcu_node *rnp = rcu_get_root(rsp);
  WRITE_ONCE(rsp->gp_activity, jiffies);
  node_lock_irq(rnp);
  if (!READ_ONCE(rsp->gp_flags)) {
    node_unlock_irq(rnp);
    return false;
  }
  WRITE_ONCE(rsp->gp_flags, static_cast<short>(0));
  if (WARN_ON_ONCE(rcu_gp_in_progress(rsp))) {
    node_unlock_irq(rnp);
    return false;
  }
  record_gp_stall_check_time(rsp);
  rsp->n_force_qs_gpstart = rsp->fqs_count;
  // Release store: a reader that acquires the new number sees the stall time and fqs snapshot
  // stored before it.
  smp_store_release(&rsp->gp_started, rsp->gp_started + 1);
  node_unlock_irq(rnp);

  rcu_for_each_leaf_node(rsp, rnp) {
    node_lock_irq(rnp);
    // Leaves whose CPU set is unchanged since the last grace period are left alone.
    if (rnp->qsmaskinit == rnp->qsmaskinitnext && !rnp->wait_blkd_tasks) {
      node_unlock_irq(rnp);
      continue;
    }
    unsigned long oldmask = rnp->qsmaskinit;
    rnp->qsmaskinit = rnp->qsmaskinitnext;
    // One level: no ancestors to update.
    (void)oldmask;
    node_unlock_irq(rnp);
  }

  rcu_for_each_node_breadth_first(rsp, rnp) {
    node_lock_irq(rnp);
    rcu_cpu_data *rdp = this_data(rsp);
    WARN_ON_ONCE(rnp->qsmask);
    // Every CPU in qsmaskinit now owes a quiescent state; a CPU added to qsmaskinitnext later is
    // counted from the next grace period.
    rnp->qsmask = rnp->qsmaskinit;
    WRITE_ONCE(rnp->gpnum, rsp->gp_started);
    if (WARN_ON_ONCE(rnp->completed != rsp->gp_completed)) WRITE_ONCE(rnp->completed, rsp->gp_completed);
    bool needwake = false;
    if (rnp == rdp->mynode) needwake = __note_gp_changes(rsp, rnp, rdp);
    node_unlock_irq(rnp);
    (void)needwake;  // the thread itself runs here
    // When _cond_resched did not reschedule, rcu_all_qs still notes a quiescent state for the
    // thread's CPU during the walk.
    if (!_cond_resched()) rcu_all_qs();
    WRITE_ONCE(rsp->gp_activity, jiffies);
  }
  return true;
}

namespace {

// Test of the first forcing scan.
int dyntick_save_progress_counter(rcu_cpu_data *rdp) {
  // First scan: snapshots each CPU's counter and reports CPUs idle right now. A CPU whose gpnum
  // lags its leaf's by more than 0x3FFFFFFF is marked gpwrap, so its next note_gp_changes resyncs
  // it.
  rdp->dynticks_snap = rcu_dynticks_snap(rdp->dynticks);
  if (rcu_dynticks_in_eqs(rdp->dynticks_snap)) return 1;
  if (ULONG_CMP_LT(READ_ONCE(rdp->gpnum) + 0x3FFFFFFFul, rdp->mynode->gpnum)) WRITE_ONCE(rdp->gpwrap, true);
  return 0;
}

// Test of later scans.
int rcu_implicit_dynticks_qs(rcu_cpu_data *rdp) {
  int curr = rcu_dynticks_snap(rdp->dynticks);
  unsigned snap = static_cast<unsigned>(rdp->dynticks_snap);
  // Idle now, or a counter that moved by 2 or more since the snapshot, shows a pass through idle:
  // snapshot 5 and current 7 differ by 2. Unsigned subtraction keeps this right across wrap.
  if (rcu_dynticks_in_eqs(curr) || static_cast<unsigned>(curr) - snap >= 2) {
    rdp->dynticks_fqs++;
    return 1;
  }
  rcu_flavor *rsp = rdp->rsp;
  // Nothing more is tried in the first two jiffies of a grace period.
  if (ULONG_CMP_GE(rsp->gp_start_time + 2, jiffies)) return 0;
  // A CPU missing from its leaf's next set, or offline, cannot report, so the scan reports for it.
  if (!(rdp->grpmask & READ_ONCE(rdp->mynode->qsmaskinitnext)) || !cpu_online(static_cast<unsigned>(rdp->cpu))) {
    rdp->offline_fqs++;
    return 1;
  }
  int *rcrmp = per_cpu_ptr(&rcu_sched_qs_mask, rdp->cpu);
  // Past jiffies_till_sched_qs or the flavour's resched_deadline, the CPU gets this flavour's bit
  // unless already set, with cond_resched_completed noting the grace period it was asked in; the
  // deadline then moves 5 jiffies on.
  if (ULONG_CMP_GE(jiffies, rsp->gp_start_time + jiffies_till_sched_qs) ||
      ULONG_CMP_GE(jiffies, rsp->resched_deadline)) {
    if (!(READ_ONCE(*rcrmp) & rsp->flavor_mask)) {
      WRITE_ONCE(rdp->cond_resched_completed, READ_ONCE(rdp->mynode->completed));
      smp_mb();
      WRITE_ONCE(*rcrmp, READ_ONCE(*rcrmp) + rsp->flavor_mask);
    }
    rsp->resched_deadline += 5;
  }
  // Past jiffies_till_sched_qs the CPU is also passed to resched_cpu on every later scan.
  if (ULONG_CMP_GE(jiffies, rsp->gp_start_time + jiffies_till_sched_qs)) resched_cpu(rdp->cpu);
  return 0;
}

// Applies f to each CPU its leaf still waits for and reports all CPUs f accepted in one
// rcu_report_qs_rnp call per leaf, which releases the lock.
void force_qs_rnp(rcu_flavor *rsp, int (*f)(rcu_cpu_data *rdp)) {
  rcu_for_each_leaf_node(rsp, rnp) {
    if (!_cond_resched()) rcu_all_qs();
    unsigned long flags;
    node_lock_irqsave(rnp, flags);
    if (rnp->qsmask == 0) {
      node_unlock_irqrestore(rnp, flags);
      continue;
    }
    unsigned long mask = 0;
    for_each_leaf_node_possible_cpu(rnp, cpu) {
      unsigned long bit = leaf_node_cpu_bit(rnp, cpu);
      if ((rnp->qsmask & bit) != 0 && f(rsp_cpu_data(rsp, cpu))) mask |= bit;
    }
    if (mask != 0)
      rcu_report_qs_rnp(mask, rsp, rnp, rnp->gpnum, flags);
    else
      node_unlock_irqrestore(rnp, flags);
  }
}

// Funnel: climbs from this CPU's leaf taking each fqslock and dropping the child's, giving up when
// a lock is busy or a forcing request is already set, so few callers reach the root. There it sets
// RCU_GP_FLAG_FQS under the root lock and wakes the thread; n_force_qs_lh counts callers that gave
// up.
void force_quiescent_state(rcu_flavor *rsp) {
  rcu_node *rnp = this_data(rsp)->mynode;
  rcu_node *rnp_old = nullptr;
  for (; rnp != nullptr; rnp = rnp->parent) {
    bool ret = (READ_ONCE(rsp->gp_flags) & RCU_GP_FLAG_FQS) || !spin_trylock(&rnp->fqslock);
    if (rnp_old != nullptr) spin_unlock(&rnp_old->fqslock);
    if (ret) {
      rsp->n_force_qs_lh++;
      return;
    }
    rnp_old = rnp;
  }
  unsigned long flags;
  node_lock_irqsave(rnp_old, flags);
  spin_unlock(&rnp_old->fqslock);
  if (READ_ONCE(rsp->gp_flags) & RCU_GP_FLAG_FQS) {
    rsp->n_force_qs_lh++;
    node_unlock_irqrestore(rnp_old, flags);
    return;
  }
  WRITE_ONCE(rsp->gp_flags, static_cast<short>(READ_ONCE(rsp->gp_flags) | RCU_GP_FLAG_FQS));
  node_unlock_irqrestore(rnp_old, flags);
  rcu_gp_kthread_wake(rsp);
}

}  // namespace

// The first scan of a grace period takes snapshots; later ones compare with them. fqs_count counts
// scans, which __call_rcu_core compares with its own snapshot.
void rcu_gp_fqs(rcu_flavor *rsp, bool first_time) {
  rcu_node *rnp = rcu_get_root(rsp);
  WRITE_ONCE(rsp->gp_activity, jiffies);
  rsp->fqs_count++;
  if (first_time)
    force_qs_rnp(rsp, dyntick_save_progress_counter);
  else
    force_qs_rnp(rsp, rcu_implicit_dynticks_qs);
  // A forcing request that arrived is cleared; left set, it would end the thread's next wait at
  // once.
  if (READ_ONCE(rsp->gp_flags) & RCU_GP_FLAG_FQS) {
    node_lock_irq(rnp);
    WRITE_ONCE(rsp->gp_flags, static_cast<short>(READ_ONCE(rsp->gp_flags) & ~RCU_GP_FLAG_FQS));
    node_unlock_irq(rnp);
  }
}

// Marks every node completed with gp_started, catching up this CPU on its leaf, then publishes
// gp_completed, which ends rcu_gp_in_progress. If this CPU's callbacks or a recorded request need
// more, INIT is set and the thread goes straight into the next grace period without sleeping.
void rcu_gp_cleanup(rcu_flavor *rsp) {
  bool needgp = false;
  rcu_node *rnp = rcu_get_root(rsp);
  WRITE_ONCE(rsp->gp_activity, jiffies);
  node_lock_irq(rnp);
  // Longest grace period seen, in jiffies, kept in gp_max.
  unsigned long gp_duration = jiffies - rsp->gp_start_time;
  if (gp_duration > rsp->gp_max) rsp->gp_max = gp_duration;
  node_unlock_irq(rnp);

  rcu_for_each_node_breadth_first(rsp, rnp) {
    node_lock_irq(rnp);
    WRITE_ONCE(rnp->completed, rsp->gp_started);
    rcu_cpu_data *rdp = this_data(rsp);
    if (rnp == rdp->mynode) needgp = __note_gp_changes(rsp, rnp, rdp) || needgp;
    int nocb = rcu_future_needs_gp_clear(rnp);
    (void)nocb;
    node_unlock_irq(rnp);
    if (!_cond_resched()) rcu_all_qs();
    WRITE_ONCE(rsp->gp_activity, jiffies);
  }
  rnp = rcu_get_root(rsp);
  node_lock_irq(rnp);
  WRITE_ONCE(rsp->gp_completed, rsp->gp_started);
  rsp->gp_state = RCU_GP_IDLE;
  rcu_cpu_data *rdp = this_data(rsp);
  needgp = rcu_advance_cbs(rsp, rnp, rdp) || needgp;
  if (needgp || cpu_needs_another_gp(rsp, rdp)) WRITE_ONCE(rsp->gp_flags, RCU_GP_FLAG_INIT);
  node_unlock_irq(rnp);
}

namespace {

// Sleeps interruptibly on the flavour's queue until cond holds or `timeout`
// jiffies passed (MAX_SCHEDULE_TIMEOUT: no limit).
template <typename Cond>
void gp_wait(rcu_flavor *rsp, Cond cond, long timeout) {
  // cond is tested after prepare_to_swait, so a wake-up between test and sleep is not lost; a
  // signal or the timeout also ends the wait, and callers recheck their state.
  DECLARE_SWAITQUEUE(w);
  for (;;) {
    prepare_to_swait(&rsp->gp_wq, &w, TASK_INTERRUPTIBLE);
    if (cond()) break;
    if (signal_pending(current)) break;
    timeout = schedule_timeout(timeout);
    if (timeout == 0) break;
  }
  finish_swait(&rsp->gp_wq, &w);
}

}  // namespace

// One loop per grace period: sleep until INIT, start it, then alternately sleep and force
// quiescent states until the root's qsmask is empty, then clean up. gp_state records the step for
// show_rcu_gp_kthreads.
int rcu_gp_kthread(void *arg) {
  rcu_flavor *rsp = static_cast<rcu_flavor *>(arg);
  rcu_node *rnp = rcu_get_root(rsp);
  for (;;) {
    for (;;) {
      WRITE_ONCE(rsp->gp_state, RCU_GP_WAIT_GPS);
      gp_wait(rsp, [&] { return (READ_ONCE(rsp->gp_flags) & RCU_GP_FLAG_INIT) != 0; }, MAX_SCHEDULE_TIMEOUT);
      rsp->gp_state = RCU_GP_DONE_GPS;
      if (rcu_gp_init(rsp)) break;
      if (!_cond_resched()) rcu_all_qs();
      WRITE_ONCE(rsp->gp_activity, jiffies);
      WARN_ON(signal_pending(current));
    }
    bool first_gp_fqs = true;
    unsigned long j = jiffies_till_first();
    short gf = 0;
    for (;;) {
      // After an early wake-up the deadlines are kept, so stray wake-ups do not push forcing back.
      if (!(gf & 0x4)) {  // not an early wake-up
        rsp->fqs_deadline = jiffies + j;
        WRITE_ONCE(rsp->kick_deadline, jiffies + 3 * j);
      }
      WRITE_ONCE(rsp->gp_state, RCU_GP_WAIT_FQS);
      // No sleep when forcing is already requested or the root owes nothing.
      if (!(READ_ONCE(rsp->gp_flags) & RCU_GP_FLAG_FQS) && READ_ONCE(rnp->qsmask) && j > 0)
        gp_wait(rsp,
                [&] { return (READ_ONCE(rsp->gp_flags) & RCU_GP_FLAG_FQS) || !READ_ONCE(rnp->qsmask); },
                static_cast<long>(j));
      rsp->gp_state = RCU_GP_DOING_FQS;
      if (!READ_ONCE(rnp->qsmask)) break;
      gf = 0;
      if (ULONG_CMP_GE(jiffies, rsp->fqs_deadline) || (READ_ONCE(rsp->gp_flags) & RCU_GP_FLAG_FQS)) {
        rcu_gp_fqs(rsp, first_gp_fqs);
        first_gp_fqs = false;
        if (!_cond_resched()) rcu_all_qs();
        WRITE_ONCE(rsp->gp_activity, jiffies);
        j = jiffies_till_next();
      } else {
        // Early wake-up (a stray signal): sleep out the old deadline.
        if (!_cond_resched()) rcu_all_qs();
        WRITE_ONCE(rsp->gp_activity, jiffies);
        WARN_ON(signal_pending(current));
        // Sleeps only what is left of the old deadline, at least one jiffy: with fqs_deadline 100
        // at jiffies 97, j is 3.
        j = ULONG_CMP_GE(jiffies, rsp->fqs_deadline) ? 1 : rsp->fqs_deadline - jiffies;
        gf = 0x4;
      }
    }
    rsp->gp_state = RCU_GP_CLEANUP;
    rcu_gp_cleanup(rsp);
    rsp->gp_state = RCU_GP_CLEANED;
  }
  return 0;
}

// --- Update side --------------------------------------------------------------------------

unsigned long get_state_synchronize_rcu() {
  // Snapshot for cond_synchronize_rcu: the number of the latest RCU-sched grace period started.
  smp_mb();
  unsigned long s = smp_load_acquire(&rcu_sched_state.gp_started);
  smp_mb();
  return s;
}

// Snapshot 10 needs completed 11: grace period 10 may have begun before the snapshot, so its end
// proves nothing, and at completed 10 or less this waits.
void cond_synchronize_rcu(unsigned long oldstate) {
  unsigned long newstate = smp_load_acquire(&rcu_sched_state.gp_completed);
  smp_mb();
  if (ULONG_CMP_GE(oldstate, newstate)) synchronize_sched();
}

// RCU and RCU-sched both read rcu_sched_state, so their counters are the same.
unsigned long rcu_batches_started() { return rcu_sched_state.gp_started; }
unsigned long rcu_batches_started_sched() { return rcu_sched_state.gp_started; }
unsigned long rcu_batches_started_bh() { return rcu_bh_state.gp_started; }
unsigned long rcu_batches_completed() { return rcu_sched_state.gp_completed; }
unsigned long rcu_batches_completed_sched() { return rcu_sched_state.gp_completed; }
unsigned long rcu_batches_completed_bh() { return rcu_bh_state.gp_completed; }
unsigned long rcu_exp_batches_completed() { return rcu_sched_state.expedited_sequence; }
unsigned long rcu_exp_batches_completed_sched() { return rcu_sched_state.expedited_sequence; }

void rcu_force_quiescent_state() { force_quiescent_state(&rcu_sched_state); }
void rcu_sched_force_quiescent_state() { force_quiescent_state(&rcu_sched_state); }
void rcu_bh_force_quiescent_state() { force_quiescent_state(&rcu_bh_state); }
void rcu_force_quiescent_state_flavor(rcu_flavor *rsp) { force_quiescent_state(rsp); }

void show_rcu_gp_kthreads() {
  for_each_rcu_flavor(rsp) {
    pr_info("%s: wait state: %d ->state: %#lx\n", rsp->name, rsp->gp_state,
            rsp->gp_kthread ? static_cast<unsigned long>(rsp->gp_kthread->state) : 0ul);
  }
}

// Types 0 and 2 read RCU-sched, 1 reads RCU-bh; any other type zeroes all outputs.
void rcutorture_get_gp_data(int test_type, int *flags, unsigned long *gpnum, unsigned long *completed) {
  rcu_flavor *rsp = nullptr;
  switch (test_type) {
    case 0:
    case 2:
      rsp = &rcu_sched_state;
      break;
    case 1:
      rsp = &rcu_bh_state;
      break;
    default:
      break;
  }
  if (rsp == nullptr) {
    *flags = 0;
    *gpnum = 0;
    *completed = 0;
    return;
  }
  *flags = READ_ONCE(rsp->gp_flags);
  *gpnum = READ_ONCE(rsp->gp_started);
  *completed = READ_ONCE(rsp->gp_completed);
}

void rcutorture_record_test_transition() {
  rcutorture_testseq++;
  rcutorture_vernum = 0;
}

void rcutorture_record_progress(unsigned long) { rcutorture_vernum++; }

namespace {

void wait_for_gp(rcu_flavor *rsp, call_rcu_func_t crf) {
  // A flavour without a thread whose wait_gp hook is set has its grace period ended by the hook,
  // in the caller.
  if (!rsp->gp_kthread && rcu_placeholders.wait_gp) {
    rcu_placeholders.wait_gp(rsp);  // PLACEHOLDER: no grace-period thread yet
    return;
  }
  // With at most one CPU online, a caller allowed to block is itself in a quiescent state and no
  // other CPU can hold a reader, so nothing is waited for.
  if (cpumask_weight(cpu_online_mask) <= 1) return;
  if (rcu_gp_is_expedited()) {
    synchronize_sched_expedited();
    return;
  }
  // PLACEHOLDER (kernel threads): without the grace-period thread nothing
  // would ever end the wait.
  BUG_ON(!rsp->gp_kthread);
  rcu_synchronize rs;
  __wait_rcu_gp(false, 1, &crf, &rs);
}

}  // namespace

void synchronize_sched() { wait_for_gp(&rcu_sched_state, call_rcu_sched); }
void synchronize_rcu_bh() { wait_for_gp(&rcu_bh_state, call_rcu_bh); }

// --- Barrier -------------------------------------------------------------------------------

namespace {

rcu_flavor *barrier_flavor;

// Runs after all callbacks queued before it on that CPU; the decrement that reaches zero completes
// the barrier.
void rcu_barrier_callback(rcu_callback *rhp) {
  rcu_cpu_data *rdp = container_of(rhp, rcu_cpu_data, barrier_head);
  rcu_flavor *rsp = rdp->rsp;
  if (atomic_dec_and_test(&rsp->barrier_cpu_count)) complete(&rsp->barrier_completion);
}

// Runs on each CPU that has callbacks: counts itself, then queues its barrier callback behind that
// CPU's existing callbacks.
void rcu_barrier_func(void *type) {
  rcu_flavor *rsp = static_cast<rcu_flavor *>(type);
  rcu_cpu_data *rdp = this_data(rsp);
  atomic_inc(&rsp->barrier_cpu_count);
  rsp->call(&rdp->barrier_head, rcu_barrier_callback);
}

void _rcu_barrier(rcu_flavor *rsp) {
  if (!rsp->gp_kthread && rcu_placeholders.barrier_gp) {
    rcu_placeholders.barrier_gp(rsp);  // PLACEHOLDER: no grace-period thread yet
    return;
  }
  // No thread and at most one CPU online: under barrier_mutex the caller adopts the orphans and
  // lets rcu_placeholder_barrier run grace periods until they are done.
  if (!rsp->gp_kthread && cpumask_weight(cpu_online_mask) <= 1) {
    // PLACEHOLDER (kernel threads): with no other CPU online the waiter
    // runs the grace periods itself.
    mutex_lock(&rsp->barrier_mutex);
    unsigned long flags;
    local_irq_save(flags);
    rcu_adopt_orphan_cbs(rsp);
    local_irq_restore(flags);
    rcu_placeholder_barrier(rsp);
    mutex_unlock(&rsp->barrier_mutex);
    return;
  }
  // barrier_sequence is odd while a barrier runs. s is the even value reached when a barrier that
  // starts after this call ends: from 4, idle, s is 6; from 5, one running, s is 8, since the
  // running one may have missed these callbacks.
  unsigned long s = (READ_ONCE(rsp->barrier_sequence) + 3) & ~0x1ul;
  smp_mb();
  mutex_lock(&rsp->barrier_mutex);
  // Another caller's barrier started and ended after the snapshot and covered these callbacks too.
  if (ULONG_CMP_GE(READ_ONCE(rsp->barrier_sequence), s)) {
    smp_mb();
    mutex_unlock(&rsp->barrier_mutex);
    return;
  }
  WRITE_ONCE(rsp->barrier_sequence, rsp->barrier_sequence + 1);
  WARN_ON_ONCE(!(rsp->barrier_sequence & 0x1));
  init_completion(&rsp->barrier_completion);
  // The count starts at 1 for this caller, so the completion cannot fire before every CPU has been
  // visited.
  atomic_set(&rsp->barrier_cpu_count, 1);
  barrier_flavor = rsp;
  // Orphans count as this CPU's callbacks: adopt them first so the barrier
  // waits for them too.
  {
    unsigned long flags;
    local_irq_save(flags);
    rcu_adopt_orphan_cbs(rsp);
    local_irq_restore(flags);
  }
  // PLACEHOLDER (CPU hotplug): hotplug is held off here once it exists.
  for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++) {
    if (!cpu_possible(cpu) || !cpu_online(cpu)) continue;
    rcu_cpu_data *rdp = rsp_cpu_data(rsp, static_cast<int>(cpu));
    // CPUs with no callbacks get no barrier callback; qlen is read without a lock.
    if (READ_ONCE(rdp->qlen) == 0) continue;
    smp_call_function_single(static_cast<int>(cpu), rcu_barrier_func, rsp, 1);
  }
  // Drops the caller's reference: the completion fires now or when the last barrier callback runs.
  if (atomic_dec_and_test(&rsp->barrier_cpu_count)) complete(&rsp->barrier_completion);
  BUG_ON(!rsp->gp_kthread && atomic_read(&rsp->barrier_cpu_count) != 0);  // PLACEHOLDER, as above
  wait_for_completion(&rsp->barrier_completion);
  smp_mb();
  WRITE_ONCE(rsp->barrier_sequence, rsp->barrier_sequence + 1);
  WARN_ON_ONCE(rsp->barrier_sequence & 0x1);
  mutex_unlock(&rsp->barrier_mutex);
}

}  // namespace

void rcu_barrier() { _rcu_barrier(&rcu_sched_state); }
void rcu_barrier_bh() { _rcu_barrier(&rcu_bh_state); }

// --- CPU hotplug ------------------------------------------------------------------------

namespace {

// The root lock covers the flavour-wide fields and dynticks, then the leaf lock the grace-period
// view, with interrupts off throughout. gpnum starts at completed, so a grace period already
// running looks new at the next note_gp_changes, which checks qsmask for the CPU's bit.
void rcu_init_percpu_data(int cpu, rcu_flavor *rsp) {
  rcu_cpu_data *rdp = rsp_cpu_data(rsp, cpu);
  rcu_node *rnp = rcu_get_root(rsp);
  unsigned long flags;
  node_lock_irqsave(rnp, flags);
  rdp->qlen_last_fqs_check = 0;
  rdp->n_force_qs_snap = rsp->fqs_count;
  rdp->blimit = blimit;
  if (!rdp->nxtlist) init_callback_list(rdp);
  rdp->dynticks->dynticks_nesting = DYNTICK_TASK_EXIT_IDLE;
  // Forces the counter odd: the CPU comes up watched by RCU.
  atomic_set(&rdp->dynticks->dynticks, atomic_read(&rdp->dynticks->dynticks) | 1);
  node_unlock(rnp);
  rnp = rdp->mynode;
  node_lock(rnp);
  // ncpus counts each CPU once, however often it comes online.
  if (!rdp->beenonline) WRITE_ONCE(rsp->ncpus, READ_ONCE(rsp->ncpus) + 1);
  rdp->beenonline = true;
  rdp->gpnum = rnp->completed;
  rdp->completed = rnp->completed;
  rdp->cpu_no_qs.b.norm = true;
  rdp->rcu_qs_ctr_snap = per_cpu(rcu_qs_ctr, cpu);
  rdp->core_needs_qs = false;
  node_unlock_irqrestore(rnp, flags);
}

}  // namespace

int rcutree_prepare_cpu(unsigned int cpu) {
  for_each_rcu_flavor(rsp) rcu_init_percpu_data(static_cast<int>(cpu), rsp);
  return 0;
}

int rcutree_online_cpu(unsigned int cpu) {
  rcu_cpu_data *rdp = rsp_cpu_data(&rcu_sched_state, static_cast<int>(cpu));
  if (READ_ONCE(rdp->mynode->expmask) & rdp->grpmask) rcu_exp_online_cpu(cpu);
  return 0;
}

int rcutree_offline_cpu(unsigned int) { return 0; }
int rcutree_dying_cpu(unsigned int) { return 0; }

// Adds the CPU to each leaf's next sets; normal grace periods take it up at the next rcu_gp_init.
void rcu_cpu_starting(unsigned int cpu) {
  for_each_rcu_flavor(rsp) {
    rcu_cpu_data *rdp = rsp_cpu_data(rsp, static_cast<int>(cpu));
    rcu_node *rnp = rdp->mynode;
    unsigned long flags;
    node_lock_irqsave(rnp, flags);
    rnp->qsmaskinitnext |= rdp->grpmask;
    rnp->expmaskinitnext |= rdp->grpmask;
    node_unlock_irqrestore(rnp, flags);
  }
}

// Reports any expedited quiescent state the CPU still owes, then drops it from the next sets, so
// grace periods starting after the next rcu_gp_init no longer wait for it.
void rcu_report_dead(unsigned int cpu) {
  rcu_cpu_data *rdp = rsp_cpu_data(&rcu_sched_state, static_cast<int>(cpu));
  rcu_report_exp_cpu_mult(&rcu_sched_state, rdp->mynode, rdp->grpmask, true);
  for_each_rcu_flavor(rsp) {
    rdp = rsp_cpu_data(rsp, static_cast<int>(cpu));
    rcu_node *rnp = rdp->mynode;
    unsigned long flags;
    node_lock_irqsave(rnp, flags);
    rnp->qsmaskinitnext &= ~rdp->grpmask;
    node_unlock_irqrestore(rnp, flags);
  }
}

namespace {

// Caller holds orphan_lock. Waiting callbacks join the orphans' next list and done ones
// orphan_donelist; the list is then disabled with a null RCU_NEXT_TAIL, so later queuing on that
// CPU goes to queue_orphan.
void rcu_send_cbs_to_orphanage(rcu_flavor *rsp, rcu_cpu_data *rdp) {
  if (rdp->nxtlist != nullptr) {
    rsp->qlen_lazy += rdp->qlen_lazy;
    rsp->qlen += rdp->qlen;
    rdp->n_cbs_orphaned += rdp->qlen;
    rdp->qlen_lazy = 0;
    WRITE_ONCE(rdp->qlen, 0l);
  }
  if (*rdp->nxttail[RCU_DONE_TAIL] != nullptr) {
    *rsp->orphan_nxttail = *rdp->nxttail[RCU_DONE_TAIL];
    rsp->orphan_nxttail = rdp->nxttail[RCU_NEXT_TAIL];
    *rdp->nxttail[RCU_DONE_TAIL] = nullptr;
  }
  if (rdp->nxtlist != nullptr) {
    *rsp->orphan_donetail = rdp->nxtlist;
    rsp->orphan_donetail = rdp->nxttail[RCU_DONE_TAIL];
  }
  init_callback_list(rdp);
  rdp->nxttail[RCU_NEXT_TAIL] = nullptr;
}

}  // namespace

int rcutree_dead_cpu(unsigned int cpu) {
  // The dead CPU's callbacks go to the orphans and are adopted at once by the CPU running this,
  // with interrupts off across both steps.
  for_each_rcu_flavor(rsp) {
    rcu_cpu_data *rdp = rsp_cpu_data(rsp, static_cast<int>(cpu));
    unsigned long flags;
    local_irq_save(flags);
    spin_lock(&rsp->orphan_lock);
    rcu_send_cbs_to_orphanage(rsp, rdp);
    spin_unlock(&rsp->orphan_lock);
    rcu_adopt_orphan_cbs(rsp);
    WARN_ONCE(rdp->qlen != 0 || rdp->nxtlist != nullptr,
              "rcu_cleanup_dead_cpu: Callbacks on offline CPU %d: qlen=%lu, nxtlist=%p\n", cpu,
              static_cast<unsigned long>(rdp->qlen), static_cast<void *>(rdp->nxtlist));
    local_irq_restore(flags);
  }
  return 0;
}

void rcu_scheduler_starting() {
  WARN_ON(cpumask_weight(cpu_online_mask) != 1);
  WARN_ON(nr_context_switches() > 0);
  rcu_scheduler_active = 1;
}

void exit_rcu() {}

// --- Start-up -------------------------------------------------------------------------------

namespace {

// Lays out one flavour: counters, orphan lists, locks, leaves of spread CPUs each, and each
// possible CPU's record linked to its leaf. Only a one-level tree is built; any other level count
// panics.
void rcu_init_one(rcu_flavor *rsp, rcu_cpu_data *rda, const char *name, char abbr,
                  void (*call)(rcu_callback *, void (*)(rcu_callback *))) {
  if (RCU_NUM_LVLS != 1) panic("rcu_init_one: rcu_num_lvls out of range");
  rsp->rda = rda;
  rsp->call = call;
  rsp->name = name;
  rsp->abbr = abbr;
  rsp->gp_started = RCU_GP_NUM_START;
  rsp->gp_completed = RCU_GP_NUM_START;
  rsp->orphan_nxttail = &rsp->orphan_nxtlist;
  rsp->orphan_donetail = &rsp->orphan_donelist;
  spin_lock_init(&rsp->orphan_lock);
  mutex_init(&rsp->barrier_mutex);
  mutex_init(&rsp->exp_mutex);
  mutex_init(&rsp->exp_wake_mutex);
  init_completion(&rsp->barrier_completion);
  rsp->level[0] = &rsp->node[0];
  // With nr_cpu_ids 2 and one node: (2 + 1 - 1) / 1 = 2 CPUs per leaf; with rcu_fanout_exact,
  // rcu_fanout_leaf is used as given.
  int spread = rcu_fanout_exact ? rcu_fanout_leaf : static_cast<int>((nr_cpu_ids + rcu_num_nodes - 1) / rcu_num_nodes);
  rcu_leaf_spread = spread;
  for (int j = 0; j < rcu_num_nodes; j++) {
    rcu_node *rnp = &rsp->node[j];
    spin_lock_init(&rnp->lock);
    spin_lock_init(&rnp->fqslock);
    spin_lock_init(&rnp->exp_lock);
    rnp->gpnum = rsp->gp_started;
    rnp->completed = rsp->gp_completed;
    rnp->qsmask = 0;
    rnp->qsmaskinit = 0;
    rnp->grplo = j * spread;
    rnp->grphi = (j + 1) * spread - 1;
    // The last leaf is clipped at the highest CPU id.
    if (rnp->grphi >= static_cast<int>(nr_cpu_ids)) rnp->grphi = static_cast<int>(nr_cpu_ids) - 1;
    rnp->grpnum = 0;
    rnp->grpmask = 0;
    rnp->level = 0;
    rnp->parent = nullptr;
    list_init(&rnp->blkd_tasks);
    for (auto &wq : rnp->exp_wq) init_waitqueue_head(&wq);
    rnp->exp_seq_rq = 0;
  }
  init_swait_queue_head(&rsp->gp_wq);
  init_swait_queue_head(&rsp->expedited_wq);
  // Flavours get successive bits; rcu_init resets fl_mask first, so RCU-bh gets 1 and RCU-sched 2,
  // the bits rcu_sched_qs_mask carries.
  rsp->flavor_mask = fl_mask;
  fl_mask <<= 1;
  rcu_node *rnp = &rsp->node[0];
  for (unsigned i = 0; i < nr_cpu_ids; i++) {
    if (!cpu_possible(i)) continue;
    // CPUs are visited in ascending order, so the leaf pointer only moves forward.
    int cpu = static_cast<int>(i);
    while (cpu > rnp->grphi) rnp++;
    rcu_cpu_data *rdp = per_cpu_ptr(rda, cpu);
    unsigned long flags;
    rcu_node *root = &rsp->node[0];
    node_lock_irqsave(root, flags);
    rdp->grpmask = leaf_node_cpu_bit(rnp, cpu);
    rdp->dynticks = per_cpu_ptr(&rcu_cpu_dynticks, cpu);
    WARN_ON_ONCE(rdp->dynticks->dynticks_nesting != DYNTICK_TASK_EXIT_IDLE);
    WARN_ON_ONCE(rcu_dynticks_in_eqs(rcu_dynticks_snap(rdp->dynticks)));
    rdp->cpu = cpu;
    rdp->rsp = rsp;
    rdp->mynode = rnp;
    node_unlock_irqrestore(root, flags);
  }
  list_add(&rsp->flavors, &rcu_struct_flavors);
}

void rcu_init_geometry() {
  // Unset forcing intervals become 3 + nr_cpu_ids / 256 jiffies.
  if (jiffies_till_first_fqs == ~0ul) jiffies_till_first_fqs = 3 + nr_cpu_ids / 256;
  if (jiffies_till_next_fqs == ~0ul) jiffies_till_next_fqs = 3 + nr_cpu_ids / 256;
  // The default leaf fanout with two CPU ids needs one node; nothing else is adjusted.
  if (rcu_fanout_leaf == RCU_FANOUT_LEAF && nr_cpu_ids == 2) {
    rcu_num_nodes = 1;
    return;
  }
  pr_info("RCU: Adjusting geometry for rcu_fanout_leaf=%d, nr_cpu_ids=%d\n", rcu_fanout_leaf, nr_cpu_ids);
  if (rcu_fanout_leaf < 2 || rcu_fanout_leaf > RCU_FANOUT_LEAF ||
      rcu_fanout_leaf < static_cast<int>(nr_cpu_ids)) {
    rcu_fanout_leaf = RCU_FANOUT_LEAF;
    WARN_ON(1);
    return;
  }
  // One node per rcu_fanout_leaf CPU ids, rounded up and capped at RCU_NUM_NODES.
  rcu_num_nodes = static_cast<int>((nr_cpu_ids + rcu_fanout_leaf - 1) / rcu_fanout_leaf);
  if (rcu_num_nodes > RCU_NUM_NODES) rcu_num_nodes = RCU_NUM_NODES;
}

void rcu_dump_rcu_node_tree(rcu_flavor *rsp) {
  int level = 0;
  pr_info("rcu_node tree layout dump\n");
  pr_info(" ");
  rcu_for_each_node_breadth_first(rsp, rnp) {
    if (rnp->level != level) {
      pr_cont("\n");
      pr_info(" ");
      level = rnp->level;
    }
    pr_cont("%d:%d ^%d  ", rnp->grplo, rnp->grphi, rnp->grpnum);
  }
  pr_cont("\n");
}

// Expedites grace periods from a prepare notification to the matching post one, for hibernation
// and suspend, when there are at most 256 CPU ids; the return is 1 for any action.
int rcu_pm_notify(notifier *, unsigned long action, void *) {
  switch (action) {
    case 1:  // hibernation prepare
    case 3:  // suspend prepare
      if (nr_cpu_ids <= 256) rcu_expedite_gp();
      break;
    case 2:  // post-hibernation
    case 4:  // post-suspend
      if (nr_cpu_ids <= 256) rcu_unexpedite_gp();
      break;
    default:
      break;
  }
  return 1;
}

}  // namespace

int rcu_pm_notify_for_test(unsigned long action) { return rcu_pm_notify(nullptr, action, nullptr); }

void rcu_init() {
  pr_info("Hierarchical RCU implementation.\n");
  if (rcu_fanout_exact) pr_info("\tHierarchical RCU autobalancing is disabled.\n");
  pr_info("\tBuild-time adjustment of leaf fanout to %d.\n", RCU_FANOUT_LEAF);
  if (rcu_fanout_leaf != RCU_FANOUT_LEAF) pr_info("\tBoot-time adjustment of leaf fanout to %d.\n", rcu_fanout_leaf);
  if (nr_cpu_ids != 2) pr_info("\tRCU restricting CPUs from NR_CPUS=%d to nr_cpu_ids=%d.\n", 2, nr_cpu_ids);
  rcu_init_geometry();
  fl_mask = 0x1;
  // RCU-bh is set up before RCU-sched, after fl_mask is reset, which fixes their flavour bits.
  rcu_init_one(&rcu_bh_state, &rcu_bh_data, "rcu_bh", 'b', call_rcu_bh);
  rcu_init_one(&rcu_sched_state, &rcu_sched_data, "rcu_sched", 's', call_rcu_sched);
  if (dump_tree) rcu_dump_rcu_node_tree(&rcu_sched_state);
  open_softirq(RCU_SOFTIRQ, rcu_process_callbacks);
  // PLACEHOLDER (power management): rcu_pm_notify is registered with the
  // power-management notifier chain once it exists.
  for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++) {
    if (!cpu_online(cpu)) continue;
    rcutree_prepare_cpu(cpu);
    rcu_cpu_starting(cpu);
  }
}

// Marks run-time mode (2) in rcu_scheduler_active when core initcalls run.
int rcu_exp_runtime_mode() {
  rcu_scheduler_active = 2;
  return 0;
}
core_initcall(rcu_exp_runtime_mode);

}  // namespace varnu
