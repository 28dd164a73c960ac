// Read-copy-update: readers run without locks; an updater that unlinks an
// object frees it only after a grace period, once every CPU has passed a
// quiescent state.  The kernel is not preemptible: a read-side section is
// any code between two quiescent states, so entering and leaving one only
// keeps the compiler from moving accesses across it.
#pragma once

#include <mips/barrier.h>
#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

// Two words embedded in the object to reclaim.  A function value below 4096
// is the record's byte offset in a kmalloc block that is freed with kfree.
struct rcu_callback {
  rcu_callback *next;
  void (*func)(rcu_callback *head);
};

void call_rcu_sched(rcu_callback *head, void (*func)(rcu_callback *head));
void call_rcu_bh(rcu_callback *head, void (*func)(rcu_callback *head));
void kfree_call_rcu(rcu_callback *head, void (*func)(rcu_callback *head));
// Waits for a full grace period.
void synchronize_sched();
void synchronize_rcu_bh();
// Waits until every callback queued before has run.
void rcu_barrier();
void rcu_barrier_bh();

void synchronize_sched_expedited();

unsigned long get_state_synchronize_rcu();
void cond_synchronize_rcu(unsigned long oldstate);
unsigned long rcu_batches_started();
unsigned long rcu_batches_started_sched();
unsigned long rcu_batches_started_bh();
unsigned long rcu_batches_completed();
unsigned long rcu_batches_completed_sched();
unsigned long rcu_batches_completed_bh();
unsigned long rcu_exp_batches_completed();
unsigned long rcu_exp_batches_completed_sched();
void rcu_force_quiescent_state();
void rcu_sched_force_quiescent_state();
void rcu_bh_force_quiescent_state();
void show_rcu_gp_kthreads();
void rcutorture_get_gp_data(int test_type, int *flags, unsigned long *gpnum, unsigned long *completed);
void rcutorture_record_test_transition();
void rcutorture_record_progress(unsigned long vernum);

// Hooks of the scheduler, the tick, softirqs, interrupts and idle.
void rcu_note_context_switch();
void rcu_all_qs();
void rcu_sched_qs();
void rcu_bh_qs();
void rcu_check_callbacks(int user);
void rcu_idle_enter();
void rcu_idle_exit();
void rcu_irq_enter();
void rcu_irq_exit();
void rcu_irq_enter_irqson();
void rcu_irq_exit_irqson();
void rcu_nmi_enter();
void rcu_nmi_exit();
bool rcu_is_watching();
bool __rcu_is_watching();
int rcu_needs_cpu(u64 basemono, u64 *nextevt);
void rcu_cpu_starting(unsigned int cpu);
void rcu_report_dead(unsigned int cpu);
void rcu_scheduler_starting();
void exit_rcu();

// CPU hotplug states "RCU/tree:prepare", "RCU/tree:dying", "RCU/tree:online".
int rcutree_prepare_cpu(unsigned int cpu);
int rcutree_dead_cpu(unsigned int cpu);
int rcutree_dying_cpu(unsigned int cpu);
int rcutree_online_cpu(unsigned int cpu);
int rcutree_offline_cpu(unsigned int cpu);

// Start-up.
void rcu_init();
int rcu_spawn_gp_kthread();
int rcu_exp_runtime_mode();

// Common helpers.
struct rcu_synchronize;  // <varnu/rcutree.h>
typedef void (*call_rcu_func_t)(rcu_callback *head, void (*func)(rcu_callback *head));
void __wait_rcu_gp(bool checktiny, int n, call_rcu_func_t *crcu_array, rcu_synchronize *rs_array);
void wakeme_after_rcu(rcu_callback *head);
bool rcu_gp_is_expedited();
bool rcu_gp_is_normal();
void rcu_expedite_gp();
void rcu_unexpedite_gp();
void rcu_end_inkernel_boot();
extern int rcu_expedited;
extern int rcu_normal;
extern int rcu_normal_after_boot;

inline void call_rcu(rcu_callback *head, void (*func)(rcu_callback *head)) { call_rcu_sched(head, func); }
inline void synchronize_rcu() { synchronize_sched(); }
inline void rcu_barrier_sched() { rcu_barrier(); }
inline void synchronize_rcu_expedited() { synchronize_sched_expedited(); }
inline unsigned long get_state_synchronize_sched() { return get_state_synchronize_rcu(); }
inline void cond_synchronize_sched(unsigned long oldstate) { cond_synchronize_rcu(oldstate); }

}  // namespace varnu

#define rcu_read_lock() barrier()
#define rcu_read_unlock() barrier()
#define rcu_read_lock_sched() barrier()
#define rcu_read_unlock_sched() barrier()
// Loads a pointer published with rcu_assign_pointer.
#define rcu_dereference(p) (::varnu::READ_ONCE(p))
// Publishes a pointer after the object it points to is initialised.
#define rcu_assign_pointer(p, v) (::varnu::smp_store_release(&(p), (v)))
// Frees the kmalloc block `ptr` after a grace period; `field` is its
// rcu_callback member.
#define kfree_rcu(ptr, field)                                                          \
  ::varnu::kfree_call_rcu(&(ptr)->field, reinterpret_cast<void (*)(::varnu::rcu_callback *)>( \
                                             offsetof(__typeof__(*(ptr)), field)))
